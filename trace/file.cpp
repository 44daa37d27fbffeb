#include "trace/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trace {

namespace {

bool is_regular_or_missing(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode);
}

bool is_regular(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

opened_file refused(int fd, const std::string& reason) {
    if (fd >= 0) ::close(fd);
    return {.fd = -1, .made = false, .reason = reason};
}

}  // namespace

// Checked before the open, so that a device is never opened, and again on what was opened, in
// case something else took the path's place in between. O_NONBLOCK keeps the open of a FIFO from
// waiting for a reader; the file is then written blocking. The file is emptied only once it is
// known to be a regular one.
opened_file open_output_file(const std::string& path, open_mode mode) {
    if (!is_regular_or_missing(path)) return refused(-1, "not a regular file");
    const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (mode == open_mode::append ? O_APPEND : 0);
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    const bool made = fd >= 0;
    if (!made && errno == EEXIST) fd = ::open(path.c_str(), flags);
    if (fd < 0) return refused(-1, std::strerror(errno));
    if (!is_regular(fd)) return refused(fd, "not a regular file");
    if (mode == open_mode::replace && ::ftruncate(fd, 0) != 0) return refused(fd, std::strerror(errno));
    ::fcntl(fd, F_SETFL, mode == open_mode::append ? O_APPEND : 0);
    return {.fd = fd, .made = made, .reason = ""};
}

}  // namespace trace
