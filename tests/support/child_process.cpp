// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace e2e {

namespace {

// A child that died leaves its pipe without a reader: a write to it must fail with EPIPE and
// not end the whole test binary with SIGPIPE.
void ignore_broken_pipes() {
    // The initialiser of a static local runs once, on the first call, even with several threads.
    // The setting then holds for the whole test process.
    static const bool ignored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

#ifdef KARUSSELL_TEST_EMULATOR
// The machine an ELF file is built for (its header's e_machine); 0 for a file that is no ELF.
unsigned elf_machine(const std::string& path) {
    static constexpr unsigned char elf_magic[] = {0x7f, 'E', 'L', 'F'};
    // Twenty bytes reach just past e_machine, which lies at offsets 18 and 19. A shorter file
    // fails the read and counts as no ELF.
    unsigned char header[20] = {};
    std::ifstream file(path, std::ios::binary);
    if (!file.read(reinterpret_cast<char*>(header), sizeof header) || std::memcmp(header, elf_magic, 4) != 0) {
        return 0;
    }
    // Byte 5 of the header gives the byte order, 1 for little-endian. The bytes 3E 00 then give
    // 0x3E, while a big-endian file stores the same number as 00 3E.
    const bool little_endian = header[5] == 1;
    return little_endian ? header[18] | header[19] << 8 : header[19] | header[18] << 8;
}
#endif

// In a cross build the tests run under an emulator (qemu-user), and so must the programs they
// start that are built for the same machine: the kernel cannot run those itself. Tools of this PC
// (tmux, Xvfb, a shell) are started as they are.
std::vector<std::string> through_emulator(const std::vector<std::string>& argv) {
#ifdef KARUSSELL_TEST_EMULATOR
    static const unsigned own_machine = elf_machine("/proc/self/exe");
    // argv[0] is opened as a path, so argv must not be empty. A file that cannot be read gives 0
    // and is started directly.
    if (own_machine != 0 && elf_machine(argv[0]) == own_machine) {
        std::vector<std::string> emulated{KARUSSELL_TEST_EMULATOR};
        emulated.insert(emulated.end(), argv.begin(), argv.end());
        return emulated;
    }
#endif
    return argv;
}

}  // namespace

// Reads errno at the time of the call, so a caller that cleans up first has to save and restore
// it.
void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

std::string program(const std::string& name) {
    const char* bin = std::getenv("KARUSSELL_BIN");
    return std::string(bin != nullptr ? bin : "bin") + "/" + name;
}

std::string advised_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    // Empty PATH entries are skipped, and only a name the test may execute counts. If no folder
    // has it, the result is the path program() gives.
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return name;
    }
    return program(name);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_all(int fd, const std::string& bytes) {
    ignore_broken_pipes();
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A pipe or terminal may take only part of the bytes, so the loop goes on from where the
        // last write stopped. An interrupted write is simply repeated.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it gets one test even with a zero timeout
    // and a last one after the final sleep. The time pred itself takes is not limited.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

temp_dir::temp_dir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/karussell-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("mkdtemp");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    // The overload with an error code reports a failure instead of throwing, which a destructor
    // must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::file(const std::string& name) const { return path_ + "/" + name; }

pseudo_terminal open_pty() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) fail("posix_openpt");
    char name[128];
    // The subsidiary side can be opened only once it has been granted and unlocked, so both come
    // before its path is handed out.
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        // close may change errno, and fail() has to report the reason of the call that failed
        // first.
        const int reason = errno;
        close(master);
        errno = reason;
        fail("pseudo-terminal");
    }
    return {master, name};
}

pty_master::pty_master() {
    pseudo_terminal pty = open_pty();
    master_ = pty.master;
    slave_path_ = std::move(pty.subsidiary_path);
}

termios pty_master::slave_settings() const {
    termios t{};
    // On Linux a master descriptor reaches the terminal settings of the slave, so the slave need
    // not be open here.
    if (tcgetattr(master_, &t) != 0) fail("tcgetattr " + slave_path_);
    return t;
}

void pty_master::set_slave_settings(const termios& t) const {
    if (tcsetattr(master_, TCSANOW, &t) != 0) fail("tcsetattr " + slave_path_);
}

