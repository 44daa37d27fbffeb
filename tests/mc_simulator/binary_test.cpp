// SPDX-License-Identifier: GPL-2.0-or-later
// The built mc_simulator as a program: the device path on standard output, one byte per request
// on the pseudo-terminal, the fault modes that end replies or the line, a panel after another,
// the link, the errors for bad options and devices, and a strict replay and the traces a replay
// refuses.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/host/serial_ports.h"
#include "tests/support/child_process.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"

namespace {

using namespace std::chrono_literals;

// Whether the file comes to hold the text within the timeout.
bool eventually_contains(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
    return e2e::wait_until([&] { return e2e::read_file(path).find(text) != std::string::npos; }, timeout, 10ms);
}

// How long a simulator is given to end.
constexpr auto END_TIME = 5s;

// The command line of mc_simulator with these options.
std::vector<std::string> simulator_with(const std::vector<std::string>& options) {
    std::vector<std::string> args = {e2e::program("mc_simulator")};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

using bytes = std::vector<std::uint8_t>;

// A panel's end of the line: the device opened as the panel opens it.
class panel_end {
public:
    explicit panel_end(const std::string& device) : fd_(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~panel_end() { close_line(); }
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close_line() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    void send(const bytes& data) { ASSERT_EQ(write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size())); }
    // The bytes that come: waits up to first_within for the first, then gathers what follows
    // within a further quiet time.
    bytes receive(std::chrono::milliseconds first_within, std::chrono::milliseconds quiet = 100ms) {
        bytes got;
        for (auto within = first_within;; within = quiet) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(within.count())) <= 0 || !(p.revents & POLLIN)) return got;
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
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({}, dir);
    const std::string device = sim.device;
    ASSERT_FALSE(device.empty()) << sim.program->errors();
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

    const e2e::simulator_end end = sim.stop(SIGTERM, END_TIME);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.requests_answered, 3u) << sim.program->errors();
}

void set_speed(const panel_end& panel, speed_t speed) {
    termios settings{};
    ASSERT_EQ(tcgetattr(panel.fd(), &settings), 0);
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    ASSERT_EQ(tcsetattr(panel.fd(), TCSANOW, &settings), 0);
}

// An MC at 19200 baud on a line the panel set to 57600: each reply arrives as a UART at 57600
// takes a frame three times as long, until the panel sets 19200 too.
TEST(McSimBinary, RepliesAtAnotherSpeedThanThePanelsArriveGarbled) {
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({"--baud", "19200"}, dir);
    panel_end panel(sim.device);
    ASSERT_TRUE(panel.is_open()) << sim.device;
    set_speed(panel, B57600);
    EXPECT_EQ(panel.request('l'), (bytes{0xE0, 0xFC})) << "'r' taken at three times its speed";
    set_speed(panel, B19200);
    EXPECT_EQ(panel.request('l'), bytes{'r'});
    EXPECT_EQ(sim.stop(SIGTERM, END_TIME).requests_answered, 2u);
}

