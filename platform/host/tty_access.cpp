// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/host/tty_access.h"

#include <algorithm>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Explains why a device is closed to this user, in two steps. The first reads the device's mode,
// owner and group and looks the group up both in the group database and in the running process;
// the second turns those facts into a reason and at most one hint. The two lookups differ after a
// user is added to a group, because a process keeps the groups it started with.
std::string mode_text(mode_t mode) {
    std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISREG(mode) ? "-" : "?";
    const char letters[] = "rwxrwxrwx";
    // The mask moves from the owner's read bit to the others' execute bit, so 0660 gives
    // "rw-rw----".
    for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    return text;
}

bool session_has(gid_t group) {
    if (getegid() == group) return true;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<std::size_t>(i)] == group) return true;
    return false;
}

bool listed_in(const group& entry, const passwd* user) {
    if (user == nullptr) return false;
    // A primary group is named in the passwd entry and often not in gr_mem.
    if (user->pw_gid == entry.gr_gid) return true;
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
        if (std::strcmp(*member, user->pw_name) == 0) return true;
    return false;
}

}  // namespace

bool tty_access_facts_of(const char* path, tty_access_facts& facts) {
    struct stat status {};
    if (stat(path, &status) != 0) return false;
    facts.mode = mode_text(status.st_mode);
    const passwd* owner = getpwuid(status.st_uid);
    facts.owner = owner != nullptr ? owner->pw_name : std::to_string(status.st_uid);
    const group* entry = getgrgid(status.st_gid);
    facts.group = entry != nullptr ? entry->gr_name : std::to_string(status.st_gid);
    facts.group_may_use = status.st_gid != 0 && (status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    // This getpwuid may overwrite the entry that owner points to, so the owner's name is copied
    // before it.
    facts.listed_in_group = entry != nullptr && listed_in(*entry, getpwuid(geteuid()));
    facts.session_has_group = session_has(status.st_gid);
    return true;
}

std::string tty_access_text(const char* path, const char* reason, const tty_access_facts& facts) {
    std::string text =
        std::string(path) + ": " + reason + " (" + facts.mode + " " + facts.owner + " " + facts.group + ")";
    // Tested first, since membership is no help while the group itself lacks read or write, as
    // with 0640.
    if (!facts.group_may_use)
        return text + "\nonly " + facts.owner + " may use " + path +
               ": a udev rule must give it a group, as the example " + tty_example_udev_rule + " does";
    if (facts.session_has_group) return text;
    if (facts.listed_in_group)
        return text + "\nyou are in the group " + facts.group +
               ", but this session is not yet: log out and in again, or run 'newgrp " + facts.group + "'";
    return text + "\nthe group " + facts.group + " may use it: 'sudo usermod -aG " + facts.group +
           " $USER', then log out and in again";
}
