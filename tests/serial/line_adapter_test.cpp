// SPDX-License-Identifier: GPL-2.0-or-later
// The adapter a line is on, noted from sysfs, and found again after it was pulled out and
// plugged back in: on a sysfs and /dev of the test's own, laid out as the kernel and udev do.

#include "platform/host/line_adapter.h"

#include "tests/support/fake_root.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

const std::string USB_BUS = "/sys/devices/pci0000:00/0000:00:01.2/usb1";

// A USB serial converter's port plugged in as NAME, the node in /dev made; serial "" for one
// without a serial number.
void plug_in(const e2e::fake_root& root, const std::string& name, const std::string& port, const std::string& serial) {
    const std::string device = USB_BUS + "/" + port;
    root.file(device + "/idVendor", "0403\n");
    root.file(device + "/idProduct", "6001\n");
    if (!serial.empty()) root.file(device + "/serial", serial + "\n");
    root.tty(name, device + "/" + port + ":1.0/" + name);
    root.file("/dev/" + name, "");
}

// The kernel takes the tty and its node away at once.
void pull_out(const e2e::fake_root& root, const std::string& name, const std::string& port) {
    std::filesystem::remove_all(root.path_of(USB_BUS + "/" + port));
    std::filesystem::remove(root.path_of("/sys/class/tty/" + name));
    std::filesystem::remove(root.path_of("/dev/" + name));
}

TEST(LineAdapter, AUsbAdapterIsNotedByVendorProductSerialAndItsByIdName) {
    e2e::fake_root root;
    plug_in(root, "ttyUSB0", "1-1", "A600XYZ");
    root.link("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A600XYZ-if00-port0", "../../ttyUSB0");
    root.link("/dev/karussell", "ttyUSB0");
    const line_adapter a = line_adapter_of("/dev/karussell", root.path().c_str());
    EXPECT_EQ(a.path, "/dev/karussell");
    EXPECT_EQ(a.vendor, "0403");
    EXPECT_EQ(a.product, "6001");
    EXPECT_EQ(a.serial, "A600XYZ");
    EXPECT_EQ(a.by_id, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A600XYZ-if00-port0");
    EXPECT_TRUE(a.known_by_serial());
    EXPECT_EQ(line_adapter_text(a), "USB 0403:6001 serial A600XYZ");
}

TEST(LineAdapter, IsFoundAgainUnderItsNameOrAnotherAndNotWhileAway) {
    e2e::fake_root root;
    const char* r = root.path().c_str();
    plug_in(root, "ttyUSB0", "1-1", "A600XYZ");
    const line_adapter a = line_adapter_of("/dev/ttyUSB0", r);
    EXPECT_EQ(line_adapter_find(a, r), "/dev/ttyUSB0");

    pull_out(root, "ttyUSB0", "1-1");
    EXPECT_EQ(line_adapter_find(a, r), "") << "away";

    plug_in(root, "ttyUSB0", "1-2", "OTHER01");
    EXPECT_EQ(line_adapter_find(a, r), "") << "another adapter of the same kind in its place is not it";

    plug_in(root, "ttyUSB1", "1-1", "A600XYZ");
    EXPECT_EQ(line_adapter_find(a, r), "/dev/ttyUSB1") << "back under another name";
}

TEST(LineAdapter, WithoutASerialNumberOnlyTheSamePathCounts) {
    e2e::fake_root root;
    const char* r = root.path().c_str();
    plug_in(root, "ttyUSB0", "1-1", "");
    const line_adapter a = line_adapter_of("/dev/ttyUSB0", r);
    EXPECT_TRUE(a.usb());
    EXPECT_FALSE(a.known_by_serial());
    EXPECT_EQ(line_adapter_text(a), "USB 0403:6001 without a serial number");

    pull_out(root, "ttyUSB0", "1-1");
    plug_in(root, "ttyUSB1", "1-1", "");
    EXPECT_EQ(line_adapter_find(a, r), "") << "the same kind under another name may be another adapter";
    plug_in(root, "ttyUSB0", "1-3", "");
    EXPECT_EQ(line_adapter_find(a, r), "/dev/ttyUSB0");
}

// Another program's pseudo-terminal may get the number of one that hung up.
TEST(LineAdapter, APseudoTerminalIsNeverFoundAgain) {
    e2e::fake_root root;
    const char* r = root.path().c_str();
    root.file("/dev/pts/3", "");
    const line_adapter a = line_adapter_of("/dev/pts/3", r);
    EXPECT_TRUE(a.pseudo_terminal);
    EXPECT_EQ(line_adapter_find(a, r), "") << "though /dev/pts/3 is there";
}

TEST(LineAdapter, AnyOtherDeviceIsItsPath) {
    e2e::fake_root root;
    const char* r = root.path().c_str();
    root.tty("ttyS0", "/sys/devices/pnp0/00:04/00:04:0/00:04:0.0");
    root.file("/dev/ttyS0", "");
    const line_adapter a = line_adapter_of("/dev/ttyS0", r);
    EXPECT_FALSE(a.usb());
    EXPECT_EQ(line_adapter_text(a), "/dev/ttyS0");
    EXPECT_EQ(line_adapter_find(a, r), "/dev/ttyS0");
    std::filesystem::remove(root.path_of("/dev/ttyS0"));
    EXPECT_EQ(line_adapter_find(a, r), "");
}

}  // namespace
