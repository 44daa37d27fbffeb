// SPDX-License-Identifier: GPL-2.0-or-later
// The control port's page in Debian's chromium and firefox-esr, driven through puppeteer-core,
// trusting the panel's own certificate and no other (chromium by its key's hash, firefox as a
// site's exception by its fingerprint): the page shows the panel's picture,
// pairs with the printed code through its form, and its buttons and arrow keys reach the line as
// the operator's keys; a held button repeats; a hidden tab switches the motor off; and a lease
// that is lost says why (no beat, another station, the panel ended).

#include "tests/support/child_process.h"
#include "tests/support/panel_program.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"
#include "tests/support/web_viewer.h"
#include "tests/web_view/browser_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using e2e::browser;

// A second station from a script: pairs with the code given, says so, and beats for 3 s.
const char* const script_station = R"(
import http.client, json, ssl, sys, time
port, certificate, code = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.create_default_context(cafile=certificate)
def post(path, body, token=None):
    c = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=5)
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if token: headers["Authorization"] = "Bearer " + token
    c.request("POST", path, body=body, headers=headers)
    r = c.getresponse()
    answer = (r.status, r.read().decode())
    c.close()
    return answer
status, body = post("/control/pair", "code=" + code)
if status != 200: sys.exit("pairing: %d %s" % (status, body))
token = json.loads(body)["token"]
print("paired", flush=True)
for _ in range(30):
    post("/control/beat", "", token)
    time.sleep(0.1)
)";

// Any name but "firefox" gives chromium.
const char* executable_of(const std::string& which) {
    return which == "firefox" ? "/usr/bin/firefox-esr" : "/usr/bin/chromium";
}

// Each test has its own folder, simulator, panel and browser. Keys go in through the page, and
// their effect is read back from two places: the simulator's log of the line and the panel's
// standard error.
class StationPage : public ::testing::TestWithParam<std::string> {
protected:
    // The order matters: the simulator comes first because the panel's arguments need its device,
    // and the tests begin only after the panel has printed a code and sent its first energy.
    void SetUp() override {
        if (access(executable_of(GetParam()), X_OK) != 0 || access("/usr/bin/node", X_OK) != 0) {
            GTEST_SKIP() << executable_of(GetParam()) << " and Debian's nodejs are needed";
        }
        const std::string why_not = e2e::prepare_script();
        if (!why_not.empty()) GTEST_SKIP() << why_not;
        // Chosen here rather than by the panel, since the panel's argument and url() must name the
        // same port.
        port_ = e2e::free_port();
        sim_ = std::make_unique<e2e::running_simulator>(e2e::start_simulator({"--log", dir_.file("line.log")}, dir_));
        std::vector<std::string> args = e2e::panel_args(sim_->device);
        args.insert(args.end(), {"--control", "127.0.0.1:" + std::to_string(port_)});
        // The panel's configuration goes to the test's folder, where certificate() looks for the
        // file, and not to the user's own.
        panel_ = std::make_unique<e2e::process>(args, dir_,
                                                std::vector<std::string>{"XDG_CONFIG_HOME=" + dir_.file("config")});
        ASSERT_TRUE(e2e::wait_until([&] { return codes_printed() > 0; }, 10s)) << panel_->errors();
        panel_->type("j");
        // With this energy in the log, the tests count their key presses from a known start.
        ASSERT_TRUE(e2e::wait_until([&] { return !energies().empty(); }, 10s)) << "the energy 0 of the start";
    }
    // Runs after a skipped or failed SetUp too, hence the checks for null. The browser goes first,
    // then the panel is asked to quit, and the simulator at the other end of its line stops last.
    void TearDown() override {
        page_.reset();
        if (panel_ && panel_->running()) panel_->type("q");
        if (panel_) panel_->wait(10s);
        if (sim_) sim_->stop();
    }