void pty_master::send(const std::vector<std::uint8_t>& bytes) const {
    if (!write_all(master_, std::string(bytes.begin(), bytes.end()))) fail("write " + slave_path_);
}

std::vector<std::uint8_t> pty_master::receive(std::size_t count) const {
    std::vector<std::uint8_t> got;
    while (got.size() < count) {
        pollfd readable{master_, POLLIN, 0};
        // The 2 s start anew for each piece, so a slow sender can make the whole call take longer.
        // On a timeout or a failed read the caller gets what has come so far and has to check the
        // size.
        if (poll(&readable, 1, 2000) <= 0) break;
        std::uint8_t buffer[64];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

void pty_master::hang_up() {
    if (master_ >= 0) close(master_);
    // The -1 keeps the destructor from closing the number again, when it may already belong to
    // another descriptor.
    master_ = -1;
}

// The base class is built first, so the slave's path is known here. A flock belongs to one opening
// of the file, so another open of the slave conflicts with it even within the same process.
// LOCK_NB makes a lock held elsewhere fail at once.
flocked_pty::flocked_pty() : held_slave_(open(slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (held_slave_ < 0 || flock(held_slave_, LOCK_EX | LOCK_NB) != 0) fail(std::string("flock ") + slave_path());
}

// Runs before the base destructor, so the slave and its lock go before the master is closed.
flocked_pty::~flocked_pty() { close(held_slave_); }

int create_output_file(const std::string& path) {
    // Close-on-exec keeps the file out of other children; the child it is meant for gets a copy
    // without that flag through become_stream.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + path);
    return fd;
}

namespace {

// Strings in the form exec takes them: pointers to each, then a null pointer.
class c_string_list {
public:
    explicit c_string_list(std::vector<std::string> strings) : strings_(std::move(strings)) {
        // The pointers lead into the strings held by this object, so they are taken after the
        // move. They are good only while the object lives and its strings stay unchanged.
        for (auto& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The test's environment with the extra entries in place of those of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::set<std::string> replaced;
    for (const auto& entry : extra) replaced.insert(name_of(entry));
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // With "DISPLAY=:5" among the extra entries, an inherited "DISPLAY=:0" is left out here
        // and the new one is appended below, so the child sees a single value.
        if (replaced.count(name_of(*entry)) == 0) env.emplace_back(*entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The rest runs in the child between fork and exec. The test has threads of its own, so only
// async-signal-safe calls are made: everything else was prepared before the fork.

void write_text(int fd, const char* text) { [[maybe_unused]] const ssize_t n = write(fd, text, std::strlen(text)); }

// The test's descriptor becomes the standard stream, open across exec. One that already has the
// stream's number only loses its close-on-exec flag.
void become_stream(int fd, int stream) {
    if (fd < 0) return;
    if (fd == stream) {
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the program
        // would start without this stream.
        fcntl(fd, F_SETFD, 0);
    } else {
        // The copy made by dup2 has no close-on-exec flag, while the original keeps its own and
        // vanishes at exec.
        dup2(fd, stream);
    }
}

[[noreturn]] void run_in_child(const spawn_options& options, const c_string_list& argv, const c_string_list& env,
                               const std::string& failure) {
    if (options.place == session::own_group) setpgid(0, 0);
    // A new session has no controlling terminal and the child leads it. Both are needed for the
    // TIOCSCTTY request below, which also has to wait until the terminal is standard input.
    if (options.place == session::own) setsid();
    become_stream(options.input, STDIN_FILENO);
    become_stream(options.output, STDOUT_FILENO);
    become_stream(options.errors, STDERR_FILENO);
    if (options.controlling_terminal) ioctl(STDIN_FILENO, TIOCSCTTY, 0);
    // An ignored signal stays ignored across exec; the program gets the default back.
    std::signal(SIGPIPE, SIG_DFL);
    // The path is taken as it is, with no search in PATH. The call returns only when it fails, so
    // the lines after it are the error path.
    execve(argv.get()[0], argv.get(), env.get());
    // strerror is not async-signal-safe, this function is. It is called before the writes, which
    // could change errno, and gives null for an unknown number.
    const char* reason = strerrordesc_np(errno);
    write_text(STDERR_FILENO, failure.c_str());
    write_text(STDERR_FILENO, reason != nullptr ? reason : "unknown error");
    write_text(STDERR_FILENO, "\n");
    // _exit skips the exit handlers and stdio buffers copied from the test, which would otherwise
    // run or be written twice.
    _exit(127);
}

}  // namespace

int spawn(const std::vector<std::string>& argv, const spawn_options& options) {
    if (argv.empty()) throw std::invalid_argument("spawn: no program");
    if (options.controlling_terminal && options.place != session::own)
        throw std::invalid_argument("spawn: a controlling terminal needs a session of its own");
    // These lists and the message allocate memory, so they are built before the fork. The message
    // names the requested program, even when an emulator is what gets started.
    const c_string_list args(through_emulator(argv));
    const c_string_list env(environment_with(options.extra_env));
    const std::string failure = "exec " + argv[0] + ": ";
    const int pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) run_in_child(options, args, env, failure);
    return pid;
}

std::optional<child_end> reap_child(int pid) {
    int status = 0;
    rusage usage{};
    // wait4 gives 0 while the child runs and -1 when there is no such child; both end here. A
    // successful call reaps the child, so its end can be fetched only once.
    if (wait4(pid, &status, WNOHANG, &usage) != pid) return std::nullopt;
    // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    return child_end{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                     seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

std::optional<child_end> wait_for_child(int pid, std::chrono::milliseconds timeout) {
    std::optional<child_end> end;
    // The predicate stores the child's end as it tests for it, because the reaping call cannot be
    // repeated.
    if (wait_until([&] { return (end = reap_child(pid)).has_value(); }, timeout)) return end;
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait without a limit ends, and it leaves no
    // zombie behind.
    waitpid(pid, nullptr, 0);
    return std::nullopt;
}

process::process(const std::vector<std::string>& argv, const temp_dir& dir, const std::vector<std::string>& extra_env) {
    ignore_broken_pipes();
    static int serial = 0;
    // The number gives each process its own output files, so several can share one folder.
    ++serial;
    out_path_ = dir.file("stdout-" + std::to_string(serial));
    err_path_ = dir.file("stderr-" + std::to_string(serial));
    int pipe_fds[2];
    // Without close-on-exec the child would inherit the write end of its own input pipe and never
    // see the end of its input.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
    const int out = create_output_file(out_path_);
    const int err = create_output_file(err_path_);
    pid_ = spawn(argv, {.input = pipe_fds[0],
                        .output = out,
                        .errors = err,
                        .place = session::own_group,  // no terminal signals from the test's terminal
                        .controlling_terminal = false,
                        .extra_env = extra_env});
    // The test must not keep the read end: only when the child's copy is the last one does a write
    // after its death fail with EPIPE.
    close(pipe_fds[0]);
    close(out);
    close(err);
    input_ = pipe_fds[1];
}

process::~process() {
    // An empty status means that the child has not been reaped yet, so pid_ still belongs to it
    // and may be killed.
    if (!status_) {
        kill(pid_, SIGKILL);
        wait(std::chrono::milliseconds(2000));
    }
    close_input();
}

// A program that has gone takes no more input; its exit status tells the rest.
void process::type(const std::string& bytes) { write_all(input_, bytes); }

void process::close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

void process::signal(int sig) { kill(pid_, sig); }

void process::take(const child_end& end) {
    status_ = end.status;
    cpu_ = end.cpu_seconds;
    peak_kb_ = end.peak_memory_kb;
}

std::optional<int> process::wait(std::chrono::milliseconds timeout) {
    // The child can be reaped only once, so later calls get the stored status.
    if (status_) return status_;
    const auto end = wait_for_child(pid_, timeout);
    if (!end) {
        // Marks the killed child as done: this call returns nothing, later ones -1, and the
        // destructor does not kill it again. CPU time and peak memory stay 0.
        status_ = -1;
        return std::nullopt;
    }
    take(*end);
    return status_;
}

bool process::running() {
    if (status_) return false;
    // Asking reaps a child that has ended, so its status and usage are kept here for a later
    // wait().
    const auto end = reap_child(pid_);
    if (end) take(*end);
    return !end;
}

std::string process::output() const { return read_file(out_path_); }

std::vector<std::string> as_ordinary_user(std::vector<std::string> argv) {
    if (geteuid() == 0) {
        // setpriv starts the program itself: through the emulator where one is needed.
        argv = through_emulator(argv);
        // 65534 is the user nobody. The supplementary groups are cleared as well, since those of
        // root could still open files to the program.
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    return argv;
}

std::vector<std::string> started_by(std::vector<std::string> tool, const std::vector<std::string>& argv) {
    // spawn looks only at the first word, which will be the tool, so the emulator has to be put
    // before the program here.
    const std::vector<std::string> program = through_emulator(argv);
    tool.insert(tool.end(), program.begin(), program.end());
    return tool;
}

std::string process::errors() const { return read_file(err_path_); }

double process::cpu_seconds() const { return cpu_; }

long process::peak_memory_kb() const { return peak_kb_; }

// The server picks a free display number itself (-displayfd) and writes it once it takes
// connections: it knows which lock files belong to live servers, and stale ones do not use the
// numbers up.
virtual_display::virtual_display() {
    // Descriptor 1 is the server's standard output, which process sends to a file, so the display
    // number can be read from there.
    server_ = std::make_unique<process>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                                                 "1280x1024x24", "-nolisten", "tcp"},
                                        dir_);
    std::string written;
    wait_until(
        [&] {
            written = server_->output();
            // The newline shows that the number is complete; without it "1" might be the start of
            // "12". A server that has ended stops the wait early.
            return written.find('\n') != std::string::npos || !server_->running();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    if (written.find('\n') == std::string::npos) {
        // Without a server object ready() is false, and the destructor of process kills a server
        // that is still running.
        server_.reset();
        return;
    }
    display_ = ":" + written.substr(0, written.find('\n'));
}

// Given time to end by itself, the server removes its socket and lock file.
void virtual_display::stop() {
    if (!server_) return;
    server_->signal(SIGTERM);
    server_->wait(std::chrono::seconds(5));
}

virtual_display::~virtual_display() { stop(); }

int virtual_display::run(const std::vector<std::string>& argv) {
    process p(argv, dir_, {env()});
    // A program still running after 10 s is killed and gives -1.
    return p.wait(std::chrono::seconds(10)).value_or(-1);
}

std::string virtual_display::output_of(const std::vector<std::string>& argv) {
    process p(argv, dir_, {env()});
    // The exit status is dropped: a program that fails or is killed after 10 s still returns what
    // it wrote until then.
    p.wait(std::chrono::seconds(10));
    return p.output();
}

int open_error_for_ordinary_user(const std::string& device) {
    const auto try_open = [&] {
        const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // errno is kept before the close, which could change it.
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        return error;
    };
    if (geteuid() != 0) return try_open();
    // Lets nobody pass the permission check, so that a refusal comes from something else, such as
    // exclusive mode. The device keeps this mode afterwards.
    if (chmod(device.c_str(), 0666) != 0) return errno;
    const pid_t child = fork();
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        // The group goes first, because after giving up root the process may no longer change it.
        // 255 is no errno of Linux, so it stands apart from the results of the open.
        if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(255);
        // The errno travels back as the exit status, which holds 0 to 255; EBUSY, for example,
        // arrives as 16.
        _exit(try_open());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::vector<std::string> xdotool_command(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

int virtual_display::xdotool(const std::vector<std::string>& args) { return run(xdotool_command(args)); }

std::string virtual_display::xdotool_output(const std::vector<std::string>& args) {
    return output_of(xdotool_command(args));
}

std::string virtual_display::wait_for_window(const std::string& title, std::chrono::milliseconds timeout) {
    std::string found;
    wait_until(
        [&] {
            // xdotool takes the name as a regular expression. The anchors demand the whole title,
            // but special characters within it keep their meaning. Each test starts a new xdotool
            // process, whose run time adds to the timeout.
            found = xdotool_output({"search", "--name", "^" + title + "$"});
            return !found.empty();
        },
        timeout, std::chrono::milliseconds(20));
    // xdotool prints one id per line, so the first line is the first window. An empty result stays
    // empty.
    return found.substr(0, found.find('\n'));
}

}  // namespace e2e
