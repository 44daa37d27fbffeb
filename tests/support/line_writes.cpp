// SPDX-License-Identifier: GPL-2.0-or-later
// Loaded into a program under test with LD_PRELOAD: each byte it writes to the device named by
// KARUSSELL_LINE_WRITES_DEVICE is noted in the file KARUSSELL_LINE_WRITES_FILE with the device's
// settings, before the write itself. Only async-signal-safe calls, as a crash handler's write
// comes through here too.
#include "tests/support/line_writes.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace {

int record = -1;
dev_t device = 0;

__attribute__((constructor)) void open_record() {
    const char* device_path = std::getenv(e2e::LINE_WRITES_DEVICE);
    const char* file = std::getenv(e2e::LINE_WRITES_FILE);
    struct stat st {};
    if (device_path == nullptr || file == nullptr || stat(device_path, &st) != 0) return;
    device = st.st_rdev;
    record = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

bool is_the_device(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
}

void note(const void* bytes, size_t count, const termios& settings) {
    for (size_t i = 0; i < count; ++i) {
        const e2e::line_write w{static_cast<const unsigned char*>(bytes)[i],
                                static_cast<std::uint32_t>(cfgetospeed(&settings)),
                                static_cast<std::uint32_t>(settings.c_cflag)};
        syscall(SYS_write, record, &w, sizeof w);
    }
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
    termios settings{};
    if (record >= 0 && is_the_device(fd) && tcgetattr(fd, &settings) == 0) note(bytes, count, settings);
    return syscall(SYS_write, fd, bytes, count);
}
