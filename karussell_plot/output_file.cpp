// SPDX-License-Identifier: GPL-2.0-or-later
#include "karussell_plot/output_file.h"

#include "karussell_plot/leftovers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace plot {

namespace {

// "a.png" gives ".", "out/a.png" gives "out", and "/a.png" gives "/", where the plain cut would be
// empty.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The mode that a new file gets from open(0666) under the process's umask.
mode_t new_file_mode() {
    // The mask can only be read by setting it, so it is put back at once; a mask of 022 gives
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool identity_of(const std::string& path, file_identity* identity) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    *identity = {status.st_dev, status.st_ino};
    return true;
}

// After a successful complete() both members are reset and nothing happens here; on any other way
// out the temporary file goes.
output_file::~output_file() {
    if (fd_ >= 0) ::close(fd_);
    if (temporary_.empty()) return;
    ::unlink(temporary_.c_str());
    leftover_forget(temporary_);
}

std::string output_file::make(const std::string& target, const std::vector<kept_file>& kept) {
    std::error_code error;
    // Resolved first, so that the rename replaces the file a link names and not the link; the
    // target need not exist yet.
    destination_ = std::filesystem::weakly_canonical(target, error).string();
    if (error) return error.message();
    struct stat status {};
    if (::stat(destination_.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) return "not a regular file";
        for (const kept_file& k : kept)
            if (k.identity == file_identity{status.st_dev, status.st_ino}) return "the same file as " + k.name;
        mode_ = status.st_mode & 07777;
    } else {
        mode_ = new_file_mode();
    }
    // In the target's own folder, since rename cannot cross file systems: "/out/a.png" gives
    // "/out/.a.png." and six characters.
    std::string pattern = folder_of(destination_) + "/." + base_of(destination_) + ".XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return std::strerror(errno);
    temporary_ = pattern;
    leftover_note(temporary_);
    return "";
}

std::string output_file::complete() {
    // mkostemp makes the file 0600, so the mode chosen in make() is set while the descriptor is
    // open.
    if (::fchmod(fd_, mode_) != 0) return std::strerror(errno);
    const int closed = ::close(fd_);
    // Reset before the result is looked at, so that the destructor never closes the descriptor
    // twice.
    fd_ = -1;
    if (closed != 0) return std::strerror(errno);
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0) return std::strerror(errno);
    leftover_forget(temporary_);
    temporary_.clear();
    return "";
}

}  // namespace plot
