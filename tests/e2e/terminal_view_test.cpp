// leitpult --terminal in a terminal emulator (tmux) against the simulated MC: the panel as cells
// of text and braille in their colours, the size note, the ways out, the ASCII fallback, and the
// refusals at start.

#include "tests/support/child_process.h"
#include "tests/support/panel_program.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"
#include "tests/support/terminal_process.h"
#include "tests/support/tmux_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

using namespace std::chrono_literals;

namespace {

// The terminal's colour numbers of the panel's colours.
constexpr int ANSI_LIGHT_RED = 9;
constexpr int ANSI_LIGHT_GREEN = 10;
constexpr int ANSI_YELLOW = 11;

const std::string QUESTION = "Sind die Voraussetzungen erfuellt (j/n)? j";
const std::string TITLE = "Bedienoberflaeche:    ***   Demonstrationsmodell Karussell  ***";

std::string shell_quoted(const std::string& s) {
    std::string quoted = "'";
    for (const char c : s) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::function<bool(const std::string&)> shows(const std::string& text) {
    return [text](const std::string& screen) { return screen.find(text) != std::string::npos; };
}

// The characters of length cells from column on, in the row (both from 1).
std::string cells_text(const e2e::screen_rows& rows, int row, int column, int length) {
    std::string text;
    if (row < 1 || row > static_cast<int>(rows.size())) return text;
    const auto& cells = rows[static_cast<std::size_t>(row - 1)];
    for (int c = column; c < column + length && c <= static_cast<int>(cells.size()); ++c) {
        text += cells[static_cast<std::size_t>(c - 1)].character;
    }
    return text;
}

const e2e::screen_cell* cell_at(const e2e::screen_rows& rows, int column, int row) {
    if (row < 1 || row > static_cast<int>(rows.size())) return nullptr;
    const auto& cells = rows[static_cast<std::size_t>(row - 1)];
    if (column < 1 || column > static_cast<int>(cells.size())) return nullptr;
    return &cells[static_cast<std::size_t>(column - 1)];
}

bool braille_in(const e2e::screen_rows& rows, int column, int row, int colour) {
    const e2e::screen_cell* cell = cell_at(rows, column, row);
    return cell != nullptr && e2e::is_braille(*cell) && cell->colour == colour;
}

// The panel in a tmux session, started from a shell that notes the terminal's settings before
// and after, the panel's process id and its exit status.
class panel_in_tmux {
public:
    panel_in_tmux(int columns, int rows, const std::string& locale = "C.UTF-8")
        : sim_(e2e::start_simulator({"--log", dir_.file("line.log")}, dir_)) {
        const std::string command = "stty -g > " + quoted_file("before") + "; env TERM=tmux-256color LC_ALL=" + locale +
                                    " sh -c 'echo $$ > \"$1\"; shift; exec \"$@\"' sh " + quoted_file("pid") + " " +
                                    shell_quoted(e2e::program("leitpult")) + " --terminal --port " +
                                    shell_quoted(sim_.device) + " 2>" + quoted_file("errors") + "; echo $? > " +
                                    quoted_file("status") + "; stty -g > " + quoted_file("after") + "; exec sleep 600";
        tmux_ = std::make_unique<e2e::tmux_session>(dir_, columns, rows, command);
    }

    e2e::tmux_session& tmux() { return *tmux_; }

    // Answers the question with 'j' and waits until the screen shows the text.
    bool answer_and_wait_for(const std::string& text) {
        if (!tmux().wait_for_text(shows("(j/n)?"), 10s)) return false;
        tmux().send_keys({"j"});
        return tmux().wait_for_text(shows(text), 10s);
    }

    // Cursor right, then cursor up as often as the energy in percent; true once the panel shows
    // the energy.
    bool turn_right_at(int energy) {
        tmux().send_keys({"Right"});
        for (int i = 0; i < energy; ++i) tmux().send_keys({"Up"});
        char shown[32];
        std::snprintf(shown, sizeof shown, "zugefuehrte Energie: %3d %%", energy);
        return tmux().wait_for_text(shows(shown), 10s);
    }

    // Answers 'j' and turns the carousel right at 30 %.
    bool start_turning() { return answer_and_wait_for(TITLE) && turn_right_at(30); }

    // The panel's exit status, once the shell has noted it and the settings after.
    std::optional<int> wait_for_status(std::chrono::milliseconds timeout) {
        const bool ended = e2e::wait_until([&] { return !e2e::read_file(dir_.file("after")).empty(); }, timeout, 20ms);
        if (!ended) return std::nullopt;
        return std::stoi(e2e::read_file(dir_.file("status")));
    }

    int pid() { return std::stoi(e2e::read_file(dir_.file("pid"))); }
    std::string settings_before() { return e2e::read_file(dir_.file("before")); }
    std::string settings_after() { return e2e::read_file(dir_.file("after")); }
    std::string errors() { return e2e::read_file(dir_.file("errors")); }
    // What went over the line; the simulator is stopped first.
    e2e::line_traffic traffic() {
        sim_.stop();
        return e2e::read_traffic(dir_.file("line.log"));
    }

private:
    std::string quoted_file(const std::string& name) const { return shell_quoted(dir_.file(name)); }

    e2e::temp_dir dir_;
    e2e::running_simulator sim_;
    std::unique_ptr<e2e::tmux_session> tmux_;
};

std::vector<std::uint8_t> last_command(const e2e::line_traffic& t) {
    return t.commands.empty() ? std::vector<std::uint8_t>{} : t.commands.back().bytes;
}

TEST(TerminalView, ShowsTheTextsInTheirCellsWithTheSlotChanging) {
    panel_in_tmux panel(80, 30);
    ASSERT_TRUE(panel.answer_and_wait_for(TITLE)) << panel.tmux().text() << panel.errors();
    EXPECT_NE(panel.tmux().text(true).find(QUESTION), std::string::npos)
        << "the question stays on the normal screen while the panel is on the alternate one";
    ASSERT_TRUE(panel.turn_right_at(30)) << panel.tmux().text();

    const e2e::screen_rows screen = panel.tmux().cells();
    EXPECT_EQ(cells_text(screen, 3, 4, static_cast<int>(TITLE.size())), TITLE);
    EXPECT_EQ(cells_text(screen, 7, 4, 19), "aktueller Schlitz: ");
    EXPECT_EQ(cells_text(screen, 8, 4, 21), "Drehrichtung = rechts");
    EXPECT_EQ(cells_text(screen, 12, 4, 26), "zugefuehrte Energie:  30 %");
    EXPECT_EQ(cells_text(screen, 13, 4, 20), "Drehrichtung: rechts");
    EXPECT_EQ(cells_text(screen, 23, 4, 15), "<n> = \"NOT AUS\"");
    EXPECT_EQ(cells_text(screen, 13, 72, 7), "0\u00B0[Z=0]");

    const std::string first_slot = cells_text(screen, 7, 23, 2);
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(first_slot[0])) &&
                std::isdigit(static_cast<unsigned char>(first_slot[1])))
        << first_slot;
    EXPECT_TRUE(e2e::wait_until([&] { return cells_text(panel.tmux().cells(), 7, 23, 2) != first_slot; }, 5s, 50ms))
        << "the slot stays at " << first_slot;
    panel.tmux().send_keys({"q"});
    EXPECT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
}

