// SPDX-License-Identifier: GPL-2.0-or-later
// Between the serial line and the waiting for its adapter (line_return.cpp): what the waiting
// needs of the line, and nobody else.
#pragma once

#include "platform/host/line_adapter.h"
#include "platform/host/tty.h"

// The adapter the line was first opened on, as noted then.
const line_adapter& serial_line_adapter();
// The folder that stands for the file system's root ("" for the real one).
const char* serial_line_system_root();
// Lets the device of a line that hung up go (its lock file too), so that the kernel can give its
// name to the adapter when it comes back.
void serial_line_let_go();
// Sets the line up again on the device at path as at the start. On success the hang-up is over.
tty_opening serial_line_reopen(const char* path);
