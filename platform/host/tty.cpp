// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/host/tty.h"

#include "platform/host/serial_ports.h"
#include "platform/host/tty_access.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// What raw mode clears. Input: no break or parity marking, no stripping to 7 bits, no CR/LF
// translation, no XON/XOFF, no parity check. Output: no processing. Local: no echo, no line
// editing, no signals from characters, no extended input processing.
constexpr tcflag_t raw_input_off =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXOFF | IXANY | INPCK | IMAXBEL;
constexpr tcflag_t raw_output_off = OPOST;
constexpr tcflag_t raw_local_off = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
// The control flags a line's settings decide: word format, handshake, modem lines, receiver.
constexpr tcflag_t line_control = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL | CREAD;

// The kernel's "no such ioctl" code: some drivers give it back unchanged.
constexpr int kernel_no_ioctl_command = 515;

tty_result done() { return {tty_outcome::done, 0}; }
// For right after the system call that failed.
tty_result from_errno(tty_outcome outcome) { return {outcome, errno}; }

// The table of speeds: every speed a line may have, as termios names it.
struct named_speed {
    unsigned baud;
    speed_t speed;
};
constexpr named_speed speeds[] = {{50, B50},     {75, B75},       {150, B150},     {200, B200},     {300, B300},
                                  {600, B600},   {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},
                                  {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

// B0 for a speed termios does not name.
speed_t termios_speed(unsigned baud) {
    for (const named_speed& s : speeds)
        if (s.baud == baud) return s.speed;
    return B0;
}

tcflag_t character_size(unsigned data_bits) {
    switch (data_bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

tcflag_t parity_flags(char parity) {
    switch (parity) {
    case 'O': return PARENB | PARODD;
    case 'E': return PARENB;
    case 'M': return PARENB | PARODD | CMSPAR;
    case 'S': return PARENB | CMSPAR;
    default: return 0;
    }
}

tcflag_t word_format(const protocol::line_settings& settings) {
    return character_size(settings.data_bits) | parity_flags(settings.parity) | (settings.stop_bits == 2 ? CSTOPB : 0);
}

void make_transparent(termios& t) {
    t.c_iflag &= ~raw_input_off;
    t.c_oflag &= ~raw_output_off;
    t.c_lflag &= ~raw_local_off;
}

// Everything else the device had (HUPCL, the control characters) stays as it was.
void make_raw(termios& t, const protocol::line_settings& settings, tty_read_wait read_wait, speed_t speed) {
    make_transparent(t);
    t.c_cflag &= ~line_control;
    t.c_cflag |= word_format(settings) | CLOCAL | CREAD;
    t.c_cc[VMIN] = read_wait.min_bytes;
    t.c_cc[VTIME] = read_wait.tenths;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
}

// A request the driver does not have, or does not have for this kind of port.
bool request_not_offered(int error) {
    return error == ENOTTY || error == EINVAL || error == EOPNOTSUPP || error == kernel_no_ioctl_command;
}

tty_result modem_lines_request(int fd, unsigned long request, int lines) {
    if (lines == 0 || ioctl(fd, request, &lines) == 0) return done();
    // A line that has hung up keeps whatever state it had.
    return from_errno(request_not_offered(errno) || errno == EIO ? tty_outcome::not_offered : tty_outcome::failed);
}

tty_result set_low_latency_flag(int fd, tty_latency_found& found) {
    serial_struct serial{};
    const auto outcome_of_errno = [] {
        return from_errno(request_not_offered(errno) ? tty_outcome::not_offered : tty_outcome::failed);
    };
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return outcome_of_errno();
    if (serial.flags & ASYNC_LOW_LATENCY) return done();
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &serial) != 0) return outcome_of_errno();
    found.low_latency_set_here = true;
    return done();
}

void clear_low_latency_flag(int fd) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
    serial.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &serial);
}

// The tty's folder in sysfs, found through its device number: /sys/dev/char/MAJOR:MINOR links to
// it, and its last part is the tty's name. False for a device sysfs does not know (a
// pseudo-terminal's slave).
bool find_sysfs_folder(int fd, const char* root, char* folder, std::size_t size) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
    char link[256];
    std::snprintf(link, sizeof link, "%s/sys/dev/char/%u:%u", root, major(status.st_rdev), minor(status.st_rdev));
    char target[256];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const char* slash = std::strrchr(target, '/');
    const char* name = slash != nullptr ? slash + 1 : target;
    return std::snprintf(folder, size, "%s/sys/class/tty/%s", root, name) < static_cast<int>(size);
}