// The yellow braille cells inside the dial: the pointer, and the four ticks beside it.
std::set<std::pair<int, int>> yellow_cells_of_dial(const e2e::screen_rows& screen) {
    std::set<std::pair<int, int>> cells;
    for (int row = 6; row <= 20; ++row) {
        for (int column = 45; column <= 71; ++column) {
            if (braille_in(screen, column, row, ANSI_YELLOW)) cells.insert({column, row});
        }
    }
    return cells;
}

TEST(TerminalView, DialIsLightGreenBrailleAndTheYellowPointerMoves) {
    panel_in_tmux panel(80, 30);
    ASSERT_TRUE(panel.start_turning()) << panel.tmux().text() << panel.errors();

    // The dial's circle, centre (459, 199) and radius 100 pixels, at every 5 degrees; where the
    // pointer stands its cells are yellow.
    const e2e::screen_rows screen = panel.tmux().cells();
    int green = 0;
    int samples = 0;
    std::string missed;
    for (int degrees = 0; degrees < 360; degrees += 5, ++samples) {
        const double angle = degrees * M_PI / 180;
        const int column = static_cast<int>(459 + 100 * std::cos(angle)) / 8 + 1;
        const int row = static_cast<int>(199 + 100 * std::sin(angle)) / 16 + 1;
        if (braille_in(screen, column, row, ANSI_LIGHT_GREEN)) {
            ++green;
        } else {
            missed += " " + std::to_string(column) + "," + std::to_string(row);
        }
    }
    EXPECT_GE(green, samples * 9 / 10) << "cells of the circle not in light green braille:" << missed;

    const std::set<std::pair<int, int>> first = yellow_cells_of_dial(screen);
    EXPECT_GE(first.size(), 5u) << "the pointer and the ticks";
    EXPECT_TRUE(e2e::wait_until([&] { return yellow_cells_of_dial(panel.tmux().cells()) != first; }, 5s, 50ms))
        << "the pointer does not move";
    panel.tmux().send_keys({"q"});
    EXPECT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
}

