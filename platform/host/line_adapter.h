// SPDX-License-Identifier: GPL-2.0-or-later
// Which adapter a line is on, noted when the line opens, so that the line can be found again
// after the adapter was pulled out and plugged back in, perhaps under another name (ttyUSB1 while
// ttyUSB0 was still taken).
//
// A USB adapter is known by its vendor, product and serial number as sysfs shows them; one
// without a serial number, and any other device, only by the path the line was opened on. A
// pseudo-terminal that hung up never comes back: a new one under its number is another line.
#pragma once

#include <string>

struct line_adapter {
    std::string path;     // the device as the line was opened on it ("/dev/karussell")
    std::string vendor;   // a USB adapter's idVendor ("0403"); "" for any other device
    std::string product;  // its idProduct ("6001")
    std::string serial;   // its serial number; "" when it has none
    std::string by_id;    // the link in /dev/serial/by-id that leads to it; "" when there is none
    bool pseudo_terminal = false;  // /dev/pts/N: never found again
    bool usb() const { return !vendor.empty(); }
    // Whether it can be told apart from another adapter of its kind under another name.
    bool known_by_serial() const { return usb() && !serial.empty(); }
};

// The adapter behind the device at path; root is the file system's root, "" for the real one.
line_adapter line_adapter_of(const char* path, const char* root = "");

// Where the adapter is now: the path the line was opened on when it leads to the adapter again,
// else the device that sysfs shows with the adapter's vendor, product and serial number
// ("/dev/ttyUSB1"); "" while it is not there.
std::string line_adapter_find(const line_adapter& adapter, const char* root = "");

// The adapter in words for a message: "USB 0403:6001 serial A5XK3RJT" or the path.
std::string line_adapter_text(const line_adapter& adapter);
