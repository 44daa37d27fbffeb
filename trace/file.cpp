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

}  // namespace

// Opened first and only then looked at, so that nothing can take the path's place between the
// look and the open. O_NOFOLLOW refuses a symbolic link, O_NONBLOCK keeps the open of a FIFO from
// waiting for a reader, O_NOCTTY keeps a terminal from becoming the program's; the file is then
// written blocking. It is emptied only once it is known to be a regular one.
opened_file open_output_file(const std::string& path, open_mode mode) {
    const int flags =
        O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | (mode == open_mode::append ? O_APPEND : 0);
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    const bool made = fd >= 0;
    if (!made && errno == EEXIST) fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ELOOP) return refused(-1, "a symbolic link; give the file's own path");
    if (fd < 0 && (errno == ENXIO || errno == EISDIR)) return refused(-1, "not a regular file");
    if (fd < 0) return refused(-1, std::strerror(errno));
    if (!is_regular(fd)) return refused(fd, "not a regular file");
    if (mode == open_mode::replace && ::ftruncate(fd, 0) != 0) return refused(fd, std::strerror(errno));
    ::fcntl(fd, F_SETFL, mode == open_mode::append ? O_APPEND : 0);
    return {.fd = fd, .made = made, .reason = ""};
}

bool is_gzip_name(std::string_view path) { return path.size() > 3 && path.substr(path.size() - 3) == ".gz"; }

}  // namespace trace