// The number at the start of a sysfs attribute; -1 when there is none.
int number_in(const char* text) {
    if (*text < '0' || *text > '9') return -1;
    int value = 0;
    for (; *text >= '0' && *text <= '9' && value < 100000; ++text) value = value * 10 + (*text - '0');
    return value;
}

// The attribute's whole text, read from its start; false when it cannot be read.
bool read_attribute(int file, char* text, std::size_t size, std::size_t& length) {
    const ssize_t n = pread(file, text, size - 1, 0);
    if (n <= 0) return false;
    length = static_cast<std::size_t>(n);
    text[length] = '\0';
    return true;
}

int number_from_file(const char* path) {
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return -1;
    char text[16];
    std::size_t length = 0;
    const int value = read_attribute(file, text, sizeof text, length) ? number_in(text) : -1;
    close(file);
    return value;
}

// A trigger this user may not write is only read, for the note.
void read_fifo_trigger(const char* path, tty_latency_state& state) {
    const bool for_lack_of_permission = errno == EACCES || errno == EPERM;
    state.fifo_trigger_bytes = number_from_file(path);
    state.fifo_trigger_needs_root = for_lack_of_permission && state.fifo_trigger_bytes > 1;
}

// The trigger file stays open while it is changed, so that giving it back needs no path and no
// permission check in a crash handler. A driver that refuses 1 keeps what it had.
void lower_fifo_trigger(const char* folder, tty_latency_found& found, tty_latency_state& state) {
    char path[320];
    std::snprintf(path, sizeof path, "%s/rx_trig_bytes", folder);
    const int file = ::open(path, O_RDWR | O_CLOEXEC);
    if (file < 0) {
        if (errno != ENOENT) read_fifo_trigger(path, state);
        return;
    }
    std::size_t length = 0;
    if (!read_attribute(file, found.fifo_trigger_before, sizeof found.fifo_trigger_before, length)) {
        close(file);
        return;
    }
    state.fifo_trigger_bytes = number_in(found.fifo_trigger_before);
    static const char one_byte[] = "1\n";
    if (state.fifo_trigger_bytes <= 1 || pwrite(file, one_byte, sizeof one_byte - 1, 0) < 0) {
        close(file);
        return;
    }
    found.fifo_trigger_file = file;
    found.fifo_trigger_before_length = length;
    char now[16];
    state.fifo_trigger_bytes = read_attribute(file, now, sizeof now, length) ? number_in(now) : -1;
}

void read_latency_timer(const char* folder, tty_latency_state& state) {
    char path[320];
    std::snprintf(path, sizeof path, "%s/device/latency_timer", folder);
    state.latency_timer_ms = number_from_file(path);
}

}  // namespace

tty_result tty_check_device(const char* path) {
    struct stat status {};
    if (stat(path, &status) != 0) return from_errno(tty_outcome::failed);
    if (!S_ISCHR(status.st_mode)) return {tty_outcome::not_a_device, 0};
    // The effective user's rights, which an open would be checked against.
    if (faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) != 0) return from_errno(tty_outcome::failed);
    return done();
}

int tty_open(const char* path) { return ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); }

tty_result tty_lock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0 ? done() : from_errno(tty_outcome::failed); }

tty_result tty_refuse_other_opens(int fd) {
    if (ioctl(fd, TIOCEXCL) == 0) return done();
    return from_errno(errno == ENOTTY || errno == EINVAL ? tty_outcome::not_offered : tty_outcome::failed);
}

void tty_allow_other_opens(int fd) { ioctl(fd, TIOCNXCL); }

tty_result tty_set_raw(int fd, const protocol::line_settings& settings, tty_read_wait read_wait) {
    const speed_t speed = termios_speed(settings.baud);
    if (speed == B0) return {tty_outcome::unknown_speed, 0};
    termios wanted{};
    if (tcgetattr(fd, &wanted) != 0) return from_errno(tty_outcome::unreadable);
    make_raw(wanted, settings, read_wait, speed);
    if (tcsetattr(fd, TCSANOW, &wanted) != 0) return from_errno(tty_outcome::failed);
    termios got{};
    if (tcgetattr(fd, &got) != 0) return from_errno(tty_outcome::unreadable);
    return tty_took_settings(wanted, got) ? done() : tty_result{tty_outcome::not_taken, 0};
}

