// SPDX-License-Identifier: GPL-2.0-or-later
// A file that karussell-plot writes (the picture, the CSV), made under a temporary name beside
// its target and put in the target's place only once it is complete: a failed gnuplot, a full
// disk or a request to leave leaves the target as it was, and no half-written file behind.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace plot {

// What tells two names of one file apart from two files: its device and inode.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const file_identity&) const = default;
};

// A file that the output must not take the place of, and the name that tells which it is.
struct kept_file {
    file_identity identity;
    std::string name;
};

class output_file {
public:
    output_file() = default;
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Makes the temporary file beside target; "" when it is made, the reason otherwise. A target
    // that exists must be a regular file and none of the kept files (an input, which would be
    // lost when the output took its place).
    std::string make(const std::string& target, const std::vector<kept_file>& kept);
    // Open for writing; -1 before make.
    int fd() const { return fd_; }
    // The file's content is complete: it takes the target's place (through a symbolic link, the
    // file the link names). "" when it did, the reason otherwise.
    std::string complete();

    // Where the target's content goes: the target with its symbolic links resolved.
    const std::string& destination() const { return destination_; }

private:
    int fd_ = -1;
    std::string temporary_;
    std::string destination_;
    mode_t mode_ = 0;
};

// The identity of the file at path (after its symbolic links); false when there is none.
bool identity_of(const std::string& path, file_identity* identity);

}  // namespace plot