// The bar runs from x 30 to 30 + energy * 5.78 over the rows of pixels 400..430, the cells'
// rows 26 and 27: at 30 % to x 203, in column 26.
TEST(TerminalView, EnergyBarIsLightRedUpToWhereTheEnergyPutsIt) {
    panel_in_tmux panel(80, 30);
    ASSERT_TRUE(panel.start_turning()) << panel.tmux().text() << panel.errors();

    const e2e::screen_rows screen = panel.tmux().cells();
    for (const int row : {26, 27}) {
        for (int column = 4; column <= 26; ++column) {
            EXPECT_TRUE(braille_in(screen, column, row, ANSI_LIGHT_RED)) << "cell " << column << "," << row;
        }
        for (int column = 27; column <= 76; ++column) {
            const e2e::screen_cell* cell = cell_at(screen, column, row);
            EXPECT_FALSE(cell != nullptr && e2e::is_braille(*cell) && cell->colour == ANSI_LIGHT_RED)
                << "cell " << column << "," << row << " beyond the bar's end";
        }
    }
    panel.tmux().send_keys({"q"});
    EXPECT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
}

TEST(TerminalView, SmallTerminalShowsTheSizeNoteUntilItIsLargeEnough) {
    panel_in_tmux panel(60, 20);
    const std::string note = "leitpult: the panel needs 80 x 30; this terminal is 60 x 20.";
    ASSERT_TRUE(panel.answer_and_wait_for(note)) << panel.tmux().text() << panel.errors();
    EXPECT_EQ(e2e::screen_line(panel.tmux().text(), 1), note);
    EXPECT_EQ(e2e::screen_line(panel.tmux().text(), 2), "q still quits.") << "wrapped at a space";
    EXPECT_EQ(panel.tmux().text().find("Bedienoberflaeche"), std::string::npos);

    panel.tmux().resize(80, 30);
    ASSERT_TRUE(panel.tmux().wait_for_text(shows(TITLE), 10s)) << panel.tmux().text();
    ASSERT_TRUE(panel.turn_right_at(5)) << panel.tmux().text();
    panel.tmux().send_keys({"q"});
    EXPECT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
    const e2e::line_traffic t = panel.traffic();
    std::vector<std::vector<std::uint8_t>> commands;
    for (const auto& c : t.commands) commands.push_back(c.bytes);
    EXPECT_TRUE(e2e::begins_with_start_up(commands)) << "the time of day, then energy 0";
    EXPECT_EQ(last_command(t), (std::vector<std::uint8_t>{'e', 0}));
    EXPECT_EQ(t.requests.size() % 2, 0u) << "every turn has both requests";
}

struct way_out {
    const char* name;
    const char* key;  // a tmux key name, or nullptr for the signal
    int signal;
    int status;
};

void PrintTo(const way_out& w, std::ostream* os) { *os << w.name; }

class TerminalViewWayOut : public ::testing::TestWithParam<way_out> {};

