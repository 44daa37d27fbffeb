// SPDX-License-Identifier: GPL-2.0-or-later
// The panel on the kernel's own serial drivers. An emulated PC (QEMU without KVM) boots Debian's
// kernel with a 16550A UART on ttyS1 and an FTDI USB adapter on ttyUSB0; the test's simulated MC
// is at the far end of one of them. The machine's /init (guest_init.sh) runs the panel's sessions
// on that port and prints what the driver reports before, while and after the panel runs; the
// checks here read that and the MC's log of the line. In a run of its own the QEMU monitor pulls
// the FTDI adapter out under a turning panel and plugs it back in.

#include "tests/support/child_process.h"
#include "tests/support/panel_program.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// How long the machine may take from boot to power-off; it takes some 20 s on a fast core.
constexpr auto MACHINE_RUN_LIMIT = 240s;

// The lines the machine printed as "@@ TAG TEXT", by tag.
using tagged_lines = std::map<std::string, std::vector<std::string>>;

tagged_lines read_tagged(const std::string& console) {
    tagged_lines lines;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t at = line.find("@@ ");
        if (at == std::string::npos) continue;
        const std::string rest = line.substr(at + 3);
        const std::size_t space = rest.find(' ');
        lines[rest.substr(0, space)].push_back(space == std::string::npos ? "" : rest.substr(space + 1));
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// The words of the lines, as stty -a ("cs8", "-crtscts;") and --list-ports print them, without a
// ";" at their end.
std::set<std::string> words_of(const std::vector<std::string>& lines) {
    std::set<std::string> words;
    for (const auto& l : lines) {
        std::istringstream in(l);
        std::string word;
        while (in >> word) {
            if (!word.empty() && word.back() == ';') word.pop_back();
            words.insert(word);
        }
    }
    return words;
}

std::string in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Why QEMU cannot run here at all, or empty when it can.
std::string why_qemu_cannot_run(const std::string& qemu, const e2e::temp_dir& dir) {
    if (qemu.empty()) return "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)";
    e2e::process version({qemu, "--version"}, dir);
    if (version.wait(30s) != 0) return qemu + " --version fails: " + version.errors();
    return "";
}

// Builds the machine's initramfs from this build's panel and probe; gives the kernel's path.
std::string prepare_machine(const e2e::temp_dir& dir) {
    const std::string script = std::string(HARDWARE_TEST_DIR) + "/guest_system.sh";
    e2e::process build({"/bin/bash", script, dir.file("machine"), std::string(HARDWARE_TEST_DIR) + "/guest_init.sh",
                        e2e::program("leitpult"), e2e::program("mc_simulator"), PORT_PROBE, WEB_CROWD},
                       dir);
    const auto status = build.wait(600s);
    if (status != 0) throw std::runtime_error("guest_system.sh failed: " + build.errors());
    std::string kernel = build.output();
    while (!kernel.empty() && kernel.back() == '\n') kernel.pop_back();
    return kernel;
}

// One of the machine's two serial ports, the QEMU options that put the MC behind it and nothing
// behind the other one, and what its driver reports of its receive latency.
struct emulated_port {
    std::string device;
    std::vector<std::string> (*wiring)(const std::string& mc_device);
    // While the panel runs as root: the lowest the port offers.
    std::vector<std::string> lowest_latency;
    // The port's earlier values, which guest_init.sh set before the first panel.
    std::vector<std::string> earlier_latency;
    // While the panel runs as a user of the group dialout, and what it tells that user at its end
    // ("" for nothing).
    std::vector<std::string> user_latency;
    std::string user_note;
};

// QEMU plugs its FTDI adapter in only once its far end is open, which a null one never is.
std::vector<std::string> mc_on_uart(const std::string& mc) {
    return {
        "-serial", mc, "-usb", "-chardev", "file,id=usbline,path=/dev/null", "-device", "usb-serial,chardev=usbline"};
}

std::vector<std::string> mc_on_ftdi(const std::string& mc) {
    return {
        "-serial", "null", "-usb", "-chardev", "serial,id=usbline,path=" + mc, "-device", "usb-serial,chardev=usbline"};
}

// On the UART the panel sets the port flag, which the 8250 driver takes, and the FIFO's receive
// trigger to 1 byte, which only root may write; on the FTDI adapter the flag, which any user may
// set and for which its driver sets the latency timer to 1 ms.
const emulated_port UART_16550A{"/dev/ttyS1",
                                mc_on_uart,
                                {"low_latency=1", "sysfs rx_trig_bytes=1"},
                                {"low_latency=0", "sysfs rx_trig_bytes=4"},
                                {"low_latency=1", "sysfs rx_trig_bytes=4"},
                                "leitpult: /dev/ttyS1: receive FIFO trigger 4 bytes; set it to 1"};
const emulated_port FTDI_ADAPTER{"/dev/ttyUSB0",
                                 mc_on_ftdi,
                                 {"low_latency=1", "sysfs latency_timer=1"},
                                 {"low_latency=0", "sysfs latency_timer=8"},
                                 {"low_latency=1", "sysfs latency_timer=1"},
                                 ""};

struct machine_run {
    tagged_lines lines;
    std::string console;
    double seconds;
};

machine_run run_machine(const std::string& qemu, const std::string& kernel, const emulated_port& port,
                        const std::string& mc_device, const e2e::temp_dir& dir) {
    std::vector<std::string> argv = {qemu,
                                     "-accel",
                                     "tcg",
                                     "-m",
                                     "512",
                                     "-nodefaults",
                                     "-display",
                                     "none",
                                     "-no-reboot",
                                     "-kernel",
                                     kernel,
                                     "-initrd",
                                     dir.file("machine") + "/initramfs.cpio",
                                     "-append",
                                     "console=ttyS0 quiet panic=-1 hw_port=" + port.device,
                                     "-serial",
                                     "stdio"};
    const auto wiring = port.wiring(mc_device);
    argv.insert(argv.end(), wiring.begin(), wiring.end());
    const auto start = std::chrono::steady_clock::now();
    e2e::process machine(argv, dir);
    const auto status = machine.wait(MACHINE_RUN_LIMIT);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
        throw std::runtime_error("the machine did not power off normally: " + machine.errors() + "\n" +
                                 machine.output());
    }
    return {read_tagged(machine.output()), machine.output(), seconds};
}