// What the peer sees is never faster than 57600 baud: a reply is read two byte times after its
// request was written at the earliest, and requests written together are answered one byte
// time apart.
TEST(McSimBinary, RepliesComeNoSoonerThanTheLineCarriesThem) {
    constexpr auto byte_time = std::chrono::nanoseconds(173'611);
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({}, dir);
    panel_end panel(sim.device);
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

// What a peer sent and got back while it flooded the line.
struct flood_traffic {
    std::size_t written = 0;
    std::size_t replies = 0;
    std::size_t replies_not_slot_0 = 0;
};

// How long a flood lasts at most, and how much it writes at most: a simulator that keeps all it
// reads must not take the machine's memory.
constexpr auto FLOOD_TIME = 1500ms;
constexpr std::size_t FLOOD_LIMIT = std::size_t{64} << 20;

// Writes 'w' as fast as the line takes them, without waiting for it, and reads the replies as
// they come when the peer reads them.
flood_traffic flood_with_requests(panel_end& panel, bool reads_replies) {
    const bytes requests(4096, 'w');
    flood_traffic traffic;
    const auto until = std::chrono::steady_clock::now() + FLOOD_TIME;
    while (traffic.written < FLOOD_LIMIT && std::chrono::steady_clock::now() < until) {
        pollfd p{panel.fd(), static_cast<short>(POLLOUT | (reads_replies ? POLLIN : 0)), 0};
        if (poll(&p, 1, 10) < 0) break;
        if (p.revents & POLLOUT) {
            const ssize_t n = write(panel.fd(), requests.data(), requests.size());
            if (n > 0) traffic.written += static_cast<std::size_t>(n);
        }
        if (p.revents & POLLIN) {
            std::uint8_t buffer[4096];
            const ssize_t n = read(panel.fd(), buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
                ++traffic.replies;
                if (buffer[i] != 0) ++traffic.replies_not_slot_0;
            }
        }
    }
    return traffic;
}

// A real UART holds a few bytes: the MC reads no further while its replies wait, and the line
// holds back a peer that writes faster than it carries, or that never reads its replies. Far
// below the flood's size, the simulator's memory stays at its usual small figure, and what it
// answered is what a carousel at rest answers to what was sent.
TEST(McSimBinary, AFloodOfRequestsIsHeldBackInsteadOfKept) {
    // Well above the simulator's usual peak of a few MB, under AddressSanitizer too, and far below
    // the hundreds of MB that keeping all a flood sends takes within the flood's time.
    constexpr long PEAK_LIMIT_KB = 64 * 1024;
    struct flood_case {
        std::vector<std::string> options;
        bool reads_replies;
    };
    for (const auto& c : std::vector<flood_case>{
             {{}, true}, {{}, false}, {{"--no-line-timing"}, true}, {{"--no-line-timing"}, false}}) {
        SCOPED_TRACE((c.options.empty() ? "line timing" : c.options[0]) +
                     (c.reads_replies ? ", peer reads its replies" : ", peer never reads"));
        e2e::temp_dir dir;
        e2e::running_simulator sim = e2e::start_simulator(c.options, dir);
        panel_end panel(sim.device);
        ASSERT_TRUE(panel.is_open());
        const flood_traffic traffic = flood_with_requests(panel, c.reads_replies);
        const e2e::simulator_end end = sim.stop(SIGTERM, END_TIME);
        ASSERT_EQ(end.status, 0) << sim.program->errors();

        EXPECT_LT(sim.program->peak_memory_kb(), PEAK_LIMIT_KB) << traffic.written << " bytes written";
        const auto answered = end.requests_answered;
        ASSERT_TRUE(answered) << sim.program->errors();
        EXPECT_LE(*answered, traffic.written);
        EXPECT_LE(traffic.replies, *answered);
        EXPECT_EQ(traffic.replies_not_slot_0, 0u) << "of " << traffic.replies << " replies";
        if (c.reads_replies) {
            EXPECT_GT(traffic.replies, 0u);
        }
    }
}

TEST(McSimBinary, SilentAfterOneAnswersOnceAndThenNothing) {
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({"--silent-after", "1"}, dir);
    panel_end panel(sim.device);
    ASSERT_TRUE(panel.is_open());
    EXPECT_EQ(panel.request('w'), bytes{0});
    EXPECT_EQ(panel.request('l', 1s), bytes{});
    EXPECT_EQ(panel.request('w', 500ms), bytes{});
    const e2e::simulator_end end = sim.stop(SIGINT, END_TIME);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.requests_answered, 1u) << sim.program->errors();
}

TEST(McSimBinary, HangupAfterOneHangsTheLineUp) {
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({"--hangup-after", "1"}, dir);
    panel_end panel(sim.device);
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

    EXPECT_EQ(sim.program->wait(END_TIME), 0) << "nothing left to serve";
    EXPECT_NE(sim.program->errors().find("line closed after 1 requests"), std::string::npos) << sim.program->errors();
}

TEST(McSimBinary, NextPanelGetsNoLeftoversOfTheOneBefore) {
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({"--log", dir.file("log")}, dir);
    const std::string device = sim.device;
    {
        panel_end first(device);
        ASSERT_TRUE(first.is_open());
        first.send({'l', 'e'});  // a reply it does not read, and a command without its argument
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(eventually_contains(dir.file("log"), "mark panel_left", 5s));
    panel_end second(device);
    ASSERT_TRUE(second.is_open());
    EXPECT_EQ(second.request('w'), bytes{0}) << "neither the old 'r' nor 'w' taken as energy";
    EXPECT_EQ(sim.stop(SIGTERM, END_TIME).status, 0);
}

TEST(McSimBinary, LogHasEveryByteBothWays) {
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({"--no-line-timing", "--log", dir.file("log")}, dir);
    panel_end panel(sim.device);
    ASSERT_TRUE(panel.is_open());
    panel.send({'e', 5});
    EXPECT_EQ(panel.request('l'), bytes{'r'});
    ASSERT_EQ(sim.stop(SIGTERM, END_TIME).status, 0);

    std::istringstream log(e2e::read_file(dir.file("log")));
    std::vector<std::string> traffic;
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream words(line);
        std::string time, who, value;
        if (words >> time >> who >> value && (who == "pc" || who == "mc")) traffic.push_back(who + " " + value);
    }
    EXPECT_EQ(traffic, (std::vector<std::string>{"pc 65", "pc 05", "pc 6c", "mc 72"}));
}

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The header's clock puts the log's times on the test's own steady clock: the simulator started
// while the test started it, and a command is logged between its write and the reply to the
// request after it. A pseudo-terminal's carry time is part of a byte's time, never more.
TEST(McSimBinary, TheLogsHeaderPutsItsTimesOnTheTestsClock) {
    constexpr std::int64_t byte_time_ns = 173'611;
    e2e::temp_dir dir;
    const std::int64_t before_start = steady_now_ns();
    e2e::running_simulator sim = e2e::start_simulator({"--log", dir.file("log")}, dir);
    const std::int64_t started = steady_now_ns();
    panel_end panel(sim.device);
    ASSERT_TRUE(panel.is_open());
    const std::int64_t written = steady_now_ns();
    panel.send({'e', 5});
    EXPECT_EQ(panel.request('w'), bytes{0});
    const std::int64_t replied = steady_now_ns();
    ASSERT_EQ(sim.stop(SIGTERM, END_TIME).status, 0);

    const e2e::line_traffic t = e2e::read_traffic(dir.file("log"));
    ASSERT_TRUE(t.header);
    EXPECT_GE(t.header->clock_ns, before_start);
    EXPECT_LE(t.header->clock_ns, started);
    for (const std::int64_t carry : {t.header->carry_to_panel_ns, t.header->carry_from_panel_ns}) {
        EXPECT_GE(carry, 0);
        EXPECT_LT(carry, byte_time_ns);
    }
    ASSERT_EQ(t.commands.size(), 1u);
    EXPECT_EQ(t.commands[0].bytes, (bytes{'e', 5}));
    EXPECT_GE(t.commands[0].at_ns, written);
    EXPECT_LE(t.commands[0].at_ns, replied);
}

TEST(McSimBinary, LinkPointsToTheDeviceAndGoesAtExit) {
    e2e::temp_dir dir;
    const std::string link = dir.file("mc");
    e2e::running_simulator sim = e2e::start_simulator({"--link", link}, dir);
    const std::string device = sim.device;
    ASSERT_FALSE(device.empty()) << sim.program->errors();
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), device);
    panel_end panel(link);
    ASSERT_TRUE(panel.is_open());
    EXPECT_EQ(panel.request('l'), bytes{'r'});
    EXPECT_EQ(sim.stop(SIGHUP, END_TIME).status, 0);
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link removed";
}

