// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/fake_root.h"

#include "tests/support/child_process.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace e2e {

namespace {

namespace fs = std::filesystem;

// A relative link, as sysfs writes its own, from the folder of from to to.
std::string relative_target(const std::string& from, const std::string& to) {
    // Works on the text of the paths alone, so neither end has to exist yet. From
    // "/sys/class/tty/ttyS0" to "/sys/devices/x/tty/ttyS0" it gives "../../devices/x/tty/ttyS0". A
    // relative target keeps the link inside the fake root, where an absolute one would lead to the
    // machine's real /sys.
    return fs::path(to).lexically_relative(fs::path(from).parent_path()).string();
}

}  // namespace

fake_root::fake_root() {
    char pattern[] = "/tmp/karussell-root-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("mkdtemp");
    path_ = pattern;
    // mkdtemp makes the folder with mode 0700, which would shut out a test that has dropped to
    // another user.
    if (chmod(path_.c_str(), 0755) != 0) fail(path_);
}

fake_root::~fake_root() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void fake_root::file(const std::string& inside, const std::string& text, mode_t mode) const {
    const fs::path path = path_of(inside);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // The mode is set after the text is written, so a new file may be read-only, and by chmod, so
    // the umask takes nothing from it.
    if (chmod(path.c_str(), mode) != 0) fail(path.string());
}

std::string fake_root::read(const std::string& inside) const { return read_file(path_of(inside)); }

void fake_root::link(const std::string& inside, const std::string& target) const {
    const fs::path path = path_of(inside);
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
}

std::string fake_root::tty(const std::string& name, const std::string& device_folder, dev_t number) const {
    const std::string folder = device_folder + "/tty/" + name;
    fs::create_directories(path_of(folder));
    link(folder + "/device", relative_target(folder + "/device", device_folder));
    const std::string class_link = "/sys/class/tty/" + name;
    link(class_link, relative_target(class_link, folder));
    // Zero means no device number, and the link is left out; major 4 and minor 64 give
    // /sys/dev/char/4:64.
    if (number != 0) {
        const std::string number_link =
            "/sys/dev/char/" + std::to_string(major(number)) + ":" + std::to_string(minor(number));
        link(number_link, relative_target(number_link, folder));
    }
    return folder;
}

void fake_root::driver(const std::string& device_folder, const std::string& bus, const std::string& name) const {
    // The driver's folder is made first, so that the link does not dangle.
    const std::string driver_folder = "/sys/bus/" + bus + "/drivers/" + name;
    fs::create_directories(path_of(driver_folder));
    link(device_folder + "/driver", relative_target(device_folder + "/driver", driver_folder));
    fs::create_directories(path_of(device_folder));
}

}  // namespace e2e