// The commands and the turn rate of one panel session; a session begins with the time 'u'.
struct session_traffic {
    std::vector<std::vector<std::uint8_t>> commands;
    double turns_per_second = 0;
};

double ms_since_start(const e2e::line_traffic& t, std::int64_t at_ns) {
    return static_cast<double>(at_ns - t.header->clock_ns) / 1e6;
}

// The requests 'w' (one a turn) from the first energy command of a key to the session's last
// command.
double turns_per_second(const e2e::line_traffic& t, double from_ms, double to_ms) {
    int turns = 0;
    for (const auto& r : t.requests) {
        const double at = t.from_panel_ms[r.position];
        if (r.kind == 'w' && at >= from_ms && at <= to_ms) ++turns;
    }
    return to_ms > from_ms ? turns * 1000.0 / (to_ms - from_ms) : 0;
}

std::vector<session_traffic> sessions(const e2e::line_traffic& t) {
    std::vector<session_traffic> found;
    std::vector<std::pair<double, double>> turning;  // from the first energy above 0 to the last command
    for (const auto& c : t.commands) {
        if (!c.bytes.empty() && c.bytes[0] == 'u') {
            found.emplace_back();
            turning.emplace_back(-1, -1);
        }
        if (found.empty()) continue;
        found.back().commands.push_back(c.bytes);
        const double at = ms_since_start(t, c.at_ns);
        const bool energy_up = c.bytes.size() == 2 && c.bytes[0] == 'e' && c.bytes[1] > 0;
        if (energy_up && turning.back().first < 0) turning.back().first = at;
        turning.back().second = at;
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        found[i].turns_per_second = turns_per_second(t, turning[i].first, turning[i].second);
    }
    return found;
}

// The time of day the panel sends first: 'u', seconds, minutes, hours.
bool is_time_of_day(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() == 4 && bytes[0] == 'u' && bytes[1] < 60 && bytes[2] < 60 && bytes[3] < 24;
}

// What each session's keys send after the time and the start's energy 0: the direction right, the
// energy up to 3, and the motor off for 'q'.
std::vector<std::vector<std::uint8_t>> session_commands() {
    auto commands = e2e::turning_commands(3);
    commands.push_back({'e', 0});
    return commands;
}