    std::string certificate() const { return dir_.file("config") + "/karussell/control-certificate.pem"; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

    // Counts every code printed so far. A test that keeps the number can tell when a further code
    // has come, as after a lapsed lease.
    int codes_printed() const {
        const std::string errors = panel_->errors();
        int count = 0;
        for (std::size_t at = errors.find(" with the code "); at != std::string::npos;
             at = errors.find(" with the code ", at + 1))
            ++count;
        return count;
    }
    // The last match wins, because a later code replaces the earlier one for pairing; empty while
    // none is printed.
    std::string code() const {
        static const std::regex line(R"(with the code (\d{6}) )");
        const std::string errors = panel_->errors();
        std::string last;
        for (auto it = std::sregex_iterator(errors.begin(), errors.end(), line); it != std::sregex_iterator(); ++it)
            last = (*it)[1];
        return last;
    }

    // Reads the log afresh at each call, so a polling test sees the commands that came in
    // meanwhile.
    e2e::line_traffic traffic() { return e2e::read_traffic(dir_.file("line.log")); }
    // An energy command is two bytes, 'e' and the value: {'e', 3} gives 3. Other commands, such as
    // {'m', 'r'}, are passed over.
    std::vector<int> energies() {
        std::vector<int> found;
        for (const auto& c : traffic().commands)
            if (c.bytes.size() == 2 && c.bytes[0] == 'e') found.push_back(c.bytes[1]);
        return found;
    }
    // The last energy sent; -1 before the first one, so that it is not taken for an energy of 0.
    int energy() {
        const std::vector<int> all = energies();
        return all.empty() ? -1 : all.back();
    }

    // The page, live; false, and the test skipped, when the browser could not be started.
    bool page_opened() {
        page_ = std::make_unique<browser>(GetParam(), url(), dir_, certificate());
        if (page_->wait_for_state("live", 30s)) return true;
        const std::string out = page_->output();
        const std::size_t cannot = out.find("cannot start ");
        // Only a browser that could not be started skips the test; a page that opened and never
        // became live is a failure.
        if (cannot == std::string::npos) {
            ADD_FAILURE() << "the page never became live: " << out << page_->errors();
        } else {
            // GTEST_SKIP returns without a value, which a function returning bool does not allow;
            // the lambda takes that return. The reason shown is the output from "cannot start " to
            // the end of its line.
            [&] { GTEST_SKIP() << out.substr(cannot, out.find('\n', cannot) - cannot); }();
        }
        return false;
    }
    std::string station_line() { return page_->ask("text #station-line"); }
    // Polls the station line, as the page changes it some time after the action that causes it.
    bool page_says(const std::string& part, std::chrono::milliseconds within = 10s) {
        return e2e::wait_until([&] { return station_line().find(part) != std::string::npos; }, within, 50ms);
    }
    // Pairs through the page's form with the code the panel printed last.
    bool paired() {
        // Each step runs only if the one before it succeeded, and the station line has the last
        // word on whether the panel took the code.
        return page_->ask("type #code " + code()) == "ok" && page_->ask("click #pairing>button") == "ok" &&
               page_says("this station drives the carousel");
    }
    // Looks at the last energy only: a value passed through between two polls, 20 ms apart, can be
    // missed. It suits a value at which the energy stays.
    bool energy_reaches(int value) {
        return e2e::wait_until([&] { return energy() == value; }, 10s, 20ms);
    }

    // Declared first and so destroyed last, after the processes that were given this folder.
    e2e::temp_dir dir_;
    int port_ = 0;
    std::unique_ptr<e2e::running_simulator> sim_;
    std::unique_ptr<e2e::process> panel_;
    std::unique_ptr<browser> page_;
};

TEST_P(StationPage, PairsThroughTheFormAndItsKeysReachTheLineAndThePicture) {
    // page_opened() has already recorded the skip or the failure, so the test just ends.
    if (!page_opened()) return;
    // Taken before pairing, as the picture to compare with once the keys have had their effect.
    const web_frames::screen before = page_->pixels(dir_);
    ASSERT_TRUE(paired()) << station_line();
    ASSERT_EQ(page_->ask("press ArrowRight"), "ok");
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            const auto commands = traffic().commands;
            // The direction must be the last command on the line, so it is checked before any key
            // that changes the energy.
            return !commands.empty() && commands.back().bytes == std::vector<std::uint8_t>{'m', 'r'};
        },
        10s, 20ms))
        << "the arrow key's direction on the line";
    ASSERT_EQ(page_->ask("click [data-key=up]"), "ok");
    ASSERT_TRUE(energy_reaches(1)) << "the button's key on the line";
    EXPECT_TRUE(e2e::wait_until([&] { return page_->pixels(dir_) != before; }, 5s, 100ms))
        << "the picture shows the change";

    ASSERT_EQ(page_->ask("hold [data-key=up] 1000"), "ok");
    // The energy was 1 before the hold, so 6 means at least five repeated steps. A lower bound is
    // enough, since the exact number depends on timing.
    EXPECT_TRUE(e2e::wait_until([&] { return energy() >= 6; }, 5s, 20ms))
        << "a held button repeats: energy " << energy() << " after a second";
}

