// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/terminal_process.h"

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sstream>
#include <unistd.h>

namespace reliability {

namespace {

// What a freshly opened terminal has, which is what a shell gives a program it starts.
termios shell_settings(int fd) {
    // The flags are added to what the terminal already has, so its speeds and control characters
    // stay as they are.
    termios t{};
    if (tcgetattr(fd, &t) != 0) e2e::fail("tcgetattr");
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    return t;
}

}  // namespace

terminal_process::terminal_process(const std::vector<std::string>& argv, const std::string& error_file)
    : terminal_process(argv, error_file, {}, std::nullopt) {}

terminal_process::terminal_process(const std::vector<std::string>& argv, const std::string& error_file,
                                   const std::vector<std::string>& extra_env, std::optional<size> terminal_size) {
    // Settings and size are in place before the program is spawned, so it finds them from its
    // first instruction. The reader thread comes last, once the master it polls is open.
    const e2e::pseudo_terminal pty = e2e::open_pty();
    master_ = pty.master;
    const std::string& device = pty.subsidiary_path;
    // O_NOCTTY keeps this terminal from becoming the test's own controlling terminal, and
    // O_CLOEXEC closes this descriptor in any program that is executed.
    slave_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) e2e::fail("open " + device);
    before_ = shell_settings(slave_);
    if (tcsetattr(slave_, TCSANOW, &before_) != 0) e2e::fail("tcsetattr " + device);
    // tcsetattr reports success even when it could make only some of the changes. Reading the
    // settings back gives the state that really holds, which is what later comparisons need.
    tcgetattr(slave_, &before_);
    if (terminal_size) {
        // winsize wants rows before columns, the reverse of the order in size; the two zeros are
        // the size in pixels.
        const winsize cells{terminal_size->rows, terminal_size->columns, 0, 0};
        if (ioctl(master_, TIOCSWINSZ, &cells) != 0) e2e::fail("TIOCSWINSZ " + device);
    }

    // A session of its own with this terminal as its controlling terminal, as a login shell
    // gives it: no signals from the test's own terminal, SIGHUP when this one hangs up.
    const int errors = error_file.empty() ? -1 : e2e::create_output_file(error_file);
    pid_ = e2e::spawn(argv, {.input = slave_,
                             .output = slave_,
                             .errors = errors >= 0 ? errors : slave_,
                             .place = e2e::session::own,
                             .controlling_terminal = true,
                             .extra_env = extra_env});
    // The program has its own copy of this descriptor, so the test's can go.
    if (errors >= 0) close(errors);
    reader_ = std::thread([this] { drain(); });
}

terminal_process::~terminal_process() {
    // An empty status_ means that no wait has finished yet, so the program may still be running
    // and has to be killed and collected.
    if (!status_) {
        kill(pid_, SIGKILL);
        wait(std::chrono::milliseconds(2000));
    }
    {
        // The lock is given up before the join: drain() needs it to see stop_, and joining while
        // holding it would never return.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // After hang_up() the thread has already been joined and is no longer joinable.
    if (reader_.joinable()) reader_.join();
    close(slave_);
    if (master_ >= 0) close(master_);
}

// Keeps the terminal's output queue empty, so the program never waits for room to write.
void terminal_process::drain() {
    for (;;) {
        pollfd p{master_, POLLIN, 0};
        // Polled without the lock, so other methods can get in; the 10 ms limit lets the loop
        // notice stop_ even when the program writes nothing.
        poll(&p, 1, 10);
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_) return;
        if (paused_) {
            // The sleep is needed because poll returns at once while unread output is waiting, and
            // the loop would spin. Unlocking first keeps output() and the others from waiting for
            // it.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (bytes_per_second_ > 0) {
            // Steadily: at each look as much as the rate allows since reading slowly began, in small reads.
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - slow_from_).count();
            const auto due = static_cast<std::size_t>(seconds * bytes_per_second_);
            char buffer[4096];
            // At 1000 bytes per second, 0.5 s after the start 500 bytes are due; with 480 already
            // read, 20 are wanted. The comparison keeps the unsigned subtraction from wrapping
            // round when nothing is due.
            const std::size_t want = std::min(sizeof buffer, due > read_slowly_ ? due - read_slowly_ : 0);
            // Read only when poll has reported data, since a read on an empty terminal would block
            // with the lock held.
            const ssize_t n = want > 0 && (p.revents & POLLIN) != 0 ? read(master_, buffer, want) : 0;
            if (n > 0) {
                output_.append(buffer, static_cast<std::size_t>(n));
                read_slowly_ += static_cast<std::size_t>(n);
            }
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            read_available(0);
        }
    }
}