void expect_session_traffic(const session_traffic& s, const char* name) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(s.commands.empty());
    ASSERT_GE(s.commands.size(), 2u);
    EXPECT_TRUE(is_time_of_day(s.commands[0]));
    EXPECT_EQ(s.commands[1], (std::vector<std::uint8_t>{'e', 0})) << "energy 0 right after the time of day";
    const std::vector<std::vector<std::uint8_t>> rest(s.commands.begin() + 2, s.commands.end());
    EXPECT_EQ(rest, session_commands());
    EXPECT_GT(s.turns_per_second, 10) << "the panel asked for the slot and the direction while turning";
}

// What raw 57600 baud 8N1 without handshake shows in stty -a.
const char* const PANEL_LINE_WORDS[] = {"cs8",    "-parenb", "-cstopb", "cread",   "clocal", "-crtscts",
                                        "-ixon",  "-ixoff",  "-ixany",  "-icanon", "-isig",  "-iexten",
                                        "-echo",  "-opost",  "-icrnl",  "-inlcr",  "-igncr", "-istrip",
                                        "-inpck", "-brkint", "-parmrk", "-ignbrk"};

void expect_panel_settings(const std::vector<std::string>& during) {
    const std::string text = joined(during);
    EXPECT_NE(text.find("speed 57600 baud"), std::string::npos) << text;
    const auto words = words_of(during);
    for (const char* word : PANEL_LINE_WORDS) {
        EXPECT_TRUE(words.count(word)) << "while the panel runs the port shows " << word << "\n" << text;
    }
    EXPECT_NE(text.find("modem dtr=0 rts=0"), std::string::npos) << "DTR and RTS are off\n" << text;
}

void expect_latency(const std::vector<std::string>& lines, const std::vector<std::string>& expected, const char* when) {
    const std::string text = joined(lines);
    for (const auto& e : expected) EXPECT_NE(text.find(e), std::string::npos) << when << ": " << e << "\n" << text;
}

// The port's own values, which guest_init.sh set before the first panel, come back after it.
void expect_earlier_values_back(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    const std::string text = joined(before);
    EXPECT_NE(text.find("speed 9600 baud"), std::string::npos) << text;
    EXPECT_TRUE(words_of(before).count("cs7")) << text;
    EXPECT_EQ(joined(after), text);
}

const std::vector<std::string>& lines_of(const tagged_lines& lines, const std::string& tag) {
    static const std::vector<std::string> none;
    const auto found = lines.find(tag);
    return found == lines.end() ? none : found->second;
}

// The panel's exit status, from its line "status N".
std::string status_of(const tagged_lines& lines, const std::string& tag) {
    for (const auto& l : lines_of(lines, tag)) {
        if (l.rfind("status ", 0) == 0) return l.substr(7);
    }
    return "";
}

// A user of the group dialout gets what the port lets any user set, is told what root could still
// lower, and the port's earlier values come back after the panel all the same.
void expect_user_session(const tagged_lines& lines, const emulated_port& port) {
    expect_latency(lines_of(lines, "operator_during"), port.user_latency, "while a user's panel runs");
    const std::string told = joined(lines_of(lines, "operator"));
    if (port.user_note.empty()) {
        EXPECT_EQ(told.find("leitpult: " + port.device + ":"), std::string::npos) << told;
    } else {
        EXPECT_NE(told.find(port.user_note), std::string::npos) << told;
    }
    EXPECT_EQ(joined(lines_of(lines, "operator_after")), joined(lines_of(lines, "before")));
}

// The question the panel asks before it opens the line.
const std::string QUESTION = "(j/n)?";

// The first panel's lock file names it, so the second one is refused before it opens the port,
// whose open would raise DTR and RTS under the first one.
void expect_second_panel_refused(const tagged_lines& lines, const std::string& device) {
    EXPECT_EQ(status_of(lines, "second"), "2");
    const std::string said = joined(lines_of(lines, "second"));
    EXPECT_NE(said.find(device + ": in use by leitpult (pid "), std::string::npos) << said;
    EXPECT_NE(said.find(", lock file /run/lock/LCK.." + device.substr(5) + ")"), std::string::npos) << said;
    EXPECT_EQ(said.find(QUESTION), std::string::npos) << said;
    const std::string after = joined(lines_of(lines, "after_second"));
    EXPECT_NE(after.find("modem dtr=0 rts=0"), std::string::npos) << "the first panel's line untouched\n" << after;
}

