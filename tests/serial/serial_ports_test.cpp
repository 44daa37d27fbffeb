// SPDX-License-Identifier: GPL-2.0-or-later
// The serial ports as sysfs describes them, on a sysfs and /dev of the test's own laid out as the
// kernel and udev lay them out: 8250 ports with a UART and one without, an FTDI adapter with its
// stable name, an Arduino's cdc_acm port and a virtual terminal.
#include "platform/host/serial_ports.h"
#include "tests/support/fake_root.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

const std::string legacy_uarts = "/sys/devices/platform/serial8250";
const std::string usb_bus = "/sys/devices/pci0000:00/0000:00:01.2/usb1";

void add_8250_port(const e2e::fake_root& root, const std::string& name, const char* type) {
    const std::string folder = root.tty(name, legacy_uarts);
    root.file(folder + "/type", type);
    root.file(folder + "/uevent", "MAJOR=4\nMINOR=64\nDEVNAME=" + name + "\n");
}

// The USB device's attributes, as the kernel gives them, a line each.
void add_usb_device(const e2e::fake_root& root, const std::string& device, const char* vendor, const char* product_id,
                    const char* product, const char* serial) {
    root.file(device + "/idVendor", std::string(vendor) + "\n");
    root.file(device + "/idProduct", std::string(product_id) + "\n");
    root.file(device + "/product", std::string(product) + "\n");
    root.file(device + "/serial", std::string(serial) + "\n");
}

void build_machine(const e2e::fake_root& root) {
    add_8250_port(root, "ttyS0", "4\n");
    add_8250_port(root, "ttyS1", "0\n");  // no UART at the port's address
    add_8250_port(root, "ttyS10", "4\n");
    root.driver(legacy_uarts, "platform", "serial8250");
    // A UART the PNP driver found, with the serial core's port and controller devices between it
    // and its tty, as newer kernels have them.
    const std::string pnp_uart = "/sys/devices/pnp0/00:01";
    const std::string controller = pnp_uart + "/00:01:0";
    const std::string core_port = controller + "/00:01:0.0";
    const std::string ttyS2 = root.tty("ttyS2", core_port);
    root.file(ttyS2 + "/type", "14\n");
    for (const auto& [device, driver] : {std::pair{core_port, "port"}, std::pair{controller, "ctrl"}}) {
        root.driver(device, "serial-base", driver);
        root.link(device + "/subsystem", root.path_of("/sys/bus/serial-base"));
    }
    root.driver(pnp_uart, "pnp", "serial");

    // An FTDI adapter: the usb-serial port below the interface below the USB device.
    const std::string ftdi = usb_bus + "/1-1";
    add_usb_device(root, ftdi, "0403", "6001", "FT232R USB UART", "A600XYZ");
    root.file(ftdi + "/manufacturer", "FTDI\n");
    const std::string ftdi_port = ftdi + "/1-1:1.0/ttyUSB0";
    root.tty("ttyUSB0", ftdi_port);
    root.driver(ftdi_port, "usb-serial", "ftdi_sio");
    root.link("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A600XYZ-if00-port0", "../../ttyUSB0");
    root.link("/dev/serial/by-id/usb-Other_Adapter-if00-port0", "../../ttyUSB7");

    // An Arduino: cdc_acm drives the interface itself; udev gave it no stable name here.
    const std::string arduino = usb_bus + "/1-2";
    add_usb_device(root, arduino, "2341", "0043", "Arduino Uno", "85430353");
    const std::string arduino_interface = arduino + "/1-2:1.0";
    root.tty("ttyACM0", arduino_interface);
    root.driver(arduino_interface, "usb", "cdc_acm");

    // A virtual terminal has no device behind it.
    root.file("/sys/class/tty/tty1/uevent", "MAJOR=4\nMINOR=1\nDEVNAME=tty1\n");
}

std::vector<std::string> lines_of(const std::vector<serial_port>& ports) {
    std::vector<std::string> lines;
    for (const serial_port& port : ports) lines.push_back(serial_port_line(port));
    return lines;
}

