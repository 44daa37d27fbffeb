// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/host/serial_ports.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <tuple>

namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute; "" when there is none.
std::string attribute(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string link_target_name(const fs::path& link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    return error ? "" : target.filename().string();
}

// The kinds of UART the serial core names by number in "type" (PORT_8250 and on); 0 is
// PORT_UNKNOWN, a port with no UART behind it.
std::string uart_kind(const std::string& type) {
    static const char* const kinds[] = {nullptr,  "8250",  "16450",   "16550", "16550A",
                                        "Cirrus", "16650", "16650V2", "16750", "Startech",
                                        "16C950", "16654", "16850",   "RSA",   "NS16550A"};
    const int number = std::atoi(type.c_str());
    if (number > 0 && number < static_cast<int>(std::size(kinds))) return kinds[number];
    return "type " + type;
}

// The name under /dev: udev's DEVNAME, or the tty's name with '!' for the folder separator.
std::string device_path(const fs::path& tty_folder) {
    std::ifstream uevent(tty_folder / "uevent");
    for (std::string line; std::getline(uevent, line);)
        if (line.starts_with("DEVNAME=")) return "/dev/" + line.substr(8);
    std::string name = tty_folder.filename().string();
    std::replace(name.begin(), name.end(), '!', '/');
    return "/dev/" + name;
}

// The USB device a tty's device belongs to: the first folder above it with a vendor id, a few
// levels up at most (the interface, then the device).
void add_usb_parent(const fs::path& device, serial_port& port) {
    constexpr int most_levels_up = 4;
    fs::path folder = device;
    for (int level = 0; level <= most_levels_up && folder.has_relative_path(); ++level, folder = folder.parent_path()) {
        const std::string vendor = attribute(folder / "idVendor");
        if (vendor.empty()) continue;
        port.usb_id = vendor + ":" + attribute(folder / "idProduct");
        port.product = attribute(folder / "product");
        port.serial = attribute(folder / "serial");
        return;
    }
}

// udev's links are relative to their folder ("../../ttyUSB0").
std::string by_id_name(const std::string& root, const std::string& device) {
    const fs::path folder = "/dev/serial/by-id";
    std::error_code error;
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(root + folder.string(), error)) {
        std::error_code unreadable;
        const fs::path target = fs::read_symlink(entry.path(), unreadable);
        if (unreadable) continue;
        const fs::path resolved = target.is_absolute() ? target : (folder / target).lexically_normal();
        if (resolved == device) names.push_back((folder / entry.path().filename()).string());
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? "" : names.front();
}

bool has_no_uart(const fs::path& tty_folder) {
    std::error_code error;
    return fs::exists(tty_folder / "type", error) && std::atoi(attribute(tty_folder / "type").c_str()) == 0;
}

// Newer kernels put the serial core's own devices (on the bus serial-base, a port below its
// controller) between a UART's tty and the device whose driver found the UART.
fs::path driving_device(fs::path device) {
    constexpr int serial_core_levels = 2;
    for (int level = 0; level < serial_core_levels && link_target_name(device / "subsystem") == "serial-base"; ++level)
        device = device.parent_path();
    return device;
}

// A port, or none for a tty without hardware.
bool describe(const std::string& root, const fs::path& tty_folder, serial_port& port) {
    std::error_code error;
    const fs::path device = driving_device(fs::canonical(tty_folder / "device", error));
    if (error || has_no_uart(tty_folder)) return false;
    port.device = device_path(tty_folder);
    port.driver = link_target_name(device / "driver");
    if (port.driver.empty()) port.driver = "(no driver)";
    if (fs::exists(tty_folder / "type", error)) port.uart = uart_kind(attribute(tty_folder / "type"));
    add_usb_parent(device, port);
    port.by_id = by_id_name(root, port.device);
    return true;
}

// A backslash is escaped too, so that "\x1b" in the text can only stand for the byte.
std::string printable(const std::string& text) {
    std::string shown;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            static const char digits[] = "0123456789abcdef";
            shown += c == '\\' ? std::string("\\\\") : std::string("\\x") + digits[c >> 4] + digits[c & 0xf];
        }
    }
    return shown;
}

// The name's letters, then its number as a number.
std::tuple<std::string, long, std::string> sort_key(const std::string& device) {
    const std::size_t digits = device.find_last_not_of("0123456789") + 1;
    const long number = digits < device.size() ? std::atol(device.c_str() + digits) : -1;
    return {device.substr(0, digits), number, device};
}

}  // namespace

std::vector<serial_port> serial_ports_find(const std::string& root) {
    std::vector<serial_port> ports;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(root + "/sys/class/tty", error)) {
        serial_port port;
        if (describe(root, entry.path(), port)) ports.push_back(port);
    }
    std::sort(ports.begin(), ports.end(),
              [](const serial_port& a, const serial_port& b) { return sort_key(a.device) < sort_key(b.device); });
    return ports;
}

std::string serial_port_line(const serial_port& port) {
    std::string line = printable(port.device) + "  " + printable(port.driver);
    const auto add = [&line](const std::string& field) { line += "  " + field; };
    if (!port.uart.empty()) add("uart " + printable(port.uart));
    if (!port.usb_id.empty()) add(printable(port.usb_id));
    if (!port.product.empty()) add('"' + printable(port.product) + '"');
    if (!port.serial.empty()) add("serial " + printable(port.serial));
    if (!port.by_id.empty()) add(printable(port.by_id));
    return line;
}

std::string serial_ports_none_found(const std::string& root) {
    std::error_code error;
    const std::string classes = root + "/sys/class/tty";
    if (fs::is_directory(classes, error)) return "no serial ports found";
    return "no serial ports found (" + classes + " is not there: sysfs is not mounted)";
}

std::string serial_ports_overview(const std::vector<serial_port>& ports, const std::string& root) {
    if (ports.empty()) return serial_ports_none_found(root);
    std::string text = "serial ports found:";
    for (const serial_port& port : ports) text += "\n  " + serial_port_line(port);
    return text;
}