// A device that cannot be used is told before the question, with status 2: a missing one with
// the ports that --list-ports shows, one that the user may not open (devtmpfs gives it to root
// alone) with its mode and owners and the hint at a udev rule.
void expect_device_checked_first(const tagged_lines& lines, const std::string& device) {
    EXPECT_EQ(status_of(lines, "missing"), "2");
    const std::string missing = joined(lines_of(lines, "missing"));
    EXPECT_NE(missing.find("leitpult: /dev/ttyUSB7: No such file or directory"), std::string::npos) << missing;
    EXPECT_NE(missing.find("/dev/ttyUSB0  ftdi_sio"), std::string::npos) << missing;
    EXPECT_EQ(missing.find(QUESTION), std::string::npos) << missing;
    EXPECT_EQ(status_of(lines, "forbidden"), "2");
    const std::string forbidden = joined(lines_of(lines, "forbidden"));
    EXPECT_NE(forbidden.find("leitpult: " + device + ": Permission denied (crw------- root root)"), std::string::npos)
        << forbidden;
    EXPECT_NE(forbidden.find("a udev rule must give it a group"), std::string::npos) << forbidden;
    EXPECT_EQ(forbidden.find(QUESTION), std::string::npos) << forbidden;
}

// Whether one line has all the words, each as a word of its own.
bool some_line_has_words(const std::vector<std::string>& lines, const std::vector<std::string>& words) {
    for (const auto& l : lines) {
        const auto found = words_of({l});
        bool all = true;
        for (const auto& w : words) all = all && found.count(w) != 0;
        if (all) return true;
    }
    return false;
}

// The driver that the kernel bound to the port, as the machine read it from sysfs.
std::string driver_of(const tagged_lines& lines, const std::string& tty) {
    for (const auto& l : lines_of(lines, "driver")) {
        if (l.rfind(tty + " ", 0) == 0) return l.substr(tty.size() + 1);
    }
    return "";
}

// Both ports with the drivers that the kernel bound to them (on a PC the 8250 driver's PNP part
// for the UARTs that the firmware names) and the adapter's USB id; the two 8250 ports that the
// kernel makes with no UART behind them are left out.
void expect_ports_listed(const tagged_lines& lines) {
    EXPECT_EQ(status_of(lines, "ports"), "0");
    const auto& listed = lines_of(lines, "ports");
    const std::string text = joined(listed);
    EXPECT_EQ(driver_of(lines, "ttyUSB0"), "ftdi_sio");
    EXPECT_FALSE(driver_of(lines, "ttyS1").empty());
    EXPECT_TRUE(some_line_has_words(listed, {"/dev/ttyS1", driver_of(lines, "ttyS1"), "16550A"})) << text;
    EXPECT_TRUE(some_line_has_words(listed, {"/dev/ttyUSB0", "ftdi_sio", "0403:6001"})) << text;
    EXPECT_FALSE(some_line_has_words(listed, {"/dev/ttyS2"})) << text;
    EXPECT_FALSE(some_line_has_words(listed, {"/dev/ttyS3"})) << text;
}

// The simulator on the port sets it up as the panel does (raw 57600 8N1, DTR and RTS off), ends
// at SIGTERM with status 0, and leaves the port as it found it.
void expect_simulator_like_the_panel(const tagged_lines& lines) {
    expect_panel_settings(lines_of(lines, "simulator_during"));
    EXPECT_EQ(status_of(lines, "simulator"), "0") << joined(lines_of(lines, "simulator"));
    EXPECT_EQ(joined(lines_of(lines, "simulator_after")), joined(lines_of(lines, "before")));
}

// A low-latency setting that was on before the panel is still on after it: the panel gives
// back what it found, not what the driver has by default.
void expect_preset_latency_kept(const tagged_lines& lines, const emulated_port& port) {
    EXPECT_EQ(status_of(lines, "preset"), "0") << joined(lines_of(lines, "preset"));
    const std::string before = joined(lines_of(lines, "preset_before"));
    EXPECT_NE(before.find("low_latency=1"), std::string::npos) << before;
    expect_latency(lines_of(lines, "preset_after"), port.lowest_latency, "after a panel that found them set");
}