// The certificate is trusted alone: a browser that trusts another does not open the page.
TEST_P(StationPage, AnotherCertificateDoesNotOpenThePage) {
    // Made for the same address as the panel's, so a refusal comes from the certificate itself and
    // not from a wrong name.
    const std::string other_key = dir_.file("other-key.pem"), other = dir_.file("other-certificate.pem");
    e2e::process made({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                       "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1", "-keyout", other_key, "-out", other},
                      dir_);
    if (access("/usr/bin/openssl", X_OK) != 0 || made.wait(30s) != 0) GTEST_SKIP() << "openssl makes the other key";
    // Opened directly and not through page_opened(), which waits for a live page and would count
    // its absence as a failure.
    page_ = std::make_unique<browser>(GetParam(), url(), dir_, other);
    ASSERT_TRUE(e2e::wait_until([&] { return !page_->output().empty(); }, 30s));
    if (page_->output().find("cannot start ") != std::string::npos) GTEST_SKIP() << page_->output();
    // Each browser has its own name for the refusal; checking it keeps another failure, such as a
    // refused connection, from passing for this one.
    const char* refusal =
        GetParam() == "firefox" ? "MOZILLA_PKIX_ERROR_SELF_SIGNED_CERT" : "net::ERR_CERT_AUTHORITY_INVALID";
    EXPECT_NE(page_->output().find("cannot open " + url() + ": "), std::string::npos) << page_->output();
    EXPECT_NE(page_->output().find(refusal), std::string::npos) << page_->output();
}

// The page's own stop, not the dead-man's timeout: the panel says "stopped", which the timeout
// never does. How soon it comes is the browser's and the machine's; it is printed.
TEST_P(StationPage, AHiddenTabSwitchesTheMotorOffItselfAndEndsTheLease) {
    if (!page_opened()) return;
    ASSERT_TRUE(paired()) << station_line();
    // One key for the direction, then three steps up from 0, which makes the energy of 3 awaited
    // below.
    for (const char* key : {"ArrowRight", "ArrowUp", "ArrowUp", "ArrowUp"}) {
        ASSERT_EQ(page_->ask(std::string("press ") + key), "ok");
    }
    ASSERT_TRUE(energy_reaches(3));
    // Kept to show that the energy of 0 after hiding came with a new command.
    const std::size_t commands_before = traffic().commands.size();
    const auto hidden_at = std::chrono::steady_clock::now();
    ASSERT_EQ(page_->ask("hide"), "ok");
    ASSERT_TRUE(energy_reaches(0));
    const auto commands = traffic().commands;
    ASSERT_GT(commands.size(), commands_before);
    const std::int64_t hidden_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(hidden_at.time_since_epoch()).count();
    // The subtraction needs the log's times to be on the steady clock as well. It takes the last
    // command on the line as the end, and includes the time the browser needs to carry out "hide".
    const std::int64_t took_ns = commands.back().at_ns - hidden_ns;
    std::printf("from the hidden tab to energy 0 on the line: %.1f ms\n", took_ns / 1e6);
    EXPECT_TRUE(e2e::wait_until(
        [&] { return panel_->errors().find("stopped: the motor goes off") != std::string::npos; }, 5s));
    ASSERT_EQ(page_->ask("show"), "ok");
    // Read after "show", when the page is visible again and can tell why its lease ended.
    EXPECT_TRUE(page_says("this page was hidden")) << station_line();
    EXPECT_EQ(page_->ask("text #station-keys>button"), "EMERGENCY STOP");
}