std::size_t terminal_process::unread_output() const {
    int n = 0;
    // After a hang-up, or when the query fails, the answer is 0.
    return master_ >= 0 && ioctl(master_, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

void terminal_process::resize(size cells) {
    const winsize size{cells.rows, cells.columns, 0, 0};
    if (ioctl(master_, TIOCSWINSZ, &size) != 0) e2e::fail("TIOCSWINSZ");
}

void terminal_process::stop_reading() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The rate is left as it is, but drain() tests paused_ first. Reading starts again only
    // through read_slowly(), at 0 for full speed.
    paused_ = true;
}

void terminal_process::read_slowly(int bytes_per_second) {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
    bytes_per_second_ = bytes_per_second;
    // Time and count start afresh together. Otherwise a new rate would be applied to the time
    // already past and let a burst through.
    slow_from_ = std::chrono::steady_clock::now();
    read_slowly_ = 0;
}

// With the lock held: appends what the terminal has, waiting up to wait_ms for each piece.
void terminal_process::read_available(int wait_ms) {
    for (;;) {
        pollfd p{master_, POLLIN, 0};
        // A timeout, an error and a hang-up without data all end the reading.
        if (poll(&p, 1, wait_ms) <= 0 || (p.revents & POLLIN) == 0) return;
        char buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return;
        output_.append(buffer, static_cast<std::size_t>(n));
    }
}

void terminal_process::type(const std::string& bytes) { e2e::write_all(master_, bytes); }

void terminal_process::signal(int sig) { kill(pid_, sig); }

void terminal_process::hang_up() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread has to be finished before the master is closed, or it could poll a descriptor
        // number that is closed or already in use for something else. To be called once only, as a
        // second join would throw.
        stop_ = true;
    }
    reader_.join();
    close(master_);
    // Tells output(), unread_output() and the destructor that there is no master any more.
    master_ = -1;
}

bool terminal_process::wait_until_raw(std::chrono::milliseconds timeout) {
    // Only line editing is looked at; echo and the other flags may still be as they were.
    return e2e::wait_until([this] { return (settings().c_lflag & ICANON) == 0; }, timeout);
}

std::optional<int> terminal_process::wait(std::chrono::milliseconds timeout) {
    // A child can be collected only once, so its status is kept and given again on later calls.
    if (status_) return status_;
    const auto end = e2e::wait_for_child(pid_, timeout);
    if (!end) {
        // Only this call reports the timeout as an empty result; later ones return -1 at once, and
        // the destructor does not kill again.
        status_ = -1;
        return std::nullopt;
    }
    status_ = end->status;
    cpu_ = end->cpu_seconds;
    return status_;
}

// The terminal passes on what was written a moment later: after the program's end, what it
// wrote last is waited for.
std::string terminal_process::output() {
    std::lock_guard<std::mutex> lock(mutex_);
    // While reading is paused or slowed nothing is read here, as asking for the output would
    // otherwise empty the queue that the test is letting fill. After the program's end, each
    // further piece gets 50 ms to arrive.
    if (master_ >= 0 && !paused_ && bytes_per_second_ == 0) read_available(status_ ? 50 : 0);
    return output_;
}

termios terminal_process::settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

bool same_settings(const termios& a, const termios& b) {
    // Compared field by field, because bytes of the struct that carry no setting could differ.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

std::string describe_settings(const termios& t) {
    std::ostringstream s;
    // Flags are written in hex, the rest in decimal. VMIN and VTIME are cast to int because they
    // are character types and would print as characters.
    s << std::hex << "iflag 0x" << t.c_iflag << " oflag 0x" << t.c_oflag << " cflag 0x" << t.c_cflag << " lflag 0x"
      << t.c_lflag << " VMIN " << std::dec << int(t.c_cc[VMIN]) << " VTIME " << int(t.c_cc[VTIME]) << " ispeed "
      << cfgetispeed(&t) << " ospeed " << cfgetospeed(&t);
    return s.str();
}

void expect_terminal_restored(const termios& now, const termios& before, const std::string& context) {
    // EXPECT rather than ASSERT: the failure is recorded and the test goes on.
    EXPECT_TRUE(same_settings(now, before))
        << context << (context.empty() ? "" : "\n") << "before: " << describe_settings(before)
        << "\nafter:  " << describe_settings(now);
}

void expect_terminal_restored(const terminal_process& program) {
    expect_terminal_restored(program.settings(), program.settings_before());
}

}  // namespace reliability
