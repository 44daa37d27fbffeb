// SPDX-License-Identifier: GPL-2.0-or-later
// A viewer that leaves the network without a word (a phone out of the hall's Wi-Fi): the panel
// and the viewer in network namespaces of their own, joined by a veth pair, and the viewer's
// address removed while it watches. The panel drops the connection within 15 s, at rest and
// while the carousel turns. Namespaces need root: the test is skipped otherwise.

#include "tests/support/child_process.h"
#include "tests/support/panel_program.h"
#include "tests/support/running_simulator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

int run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two namespaces, the panel's (10.211.0.1) and the viewer's (10.211.0.2), named after the test's
// process so that tests at once do not meet; gone with it.
class two_namespaces {
public:
    two_namespaces() : panel_("kwp" + std::to_string(getpid())), viewer_("kwv" + std::to_string(getpid())) {
        const std::string link = "kwl" + std::to_string(getpid());
        ready_ = run("ip netns add " + panel_) == 0 && run("ip netns add " + viewer_) == 0 &&
                 run("ip link add " + link + "a type veth peer name " + link + "b") == 0 &&
                 run("ip link set " + link + "a netns " + panel_) == 0 &&
                 run("ip link set " + link + "b netns " + viewer_) == 0 &&
                 run(in_panel("ip addr add 10.211.0.1/24 dev " + link + "a")) == 0 &&
                 run(in_viewer("ip addr add 10.211.0.2/24 dev " + link + "b")) == 0 &&
                 run(in_panel("ip link set " + link + "a up")) == 0 &&
                 run(in_viewer("ip link set " + link + "b up")) == 0 && run(in_panel("ip link set lo up")) == 0;
        viewer_link_ = link + "b";
    }
    ~two_namespaces() {
        run("ip netns del " + panel_);
        run("ip netns del " + viewer_);
    }
    bool ready() const { return ready_; }
    std::vector<std::string> panel_side() const { return {"/usr/sbin/ip", "netns", "exec", panel_}; }
    std::vector<std::string> viewer_side() const { return {"/usr/sbin/ip", "netns", "exec", viewer_}; }
    std::string in_panel(const std::string& command) const { return "ip netns exec " + panel_ + " " + command; }
    std::string in_viewer(const std::string& command) const { return "ip netns exec " + viewer_ + " " + command; }
    // The viewer leaves the network: what the panel sends it reaches nobody, and nothing answers.
    bool viewer_leaves() const { return run(in_viewer("ip addr del 10.211.0.2/24 dev " + viewer_link_)) == 0; }
    // Whether the panel's side holds a connection of the viewer's address.
    bool panel_holds_the_viewer() const { return run(in_panel("sh -c \"ss -Htn dst 10.211.0.2 | grep -q .\"")) == 0; }

private:
    std::string panel_, viewer_, viewer_link_;
    bool ready_ = false;
};

struct moment {
    const char* name;
    int energy;  // 0: at rest
};

class WebViewHalfOpen : public ::testing::TestWithParam<moment> {};

TEST_P(WebViewHalfOpen, AViewerThatLeftTheNetworkIsDroppedWithin15Seconds) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is needed as the viewer";
    two_namespaces net;
    ASSERT_TRUE(net.ready()) << "the namespaces and their veth pair could not be made";
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({}, dir);
    std::vector<std::string> args = e2e::panel_args(sim.device);
    args.insert(args.end(), {"--serve", "10.211.0.1:8080"});
    e2e::process leitpult(e2e::started_by(net.panel_side(), args), dir);
    ASSERT_TRUE(e2e::wait_until([&] { return leitpult.errors().find("viewers at once") != std::string::npos; }, 10s))
        << leitpult.errors();
    leitpult.type("j" + (GetParam().energy > 0 ? e2e::turning_keys(GetParam().energy) : std::string()));
    std::vector<std::string> curl = net.viewer_side();
    curl.insert(curl.end(), {"/usr/bin/curl", "-sN", "-o", "/dev/null", "http://10.211.0.1:8080/events"});
    e2e::process viewer(curl, dir);
    ASSERT_TRUE(e2e::wait_until([&] { return net.panel_holds_the_viewer(); }, 10s));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(net.viewer_leaves());
    const auto left = std::chrono::steady_clock::now();
    const bool dropped = e2e::wait_until([&] { return !net.panel_holds_the_viewer(); }, 25s, 250ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
    std::printf("a viewer gone from the network %s: dropped after %.1f s\n", GetParam().name, seconds);
    EXPECT_TRUE(dropped);
    EXPECT_LT(seconds, 15.0);
    viewer.signal(SIGTERM);
    leitpult.type("q");
    EXPECT_EQ(leitpult.wait(10s), 0) << leitpult.errors();
}

INSTANTIATE_TEST_SUITE_P(Moments, WebViewHalfOpen, ::testing::Values(moment{"AtRest", 0}, moment{"Turning", 40}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
