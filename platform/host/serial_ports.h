// SPDX-License-Identifier: GPL-2.0-or-later
// The host's serial ports that have hardware behind them, as sysfs describes them: each tty with a
// device, its driver, and for a USB adapter the ids and names of the USB device it belongs to and
// its stable name under /dev/serial/by-id. 8250 ports with no UART behind them (type 0 in sysfs,
// PORT_UNKNOWN) are left out, as are the virtual terminals and pseudo-terminals, which have no
// device.
#pragma once

#include <string>
#include <vector>

struct serial_port {
    std::string device;   // "/dev/ttyUSB0"
    std::string driver;   // "ftdi_sio", "serial8250", "cdc_acm", ...
    std::string uart;     // the UART's kind for a port of the serial core ("16550A"), else ""
    std::string usb_id;   // "0403:6001" for a USB device, else ""
    std::string product;  // the USB device's product name, "" when it has none
    std::string serial;   // the USB device's serial number, "" when it has none
    std::string by_id;    // "/dev/serial/by-id/..." when udev gave it one, else ""
};

// The ports in the order of their names, numbers counted as numbers (ttyS2 before ttyS10). root
// is the file system's root, "" for the real one; tests give a folder with a sysfs and /dev of
// their own.
std::vector<serial_port> serial_ports_find(const std::string& root = "");

// One port on one line, its fields two spaces apart, those it lacks left out, and every byte
// that is not printable ASCII shown as \xHH (sysfs gives the USB device's own strings as they
// are, escape sequences too):
//   /dev/ttyS0  serial8250  uart 16550A
//   /dev/ttyUSB0  ftdi_sio  0403:6001  "FT232R USB UART"  serial A600XYZ  /dev/serial/by-id/usb-...
std::string serial_port_line(const serial_port& port);

// The ports for a message about a device that cannot be used: "serial ports found:" and a line of
// each, indented, or what serial_ports_none_found says.
std::string serial_ports_overview(const std::vector<serial_port>& ports, const std::string& root = "");

// "no serial ports found", and why where sysfs, in which they are looked for, is not there.
std::string serial_ports_none_found(const std::string& root = "");
