// SPDX-License-Identifier: GPL-2.0-or-later
// The real leitpult in headless mode against a stand-in MC on a pseudo-terminal.

#include "platform/core/graphics.h"
#include "platform/host/serial_ports.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_root.h"
#include "tests/support/mc_stand_in.h"
#include "tests/support/panel_images.h"
#include "tests/support/panel_program.h"
#include "tests/support/panel_texts.h"
#include "tests/support/panel_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

TEST(PanelEndToEnd, StartUpTurnsAndQuitOnTheLine) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    e2e::process panel(e2e::panel_args(mc.device()), dir);
    panel.type("j");
    ASSERT_TRUE(mc.wait_until([&] { return mc.requests() >= 20; }, 10s)) << panel.errors();
    panel.type("q");
    ASSERT_EQ(panel.wait(10s), 0) << panel.errors();

    const std::vector<std::uint8_t> bytes = mc.received();
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes[0], 'u');
    EXPECT_LT(bytes[1], 60);  // second
    EXPECT_LT(bytes[2], 60);  // minute
    EXPECT_LT(bytes[3], 24);  // hour
    EXPECT_EQ(bytes[4], 'e') << "energy 0 right after the time of day";
    EXPECT_EQ(bytes[5], 0);
    std::size_t i = 6;
    for (; i + 2 <= bytes.size() && bytes[i] == 'w'; i += 2) {
        EXPECT_EQ(bytes[i + 1], 'l') << "request pair at byte " << i;
    }
    EXPECT_GE(i, 6u + 2 * 10);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(i), bytes.end()),
              (std::vector<std::uint8_t>{'e', 0}));
}

TEST(PanelEndToEnd, LineIsRaw57600Baud8N1) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    e2e::process panel(e2e::panel_args(mc.device()), dir);
    panel.type("j");
    ASSERT_TRUE(mc.wait_until([&] { return mc.requests() >= 2; }, 10s)) << panel.errors();
    const termios t = mc.slave_settings();
    EXPECT_EQ(cfgetospeed(&t), B57600);
    EXPECT_EQ(cfgetispeed(&t), B57600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    panel.type("q");
    EXPECT_EQ(panel.wait(10s), 0);
}

TEST(PanelEndToEnd, SilentMcEndsWithTheMessageAndStatus1) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({.slot = [](int) { return std::nullopt; }});
    e2e::process panel(e2e::panel_args(mc.device()), dir);
    panel.type("j");
    ASSERT_TRUE(mc.wait_until([&] { return mc.received().size() >= 7; }, 10s)) << panel.errors();
    const auto requested = std::chrono::steady_clock::now();
    ASSERT_EQ(panel.wait(10s), 1) << panel.errors();
    const auto waited = std::chrono::steady_clock::now() - requested;
    EXPECT_GT(waited, 1900ms);
    EXPECT_LT(waited, 3500ms);
    const std::string out = panel.output();
    const std::string& message = MC_NOT_ANSWERING_MESSAGE;
    ASSERT_GE(out.size(), message.size());
    EXPECT_EQ(out.substr(out.size() - message.size()), message);
    const std::vector<std::uint8_t> bytes = mc.received();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end()),
              (std::vector<std::uint8_t>{'e', 0, 'w', 'l', 'e', 0}));
}

// An open alone would raise the line's DTR and RTS: after 'n' nobody has opened the device, nothing
// was written to it and its settings are as they were.
TEST(PanelEndToEnd, AnswerNLeavesTheLineUntouched) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    const termios before = mc.slave_settings();
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(inotify_add_watch(opens, mc.device().c_str(), IN_OPEN), 0);
    e2e::process panel(e2e::panel_args(mc.device()), dir);
    panel.type("n");
    EXPECT_EQ(panel.wait(10s), 0) << panel.errors();
    EXPECT_EQ(panel.errors(), "");
    alignas(inotify_event) char events[256];
    EXPECT_LE(read(opens, events, sizeof events), 0) << "the device was opened";
    close(opens);
    EXPECT_TRUE(mc.received().empty());
    const termios after = mc.slave_settings();
    EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0) << "the line's settings changed";
}