// Why a lost lease was lost, as the page tells it. A page stands still only in chromium's
// debugger, which firefox's driver does not offer.
using FrozenStationPage = StationPage;

TEST_P(FrozenStationPage, ALeaseWithoutBeatsSaysSo) {
    if (!page_opened()) return;
    ASSERT_TRUE(paired()) << station_line();
    ASSERT_EQ(page_->ask("freeze"), "ok");
    // The panel must have noticed the missing beats before the page goes on; thawed sooner, the
    // page could beat again in time and keep its lease.
    ASSERT_TRUE(e2e::wait_until([&] { return panel_->errors().find("no beat for 0.5 s") != std::string::npos; }, 5s));
    ASSERT_EQ(page_->ask("thaw"), "ok");
    EXPECT_TRUE(page_says("no beat reached the panel for half a second")) << station_line();
}

TEST_P(FrozenStationPage, ALeaseTakenOverByAnotherStationSaysSo) {
    if (!page_opened()) return;
    ASSERT_TRUE(paired()) << station_line();
    // The count from before the freeze; a higher one shows that the lease has lapsed and code()
    // now gives an unused code.
    const int codes = codes_printed();
    ASSERT_EQ(page_->ask("freeze"), "ok");
    ASSERT_TRUE(e2e::wait_until([&] { return codes_printed() > codes; }, 5s)) << "a new code after the lapse";
    // The arguments after the script are its sys.argv[1] to [3]: port, certificate, code. Python
    // trusts the panel's certificate through that file.
    e2e::process other({"/usr/bin/python3", "-c", script_station, std::to_string(port_), certificate(), code()}, dir_);
    // The script prints "paired" before its 30 beats, 0.1 s apart, so the page is thawed while the
    // other station still holds the lease.
    ASSERT_TRUE(e2e::wait_until([&] { return other.output().find("paired") != std::string::npos; }, 10s))
        << other.errors();
    ASSERT_EQ(page_->ask("thaw"), "ok");
    EXPECT_TRUE(page_says("another station drives now, from 127.0.0.1")) << station_line();
    // Lets the script finish its beats before TearDown ends the panel it talks to.
    other.wait(10s);
}

TEST_P(StationPage, ALeaseEndedWithThePanelSaysSo) {
    if (!page_opened()) return;
    ASSERT_TRUE(paired()) << station_line();
    panel_->type("q");
    // Once the panel has exited nothing answers the page any more, so the reason must come from
    // what the page already received or finds out by itself. TearDown then sees the panel not
    // running and types no second "q".
    ASSERT_EQ(panel_->wait(10s), 0) << panel_->errors();
    EXPECT_TRUE(page_says("the panel has ended")) << station_line();
    EXPECT_EQ(page_->ask("state"), "the panel has ended");
}

// The parameter serves as the test's name as it is, since googletest takes only letters, digits
// and underscores there; a browser's name with a hyphen would need changing first.
const auto browser_name = [](const ::testing::TestParamInfo<std::string>& info) { return info.param; };
INSTANTIATE_TEST_SUITE_P(Browsers, StationPage, ::testing::Values("chromium", "firefox"), browser_name);
// The alias gives the same fixture a second suite name, so these tests can be run with chromium
// alone.
INSTANTIATE_TEST_SUITE_P(Browsers, FrozenStationPage, ::testing::Values("chromium"), browser_name);

}  // namespace
