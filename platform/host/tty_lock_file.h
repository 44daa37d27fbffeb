// SPDX-License-Identifier: GPL-2.0-or-later
// The UUCP lock file of a line (LCK..NAME in /run/lock, else /var/lock), which serial tools
// agree on, and the lookup of the program that holds a line: through its lock file, its flock or
// its being open. Apart from the opening in tty.h, so that each can be read and tested alone.
#pragma once

#include <climits>
#include <string>

// The program that holds a line, as far as it can be found.
struct tty_holder {
    int pid = 0;                    // 0 when it was not found
    char program[64] = {};          // its name (/proc/PID/comm); "" when it could not be read
    // The lock file that names it; "" for a holder of the flock or of exclusive mode.
    char lock_file[PATH_MAX] = {};
};

// The lock file's path for the line ("/run/lock/LCK..ttyUSB0", "/run/lock/LCK..pts_4"), named
// after the device a link leads to; "" when there is no lock folder.
std::string tty_lock_file_path(const char* path, const char* root = "");
// Whose lock file names a live process for the line at path; pid 0 when none does.
tty_holder tty_lock_file_holder(const char* path, const char* root = "");

enum class tty_lock_file_made {
    made,             // the file names this process
    held_by_another,  // it names a live process: the holder is filled
    not_made,         // the folder may not be written to, or the file did not give way
};
// Makes the lock file, naming this process. A lock file whose process is gone is left behind by a
// crash: serial tools take its place. A folder this user may not write to leaves the line with
// the flock and exclusive mode alone.
tty_lock_file_made tty_make_lock_file(const std::string& lock_file, tty_holder& holder);
// Removes the lock file while it still names this process, and empties the path. Only
// async-signal-safe calls.
void tty_remove_own_lock_file(char* lock_file);

// Another process that holds the device's flock; pid 0 when none is found.
tty_holder tty_flock_holder(const char* path);
// Another process that has the device open, among those whose descriptors this user may see.
tty_holder tty_other_opener(const char* path);
