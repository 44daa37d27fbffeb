#include "tests/support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {

namespace {

// A child that died leaves its pipe without a reader: a write to it must fail with EPIPE and
// not end the whole test binary with SIGPIPE.
void ignore_broken_pipes() {
    static const bool ignored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string program(const std::string& name) {
    const char* bin = std::getenv("KARUSSELL_BIN");
    return std::string(bin != nullptr ? bin : "bin") + "/" + name;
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
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

temp_dir::temp_dir() {
    char pattern[] = "/tmp/karussell-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("mkdtemp");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::file(const std::string& name) const {
    return path_ + "/" + name;
}

pseudo_terminal open_pty() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) fail("posix_openpt");
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        const int reason = errno;
        close(master);
        errno = reason;
        fail("pseudo-terminal");
    }
    return {master, name};
}

void exec_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // An ignored signal stays ignored across exec; the program gets the default back.
    std::signal(SIGPIPE, SIG_DFL);
    execv(args[0], args.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
}

std::optional<child_end> reap_child(int pid) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, WNOHANG, &usage) != pid) return std::nullopt;
    return child_end{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                     seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

std::optional<child_end> wait_for_child(int pid, std::chrono::milliseconds timeout) {
    std::optional<child_end> end;
    if (wait_until([&] { return (end = reap_child(pid)).has_value(); }, timeout)) return end;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
}

process::process(const std::vector<std::string>& argv, const temp_dir& dir,
                 const std::vector<std::string>& extra_env) {
    ignore_broken_pipes();
    static int serial = 0;
    ++serial;
    out_path_ = dir.file("stdout-" + std::to_string(serial));
    err_path_ = dir.file("stderr-" + std::to_string(serial));
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(pipe_fds[0], 0);
        dup2(out, 1);
        dup2(err, 2);
        setpgid(0, 0);  // no terminal signals from the test's own terminal
        for (const auto& entry : extra_env) putenv(const_cast<char*>(entry.c_str()));
        exec_program(argv);
    }
    close(pipe_fds[0]);
    input_ = pipe_fds[1];
}

process::~process() {
    if (!status_) {
        kill(pid_, SIGKILL);
        wait(std::chrono::milliseconds(2000));
    }
    close_input();
}

// A program that has gone takes no more input; its exit status tells the rest.
void process::type(const std::string& bytes) {
    write_all(input_, bytes);
}

void process::close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

void process::signal(int sig) {
    kill(pid_, sig);
}

void process::take(const child_end& end) {
    status_ = end.status;
    cpu_ = end.cpu_seconds;
    peak_kb_ = end.peak_memory_kb;
}

std::optional<int> process::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto end = wait_for_child(pid_, timeout);
    if (!end) {
        status_ = -1;
        return std::nullopt;
    }
    take(*end);
    return status_;
}

bool process::running() {
    if (status_) return false;
    const auto end = reap_child(pid_);
    if (end) take(*end);
    return !end;
}

std::string process::output() const {
    return read_file(out_path_);
}

std::string process::errors() const {
    return read_file(err_path_);
}

double process::cpu_seconds() const {
    return cpu_;
}

long process::peak_memory_kb() const {
    return peak_kb_;
}

// The server picks a free display number itself (-displayfd) and writes it once it takes
// connections: it knows which lock files belong to live servers, and stale ones do not use the
// numbers up.
virtual_display::virtual_display() {
    server_ = std::make_unique<process>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp"},
        dir_);
    std::string written;
    wait_until(
        [&] {
            written = server_->output();
            return written.find('\n') != std::string::npos || !server_->running();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    if (written.find('\n') == std::string::npos) {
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
    return p.wait(std::chrono::seconds(10)).value_or(-1);
}

std::string virtual_display::output_of(const std::vector<std::string>& argv) {
    process p(argv, dir_, {env()});
    p.wait(std::chrono::seconds(10));
    return p.output();
}

}  // namespace e2e