bool tty_speed_named(unsigned baud) { return termios_speed(baud) != B0; }

unsigned tty_line_speed(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return 0;
    for (const named_speed& s : speeds)
        if (s.speed == cfgetospeed(&t)) return s.baud;
    return 0;
}

tty_result tty_pass_bytes_unchanged(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return from_errno(tty_outcome::unreadable);
    make_transparent(t);
    return tcsetattr(fd, TCSANOW, &t) == 0 ? done() : from_errno(tty_outcome::failed);
}

bool tty_took_settings(const termios& wanted, const termios& got) {
    const auto same = [](tcflag_t a, tcflag_t b, tcflag_t mask) { return (a & mask) == (b & mask); };
    return cfgetispeed(&got) == cfgetispeed(&wanted) && cfgetospeed(&got) == cfgetospeed(&wanted) &&
           same(got.c_cflag, wanted.c_cflag, line_control) && same(got.c_iflag, wanted.c_iflag, raw_input_off) &&
           same(got.c_oflag, wanted.c_oflag, raw_output_off) && same(got.c_lflag, wanted.c_lflag, raw_local_off) &&
           got.c_cc[VMIN] == wanted.c_cc[VMIN] && got.c_cc[VTIME] == wanted.c_cc[VTIME];
}

tty_result tty_set_modem_lines(int fd, bool dtr, bool rts) {
    const int raised = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    const tty_result raising = modem_lines_request(fd, TIOCMBIS, raised);
    if (raising.outcome != tty_outcome::done) return raising;
    return modem_lines_request(fd, TIOCMBIC, (TIOCM_DTR | TIOCM_RTS) & ~raised);
}

tty_result tty_save_settings(int fd, termios& saved) {
    return tcgetattr(fd, &saved) == 0 ? done() : from_errno(tty_outcome::unreadable);
}

void tty_give_back(int fd, const termios& saved, tty_give_back_when when) {
    tcsetattr(fd, when == tty_give_back_when::at_once ? TCSANOW : TCSADRAIN, &saved);
    tty_allow_other_opens(fd);
}

tty_latency_state tty_ask_lowest_latency(int fd, tty_latency_found& found, const char* root) {
    tty_latency_state state{};
    state.low_latency = set_low_latency_flag(fd, found);
    if (!find_sysfs_folder(fd, root, state.sysfs_folder, sizeof state.sysfs_folder)) {
        state.sysfs_folder[0] = '\0';
        return state;
    }
    lower_fifo_trigger(state.sysfs_folder, found, state);
    read_latency_timer(state.sysfs_folder, state);
    return state;
}

void tty_give_back_latency(int fd, tty_latency_found& found) {
    if (found.fifo_trigger_file >= 0) {
        // Nothing else can be done on the way out for a trigger that does not take its old value.
        [[maybe_unused]] const ssize_t written =
            pwrite(found.fifo_trigger_file, found.fifo_trigger_before, found.fifo_trigger_before_length, 0);
        close(found.fifo_trigger_file);
        found.fifo_trigger_file = -1;
    }
    if (found.low_latency_set_here) {
        found.low_latency_set_here = false;
        clear_low_latency_flag(fd);
    }
}

bool tty_latency_note(const tty_latency_state& state, char* text, std::size_t size) {
    if (state.latency_timer_ms > 1) {
        std::snprintf(text, size,
                      "latency timer %d ms; set it to 1 ms for quicker replies (as root: echo 1 > "
                      "%s/device/latency_timer)",
                      state.latency_timer_ms, state.sysfs_folder);
        return true;
    }
    if (state.fifo_trigger_needs_root) {
        std::snprintf(text, size,
                      "receive FIFO trigger %d bytes; set it to 1 for quicker replies (as root: echo 1 > "
                      "%s/rx_trig_bytes)",
                      state.fifo_trigger_bytes, state.sysfs_folder);
        return true;
    }
    if (size > 0) text[0] = '\0';
    return false;
}

