// SPDX-License-Identifier: GPL-2.0-or-later
// What decides the hint for a user who may not open a device, and its words: the device's rights,
// its owner and group, and whether this user and this session have the group.
#pragma once

#include <string>

struct tty_access_facts {
    std::string mode;                // as ls shows it: "crw-rw----"
    std::string owner;               // "root"
    std::string group;               // "dialout"
    bool group_may_use = false;      // the group may read and write it, and is not root's
    bool listed_in_group = false;    // the user is a member in the group database
    bool session_has_group = false;  // the running session has the group
};
// The facts for this user and the device at path; false when it cannot be read.
bool tty_access_facts_of(const char* path, tty_access_facts& facts);
// "PATH: Permission denied (MODE OWNER GROUP)" and a line with what the user can do about it.
std::string tty_access_text(const char* path, const char* reason, const tty_access_facts& facts);
// Where the package puts its example rule that gives the carousel's adapter a group.
constexpr const char* tty_example_udev_rule = "/usr/share/doc/karussell/examples/99-karussell-serial.rules";
