// SPDX-License-Identifier: GPL-2.0-or-later
#include "trace/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trace {

namespace {

bool is_regular(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

opened_file refused(int fd, const std::string& reason) {
    if (fd >= 0) ::close(fd);
    return {.fd = -1, .made = false, .reason = reason};
}

std::string reason_of(int error) {
    if (error == ELOOP) return "a symbolic link; give the file's own path";
    if (error == ENXIO || error == EISDIR) return "not a regular file";
    return std::strerror(error);
}

// An existing path is first held without being opened (O_PATH opens no device and no FIFO) and
// looked at; only a regular file is then opened, through the descriptor that holds it, so that
// it is that file whatever the path names by now. Without /proc the path is opened again, and
// what that gives is looked at in turn.
int open_existing(const std::string& path, int flags, std::string& why_not) {
    const int held = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (held < 0 || ::fstat(held, &status) != 0) {
        why_not = reason_of(errno);
        if (held >= 0) ::close(held);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        why_not = S_ISLNK(status.st_mode) ? reason_of(ELOOP) : "not a regular file";
        ::close(held);
        return -1;
    }
    int fd = ::open(("/proc/self/fd/" + std::to_string(held)).c_str(), flags & ~O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), flags);
    if (fd < 0) why_not = reason_of(errno);
    ::close(held);
    return fd;
}

}  // namespace

// O_NOFOLLOW refuses a symbolic link, O_NONBLOCK keeps an open from waiting, O_NOCTTY keeps a
// terminal from becoming the program's; the file is then written blocking. What was opened is
// looked at before anything is written.
opened_file open_output_file(const std::string& path) {
    const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | O_APPEND;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    const bool made = fd >= 0;
    std::string why_not = made ? "" : reason_of(errno);
    if (!made && errno == EEXIST) fd = open_existing(path, flags, why_not);
    if (fd < 0) return refused(-1, why_not);
    if (!is_regular(fd)) return refused(fd, "not a regular file");
    ::fcntl(fd, F_SETFL, O_APPEND);
    return {.fd = fd, .made = made, .reason = ""};
}

bool is_gzip_name(std::string_view path) { return path.size() > 3 && path.substr(path.size() - 3) == ".gz"; }

}  // namespace trace