TEST_P(TerminalViewWayOut, GivesTheNormalScreenAndTheSettingsBackWithTheMotorOff) {
    const way_out& w = GetParam();
    panel_in_tmux panel(80, 30);
    ASSERT_TRUE(panel.start_turning()) << panel.tmux().text() << panel.errors();
    if (w.key != nullptr) {
        panel.tmux().send_keys({w.key});
    } else {
        kill(panel.pid(), w.signal);
    }
    ASSERT_EQ(panel.wait_for_status(10s), w.status) << panel.errors();

    const std::string screen = panel.tmux().text();
    EXPECT_NE(screen.find(QUESTION), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\xE2\xA0"), std::string::npos) << "braille left on the normal screen:\n" << screen;
    EXPECT_EQ(panel.settings_after(), panel.settings_before());
    EXPECT_EQ(last_command(panel.traffic()), (std::vector<std::uint8_t>{'e', 0}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ways, TerminalViewWayOut, ::testing::Values(
    way_out{"q",       "q",   0,       0},
    way_out{"CtrlC",   "C-c", 0,       128 + SIGINT},
    way_out{"SIGTERM", nullptr, SIGTERM, 128 + SIGTERM},
    way_out{"Crash",   nullptr, SIGSEGV, 128 + SIGSEGV}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(TerminalView, AsciiFallbackWhereTheLocaleIsNotUtf8) {
    panel_in_tmux panel(80, 30, "C");
    ASSERT_TRUE(panel.start_turning()) << panel.tmux().text() << panel.errors();

    const std::string screen = panel.tmux().text();
    for (const char c : screen) {
        ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80) << "not ASCII:\n" << screen;
    }
    const std::string top = e2e::screen_line(screen, 1);
    EXPECT_EQ(top, "+" + std::string(78, '-') + "+");
    EXPECT_EQ(e2e::screen_line(screen, 2).front(), '|');
    EXPECT_NE(e2e::screen_line(screen, 5).find("270o[Z=72]"), std::string::npos) << screen;
    EXPECT_NE(e2e::screen_line(screen, 26).find("|#####################|"), std::string::npos) << screen;
    panel.tmux().send_keys({"q"});
    EXPECT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
}

struct refusal {
    const char* name;
    std::vector<std::string> env;
    const char* reason;
};

void PrintTo(const refusal& r, std::ostream* os) { *os << r.name; }

class TerminalViewRefusal : public ::testing::TestWithParam<refusal> {};

// Told before the question, with nothing sent and the terminal as it was.
TEST_P(TerminalViewRefusal, AtStartWithStatus2) {
    const refusal& r = GetParam();
    e2e::temp_dir dir;
    reliability::terminal_process panel({e2e::program("leitpult"), "--terminal", "--port", "/dev/tty"},
                                        dir.file("errors"), r.env, reliability::terminal_process::size{80, 30});
    ASSERT_EQ(panel.wait(10s), 2);
    EXPECT_EQ(e2e::read_file(dir.file("errors")),
              std::string("leitpult: cannot show the panel in the terminal (") + r.reason + ")\n");
    EXPECT_EQ(panel.output(), "");
    reliability::expect_terminal_restored(panel);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, TerminalViewRefusal, ::testing::Values(
    refusal{"TermNotSet",   {"TERM="},                 "TERM is not set"},
    refusal{"TermUnknown",  {"TERM=no-such-terminal"}, "TERM=no-such-terminal: no such terminal type in the terminfo database"},
    refusal{"NoCursorMoves", {"TERM=dumb"},            "the terminal cannot place characters on its screen (no cup or clear in its terminfo entry)"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(TerminalView, RefusedWhenStandardOutputIsNoTerminal) {
    e2e::temp_dir dir;
    e2e::process panel({e2e::program("leitpult"), "--terminal", "--port", "/dev/tty"}, dir);
    ASSERT_EQ(panel.wait(10s), 2);
    EXPECT_EQ(panel.errors(), "leitpult: cannot show the panel in the terminal (standard output is not a terminal)\n");
    EXPECT_EQ(panel.output(), "");
}

TEST(TerminalView, TerminalAndHeadlessExcludeEachOther) {
    e2e::temp_dir dir;
    e2e::process panel({e2e::program("leitpult"), "--terminal", "--headless"}, dir);
    ASSERT_EQ(panel.wait(10s), 2);
    EXPECT_EQ(panel.errors().rfind("leitpult: --terminal and --headless exclude each other\nTry 'leitpult --help'", 0),
              0u)
        << panel.errors();
}

}  // namespace
