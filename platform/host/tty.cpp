#include "platform/host/tty.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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

tty_result done() { return {tty_outcome::done, 0}; }
// For right after the system call that failed.
tty_result from_errno(tty_outcome outcome) { return {outcome, errno}; }

// The table of speeds: every speed a line may have, as termios names it; B0 for any other.
speed_t termios_speed(unsigned baud) {
    switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
    }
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

tcflag_t word_format(const tty_line_settings& settings) {
    return character_size(settings.data_bits) | parity_flags(settings.parity) | (settings.stop_bits == 2 ? CSTOPB : 0);
}

void make_transparent(termios& t) {
    t.c_iflag &= ~raw_input_off;
    t.c_oflag &= ~raw_output_off;
    t.c_lflag &= ~raw_local_off;
}

// Everything else the device had (HUPCL, the control characters) stays as it was.
void make_raw(termios& t, const tty_line_settings& settings, speed_t speed) {
    make_transparent(t);
    t.c_cflag &= ~line_control;
    t.c_cflag |= word_format(settings) | CLOCAL | CREAD;
    t.c_cc[VMIN] = settings.read_min_bytes;
    t.c_cc[VTIME] = settings.read_wait_tenths;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
}

}  // namespace

int tty_open(const char* path) { return ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); }

tty_result tty_lock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0 ? done() : from_errno(tty_outcome::failed); }

tty_result tty_refuse_other_opens(int fd) {
    if (ioctl(fd, TIOCEXCL) == 0) return done();
    return from_errno(errno == ENOTTY || errno == EINVAL ? tty_outcome::not_offered : tty_outcome::failed);
}

void tty_allow_other_opens(int fd) { ioctl(fd, TIOCNXCL); }

tty_result tty_set_raw(int fd, const tty_line_settings& settings) {
    const speed_t speed = termios_speed(settings.baud);
    if (speed == B0) return {tty_outcome::unknown_speed, 0};
    termios wanted{};
    if (tcgetattr(fd, &wanted) != 0) return from_errno(tty_outcome::unreadable);
    make_raw(wanted, settings, speed);
    if (tcsetattr(fd, TCSANOW, &wanted) != 0) return from_errno(tty_outcome::failed);
    termios got{};
    if (tcgetattr(fd, &got) != 0) return from_errno(tty_outcome::unreadable);
    return tty_took_settings(wanted, got) ? done() : tty_result{tty_outcome::not_taken, 0};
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

tty_result tty_save_settings(int fd, termios& saved) {
    return tcgetattr(fd, &saved) == 0 ? done() : from_errno(tty_outcome::unreadable);
}

void tty_give_back(int fd, const termios& saved, tty_give_back_when when) {
    tcsetattr(fd, when == tty_give_back_when::at_once ? TCSANOW : TCSADRAIN, &saved);
    tty_allow_other_opens(fd);
}
