// The built mc_simulator as a program: the device path on standard output, one byte per request
// on the pseudo-terminal, the fault modes that end replies or the line, a panel after another,
// the link, and the errors for bad options and devices.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

std::string simulator_path() {
    const char* bin = std::getenv("KARUSSELL_BIN");
    return std::string(bin ? bin : ".") + "/mc_simulator";
}

class scratch_dir {
public:
    scratch_dir() {
        char name[] = "/tmp/mc_simulator_test.XXXXXX";
        path_ = mkdtemp(name);
    }
    ~scratch_dir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool eventually_contains(const std::string& path, const std::string& text,
                         std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The simulator as a child process: standard output through a pipe, standard error to a file.
class simulator_process {
public:
    simulator_process(const std::vector<std::string>& options, const scratch_dir& dir)
        : errors_(dir.file("stderr")) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            const int err = open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, STDERR_FILENO);
            std::vector<std::string> args = {simulator_path()};
            args.insert(args.end(), options.begin(), options.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        output_ = out[0];
    }
    ~simulator_process() {
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(output_);
    }

    // The first line of standard output, or "" when none came within the time.
    std::string first_line(std::chrono::milliseconds timeout = 5s) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char c;
            if (read(output_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return "";
    }

    void signal(int sig) { kill(pid_, sig); }

    // The exit status, or none when it is still running after the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!status_ && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

    std::string errors() const { return read_file(errors_); }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string errors_;
    std::optional<int> status_;
};

using bytes = std::vector<std::uint8_t>;

// A panel's end of the line: the device opened as the panel opens it.
class panel_end {
public:
    explicit panel_end(const std::string& device)
        : fd_(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~panel_end() { close_line(); }
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close_line() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    void send(const bytes& data) {
        ASSERT_EQ(write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // The bytes that come: waits up to first_within for the first, then gathers what follows
    // within a further quiet time.
    bytes receive(std::chrono::milliseconds first_within, std::chrono::milliseconds quiet = 100ms) {
        bytes got;
        for (auto within = first_within;; within = quiet) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(within.count())) <= 0 || !(p.revents & POLLIN))
                return got;
            std::uint8_t buffer[64];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) return got;
            got.insert(got.end(), buffer, buffer + n);
        }
    }
    // The reply to a request: what comes within a generous time for the first byte.
    bytes request(std::uint8_t byte, std::chrono::milliseconds within = 5s) {
        send({byte});
        return receive(within);
    }

private:
    int fd_;
};

TEST(McSimBinary, PrintsThePathAndAnswersEachRequestWithOneByte) {
    scratch_dir dir;
    simulator_process sim({}, dir);
    const std::string device = sim.first_line();
    ASSERT_FALSE(device.empty()) << sim.errors();
    panel_end panel(device);
    ASSERT_TRUE(panel.is_open()) << device;

    termios settings{};
    ASSERT_EQ(tcgetattr(panel.fd(), &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), B57600);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(settings.c_cflag & (PARENB | CSTOPB));
    EXPECT_TRUE(settings.c_cflag & CLOCAL);
    EXPECT_FALSE(settings.c_lflag & (ICANON | ECHO));

    EXPECT_EQ(panel.request('w'), bytes{0}) << "at rest at slot 0";
    EXPECT_EQ(panel.request('l'), bytes{'r'});
    panel.send({'u', 1, 2, 3, 'e', 0, 'm', 'l', 's'});
    EXPECT_EQ(panel.receive(500ms), bytes{}) << "commands are not answered";
    EXPECT_EQ(panel.request('w'), bytes{0});

    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_NE(sim.errors().find("mc_simulator: 3 requests answered\n"), std::string::npos)
        << sim.errors();
}

// What the peer sees is never faster than 57600 baud: a reply is read two byte times after its
// request was written at the earliest, and requests written together are answered one byte
// time apart.
TEST(McSimBinary, RepliesComeNoSoonerThanTheLineCarriesThem) {
    constexpr auto byte_time = std::chrono::nanoseconds(173'611);
    scratch_dir dir;
    simulator_process sim({}, dir);
    panel_end panel(sim.first_line());
    ASSERT_TRUE(panel.is_open());
    for (const std::size_t requests : {1, 1, 1, 8}) {
        const auto written = std::chrono::steady_clock::now();
        panel.send(bytes(requests, 'w'));
        std::size_t replies = 0;
        while (replies < requests) {
            const bytes got = panel.receive(1s, 0ms);
            ASSERT_FALSE(got.empty()) << replies << " of " << requests << " replies";
            replies += got.size();
            EXPECT_GE(std::chrono::steady_clock::now() - written, (replies + 1) * byte_time)
                << replies << " of " << requests << " replies";
        }
    }
}

TEST(McSimBinary, SilentAfterOneAnswersOnceAndThenNothing) {
    scratch_dir dir;
    simulator_process sim({"--silent-after", "1"}, dir);
    panel_end panel(sim.first_line());
    ASSERT_TRUE(panel.is_open());
    EXPECT_EQ(panel.request('w'), bytes{0});
    EXPECT_EQ(panel.request('l', 1s), bytes{});
    EXPECT_EQ(panel.request('w', 500ms), bytes{});
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_NE(sim.errors().find("1 requests answered"), std::string::npos) << sim.errors();
}

TEST(McSimBinary, HangupAfterOneHangsTheLineUp) {
    scratch_dir dir;
    simulator_process sim({"--hangup-after", "1"}, dir);
    panel_end panel(sim.first_line());
    ASSERT_TRUE(panel.is_open());
    // A hang-up throws away what the panel has not read: the reply must wait for a slow reader.
    panel.send({'w'});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(panel.receive(0ms), bytes{0});
    // Past the last request the line is as good as unplugged: what is sent now goes nowhere.
    const std::uint8_t late_request = 'l';
    [[maybe_unused]] const ssize_t sent = write(panel.fd(), &late_request, 1);

    pollfd p{panel.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLHUP) << "revents " << p.revents;
    std::uint8_t byte;
    const ssize_t n = read(panel.fd(), &byte, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << errno;

    EXPECT_EQ(sim.wait(), 0) << "nothing left to serve";
    EXPECT_NE(sim.errors().find("line closed after 1 requests"), std::string::npos)
        << sim.errors();
}

TEST(McSimBinary, NextPanelGetsNoLeftoversOfTheOneBefore) {
    scratch_dir dir;
    simulator_process sim({"--log", dir.file("log")}, dir);
    const std::string device = sim.first_line();
    {
        panel_end first(device);
        ASSERT_TRUE(first.is_open());
        first.send({'l', 'e'});  // a reply it does not read, and a command without its argument
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(eventually_contains(dir.file("log"), "note the panel closed the line", 5s));
    panel_end second(device);
    ASSERT_TRUE(second.is_open());
    EXPECT_EQ(second.request('w'), bytes{0}) << "neither the old 'r' nor 'w' taken as energy";
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

TEST(McSimBinary, LogHasEveryByteBothWays) {
    scratch_dir dir;
    simulator_process sim({"--no-line-timing", "--log", dir.file("log")}, dir);
    panel_end panel(sim.first_line());
    ASSERT_TRUE(panel.is_open());
    panel.send({'e', 5});
    EXPECT_EQ(panel.request('l'), bytes{'r'});
    sim.signal(SIGTERM);
    ASSERT_EQ(sim.wait(), 0);

    std::istringstream log(read_file(dir.file("log")));
    std::vector<std::string> traffic;
    std::string time, what, value;
    while (log >> time >> what && std::getline(log >> std::ws, value))
        if (what == "rx" || what == "tx") traffic.push_back(what + " " + value);
    EXPECT_EQ(traffic, (std::vector<std::string>{"rx 65", "rx 05", "rx 6c", "tx 72"}));
}

TEST(McSimBinary, LinkPointsToTheDeviceAndGoesAtExit) {
    scratch_dir dir;
    const std::string link = dir.file("mc");
    simulator_process sim({"--link", link}, dir);
    const std::string device = sim.first_line();
    ASSERT_FALSE(device.empty()) << sim.errors();
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), device);
    panel_end panel(link);
    ASSERT_TRUE(panel.is_open());
    EXPECT_EQ(panel.request('l'), bytes{'r'});
    sim.signal(SIGHUP);
    EXPECT_EQ(sim.wait(), 0);
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link removed";
}

TEST(McSimBinary, LinkRefusesToReplaceAFileThatIsNoLink) {
    scratch_dir dir;
    const std::string file = dir.file("precious");
    std::ofstream(file) << "keep me";
    simulator_process sim({"--link", file}, dir);
    EXPECT_EQ(sim.wait(), 2);
    EXPECT_NE(sim.errors().find(file + ": exists and is not a symbolic link"), std::string::npos)
        << sim.errors();
    EXPECT_EQ(read_file(file), "keep me");
}

TEST(McSimBinary, UnusableDevicesAreNamedWithTheReason) {
    struct device_case {
        std::string device, message;
    };
    for (const auto& c : std::vector<device_case>{
             {"/nonexistent/ttyX", "mc_simulator: /nonexistent/ttyX: No such file or directory"},
             {"/dev/null", "mc_simulator: /dev/null: not a serial device"}}) {
        scratch_dir dir;
        simulator_process sim({"--port", c.device}, dir);
        EXPECT_EQ(sim.wait(), 2) << c.device;
        EXPECT_NE(sim.errors().find(c.message), std::string::npos) << sim.errors();
    }
}

TEST(McSimBinary, BadOptionsGiveTheUsageAndExitStatus2) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"},
                                                                  {"--silent-after", "x"},
                                                                  {"--seed"},
                                                                  {"--chatter=1"},
                                                                  {"--reply-delay", "-5"},
                                                                  {"extra"}}) {
        scratch_dir dir;
        simulator_process sim(args, dir);
        EXPECT_EQ(sim.wait(), 2) << args[0];
        EXPECT_NE(sim.errors().find("usage: mc_simulator"), std::string::npos) << args[0];
    }
}

}  // namespace
