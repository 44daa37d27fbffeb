// SPDX-License-Identifier: GPL-2.0-or-later
// A folder that stands for the file system's root in a test: the parts of sysfs and /dev that a
// program reads about its serial ports, laid out as the kernel and udev lay them out, so that a
// test can show what the program reads there and what it changes.
#pragma once

#include <string>
#include <sys/types.h>

namespace e2e {

class fake_root {
public:
    // A fresh folder that everyone may read and enter, so that a test that drops to an ordinary
    // user still finds its files; removed with the object.
    fake_root();
    ~fake_root();
    fake_root(const fake_root&) = delete;
    fake_root& operator=(const fake_root&) = delete;

    // The folder, to be given as the root; "inside" paths below start with '/'.
    const std::string& path() const { return path_; }
    std::string path_of(const std::string& inside) const { return path_ + inside; }

    // A file with the text and mode, its folders made as needed.
    void file(const std::string& inside, const std::string& text, mode_t mode = 0644) const;
    std::string read(const std::string& inside) const;
    // A symbolic link with the target as written (relative targets as udev and sysfs write them).
    void link(const std::string& inside, const std::string& target) const;

    // A tty in sysfs: its folder under the device's folder ("/sys/devices/.../tty/NAME"), its
    // link "device" to the device's folder, and the links to it from /sys/class/tty/NAME and, for
    // a device number, from /sys/dev/char/MAJOR:MINOR. Returns the tty's folder.
    std::string tty(const std::string& name, const std::string& device_folder, dev_t number = 0) const;
    // The device's link "driver" to a driver of the bus ("/sys/bus/BUS/drivers/NAME").
    void driver(const std::string& device_folder, const std::string& bus, const std::string& name) const;

private:
    std::string path_;
};

}  // namespace e2e
