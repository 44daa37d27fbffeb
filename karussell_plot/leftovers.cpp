// SPDX-License-Identifier: GPL-2.0-or-later
#include "karussell_plot/leftovers.h"

#include "platform/base/lifecycle.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace plot {

namespace {

// The two outputs' temporary files, gnuplot's folder and its files, with room to spare; the
// paths are kept in fixed arrays, as the signal handler may not allocate.
constexpr int most_paths = 12;
char paths[most_paths][4096];
volatile std::sig_atomic_t noted[most_paths];
volatile pid_t running_child = 0;

// The files first, then the folders, which are empty then.
void remove_after_crash() {
    if (running_child > 0) ::kill(running_child, SIGTERM);
    for (int i = 0; i < most_paths; ++i)
        if (noted[i] != 0) ::unlink(paths[i]);
    for (int i = 0; i < most_paths; ++i)
        if (noted[i] != 0) ::rmdir(paths[i]);
}

void nothing_at_exit() {}

}  // namespace

void leftovers_clean_up_on_crash() { lifecycle_at_leave(leave_stage::program, nothing_at_exit, remove_after_crash); }

void leftover_note(const std::string& path) {
    if (path.size() >= sizeof paths[0]) return;
    for (int i = 0; i < most_paths; ++i) {
        if (noted[i] != 0) continue;
        std::memcpy(paths[i], path.c_str(), path.size() + 1);
        noted[i] = 1;
        return;
    }
}

void leftover_forget(const std::string& path) {
    for (int i = 0; i < most_paths; ++i)
        if (noted[i] != 0 && path == paths[i]) noted[i] = 0;
}

void leftover_child(pid_t child) { running_child = child; }

}  // namespace plot