// Whatever is at the path stays as it was: a file, a folder, a link to somewhere else or to
// nothing.
TEST(McSimBinary, LinkRefusesAnythingAlreadyAtThePath) {
    struct taken_path {
        const char* what;
        std::function<void(const std::string&)> make;
        std::function<void(const std::string&)> expect_unchanged;
    };
    const auto link_to = [](const char* target) {
        return [target](const std::string& path) { ASSERT_EQ(symlink(target, path.c_str()), 0); };
    };
    const auto still_linked_to = [](const char* target) {
        return [target](const std::string& path) {
            char now[256] = {};
            ASSERT_GT(readlink(path.c_str(), now, sizeof now - 1), 0) << path;
            EXPECT_EQ(std::string(now), target);
        };
    };
    const std::vector<taken_path> cases = {
        {"a file", [](const std::string& p) { std::ofstream(p) << "keep me"; },
         [](const std::string& p) { EXPECT_EQ(e2e::read_file(p), "keep me"); }},
        {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
         [](const std::string& p) {
             struct stat st {};
             EXPECT_TRUE(lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
         }},
        {"a link to a file", link_to("/etc/hostname"), still_linked_to("/etc/hostname")},
        {"a link to nothing", link_to("/karussell-nothing"), still_linked_to("/karussell-nothing")},
    };
    for (const taken_path& c : cases) {
        e2e::temp_dir dir;
        const std::string path = dir.file("taken");
        c.make(path);
        e2e::process sim(simulator_with({"--link", path}), dir);
        EXPECT_EQ(sim.wait(END_TIME), 2) << c.what;
        EXPECT_EQ(sim.errors(), "mc_simulator: " + path + ": exists; left alone\n") << c.what;
        EXPECT_EQ(sim.output(), "") << c.what;
        c.expect_unchanged(path);
    }
}

// Someone who put a link of their own in place of the simulator's keeps it.
TEST(McSimBinary, LinkReplacedMeanwhileIsLeftAtExit) {
    e2e::temp_dir dir;
    const std::string link = dir.file("mc");
    e2e::running_simulator sim = e2e::start_simulator({"--link", link}, dir);
    ASSERT_FALSE(sim.device.empty()) << sim.program->errors();
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    EXPECT_EQ(sim.stop(SIGTERM, END_TIME).status, 0);
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), "/dev/null");
}

