// SPDX-License-Identifier: GPL-2.0-or-later
// The adapter's identity from sysfs: /sys/class/tty/NAME/device leads to the tty's device, and a
// USB adapter's idVendor, idProduct and serial sit in the USB device above it (two folders up for
// a USB serial converter's port, one for a modem's interface).
#include "platform/host/line_adapter.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// How far above the tty's device the USB device may sit.
constexpr int usb_device_levels_up = 3;

// A file that is missing or can't be read gives an empty string, since getline then leaves line
// empty; an adapter without a serial file thus gets the serial "".
std::string first_line_of(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The kernel's name of the tty that path leads to ("ttyUSB0"), following links within root.
std::string tty_name_of(const std::string& path, const std::string& root) {
    std::error_code error;
    // canonical fails when the path or the target of a link doesn't exist, so an empty name means
    // that no device is there now.
    const fs::path resolved = fs::canonical(root + path, error);
    return error ? std::string() : resolved.filename().string();
}

struct usb_identity {
    std::string vendor, product, serial;
};

usb_identity usb_identity_of_tty(const std::string& name, const std::string& root) {
    std::error_code error;
    fs::path folder = fs::canonical(root + "/sys/class/tty/" + name + "/device", error);
    if (error) return {};
    // Level 0 is the device folder itself, so at most four folders are looked at. With a tty
    // folder inside an interface folder inside the USB device's folder, idVendor turns up at level
    // 2.
    for (int level = 0; level <= usb_device_levels_up && !folder.empty(); ++level) {
        if (fs::exists(folder / "idVendor", error)) {
            return {first_line_of(folder / "idVendor"), first_line_of(folder / "idProduct"),
                    first_line_of(folder / "serial")};
        }
        folder = folder.parent_path();
    }
    return {};
}

// Compares the ttys that the links lead to, not the link names. A missing by-id folder sets error
// and ends the loop before its first pass. The path returned leaves out root, which tty_name_of
// puts in front itself.
std::string by_id_link_to(const std::string& name, const std::string& root) {
    std::error_code error;
    for (fs::directory_iterator it(root + "/dev/serial/by-id", error), end; !error && it != end; it.increment(error)) {
        if (tty_name_of("/dev/serial/by-id/" + it->path().filename().string(), root) == name) {
            return "/dev/serial/by-id/" + it->path().filename().string();
        }
    }
    return "";
}

// Two empty serial numbers count as equal, so callers that search under other names must first ask
// known_by_serial().
bool same_usb_adapter(const usb_identity& found, const line_adapter& adapter) {
    return found.vendor == adapter.vendor && found.product == adapter.product && found.serial == adapter.serial;
}

bool is_pseudo_terminal(const std::string& path, const std::string& root) {
    std::error_code error;
    const fs::path resolved = fs::canonical(root + path, error);
    if (error) return false;
    // The pts folder is resolved too, so that links on the way to it don't spoil the comparison.
    const fs::path pts = fs::canonical(root + "/dev/pts", error);
    return !error && resolved.parent_path() == pts;
}

bool path_leads_to_adapter(const line_adapter& adapter, const std::string& root) {
    if (adapter.pseudo_terminal) return false;
    const std::string name = tty_name_of(adapter.path, root);
    if (name.empty()) return false;
    // For a device that isn't USB it is enough that the path resolves again.
    return !adapter.usb() || same_usb_adapter(usb_identity_of_tty(name, root), adapter);
}

}  // namespace

line_adapter line_adapter_of(const char* path, const char* root) {
    line_adapter adapter;
    adapter.path = path;
    adapter.pseudo_terminal = is_pseudo_terminal(path, root);
    const std::string name = tty_name_of(path, root);
    // Without a tty name only the path is known, and usb() stays false.
    if (name.empty()) return adapter;
    const usb_identity usb = usb_identity_of_tty(name, root);
    adapter.vendor = usb.vendor;
    adapter.product = usb.product;
    adapter.serial = usb.serial;
    if (adapter.usb()) adapter.by_id = by_id_link_to(name, root);
    return adapter;
}

std::string line_adapter_find(const line_adapter& adapter, const char* root) {
    if (path_leads_to_adapter(adapter, root)) return adapter.path;
    // Without a serial number the scan below could pick another adapter of the same model.
    if (!adapter.known_by_serial()) return "";
    std::error_code error;
    for (fs::directory_iterator it(std::string(root) + "/sys/class/tty", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Ttys with no USB device above them give an empty identity, which can't match because
        // vendor and serial are set here.
        if (same_usb_adapter(usb_identity_of_tty(name, root), adapter)) return "/dev/" + name;
    }
    return "";
}

std::string line_adapter_text(const line_adapter& adapter) {
    if (!adapter.usb()) return adapter.path;
    std::string text = "USB " + adapter.vendor + ":" + adapter.product;
    text += adapter.serial.empty() ? " without a serial number" : " serial " + adapter.serial;
    return text;
}
