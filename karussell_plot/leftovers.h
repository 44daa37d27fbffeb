// SPDX-License-Identifier: GPL-2.0-or-later
// What karussell-plot leaves on the disk while it works (the outputs' temporary files, gnuplot's
// folder and files) and the gnuplot it runs. Their owners remove and end them on every ordinary
// way out; a crash runs no destructor, so its clean-up does it here, from the signal handler.
#pragma once

#include <string>
#include <sys/types.h>

namespace plot {

// Registers the crash's clean-up; once, before anything is made.
void leftovers_clean_up_on_crash();

// A file or folder that was made, or a file that is about to be made in a noted folder; a crash
// removes the files, then the folders.
void leftover_note(const std::string& path);
// The path was removed, or is an output in its place.
void leftover_forget(const std::string& path);

// The gnuplot that runs (a crash sends it SIGTERM); 0 when none runs.
void leftover_child(pid_t child);

}  // namespace plot