void print_report(const emulated_port& port, const machine_run& run, const std::vector<session_traffic>& s) {
    std::printf("%s: the machine ran for %.1f s\n", port.device.c_str(), run.seconds);
    for (const char* tag : {"before", "during", "after_second", "after", "plain_during", "ports", "missing",
                            "forbidden", "operator_during", "operator_after", "operator", "simulator_during",
                            "simulator_after", "simulator", "preset_before", "preset_after"}) {
        for (const auto& l : lines_of(run.lines, tag)) std::printf("%s %s: %s\n", port.device.c_str(), tag, l.c_str());
    }
    const char* names[] = {"with the panel's low-latency setting",
                           "with the low-latency setting taken away while the panel runs",
                           "with the panel run by a user of the group dialout",
                           "with the low-latency setting on before the panel"};
    for (std::size_t i = 0; i < s.size() && i < std::size(names); ++i) {
        std::printf("%s: %.0f turns per second %s\n", port.device.c_str(), s[i].turns_per_second, names[i]);
    }
}

void check_panel_on(const emulated_port& port) {
    e2e::temp_dir dir;
    const std::string qemu = in_path("qemu-system-x86_64");
    const std::string why_not = why_qemu_cannot_run(qemu, dir);
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    const std::string kernel = prepare_machine(dir);

    const std::string log = dir.file("line.log");
    e2e::running_simulator sim = e2e::start_simulator({"--log", log}, dir);
    const machine_run run = run_machine(qemu, kernel, port, sim.device, dir);
    sim.stop();
    const auto& lines = run.lines;
    ASSERT_TRUE(lines.count("end")) << "the machine ran its sessions to the end\n" << run.console;
    EXPECT_TRUE(lines_of(lines, "error").empty()) << joined(lines_of(lines, "error"));

    const auto traffic = sessions(e2e::read_traffic(log));
    print_report(port, run, traffic);
    ASSERT_EQ(traffic.size(), 5u) << "the five sessions reached the MC, the refused panels sent nothing";
    expect_session_traffic(traffic[0], "the session with its port read meanwhile");
    expect_session_traffic(traffic[1], "the session with the low-latency setting taken away");
    expect_session_traffic(traffic[2], "the session of a user of the group dialout");
    expect_session_traffic(traffic[3], "the session that SIGTERM ended");
    EXPECT_EQ(status_of(lines, "sigterm"), "143") << joined(lines_of(lines, "sigterm"));
    EXPECT_EQ(joined(lines_of(lines, "sigterm_after")), joined(lines_of(lines, "before")))
        << "the port's earlier values back after SIGTERM";
    expect_session_traffic(traffic[4], "the session with the low-latency setting on before it");
    EXPECT_EQ(status_of(lines, "main"), "0") << joined(lines_of(lines, "main"));
    EXPECT_EQ(status_of(lines, "plain"), "0") << joined(lines_of(lines, "plain"));
    EXPECT_EQ(status_of(lines, "operator"), "0") << joined(lines_of(lines, "operator"));

    expect_panel_settings(lines_of(lines, "during"));
    expect_latency(lines_of(lines, "during"), port.lowest_latency, "while the panel runs");
    expect_latency(lines_of(lines, "plain_during"), port.earlier_latency, "with the setting taken away");
    expect_earlier_values_back(lines_of(lines, "before"), lines_of(lines, "after"));
    expect_user_session(lines, port);
    expect_second_panel_refused(lines, port.device);
    expect_ports_listed(lines);
    expect_device_checked_first(lines, port.device);
    expect_simulator_like_the_panel(lines);
    expect_preset_latency_kept(lines, port);
}

// ---- the adapter pulled out and plugged back in, through the QEMU monitor ----

// The QEMU monitor's protocol (QMP) on a unix socket: one command at a time, its answer the next
// line with "return" or "error"; the events between are skipped.
class qmp_monitor {
public:
    explicit qmp_monitor(const std::string& path) {
        for (int tries = 0; tries < 100 && fd_ < 0; ++tries) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            path.copy(address.sun_path, sizeof address.sun_path - 1);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                fd_ = fd;
            } else {
                close(fd);
                std::this_thread::sleep_for(100ms);
            }
        }
        if (fd_ < 0) throw std::runtime_error("the QEMU monitor at " + path + " does not answer");
        execute(R"({"execute": "qmp_capabilities"})");
    }
    ~qmp_monitor() {
        if (fd_ >= 0) close(fd_);
    }
    qmp_monitor(const qmp_monitor&) = delete;
    qmp_monitor& operator=(const qmp_monitor&) = delete;

    // The answer line; it holds "error" when the command failed.
    std::string execute(const std::string& command) {
        const std::string line = command + "\n";
        if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("the QEMU monitor takes no command");
        for (;;) {
            const std::string answer = next_line();
            if (answer.find("\"return\"") != std::string::npos || answer.find("\"error\"") != std::string::npos)
                return answer;
        }
    }