TEST(McSimBinary, UnusableDevicesAreNamedWithTheReason) {
    struct device_case {
        std::string device, message;
    };
    for (const auto& c :
         std::vector<device_case>{{"/nonexistent/ttyX", "mc_simulator: /nonexistent/ttyX: No such file or directory"},
                                  {"/dev/null", "mc_simulator: /dev/null: not a serial device"}}) {
        e2e::temp_dir dir;
        e2e::process sim(simulator_with({"--port", c.device}), dir);
        EXPECT_EQ(sim.wait(END_TIME), 2) << c.device;
        EXPECT_NE(sim.errors().find(c.message), std::string::npos) << sim.errors();
    }
}

// Permissions are the cause: the mode and owners, what to do about them, and the ports there are.
TEST(McSimBinary, DeviceThisUserMayNotUseIsToldWithWhatToDoAndThePorts) {
    if (geteuid() != 0) GTEST_SKIP() << "giving the device to root (chown) needs root";
    e2e::temp_dir dir;
    e2e::pty_master locked_away;
    ASSERT_EQ(chmod(locked_away.slave_path(), 0), 0);
    ASSERT_EQ(chown(locked_away.slave_path(), 0, 0), 0);
    e2e::process sim(e2e::as_ordinary_user(simulator_with({"--port", locked_away.slave_path()})), dir);
    EXPECT_EQ(sim.wait(END_TIME), 2);
    const std::string device = locked_away.slave_path();
    EXPECT_EQ(sim.errors(), "mc_simulator: " + device +
                                ": Permission denied (c--------- root root)\nmc_simulator: only root may use " +
                                device +
                                ": a udev rule must give it a group, as the example "
                                "/usr/share/doc/karussell/examples/99-karussell-serial.rules does\nmc_simulator: " +
                                serial_ports_overview(serial_ports_find()) + "\n");
}