namespace {

// ---- The check without opening.

// sysfs knows the device by its number: its subsystem is "tty" for every terminal, "mem" for
// /dev/null. A device sysfs does not know (a pseudo-terminal's slave) is left to the open.
bool sysfs_places_elsewhere(const struct stat& status, const char* root) {
    char link[256];
    std::snprintf(link, sizeof link, "%s/sys/dev/char/%u:%u/subsystem", root, major(status.st_rdev),
                  minor(status.st_rdev));
    char target[256];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const char* slash = std::strrchr(target, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : target, "tty") != 0;
}

tty_opening failed_at(tty_step step, tty_result result) {
    tty_opening opening;
    opening.step = step;
    opening.result = result;
    return opening;
}

tty_opening check_path(const char* path, const char* root) {
    const tty_result checked = tty_check_device(path);
    if (checked.outcome != tty_outcome::done) return failed_at(tty_step::check, checked);
    struct stat status {};
    if (stat(path, &status) == 0 && sysfs_places_elsewhere(status, root))
        return failed_at(tty_step::check, {tty_outcome::not_a_device, 0});
    return {};
}

tty_opening in_use_at(tty_step step, int error, const tty_holder& holder) {
    tty_opening opening = failed_at(step, {tty_outcome::failed, error});
    opening.holder = holder;
    return opening;
}

// The steps after the open, each undone by the giving back should a later one fail.
tty_opening set_up_open_line(const char* path, const tty_open_request& request, tty_line& line) {
    if (!isatty(line.fd)) return failed_at(tty_step::terminal, {tty_outcome::not_a_device, 0});
    const tty_result locked = tty_lock(line.fd);
    if (locked.outcome != tty_outcome::done) {
        if (locked.error == EWOULDBLOCK) return in_use_at(tty_step::lock, locked.error, tty_flock_holder(path));
        return failed_at(tty_step::lock, locked);
    }
    // A driver without exclusive mode leaves the line held by the lock alone.
    const tty_result exclusive = tty_refuse_other_opens(line.fd);
    if (exclusive.outcome == tty_outcome::failed) return failed_at(tty_step::exclusive, exclusive);
    line.exclusive_set = exclusive.outcome == tty_outcome::done;
    const tty_result saved = tty_save_settings(line.fd, line.saved);
    if (saved.outcome != tty_outcome::done) return failed_at(tty_step::save_settings, saved);
    line.settings_saved = true;
    if (request.settings != nullptr) {
        const tty_result raw = tty_set_raw(line.fd, *request.settings, request.read_wait);
        if (raw.outcome != tty_outcome::done) return tty_settings_failure(*request.settings, raw);
    }
    // Pseudo-terminals and some adapters have no modem lines; for them there is nothing to set.
    const tty_result modem = tty_set_modem_lines(line.fd, request.dtr, request.rts);
    if (modem.outcome == tty_outcome::failed) return failed_at(tty_step::modem_lines, modem);
    line.latency = tty_ask_lowest_latency(line.fd, line.latency_found, request.root);
    tcflush(line.fd, TCIOFLUSH);
    return {};
}

}  // namespace

tty_opening tty_settings_failure(const protocol::line_settings& settings, tty_result result) {
    tty_opening opening = failed_at(tty_step::line_settings, result);
    opening.settings = settings;
    return opening;
}

bool tty_opening::in_use() const {
    if (ok()) return false;
    if (holder.pid != 0) return true;
    return (step == tty_step::open && result.error == EBUSY) || (step == tty_step::lock && result.error == EWOULDBLOCK);
}

tty_opening tty_check_line(const char* path, const char* root) {
    tty_opening checked = check_path(path, root);
    if (!checked.ok()) return checked;
    const tty_holder holder = tty_lock_file_holder(path, root);
    if (holder.pid != 0) return in_use_at(tty_step::lock_file, EWOULDBLOCK, holder);
    return {};
}