private:
    std::string next_line() {
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error(std::string("the QEMU monitor went away: ") +
                                                 (n == 0 ? "end of file" : std::strerror(errno)));
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    int fd_ = -1;
    std::string buffer_;
};

// The adapter that the MC is behind, with a fixed serial number, so that it is the same adapter
// when it comes back; and another of its kind, with nothing behind it.
const std::string ADAPTER = R"({"execute": "device_add", "arguments": {"driver": "usb-serial", "id": "adapter",
                               "chardev": "usbline", "serial": "KARUSSELL1"}})";
const std::string OTHER_ADAPTER = R"({"execute": "device_add", "arguments": {"driver": "usb-serial", "id": "other",
                                     "chardev": "otherline", "serial": "OTHER2"}})";
const std::string PULL_OUT = R"({"execute": "device_del", "arguments": {"id": "adapter"}})";

// device_del ends once the guest has let the device go; until then its id is taken.
void plug_in(qmp_monitor& monitor, const std::string& device_add) {
    for (int tries = 0; tries < 100; ++tries) {
        if (monitor.execute(device_add).find("\"error\"") == std::string::npos) return;
        std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("device_add failed: " + device_add);
}

bool console_has(const e2e::process& machine, const std::string& text) {
    return machine.output().find(text) != std::string::npos;
}

void wait_for_console(const e2e::process& machine, const std::string& text) {
    if (!e2e::wait_until([&] { return console_has(machine, text); }, 120s, 50ms))
        throw std::runtime_error("the machine never printed " + text + "\n" + machine.output());
}

// What the host does when the machine says "@@ unplug NAME": the adapter out, and back as the
// case has it.
void pull_out_and_back(qmp_monitor& monitor, const e2e::process& machine) {
    for (const char* name : {"same_name", "crowded"}) {
        wait_for_console(machine, std::string("@@ unplug ") + name);
        monitor.execute(PULL_OUT);
        std::this_thread::sleep_for(1500ms);
        plug_in(monitor, ADAPTER);
    }
    for (const char* name : {"not_back", "no_reconnect", "left_by_q", "left_by_ctrl_c", "left_by_sigterm"}) {
        wait_for_console(machine, std::string("@@ unplug ") + name);
        monitor.execute(PULL_OUT);
        wait_for_console(machine, std::string("@@ ") + name + " status");
        plug_in(monitor, ADAPTER);
    }
    wait_for_console(machine, "@@ unplug late_rights");
    monitor.execute(PULL_OUT);
    std::this_thread::sleep_for(1500ms);
    plug_in(monitor, ADAPTER);
    wait_for_console(machine, "@@ unplug other_name");
    monitor.execute(PULL_OUT);
    std::this_thread::sleep_for(1500ms);
    plug_in(monitor, OTHER_ADAPTER);
    std::this_thread::sleep_for(1500ms);
    plug_in(monitor, ADAPTER);
}

machine_run run_replug_machine(const std::string& qemu, const std::string& kernel, const std::string& mc_device,
                               const e2e::temp_dir& dir) {
    const std::string monitor_socket = dir.file("qmp.sock");
    const std::vector<std::string> argv = {
        qemu, "-accel", "tcg", "-m", "512", "-nodefaults", "-display", "none", "-no-reboot", "-kernel", kernel,
        "-initrd", dir.file("machine") + "/initramfs.cpio", "-append",
        "console=ttyS0 quiet panic=-1 hw_port=/dev/ttyUSB0 hw_scenario=replug", "-serial", "stdio", "-serial", "null",
        "-usb", "-chardev", "serial,id=usbline,path=" + mc_device, "-device",
        "usb-serial,id=adapter,chardev=usbline,serial=KARUSSELL1", "-chardev", "file,id=otherline,path=/dev/null",
        "-qmp", "unix:" + monitor_socket + ",server=on,wait=off"};
    const auto start = std::chrono::steady_clock::now();
    e2e::process machine(argv, dir);
    try {
        qmp_monitor monitor(monitor_socket);
        pull_out_and_back(monitor, machine);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + "\n" + machine.errors() + "\n" + machine.output());
    }
    const auto status = machine.wait(MACHINE_RUN_LIMIT);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
        throw std::runtime_error("the machine did not power off normally: " + machine.errors() + "\n" +
                                 machine.output());
    }
    return {read_tagged(machine.output()), machine.output(), seconds};
}