// The snapshot's path is checked before anything else, and the check leaves no file behind for
// a run that ends before its snapshot is written.
TEST(PanelEndToEnd, SnapshotPathIsCheckedFirstAndLeavesNoFileOfItsOwn) {
    e2e::temp_dir dir;
    const std::string unwritable = dir.file("no-such-folder/panel.png");
    e2e::process refused(e2e::panel_args("/dev/nonexistent-serial-device", unwritable), dir);
    EXPECT_EQ(refused.wait(10s), 2);
    EXPECT_EQ(refused.errors(), "leitpult: --snapshot " + unwritable + ": No such file or directory\n")
        << "the option named";

    // A device that passes the check before the question and fails at the open after 'j'.
    const e2e::flocked_pty held;
    for (const char* answer : {"n", "j"}) {
        const std::string snapshot = dir.file(std::string("panel-") + answer + ".png");
        e2e::process panel(e2e::panel_args(held.slave_path(), snapshot), dir);
        panel.type(answer);
        panel.wait(10s);
        EXPECT_FALSE(std::filesystem::exists(snapshot)) << "answer " << answer << ": " << panel.errors();
    }
}

struct unusable_device_case {
    const char* name;
    std::string device;
    std::string reason;
};

// A device that cannot be used is told at once, before the question, without a key: the device
// and the reason, what to do where permissions are the cause, and the ports there are.
TEST(PanelEndToEnd, UnusableDeviceIsToldBeforeTheQuestionWithThePortsThereAre) {
    if (geteuid() != 0) GTEST_SKIP() << "giving the device to root (chown) needs root";
    e2e::temp_dir dir;
    const e2e::fake_root root;  // a folder that nobody may enter too
    root.file("/plain-file", "", 0666);
    const std::string plain_file = root.path_of("/plain-file");
    e2e::pty_master locked_away;
    ASSERT_EQ(chmod(locked_away.slave_path(), 0), 0);
    ASSERT_EQ(chown(locked_away.slave_path(), 0, 0), 0);
    const std::string ports = serial_ports_overview(serial_ports_find());
    for (const unusable_device_case& c :
         std::vector<unusable_device_case>{{"missing", "/dev/nonexistent-serial-device", "No such file or directory"},
                                           {"no device", plain_file, "not a serial device"},
                                           {"no permission", locked_away.slave_path(),
                                            "Permission denied (c--------- root root)\nleitpult: only root may use " +
                                                std::string(locked_away.slave_path()) +
                                                ": a udev rule must give it a group, as the example "
                                                "/usr/share/doc/karussell/examples/99-karussell-serial.rules does"}}) {
        SCOPED_TRACE(c.name);
        e2e::process panel(e2e::as_ordinary_user(e2e::panel_args(c.device)), dir);
        EXPECT_EQ(panel.wait(10s), 2);
        EXPECT_EQ(panel.errors(), "leitpult: " + c.device + ": " + c.reason + "\nleitpult: " + ports + "\n");
        EXPECT_EQ(panel.output().find("(j/n)"), std::string::npos) << "asked first:\n" << panel.output();
    }
}

// The machine's own ports as the platform finds them, one a line, on standard output; a machine
// without any ends with status 0 too.
TEST(PanelEndToEnd, ListPortsPrintsThePortsOneALineAndEndsWithStatus0) {
    e2e::temp_dir dir;
    e2e::process lister({e2e::program("leitpult"), "--list-ports"}, dir);
    ASSERT_EQ(lister.wait(10s), 0) << lister.errors();
    std::string expected;
    for (const serial_port& port : serial_ports_find()) expected += serial_port_line(port) + "\n";
    EXPECT_EQ(lister.output(), expected);
    EXPECT_EQ(lister.errors(), "");
}