// Two panels open the line at once, and one of them closes it at once: the one that stays keeps
// its replies. The two opens may be told as one, so that the close looks like the last one; the
// reply, due 30 ms later, was then thrown away with what a departed panel left behind. When the
// one that stayed leaves in its turn, that is noticed: the energy command it left half-sent is
// dropped, and the next round's request is not taken for its argument.
TEST(McSimBinary, APanelThatStaysKeepsItsReplyWhenOneThatOpenedWithItLeaves) {
    constexpr int ROUNDS = 40;
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    e2e::running_simulator sim = e2e::start_simulator({"--reply-delay", "30", "--log", log}, dir);
    const auto departures = [&log] {
        const std::string text = e2e::read_file(log);
        int count = 0;
        for (std::size_t at = text.find(" mark panel_left\n"); at != std::string::npos;
             at = text.find(" mark panel_left\n", at + 1))
            ++count;
        return count;
    };
    int dropped = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        panel_end leaving(sim.device);
        panel_end staying(sim.device);
        ASSERT_TRUE(leaving.is_open() && staying.is_open()) << sim.device;
        leaving.close_line();
        staying.send({'w'});
        if (staying.receive(2000ms, 0ms).size() != 1) ++dropped;
        staying.send({'e'});
        staying.close_line();
        e2e::wait_until([&] { return departures() > round; }, 5000ms);
    }
    EXPECT_EQ(dropped, 0) << "replies dropped in " << ROUNDS << " rounds";
    EXPECT_EQ(departures(), ROUNDS) << "one departure a round, after both panels closed the line";
    EXPECT_EQ(sim.stop(SIGTERM, END_TIME).requests_answered, static_cast<std::uint64_t>(ROUNDS));
}

TEST(McSimBinary, BadOptionsPointToTheHelpAndExitStatus2) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"},
                                                                  {"--silent-after", "x"},
                                                                  {"--seed"},
                                                                  {"--chatter=1"},
                                                                  {"--reply-delay", "-5"},
                                                                  {"--baud", "12345"},
                                                                  {"extra"}}) {
        e2e::temp_dir dir;
        e2e::process sim(simulator_with(args), dir);
        EXPECT_EQ(sim.wait(END_TIME), 2) << args[0];
        EXPECT_NE(sim.errors().find("\nTry 'mc_simulator --help' for more information.\n"), std::string::npos)
            << args[0];
    }
}

}  // namespace