tty_opening tty_open_line(const char* path, const tty_open_request& request, tty_line& line) {
    line = tty_line{};
    const tty_opening checked = check_path(path, request.root);
    if (!checked.ok()) return checked;
    const std::string lock_file = tty_lock_file_path(path, request.root);
    tty_holder holder;
    if (!lock_file.empty()) {
        const tty_lock_file_made made = tty_make_lock_file(lock_file, holder);
        if (made == tty_lock_file_made::held_by_another) return in_use_at(tty_step::lock_file, EWOULDBLOCK, holder);
        if (made == tty_lock_file_made::made)
            std::snprintf(line.own_lock_file, sizeof line.own_lock_file, "%s", lock_file.c_str());
    }
    line.fd = tty_open(path);
    if (line.fd < 0) {
        const int error = errno;
        tty_remove_own_lock_file(line.own_lock_file);
        if (error == EBUSY) return in_use_at(tty_step::open, error, tty_other_opener(path));
        return failed_at(tty_step::open, {tty_outcome::failed, error});
    }
    const tty_opening opened = set_up_open_line(path, request, line);
    if (!opened.ok()) tty_close_line(line, tty_give_back_when::at_once);
    return opened;
}

void tty_give_back_line(tty_line& line, tty_give_back_when when) {
    if (line.fd < 0) return;
    // Exclusive mode is lifted only where it was set here: root may have opened a line that
    // another holds in exclusive mode.
    if (line.settings_saved) {
        tcsetattr(line.fd, when == tty_give_back_when::at_once ? TCSANOW : TCSADRAIN, &line.saved);
        line.settings_saved = false;
    }
    if (line.exclusive_set) {
        tty_allow_other_opens(line.fd);
        line.exclusive_set = false;
    }
    tty_give_back_latency(line.fd, line.latency_found);
    tty_remove_own_lock_file(line.own_lock_file);
}

void tty_close_line(tty_line& line, tty_give_back_when when) {
    if (line.fd < 0) return;
    tty_give_back_line(line, when);
    close(line.fd);
    line.fd = -1;
}

namespace {

// ---- The words for a line that cannot be used.

std::string in_use_text(const tty_holder& holder) {
    if (holder.pid == 0) return "in use by another program";
    std::string text = "in use by ";
    text += holder.program[0] != '\0' ? holder.program : "another program";
    text += " (pid " + std::to_string(holder.pid);
    if (holder.lock_file[0] != '\0') text += std::string(", lock file ") + holder.lock_file;
    return text + ")";
}

std::string settings_text(const protocol::line_settings& s) {
    return std::to_string(s.baud) + " baud " + std::to_string(s.data_bits) + s.parity + std::to_string(s.stop_bits);
}

std::string reason_of(const tty_opening& failure) {
    if (failure.in_use()) return in_use_text(failure.holder);
    if (failure.result.outcome == tty_outcome::not_a_device) return "not a serial device";
    const std::string error = std::strerror(failure.result.error);
    switch (failure.step) {
    case tty_step::lock: return "cannot be locked: " + error;
    case tty_step::exclusive: return "cannot be opened exclusively: " + error;
    case tty_step::line_settings:
        if (failure.result.outcome == tty_outcome::unknown_speed)
            return "cannot be set to " + settings_text(failure.settings);
        if (failure.result.outcome == tty_outcome::not_taken || failure.result.outcome == tty_outcome::not_offered)
            return "does not take the line settings " + settings_text(failure.settings);
        return "cannot be set to " + settings_text(failure.settings) + ": " + error;
    case tty_step::modem_lines: return "the modem lines cannot be set: " + error;
    default: return error;
    }
}

// A path that names no usable line may be a typing error: the ports there are follow.
bool another_port_may_be_meant(const tty_opening& failure) {
    if (failure.in_use()) return false;
    return failure.step == tty_step::check || failure.step == tty_step::terminal ||
           (failure.step == tty_step::open && failure.result.error == ENOENT);
}

bool permissions_refused(const tty_opening& failure) {
    return failure.result.outcome == tty_outcome::failed &&
           (failure.result.error == EACCES || failure.result.error == EPERM);
}

}  // namespace

std::string tty_unusable_text(const char* path, const tty_opening& failure, const char* root) {
    const std::string reason = reason_of(failure);
    tty_access_facts facts;
    std::string text = permissions_refused(failure) && tty_access_facts_of(path, facts)
                           ? tty_access_text(path, reason.c_str(), facts)
                           : std::string(path) + ": " + reason;
    if (another_port_may_be_meant(failure)) text += "\n" + serial_ports_overview(serial_ports_find(root), root);
    return text;
}