// A machine without a port, and one without sysfs, made for the panel alone: an empty file system
// over the folder, in a mount namespace of its own (as an unprivileged user's namespace allows).
TEST(PanelEndToEnd, ListPortsWithNoneSaysSoWithStatus0) {
    const std::pair<const char*, std::string> cases[] = {
        {"/sys/class/tty", "leitpult: no serial ports found\n"},
        {"/sys", "leitpult: no serial ports found (/sys/class/tty is not there: sysfs is not mounted)\n"},
    };
    for (const auto& [hidden, told] : cases) {
        SCOPED_TRACE(hidden);
        e2e::temp_dir dir;
        e2e::process probe({"/usr/bin/unshare", "--mount", "--map-root-user", "true"}, dir);
        if (probe.wait(10s) != 0) GTEST_SKIP() << "no mount namespace here: " << probe.errors();
        e2e::process lister(
            {"/usr/bin/unshare", "--mount", "--map-root-user", "sh", "-c",
             std::string("mount -t tmpfs none ") + hidden + " && exec \"$0\" --list-ports", e2e::program("leitpult")},
            dir);
        EXPECT_EQ(lister.wait(10s), 0);
        EXPECT_EQ(lister.output(), "");
        EXPECT_EQ(lister.errors(), told);
    }
}

TEST(PanelEndToEnd, BadArgumentPointsToTheHelpAndStatus2) {
    e2e::temp_dir dir;
    e2e::process panel({e2e::program("leitpult"), "--bogus"}, dir);
    EXPECT_EQ(panel.wait(10s), 2);
    EXPECT_NE(panel.errors().find("\nTry 'leitpult --help' for more information.\n"), std::string::npos)
        << panel.errors();
}

// Cursor right, 35 times Cursor up, 's'; then the reported slot climbs through the ramp windows
// to slot 0.
TEST(PanelEndToEnd, StopAtSlot0RampsDownInSteps) {
    e2e::temp_dir dir;
    std::atomic<bool> stop_armed = false;
    std::atomic<int> slot = 50;
    e2e::mc_stand_in mc({
        .slot = [&](int) -> std::optional<std::uint8_t> {
            if (!stop_armed) return 50;
            const int now = slot;
            if (now != 0) slot = (now + 1) % 96;  // one slot per request, then rest at 0
            return static_cast<std::uint8_t>(now);
        },
        .on_command =
            [&](const std::vector<std::uint8_t>& c) {
                if (c[0] == 's') {
                    slot = 80;
                    stop_armed = true;
                }
            },
    });
    const std::string snapshot = dir.file("panel.png");
    e2e::process panel(e2e::panel_args(mc.device(), snapshot), dir);
    panel.type("j" + e2e::turning_keys(35) + "s");
    ASSERT_TRUE(mc.wait_until([&] { return stop_armed && slot == 0; }, 20s)) << panel.errors();
    ASSERT_TRUE(mc.wait_until([&] { return mc.commands().size() >= 42; }, 5s));
    panel.type("q");
    ASSERT_EQ(panel.wait(10s), 0) << panel.errors();

    std::vector<std::vector<std::uint8_t>> expected = e2e::turning_commands(35);
    expected.insert(expected.end(), {{'s'}, {'e', 30}, {'e', 25}, {'e', 20}, {'e', 0}, {'e', 0}});
    EXPECT_EQ(e2e::after_start_up(mc.commands()), expected) << "the last 'e' 0 is the key 'q'";

    const auto image = e2e::read_snapshot(snapshot);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, 640);
    ASSERT_EQ(image->height, 480);
    const int bar_end = panel_reader::energy_bar_end(0);
    EXPECT_EQ(panel_reader::count_colour(image->pixels.data(), light_red, bar_end + 1, 400, 608, 430), 0) << "bar at 0";
    EXPECT_EQ(image->at(bar_end, 415), light_red);
    EXPECT_EQ(panel_reader::cell_text(image->pixels.data(), 4, 16, 33), "<Cursor_up>    mehr Energie      ");
    EXPECT_EQ(panel_reader::cell_text(image->pixels.data(), 4, 19, 33), "<Cursor_left>  Motor Linkslauf   ");
    EXPECT_EQ(panel_reader::cell_text(image->pixels.data(), 23, 7, 2), "00");
    EXPECT_EQ(panel_reader::cell_text(image->pixels.data(), 25, 12, 3), "  0");
}

}  // namespace