// The first reopened line of the case: the port the panel holds after the return.
std::string reopened_port(const tagged_lines& lines, const std::string& name) {
    const auto& found = lines_of(lines, "reopened_" + name);
    return found.empty() ? "" : found.front();
}

// The requests from the panel between two commands (by their index in the traffic).
int requests_between(const e2e::line_traffic& t, std::int64_t from_ns, std::int64_t to_ns) {
    int n = 0;
    for (const auto& r : t.requests) {
        const double at = t.from_panel_ms[r.position];
        if (at > ms_since_start(t, from_ns) && at < ms_since_start(t, to_ns)) ++n;
    }
    return n;
}

// Commands of the sessions in the traffic with their times, split at each time of day.
std::vector<std::vector<e2e::line_traffic::command>> sessions_with_times(const e2e::line_traffic& t) {
    std::vector<std::vector<e2e::line_traffic::command>> found;
    for (const auto& c : t.commands) {
        if (!c.bytes.empty() && c.bytes[0] == 'u') found.emplace_back();
        if (!found.empty()) found.back().push_back(c);
    }
    return found;
}

std::vector<std::vector<std::uint8_t>> bytes_of(const std::vector<e2e::line_traffic::command>& commands) {
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const auto& c : commands) bytes.push_back(c.bytes);
    return bytes;
}

// Back: the far end gets energy 0 first, then the requests go on until the q's energy 0.
void expect_back(const e2e::line_traffic& t, const std::vector<e2e::line_traffic::command>& session,
                 const tagged_lines& lines, const std::string& name, const std::string& port) {
    SCOPED_TRACE(name);
    EXPECT_EQ(status_of(lines, name), "0") << joined(lines_of(lines, name));
    EXPECT_EQ(reopened_port(lines, name), port);
    auto expected = e2e::turning_commands(3);
    expected.insert(expected.end(), {{'e', 0}, {'e', 0}});  // the return's, then the q's
    const auto commands = bytes_of(session);
    EXPECT_EQ(e2e::after_start_up(commands), expected);
    ASSERT_EQ(session.size(), 8u);
    EXPECT_GE(requests_between(t, session[6].at_ns, session[7].at_ns), 3) << "the requests go on after the return";
}

// The number that follows the word in the text; -1 when the word is not there.
int number_after(const std::string& text, const std::string& word) {
    const std::size_t at = text.find(word);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + word.size());
}

// The crowd's state when the adapter was pulled: the viewers lowered to what the limit of 200
// leaves, and the crowd of 400 got every place the panel serves, the others turned away. The
// return and the snapshot at q after it show that room was kept for the panel's own files.
void expect_crowded(const tagged_lines& lines) {
    const std::string said = joined(lines_of(lines, "crowded"));
    EXPECT_NE(said.find("--serve-max 1000 lowered: the descriptor limit is 200"), std::string::npos) << said;
    const int viewers = number_after(said, "for up to ");
    const std::string crowd = joined(lines_of(lines, "crowd"));
    const int streams = number_after(crowd, "streams ");
    EXPECT_GT(viewers, 0) << said;
    EXPECT_EQ(streams, viewers) << crowd;
    EXPECT_EQ(streams + number_after(crowd, "turned_away "), 400) << "every connection answered\n" << crowd;
    const auto& descriptors = lines_of(lines, "crowded_descriptors");
    ASSERT_EQ(descriptors.size(), 1u);
    std::printf("the crowd of 400: %d streams served; the panel held %s of its 200 descriptors\n", streams,
                descriptors.front().c_str());
    EXPECT_EQ(lines_of(lines, "crowded_snapshot"), std::vector<std::string>{"PNG"});
}