namespace {

const std::string TRACE_HEADER =
    "karussell-trace 1 writer leitpult clock_ns 1000 carry_to_panel_ns 0 carry_from_panel_ns 0\n";

std::string written(const e2e::temp_dir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The MC answered 'w' with 5, 'l' with r and 'w' with 7.
const std::string THREE_REPLIES = TRACE_HEADER +
                                  "100 pc 77 request w slot\n"
                                  "500 mc 05 reply w slot 5\n"
                                  "10000 pc 6c request l direction\n"
                                  "10400 mc 72 reply l direction r\n"
                                  "20000 pc 77 request w slot\n"
                                  "20400 mc 07 reply w slot 7\n"
                                  "30000 mark end\n";

struct strict_case {
    const char* name;
    bytes requests;
    bytes replies;
    std::string difference;  // what the message says after the request's time
};

void PrintTo(const strict_case& c, std::ostream* out) { *out << c.name; }

class StrictReplay : public ::testing::TestWithParam<strict_case> {};

TEST_P(StrictReplay, ReportsTheFirstRequestThatTheRecordingDidNotHaveAndEndsWithStatus1) {
    const strict_case& c = GetParam();
    e2e::temp_dir dir;
    const std::string trace = written(dir, "recorded.trace", THREE_REPLIES);
    e2e::running_simulator sim = e2e::start_simulator({"--replay", trace, "--replay-strict"}, dir);
    panel_end panel(sim.device);
    ASSERT_TRUE(panel.is_open()) << sim.device;
    bytes replies;
    for (const std::uint8_t request : c.requests) {
        const bytes reply = panel.request(request, 1s);
        replies.insert(replies.end(), reply.begin(), reply.end());
    }
    EXPECT_EQ(replies, c.replies);
    ASSERT_EQ(sim.program->wait(END_TIME), 1) << "ends by itself";
    const std::string errors = sim.program->errors();
    const std::string request_named = "mc_simulator: request " + std::to_string(c.requests.size()) + " ('" +
                                      static_cast<char>(c.requests.back()) + "' at ";
    const std::size_t named = errors.find(request_named);
    ASSERT_NE(named, std::string::npos) << errors;
    EXPECT_EQ(errors.substr(errors.find(" s) ", named)), " s) is not in the recording: " + c.difference + "\n" +
                                                             "mc_simulator: " + std::to_string(replies.size()) +
                                                             " requests answered\n"
                                                             "mc_simulator: replay: the panel's commands match "
                                                             "the recording: 0 of 0 within 200 ms\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictReplay,
    ::testing::Values(strict_case{"AnotherKind", {'w', 'w'}, {5}, "it has 'l' at 0.010 s"},
                      strict_case{"BeyondTheEnd", {'w', 'l', 'w', 'l'}, {5, 'r', 7}, "it has only 3 requests"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string errors_after_end(e2e::running_simulator& sim, int expected_status) {
    EXPECT_EQ(sim.program->wait(END_TIME), expected_status) << "ends by itself";
    return sim.program->errors();
}

// With a loop each panel that connects gets the recording from its beginning, and its commands
// are compared when it leaves; the simulator goes on until it is stopped.
TEST(Replay, LoopingStartsAgainForTheNextPanelAndComparesEachPanelsCommands) {
    e2e::temp_dir dir;
    const std::string trace = written(dir, "recorded.trace", THREE_REPLIES);
    e2e::running_simulator sim = e2e::start_simulator({"--replay", trace, "--replay-loop"}, dir);
    const std::string verdict = "mc_simulator: replay: the panel's commands ";
    const auto told = [&sim](const std::string& text) {
        return e2e::wait_until([&] { return sim.program->errors().find(text) != std::string::npos; }, END_TIME);
    };
    {
        panel_end first(sim.device);
        ASSERT_TRUE(first.is_open()) << sim.device;
        EXPECT_EQ(first.request('w', 1s), bytes{5});
    }
    EXPECT_TRUE(told(verdict + "match the recording: 0 of 0 within 200 ms\n")) << sim.program->errors();
    {
        panel_end second(sim.device);
        ASSERT_TRUE(second.is_open()) << sim.device;
        second.send({'e', 40});
        EXPECT_EQ(second.request('w', 1s), bytes{5}) << "the recording from its beginning";
    }
    EXPECT_TRUE(told(verdict + "differ from the recording; the first difference: command 1 ('e' 40 at 0.000 s) is "
                               "not in the recording, which has 0\n"))
        << sim.program->errors();
    EXPECT_EQ(sim.stop(SIGTERM, END_TIME).status, 0);
}

// The MC answered 'w' with 5 and was told 'm' 'r' at 300 ms, then 'e' 40 at 400 ms.
const std::string TWO_COMMANDS = TRACE_HEADER +
                                 "100 pc 77 request w slot\n"
                                 "500 mc 05 reply w slot 5\n"
                                 "300100 pc 6d command m direction\n"
                                 "300101 pc 72 argument m direction r\n"
                                 "400100 pc 65 command e energy\n"
                                 "400101 pc 28 argument e energy 40\n"
                                 "500000 mark end\n";

struct ending_case {
    const char* name;
    std::vector<std::string> options;
    std::int64_t commands_at_ms;  // after the panel's first byte, a request
    int status;
    // "#" stands for how many ms a command came off its recorded time, within 60 of off_ms.
    std::string verdict;
    long off_ms = 0;
};

void PrintTo(const ending_case& c, std::ostream* out) { *out << c.name; }

// The last line, with its figure of ms replaced by "#" where it is near the expected one.
std::string last_line_with_off(const std::string& errors, long off_ms) {
    const std::size_t start = errors.rfind('\n', errors.size() - 2) + 1;
    std::string line = errors.substr(start);
    const std::size_t came = line.find("came ");
    if (came == std::string::npos) return line;
    const std::size_t figure = came + 5;
    const long ms = std::strtol(line.c_str() + figure, nullptr, 10);
    if (std::labs(ms - off_ms) <= 60) line.replace(figure, line.find(' ', figure) - figure, "#");
    return line;
}

class ReplayEnd : public ::testing::TestWithParam<ending_case> {};

// Without a loop the replay is one run: once the panel it played to has left, the simulator
// ends by itself, its verdict on the panel's commands the last line, its status that verdict.
TEST_P(ReplayEnd, ComesWhenThePanelLeavesWithTheVerdictAsItsLastLineAndStatus) {
    const ending_case& c = GetParam();
    e2e::temp_dir dir;
    std::vector<std::string> options = {"--replay", written(dir, "recorded.trace", TWO_COMMANDS)};
    options.insert(options.end(), c.options.begin(), c.options.end());
    e2e::running_simulator sim = e2e::start_simulator(options, dir);
    {
        panel_end panel(sim.device);
        ASSERT_TRUE(panel.is_open()) << sim.device;
        const auto start = std::chrono::steady_clock::now();
        panel.send({'w'});
        EXPECT_EQ(panel.receive(1s, 0ms), bytes{5});
        std::this_thread::sleep_until(start + std::chrono::milliseconds(c.commands_at_ms));
        panel.send({'m', 'r'});
        std::this_thread::sleep_until(start + std::chrono::milliseconds(c.commands_at_ms + 100));
        panel.send({'e', 40});
        std::this_thread::sleep_for(50ms);
    }
    const std::string errors = errors_after_end(sim, c.status);
    EXPECT_EQ(last_line_with_off(errors, c.off_ms), "mc_simulator: replay: " + c.verdict + "\n") << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayEnd,
    ::testing::Values(
        ending_case{"Matching", {}, 300, 0, "the panel's commands match the recording: 2 of 2 within 200 ms"},
        ending_case{"TooEarly",
                    {"--replay-tolerance", "100"},
                    50,
                    1,
                    "the panel's commands differ from the recording; the first difference: command 1 ('m' 'r') came "
                    "# ms before the recorded one (tolerance 100 ms)",
                    250},
        ending_case{"TooEarlyStrictly",
                    {"--replay-strict", "--replay-tolerance", "100"},
                    50,
                    1,
                    "the panel's commands differ from the recording; the first difference: command 1 ('m' 'r') came "
                    "# ms before the recorded one (tolerance 100 ms)",
                    250},
        ending_case{"TooLateStrictlyInALoop",
                    {"--replay-strict", "--replay-loop", "--replay-tolerance", "100"},
                    550,
                    1,
                    "the panel's commands differ from the recording; the first difference: command 1 ('m' 'r') came "
                    "# ms after the recorded one (tolerance 100 ms)",
                    250}),
    [](const auto& info) { return std::string(info.param.name); });

// A run whose writer was killed has no end mark: it is played up to where it stops.
TEST(Replay, ARunCutOffIsPlayedUpToTheCutWithAWarning) {
    e2e::temp_dir dir;
    const std::string cut = THREE_REPLIES.substr(0, THREE_REPLIES.find("20000 pc"));
    const std::string trace = written(dir, "recorded.trace", cut);
    e2e::running_simulator sim = e2e::start_simulator({"--replay", trace}, dir);
    ASSERT_FALSE(sim.device.empty()) << sim.program->errors();
    EXPECT_EQ(sim.program->errors(), "mc_simulator: " + trace +
                                         ": line 5: the run stops here without its end mark (its writer was killed, "
                                         "or is still writing it): it is played up to there\n");
    panel_end panel(sim.device);
    ASSERT_TRUE(panel.is_open()) << sim.device;
    EXPECT_EQ(panel.request('w', 1s), bytes{5});
    EXPECT_EQ(panel.request('l', 1s), bytes{'r'}) << "the direction recorded at 10 ms";
}

// A run that the memory cannot hold is refused as a trace that cannot be played is, with status
// 2, never with an uncaught bad_alloc: here 5 million requests under an address-space limit of
// 64 MB, though a gzip file of a few hundred kB.
TEST(Replay, ARunTheMemoryCannotHoldIsRefusedWithStatus2) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory cannot be mapped under an address-space limit";
#endif
    constexpr int PIECES = 500, REQUESTS_A_PIECE = 10'000;
    e2e::temp_dir dir;
    const std::string path = dir.file("long.trace.gz");
    gzFile out = gzopen(path.c_str(), "wb1");
    ASSERT_NE(out, nullptr) << path;
    const std::string start = TRACE_HEADER + "100 pc 77 request w slot\n300 mc 05 reply w slot 5\n";
    std::string piece;
    for (int i = 0; i < REQUESTS_A_PIECE; ++i) piece += "400 pc 77 request w slot\n";
    gzwrite(out, start.data(), static_cast<unsigned>(start.size()));
    for (int i = 0; i < PIECES; ++i) gzwrite(out, piece.data(), static_cast<unsigned>(piece.size()));
    ASSERT_EQ(gzclose(out), Z_OK) << path;

    e2e::process sim({"/bin/sh", "-c", "ulimit -v 65536 && exec \"$0\" --replay \"$1\"",
                      e2e::program("mc_simulator"), path},
                     dir);
    EXPECT_EQ(sim.wait(30s), 2);
    EXPECT_EQ(sim.output(), "") << "no device";
    EXPECT_EQ(sim.errors(), "mc_simulator: " + path +
                                ": too little memory to hold its run for the replay; replay a shorter run, such as a "
                                "trace of its first part\n");
}

struct bad_trace_case {
    const char* name;
    std::string text;  // none for a file that is not there
    std::string message;
};

void PrintTo(const bad_trace_case& c, std::ostream* out) { *out << c.name; }

class BadTrace : public ::testing::TestWithParam<bad_trace_case> {};

// Told before the line is made: no device is announced, nobody can connect to it.
TEST_P(BadTrace, IsRefusedAtTheStartWithItsLineAndStatus2) {
    const bad_trace_case& c = GetParam();
    e2e::temp_dir dir;
    const std::string path = c.text.empty() ? dir.file("trace") : written(dir, "trace", c.text);
    e2e::process sim(simulator_with({"--replay", path}), dir);
    EXPECT_EQ(sim.wait(END_TIME), 2);
    EXPECT_EQ(sim.output(), "") << "no device";
    EXPECT_EQ(sim.errors(), "mc_simulator: " + path + ": " + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadTrace,
    ::testing::Values(
        bad_trace_case{"Missing", "", "No such file or directory"},
        bad_trace_case{"NotATrace", "hello\n", "line 1: not a line of a trace: hello"},
        bad_trace_case{"OnlyAPartOfTheHeader", "karussell-trace 1 wri", "line 1: not a trace: no header line"},
        bad_trace_case{"TimeBeyondWhatTheReplayCounts",
                       TRACE_HEADER + "100 pc 77 request w slot\n500 mc 05 reply w slot 5\n"
                                      "9300000000000000 mark end\n",
                       "line 4: the time 9300000000000000 us is later than the replay counts "
                       "(1000000000000000 us, about 31 years)"},
        bad_trace_case{"NoReplies", TRACE_HEADER + "100 pc 77 request w slot\n2100000 mark timeout\n2100100 mark end\n",
                       "line 1: the run has no reply of the MC to play"},
        bad_trace_case{"TimeGoesBack",
                       TRACE_HEADER + "100 pc 77 request w slot\n50 mc 05 reply w slot 5\n200 mark end\n",
                       "line 3: the time goes back from 100 to 50 us"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
