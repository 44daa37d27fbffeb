// SPDX-License-Identifier: GPL-2.0-or-later
// The file a trace goes to, opened safely: a regular file or a new one, never a FIFO, a device
// or a folder, which the open would wait on, send the output to as bytes, or fail on, and never
// what a symbolic link points to. Every run's lines go after what the file holds, so that the
// runs of a day stay together in one file.
#pragma once

#include <string>
#include <string_view>

namespace trace {

struct opened_file {
    int fd = -1;         // open for writing and close-on-exec; -1 when it could not be opened
    bool made = false;   // the file did not exist before
    std::string reason;  // why it could not be opened ("not a regular file", strerror)
};

opened_file open_output_file(const std::string& path);

// A trace whose name ends in ".gz" is written gzip-compressed.
bool is_gzip_name(std::string_view path);

}  // namespace trace