// Not back: status 1, the panel's message and the line that says why; nothing after the pull.
void expect_not_back(const std::vector<e2e::line_traffic::command>& session, const tagged_lines& lines,
                     const std::string& name, const std::string& told) {
    SCOPED_TRACE(name);
    EXPECT_EQ(status_of(lines, name), "1");
    const std::string said = joined(lines_of(lines, name));
    EXPECT_NE(said.find("FEHLER: DER MC ANTWORTET NICHT !!!"), std::string::npos) << said;
    EXPECT_NE(said.find("leitpult: the line /dev/ttyUSB0 " + told), std::string::npos) << said;
    EXPECT_EQ(e2e::after_start_up(bytes_of(session)), e2e::turning_commands(3));
}

// Left while the panel waits for the adapter: at once, with the way out's status and without the
// error message; nothing reaches the MC after the pull.
void expect_left(const std::vector<e2e::line_traffic::command>& session, const tagged_lines& lines,
                 const std::string& name, const std::string& status) {
    SCOPED_TRACE(name);
    EXPECT_EQ(status_of(lines, name), status);
    const std::string said = joined(lines_of(lines, name));
    EXPECT_EQ(said.find("FEHLER"), std::string::npos) << said;
    const auto& ended = lines_of(lines, name + "_ended_after_cs");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_LE(std::stoi(ended.front()), 100) << "the panel ends within 1 s, in hundredths of a second";
    EXPECT_EQ(e2e::after_start_up(bytes_of(session)), e2e::turning_commands(3));
}

TEST(PanelOnKernelDrivers, FtdiAdapterPulledOutAndPluggedBackIn) {
    e2e::temp_dir dir;
    const std::string qemu = in_path("qemu-system-x86_64");
    const std::string why_not = why_qemu_cannot_run(qemu, dir);
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    const std::string kernel = prepare_machine(dir);

    // The emulated machine itself went away twice in about ten loaded runs, its monitor's connection
    // reset as a device was pulled, with nothing on its console: that run is made once more, and
    // said so, rather than judged.
    std::string log;
    machine_run run{};
    for (int attempt = 1;; ++attempt) {
        log = dir.file("line-" + std::to_string(attempt) + ".log");
        e2e::running_simulator sim = e2e::start_simulator({"--log", log}, dir);
        try {
            run = run_replug_machine(qemu, kernel, sim.device, dir);
            sim.stop();
            break;
        } catch (const std::runtime_error& e) {
            if (attempt == 2 || std::string(e.what()).rfind("the QEMU monitor went away", 0) != 0) throw;
            const std::string why = e.what();
            std::printf("the emulated machine went away (%s); once more\n", why.substr(0, why.find('\n')).c_str());
            unlink(dir.file("qmp.sock").c_str());
        }
    }
    const auto& lines = run.lines;
    std::printf("the machine ran for %.1f s\n", run.seconds);
    ASSERT_TRUE(lines.count("end")) << run.console;

    const e2e::line_traffic t = e2e::read_traffic(log);
    const auto s = sessions_with_times(t);
    ASSERT_EQ(s.size(), 9u) << run.console;
    expect_back(t, s[0], lines, "same_name", "/dev/ttyUSB0");
    expect_back(t, s[1], lines, "crowded", "/dev/ttyUSB0");
    expect_crowded(lines);
    expect_not_back(s[2], lines, "not_back", "went away (adapter unplugged?) and did not come back within 3 s");
    expect_not_back(s[3], lines, "no_reconnect", "hung up (adapter unplugged?)");
    expect_left(s[4], lines, "left_by_q", "0");
    expect_left(s[5], lines, "left_by_ctrl_c", "130");
    expect_left(s[6], lines, "left_by_sigterm", "143");
    EXPECT_EQ(lines_of(lines, "late_rights_node"), std::vector<std::string>{"crw-------"})
        << "the node came for root alone first";
    expect_back(t, s[7], lines, "late_rights", "/dev/ttyUSB0");
    const auto& taken = lines_of(lines, "late_rights_taken_after_cs");
    ASSERT_EQ(taken.size(), 1u) << run.console;
    std::printf("the port was taken %.2f s after its rights\n", std::stoi(taken.front()) / 100.0);
    EXPECT_LE(std::stoi(taken.front()), 100) << "the port is taken within 1 s of its rights, in hundredths of a second";
    expect_back(t, s[8], lines, "other_name", "/dev/ttyUSB1");
}

TEST(PanelOnKernelDrivers, Uart16550A) { check_panel_on(UART_16550A); }

TEST(PanelOnKernelDrivers, FtdiUsbAdapter) { check_panel_on(FTDI_ADAPTER); }

}  // namespace