TEST(SerialPorts, PortsWithHardwareOneALineInTheOrderOfTheirNumbers) {
    e2e::fake_root root;
    build_machine(root);
    const std::vector<std::string> expected{
        "/dev/ttyACM0  cdc_acm  2341:0043  \"Arduino Uno\"  serial 85430353",
        "/dev/ttyS0  serial8250  uart 16550A",
        "/dev/ttyS2  serial  uart NS16550A",
        "/dev/ttyS10  serial8250  uart 16550A",
        "/dev/ttyUSB0  ftdi_sio  0403:6001  \"FT232R USB UART\"  serial A600XYZ  "
        "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A600XYZ-if00-port0",
    };
    EXPECT_EQ(lines_of(serial_ports_find(root.path())), expected);
}

TEST(SerialPorts, OverviewListsThePortsIndentedOrSaysThereAreNone) {
    e2e::fake_root root;
    EXPECT_TRUE(serial_ports_find(root.path()).empty()) << "a machine without a sysfs of ttys";
    EXPECT_EQ(serial_ports_overview({}), "no serial ports found");

    add_8250_port(root, "ttyS0", "4\n");
    root.driver(legacy_uarts, "platform", "serial8250");
    EXPECT_EQ(serial_ports_overview(serial_ports_find(root.path())),
              "serial ports found:\n  /dev/ttyS0  serial8250  uart 16550A");
}

// Without a port the overview says so, and why where sysfs itself is missing.
TEST(SerialPorts, NoneFoundSaysWhetherSysfsIsThere) {
    e2e::fake_root without_sysfs;
    EXPECT_EQ(serial_ports_overview({}, without_sysfs.path()),
              "no serial ports found (" + without_sysfs.path() + "/sys/class/tty is not there: sysfs is not mounted)");
    e2e::fake_root without_ports;
    without_ports.file("/sys/class/tty/tty1/uevent", "MAJOR=4\nMINOR=1\nDEVNAME=tty1\n");
    EXPECT_EQ(serial_ports_overview(serial_ports_find(without_ports.path()), without_ports.path()),
              "no serial ports found");
}

// A USB device names itself: its strings come from the device as they are. Every byte that is
// not printable ASCII is shown escaped, so that none reaches the terminal as a control.
TEST(SerialPorts, DevicesOwnStringsAreShownEscaped) {
    struct string_case {
        const char* name;
        std::string product;
        std::string shown;
    };
    const std::vector<string_case> cases{
        {"escape sequence", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {"carriage return", "Adapter\rFake", "Adapter\\x0dFake"},
        {"backslash", "a\\x41", "a\\\\x41"},
        {"bytes above ASCII",
         "Caf\xc3\xa9 \x9b"
         "31m",
         "Caf\\xc3\\xa9 \\x9b31m"},
        {"delete", "x\x7fy", "x\\x7fy"},
    };
    for (const string_case& c : cases) {
        serial_port port{"/dev/ttyUSB0", "ftdi_sio", "", "0403:6001", c.product, c.product, ""};
        EXPECT_EQ(serial_port_line(port), "/dev/ttyUSB0  ftdi_sio  0403:6001  \"" + c.shown + "\"  serial " + c.shown)
            << c.name;
    }
}

// The strings as a fake sysfs gives them reach the line escaped.
TEST(SerialPorts, StringsReadFromSysfsAreShownEscaped) {
    e2e::fake_root root;
    const std::string adapter = usb_bus + "/1-3";
    add_usb_device(root, adapter, "0403", "6001", "\x1b[31mRED", "S\x1b[0m");
    const std::string port = adapter + "/1-3:1.0/ttyUSB3";
    root.tty("ttyUSB3", port);
    root.driver(port, "usb-serial", "ftdi_sio");
    EXPECT_EQ(lines_of(serial_ports_find(root.path())),
              std::vector<std::string>{"/dev/ttyUSB3  ftdi_sio  0403:6001  \"\\x1b[31mRED\"  serial S\\x1b[0m"});
}

}  // namespace
