// SPDX-License-Identifier: GPL-2.0-or-later
// mc_check stopped with the terminal's suspend key (Ctrl-Z, which its terminal keeps) while the
// motor turns in its motor checks, run by a shell with job control in a terminal emulator (tmux):
// energy 0 goes out before the stop, the motor stays off while mc_check is stopped, and after fg
// the motor checks begin again and their promises are judged as without the stop.

#include "tests/support/child_process.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"
#include "tests/support/tmux_session.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using command = std::vector<std::uint8_t>;

std::string shell_quoted(const std::string& s) {
    std::string quoted = "'";
    for (const char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

command last_command(const std::string& log) {
    const auto commands = e2e::read_traffic(log).commands;
    return commands.empty() ? command{} : commands.back().bytes;
}

TEST(McCheckStop, DuringTheMotorChecksSwitchesTheMotorOffFirst) {
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    e2e::running_simulator sim = e2e::start_simulator({"--log", log}, dir);
    const auto file = [&](const char* name) { return shell_quoted(dir.file(name)); };
    const std::string script = shell_quoted(e2e::program("mc_check")) + " --port " + shell_quoted(sim.device) + " 2>" +
                               file("errors") + "; : > " + file("stopped") + "; while [ ! -e " + file("go") +
                               " ]; do sleep 0.05; done; fg > /dev/null; echo $? > " + file("status") +
                               "; exec sleep 600";
    e2e::tmux_session tmux(dir, 200, 50, "bash -m -c " + shell_quoted(script));
    ASSERT_TRUE(
        e2e::wait_until([&] { return e2e::read_file(dir.file("errors")).find("(j/n)") != std::string::npos; }, 30s))
        << tmux.text();
    tmux.send_keys({"j", "Enter"});
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            return last_command(log) == command{'e', 30};
        },
        30s))
        << e2e::read_file(dir.file("errors"));
    tmux.send_keys({"C-z"});
    ASSERT_TRUE(e2e::wait_until([&] { return access(dir.file("stopped").c_str(), F_OK) == 0; }, 10s))
        << "the shell sees mc_check stopped\n"
        << tmux.text();
    EXPECT_TRUE(e2e::wait_until([&] { return tmux.text().find("Stopped") != std::string::npos; }, 5s))
        << "the shell tells the job stopped\n"
        << tmux.text() << e2e::read_file(dir.file("errors"));
    EXPECT_EQ(last_command(log), (command{'e', 0})) << "energy 0 before the stop";

    std::FILE* go = std::fopen(dir.file("go").c_str(), "w");
    ASSERT_NE(go, nullptr);
    std::fclose(go);
    ASSERT_TRUE(e2e::wait_until([&] { return !e2e::read_file(dir.file("status")).empty(); }, 60s)) << tmux.text();
    EXPECT_EQ(e2e::read_file(dir.file("status")), "0\n") << "the motor's promises checked again";
    EXPECT_NE(tmux.text().find("mc_check was stopped: the motor checks begin again"), std::string::npos) << tmux.text();
    sim.stop();
    EXPECT_EQ(last_command(log), (command{'e', 0})) << tmux.text() << e2e::read_file(dir.file("errors"));
}

}  // namespace
