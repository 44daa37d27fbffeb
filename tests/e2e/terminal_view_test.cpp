// SPDX-License-Identifier: GPL-2.0-or-later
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
#include <iostream>
#include <thread>
#include <memory>
#include <set>
#include <utility>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The terminal's colour numbers of the panel's colours.
constexpr int ANSI_LIGHT_RED = 9;
// The bright colours are the numbers 0 to 7 plus 8: light green is green (2) + 8, and yellow is 3
// + 8. They hold for terminal types with at least 16 colours; the types with 8 colours are tested
// with the dark numbers and bold.
constexpr int ANSI_LIGHT_GREEN = 10;
constexpr int ANSI_YELLOW = 11;

// The text ends with the typed answer, so finding it shows that both the question and its echoed
// 'j' are on the screen.
const std::string QUESTION = "Sind die Voraussetzungen erfuellt (j/n)? j";
// The title is plain ASCII, so its size in bytes is also its number of cells, which the comparison
// by cells relies on.
const std::string TITLE = "Bedienoberflaeche:    ***   Demonstrationsmodell Karussell  ***";

// Inside single quotes the shell takes every character literally except the quote itself. That one
// is written by closing the quotes, adding an escaped quote and opening them again: it's becomes
// 'it'\''s'. An empty string becomes '', which is still one word.
std::string shell_quoted(const std::string& s) {
    std::string quoted = "'";
    for (const char c : s) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::function<bool(const std::string&)> shows(const std::string& text) {
    // The text is captured by value, so the returned predicate stays valid when the caller passed
    // a temporary or a local buffer.
    return [text](const std::string& screen) { return screen.find(text) != std::string::npos; };
}

// The characters of length cells from column on, in the row (both from 1).
std::string cells_text(const e2e::screen_rows& rows, int row, int column, int length) {
    // A row off the screen gives an empty string, and a range that runs past the row's end gives
    // the cells that exist. The column has to be at least 1. The length counts cells, not bytes:
    // the degree sign is one cell but two bytes in UTF-8.
    std::string text;
    if (row < 1 || row > static_cast<int>(rows.size())) return text;
    const auto& cells = rows[static_cast<std::size_t>(row - 1)];
    for (int c = column; c < column + length && c <= static_cast<int>(cells.size()); ++c) {
        text += cells[static_cast<std::size_t>(c - 1)].character;
    }
    return text;
}

// Takes the column before the row, the other way round from cells_text. A place off the screen
// gives nullptr, which the callers test. The pointer leads into rows, so it is valid as long as
// that screen is kept.
const e2e::screen_cell* cell_at(const e2e::screen_rows& rows, int column, int row) {
    if (row < 1 || row > static_cast<int>(rows.size())) return nullptr;
    const auto& cells = rows[static_cast<std::size_t>(row - 1)];
    if (column < 1 || column > static_cast<int>(cells.size())) return nullptr;
    return &cells[static_cast<std::size_t>(column - 1)];
}

// False for a place off the screen as well as for a cell with another character or colour, so a
// loop may run over places that a small screen lacks.
bool braille_in(const e2e::screen_rows& rows, int column, int row, int colour) {
    const e2e::screen_cell* cell = cell_at(rows, column, row);
    return cell != nullptr && e2e::is_braille(*cell) && cell->colour == colour;
}

// The panel in a tmux session, started from a shell that notes the terminal's settings before
// and after, the panel's process id and its exit status.
class panel_in_tmux {
public:
    // env: further NAME=VALUE words for the panel's environment, TERM among them to replace tmux's own type.
    panel_in_tmux(int columns, int rows, const std::string& locale = "C.UTF-8", const std::string& env = "")
        : sim_(e2e::start_simulator({"--log", dir_.file("line.log")}, dir_)) {
        // The inner sh writes its own process id and then replaces itself by leitpult with exec,
        // so the noted id is the panel's and signals reach it directly. The words in env come
        // after the default TERM, and for a name given twice the later one wins. The status is
        // noted right after the panel ends, before another command changes $?. The closing sleep
        // keeps the pane alive, so its screen can still be read after the panel's end.
        const std::string command = "stty -g > " + quoted_file("before") + "; env TERM=tmux-256color LC_ALL=" + locale +
                                    " " + env + " sh -c 'echo $$ > \"$1\"; shift; exec \"$@\"' sh " +
                                    quoted_file("pid") + " " + shell_quoted(e2e::program("leitpult")) +
                                    " --terminal --port " + shell_quoted(sim_.device) + " 2>" + quoted_file("errors") +
                                    "; echo $? > " + quoted_file("status") + "; stty -g > " + quoted_file("after") +
                                    "; exec sleep 600";
        // The session is made in the constructor's body because its command needs the device of
        // the simulator that is already running.
        tmux_ = std::make_unique<e2e::tmux_session>(dir_, columns, rows, command);
    }

    e2e::tmux_session& tmux() { return *tmux_; }

    // Answers the question with 'j' and waits until the screen shows the text.
    bool answer_and_wait_for(const std::string& text) {
        // The key is sent after the question is on the screen. A false result means that one of
        // the two texts did not come within its 10 seconds.
        if (!tmux().wait_for_text(shows("(j/n)?"), 10s)) return false;
        tmux().send_keys({"j"});
        return tmux().wait_for_text(shows(text), 10s);
    }

    // Cursor right, then cursor up as often as the energy in percent; true once the panel shows
    // the energy.
    bool turn_right_at(int energy) {
        tmux().send_keys({"Right"});
        // Each key press raises the energy by 1 %, so the count is right when the panel stands at
        // 0 before the call.
        for (int i = 0; i < energy; ++i) tmux().send_keys({"Up"});
        char shown[32];
        // The number is padded to three places as on the panel: 30 gives two spaces after the
        // colon, 5 gives three. The text takes 26 characters and the closing zero, which fits into
        // the buffer.
        std::snprintf(shown, sizeof shown, "zugefuehrte Energie: %3d %%", energy);
        return tmux().wait_for_text(shows(shown), 10s);
    }

    // Answers 'j' and turns the carousel right at 30 %.
    bool start_turning() { return answer_and_wait_for(TITLE) && turn_right_at(30); }

    // The panel's exit status, once the shell has noted it and the settings after.
    std::optional<int> wait_for_status(std::chrono::milliseconds timeout) {
        // The shell writes the file "after" last, after "status", so once it has content the
        // status can be read as a whole. No value comes back if the panel has not ended in time,
        // and then a comparison with a number fails.
        const bool ended = e2e::wait_until([&] { return !e2e::read_file(dir_.file("after")).empty(); }, timeout, 20ms);
        if (!ended) return std::nullopt;
        return std::stoi(e2e::read_file(dir_.file("status")));
    }

    // The file is written before leitpult replaces the inner shell, so it can be read once the
    // question or the panel has been seen. Before that it may be missing, and stoi throws on an
    // empty text.
    int pid() { return std::stoi(e2e::read_file(dir_.file("pid"))); }
    const e2e::temp_dir& dir() const { return dir_; }
    // What went over the line so far; the simulator goes on.
    e2e::line_traffic traffic_so_far() { return e2e::read_traffic(dir_.file("line.log")); }
    std::string settings_before() { return e2e::read_file(dir_.file("before")); }
    std::string settings_after() { return e2e::read_file(dir_.file("after")); }
    std::string errors() { return e2e::read_file(dir_.file("errors")); }
    // What went over the line; the simulator is stopped first.
    e2e::line_traffic traffic() {
        // For use at the end of a test: after this the panel has no partner on the line any more.
        sim_.stop();
        return e2e::read_traffic(dir_.file("line.log"));
    }

private:
    std::string quoted_file(const std::string& name) const { return shell_quoted(dir_.file(name)); }

    // The order of the members matters. The simulator's log lies in the folder, so the folder is
    // made first. Destruction runs the other way: the tmux session goes first, then the simulator,
    // and last the folder with the files of both.
    e2e::temp_dir dir_;
    e2e::running_simulator sim_;
    std::unique_ptr<e2e::tmux_session> tmux_;
};

std::vector<std::uint8_t> last_command(const e2e::line_traffic& t) {
    // Without any command the result is an empty string of bytes, which is unequal to every real
    // command, so a silent panel fails the comparison.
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
    // Seven cells, 72 to 78, but eight bytes, since the degree sign takes two in UTF-8. This is
    // why the text is compared by cells and not by cutting bytes out of the line.
    EXPECT_EQ(cells_text(screen, 13, 72, 7), "0\u00B0[Z=0]");

    const std::string first_slot = cells_text(screen, 7, 23, 2);
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(first_slot[0])) &&
                std::isdigit(static_cast<unsigned char>(first_slot[1])))
        << first_slot;
    // Each look fetches the screen afresh; the copy taken above would never change. One changed
    // number is enough to show that the slot is followed.
    EXPECT_TRUE(e2e::wait_until([&] { return cells_text(panel.tmux().cells(), 7, 23, 2) != first_slot; }, 5s, 50ms))
        << "the slot stays at " << first_slot;
    panel.tmux().send_keys({"q"});
    EXPECT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
}

// The yellow braille cells inside the dial: the pointer, and the four ticks beside it.
std::set<std::pair<int, int>> yellow_cells_of_dial(const e2e::screen_rows& screen) {
    // The circle covers x 359 to 559 and y 99 to 299, which is columns 45 to 70 and rows 7 to 19;
    // the box is slightly larger. The result holds places and not characters, so a pointer that
    // moves gives another set once it touches other cells.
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
        // A cell is 8 pixels wide and 16 high, and cells count from 1. At 0 degrees x is 559 and y
        // is 199, which gives column 559 / 8 + 1 = 70 and row 199 / 16 + 1 = 13. The cast comes
        // before the division, so the division drops the remainder.
        const int column = static_cast<int>(459 + 100 * std::cos(angle)) / 8 + 1;
        const int row = static_cast<int>(199 + 100 * std::sin(angle)) / 16 + 1;
        if (braille_in(screen, column, row, ANSI_LIGHT_GREEN)) {
            ++green;
        } else {
            missed += " " + std::to_string(column) + "," + std::to_string(row);
        }
    }
    // Of the 72 samples 64 have to be green. The other 8 leave room for cells that the pointer or
    // a tick has coloured yellow.
    EXPECT_GE(green, samples * 9 / 10) << "cells of the circle not in light green braille:" << missed;

    const std::set<std::pair<int, int>> first = yellow_cells_of_dial(screen);
    // Four ticks and at least one cell of the pointer.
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
        // The bar's first pixel, x 30, lies in column 30 / 8 + 1 = 4, and its last, x 203, in
        // column 203 / 8 + 1 = 26. All the cells between them have to be filled.
        for (int column = 4; column <= 26; ++column) {
            EXPECT_TRUE(braille_in(screen, column, row, ANSI_LIGHT_RED)) << "cell " << column << "," << row;
        }
        for (int column = 27; column <= 76; ++column) {
            const e2e::screen_cell* cell = cell_at(screen, column, row);
            // Beyond the end just light red braille is ruled out; other characters and colours may
            // stand there.
            EXPECT_FALSE(cell != nullptr && e2e::is_braille(*cell) && cell->colour == ANSI_LIGHT_RED)
                << "cell " << column << "," << row << " beyond the bar's end";
        }
    }
    panel.tmux().send_keys({"q"});
    EXPECT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
}

TEST(TerminalView, SmallTerminalShowsTheSizeNoteUntilItIsLargeEnough) {
    panel_in_tmux panel(60, 20);
    // The note is exactly 60 characters long, so it fills the first row of this terminal, and the
    // sentence after it starts on the second row.
    const std::string note = "leitpult: the panel needs 80 x 30; this terminal is 60 x 20.";
    ASSERT_TRUE(panel.answer_and_wait_for(note)) << panel.tmux().text() << panel.errors();
    EXPECT_EQ(e2e::screen_line(panel.tmux().text(), 1), note);
    EXPECT_EQ(e2e::screen_line(panel.tmux().text(), 2), "q still quits.") << "wrapped at a space";
    EXPECT_EQ(panel.tmux().text().find("Bedienoberflaeche"), std::string::npos);

    panel.tmux().resize(80, 30);
    ASSERT_TRUE(panel.tmux().wait_for_text(shows(TITLE), 10s)) << panel.tmux().text();
    // The keys are sent after the whole panel has appeared, and the energy it then shows proves
    // that the keys work after the change of size.
    ASSERT_TRUE(panel.turn_right_at(5)) << panel.tmux().text();
    panel.tmux().send_keys({"q"});
    EXPECT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
    // Read after the panel's exit, since this stops the simulator. The log then holds the whole
    // session, with the energy 0 that 'q' sends as its last command.
    const e2e::line_traffic t = panel.traffic();
    std::vector<std::vector<std::uint8_t>> commands;
    for (const auto& c : t.commands) commands.push_back(c.bytes);
    EXPECT_TRUE(e2e::begins_with_start_up(commands)) << "the time of day, then energy 0";
    EXPECT_EQ(last_command(t), (std::vector<std::uint8_t>{'e', 0}));
    // An odd number would mean that the panel left between the two requests of a turn.
    EXPECT_EQ(t.requests.size() % 2, 0u) << "every turn has both requests";
}

// One way to end the panel: by a key if one is given, otherwise by the signal. For an end by a
// signal the shell reports 128 plus the signal's number, so SIGTERM (15) gives 143. Ctrl-C is
// typed as a key but expects the status of SIGINT, 130.
struct way_out {
    const char* name;
    const char* key;  // a tmux key name, or nullptr for the signal
    int signal;
    int status;
};

// GoogleTest finds this function through the type's namespace and prints the name in its messages,
// where it would otherwise print the struct's bytes.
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
    // The exit is awaited before the screen is read, since until then the panel may still be
    // giving the terminal back.
    ASSERT_EQ(panel.wait_for_status(10s), w.status) << panel.errors();

    const std::string screen = panel.tmux().text();
    EXPECT_NE(screen.find(QUESTION), std::string::npos) << screen;
    // These are the first two bytes in UTF-8 of the braille characters U+2800 to U+283F, so the
    // search needs no complete character.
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
    // Every byte of a multi-byte UTF-8 character is 0x80 or above, so this finds a single one that
    // slipped through, wherever it is on the screen.
    for (const char c : screen) {
        ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80) << "not ASCII:\n" << screen;
    }
    const std::string top = e2e::screen_line(screen, 1);
    EXPECT_EQ(top, "+" + std::string(78, '-') + "+");
    EXPECT_EQ(e2e::screen_line(screen, 2).front(), '|');
    EXPECT_NE(e2e::screen_line(screen, 5).find("270o[Z=72]"), std::string::npos) << screen;
    // The bar at 30 % takes the 23 cells of columns 4 to 26, as in braille: a '|' at each end and
    // 21 '#' between them.
    EXPECT_NE(e2e::screen_line(screen, 26).find("|#####################|"), std::string::npos) << screen;
    panel.tmux().send_keys({"q"});
    EXPECT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
}

// A start that has to be refused: the environment that causes it, and the reason as it stands
// between the brackets of the message. The whole message is compared, so a change in its wording
// has to be made here too.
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
    // The panel gets a real terminal of sufficient size, so that the terminal type in the
    // environment is what remains to be refused.
    reliability::terminal_process panel({e2e::program("leitpult"), "--terminal", "--port", "/dev/tty"},
                                        dir.file("errors"), r.env, reliability::terminal_process::size{80, 30});
    ASSERT_EQ(panel.wait(10s), 2);
    EXPECT_EQ(e2e::read_file(dir.file("errors")),
              std::string("leitpult: cannot show the panel in the terminal (") + r.reason + ")\n");
    // Not even the question may have been printed, nor any control sequence; the message goes to
    // standard error, which is kept apart in a file.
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
    // rfind with position 0 looks at the start of the text and nowhere else, so this tests that
    // the message begins this way and leaves the rest of the help hint open.
    EXPECT_EQ(panel.errors().rfind("leitpult: --terminal and --headless exclude each other\nTry 'leitpult --help'", 0),
              0u)
        << panel.errors();
}

// ---- terminal types ----

// The terminal colour numbers 0..7 (ANSI order) of the panel's colours under a type with 8 colours, where the bright
// half is the dark colour in bold.
constexpr int ANSI_RED = 1;
constexpr int ANSI_GREEN = 2;

// Bold is part of the test: the same colour number without it is the dark colour, which would be
// wrong for the bar and the dial.
bool bold_braille_in(const e2e::screen_rows& rows, int column, int row, int colour) {
    const e2e::screen_cell* cell = cell_at(rows, column, row);
    return cell != nullptr && e2e::is_braille(*cell) && cell->colour == colour && cell->bold;
}

class EightColourType : public ::testing::TestWithParam<const char*> {};

// The energy bar light red, the dial light green: red and green in bold.
TEST_P(EightColourType, ShowsTheBrightColoursInBold) {
    // The type given here comes after the helper's own TERM in the env command and replaces it.
    // The tmux around the panel stays the same.
    panel_in_tmux panel(80, 30, "C.UTF-8", std::string("TERM=") + GetParam());
    ASSERT_TRUE(panel.start_turning()) << panel.tmux().text() << panel.errors();
    const e2e::screen_rows screen = panel.tmux().cells();
    for (int column = 4; column <= 26; ++column) {
        EXPECT_TRUE(bold_braille_in(screen, column, 26, ANSI_RED)) << "bar cell " << column << ",26";
    }
    int green = 0;
    for (int degrees = 0; degrees < 360; degrees += 10) {
        const double angle = degrees * M_PI / 180;
        const int column = static_cast<int>(459 + 100 * std::cos(angle)) / 8 + 1;
        const int row = static_cast<int>(199 + 100 * std::sin(angle)) / 16 + 1;
        if (bold_braille_in(screen, column, row, ANSI_GREEN)) ++green;
    }
    // The samples are 10 degrees apart, 36 in all; four may be missing, for instance where the
    // yellow pointer or a tick covers the circle.
    EXPECT_GE(green, 32) << "of 36 cells of the dial's circle in bold green";
    panel.tmux().send_keys({"q"});
    EXPECT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
}

INSTANTIATE_TEST_SUITE_P(Types, EightColourType, ::testing::Values("xterm", "screen", "linux"),
                         [](const auto& info) { return std::string(info.param); });

// ---- frames ----

// The panel in ASCII at rest as the simulated MC starts: slot 0, turning right as far as the MC says, energy 0.
const std::string PANEL_AT_REST =
    R"picture(+------------------------------------------------------------------------------+
|                                                                              |
|  Bedienoberflaeche:    ***   Demonstrationsmodell Karussell  ***             |
|                                                                              |
||----------------------------------|               270o[Z=72]                 |
|| Info: Motorwelle, Taktscheibe:   |                    .                     |
|| aktueller Schlitz: 00            |              _++--+-+--+\.               |
|| Drehrichtung = rechts            |           .+/'           '++.            |
||__________________________________|          ++                 +\           |
||----------------------------------|        .+                    '+          |
|| Info: Motor (Tastatureingabe)    |        +                      '+         |
|| zugefuehrte Energie:   0 %       |       .|                    .  |         |
|| Drehrichtung: .......            | 180o  +            =--------##++-0o[Z=0] |
||__________________________________| [Z=48]'|                       |   [Z=96]|
||----------------------------------|        +                      .+         |
|| <Cursor_up>    mehr Energie      |         \.                   .+          |
|| <Cursor_down>  weniger Energie   |          \+                 /+           |
|| <Cursor_right> Motor Rechtslauf  |           '++_           _+/             |
|| <Cursor_left>  Motor Linkslauf   |              '+-+--+--+-+'               |
||==================================|                    '                     |
||                                  |               90o[Z=24]                  |
||==================================|        +-------------------------+       |
|| <n> = "NOT AUS"                  |        |<q> = Programmende (quit)|       |
||==================================+________===========================______.|
|| 0%                                  50%                               100% ||
||                                                                            ||
|| .                                   .                                    . ||
|| |                                   |                                    | ||
|'----------------------------------------------------------------------------'|
+______________________________________________________________________________+
)picture";

// The first rows of the screen's text.
std::string first_rows(const std::string& text, int rows) {
    std::string kept;
    // Each row gets its line end back, so that the result can be compared directly with
    // PANEL_AT_REST. On a screen of 100 x 40 this leaves out the ten rows below the panel.
    for (int row = 1; row <= rows; ++row) kept += e2e::screen_line(text, row) + "\n";
    return kept;
}

TEST(TerminalView, AtRestShowsThePanelCellForCell) {
    panel_in_tmux panel(80, 30, "C");
    ASSERT_TRUE(panel.answer_and_wait_for(TITLE)) << panel.tmux().text() << panel.errors();
    // The whole screen has to match at one moment. It is polled because the title can be on the
    // screen before the rest of the frame has been drawn.
    EXPECT_TRUE(panel.tmux().wait_for_text([](const std::string& t) { return t == PANEL_AT_REST; }, 5s))
        << panel.tmux().text();
    panel.tmux().send_keys({"q"});
    EXPECT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
}

// A terminal made larger gets the whole panel again, and so does one made smaller and then large enough.
TEST(TerminalView, ResizedLargerShowsTheWholePanelAgain) {
    panel_in_tmux panel(80, 30, "C");
    ASSERT_TRUE(panel.answer_and_wait_for(TITLE)) << panel.tmux().text() << panel.errors();
    // The sizes are one step after the other in the same session: larger than the panel, too small
    // in both directions, then large enough again. The last step shows that the size note leaves
    // nothing behind on the panel.
    for (const auto& [columns, rows] : {std::pair{100, 40}, std::pair{70, 25}, std::pair{90, 35}}) {
        panel.tmux().resize(columns, rows);
        const bool fits = columns >= 80 && rows >= 30;
        EXPECT_TRUE(panel.tmux().wait_for_text(
            [&](const std::string& t) {
                return fits ? first_rows(t, 30) == PANEL_AT_REST : t.find("needs 80 x 30") != std::string::npos;
            },
            5s))
            << columns << " x " << rows << ":\n"
            << panel.tmux().text();
    }
    panel.tmux().send_keys({"q"});
    EXPECT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
}

struct corner_case {
    const char* term;
    const char* shown;  // the bottom right cell
};

void PrintTo(const corner_case& c, std::ostream* os) { *os << c.term; }

class BottomRightCell : public ::testing::TestWithParam<corner_case> {};

// Written where the terminal waits for the next character before it wraps (xenl), left out where writing it would
// scroll the panel up a line.
TEST_P(BottomRightCell, IsWrittenWhereItCannotScroll) {
    panel_in_tmux panel(80, 30, "C", std::string("TERM=") + GetParam().term);
    ASSERT_TRUE(panel.answer_and_wait_for(TITLE)) << panel.tmux().text() << panel.errors();
    ASSERT_TRUE(panel.tmux().wait_for_text(
        [](const std::string& t) { return t.find("aktueller Schlitz: 00") != std::string::npos; }, 5s));
    // A scroll would come with the last character of the frame, so the screen gets a moment to
    // settle before it is read.
    std::this_thread::sleep_for(200ms);
    const std::string text = panel.tmux().text();
    // Had the screen scrolled by a line, the top border would be gone and the first row would show
    // the line below it.
    EXPECT_EQ(e2e::screen_line(text, 1), e2e::screen_line(PANEL_AT_REST, 1)) << "the panel did not scroll:\n" << text;
    const std::string bottom = e2e::screen_line(text, 30);
    // Column 80 is index 79. A line that ends earlier has nothing in that cell, which counts as
    // the empty text expected where the corner is left out.
    EXPECT_EQ(bottom.size() >= 80 ? bottom.substr(79, 1) : "", GetParam().shown) << bottom;
    panel.tmux().send_keys({"q"});
    EXPECT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
}

// Names of tests may hold letters, digits and underscores but no hyphen, so the type is cut to its
// first four characters: "tmux" and "ansi".
INSTANTIATE_TEST_SUITE_P(Types, BottomRightCell,
                         ::testing::Values(corner_case{"tmux-256color", "+"}, corner_case{"ansi", ""}),
                         [](const auto& info) { return std::string(info.param.term).substr(0, 4); });

// Counted from the terminal's output: keys that move the energy between 10 and 11 % faster than 30 times a second
// change its last digit in every turn, and each frame that shows it moves the cursor there once.
TEST(TerminalView, ShowsAtMostAbout30FramesASecond) {
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({}, dir);
    reliability::terminal_process panel({e2e::program("leitpult"), "--terminal", "--port", sim.device},
                                        dir.file("errors"), {"TERM=xterm-256color", "LC_ALL=C.UTF-8"},
                                        reliability::terminal_process::size{80, 30});
    ASSERT_TRUE(panel.wait_until_raw(10s));
    panel.type("j\x1b[C");
    for (int i = 0; i < 10; ++i) panel.type("\x1b[A");
    std::this_thread::sleep_for(500ms);
    // The sequence that puts the cursor on row 12, column 27. The energy's text starts in column 4
    // and has 21 characters before the number, so its three places are columns 25 to 27, the last
    // digit in 27.
    const std::string last_energy_digit = "\x1b[12;27H";
    const auto count_of = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = text.find(last_energy_digit); at != std::string::npos;
             at = text.find(last_energy_digit, at + 1))
            ++n;
        return n;
    };
    // The ten single steps up to 10 % also moved the cursor there. They are counted first and
    // subtracted, so that just the frames of the measured time remain.
    const std::size_t before = count_of(panel.output());
    const auto from = std::chrono::steady_clock::now();
    std::string up_and_down;
    // Ten pairs of up and down, sent every 50 ms, are about 400 keys a second, and the energy ends
    // each batch where it began, so it does not drift away from 10 and 11 %.
    for (int i = 0; i < 10; ++i) up_and_down += "\x1b[A\x1b[B";
    while (std::chrono::steady_clock::now() - from < 1500ms) {
        panel.type(up_and_down);
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    const std::size_t frames = count_of(panel.output()) - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    panel.type("q");
    EXPECT_EQ(panel.wait(10s), 0) << e2e::read_file(dir.file("errors"));
    std::cout << frames / seconds << " frames a second with the energy changing in every turn\n";
    // The limit leaves a tenth above 30 for the inexact start and end of the measured time.
    EXPECT_LE(frames / seconds, 33.0);
    // How many frames a busy machine lets through is no matter here; that they come at all is.
    EXPECT_GE(frames, 1u) << "the energy goes on changing on the screen";
}

// A terminal type of the test's own, compiled with tic into the folder: mandatory padding without a pad character
// (which tputs would give as sleeps), and an alternate screen and a hidden cursor without the capabilities that undo
// them.
std::string padded_type_without_way_back(const e2e::temp_dir& dir) {
    const std::string source = dir.file("padded.terminfo");
    std::FILE* f = std::fopen(source.c_str(), "w");
    if (f == nullptr) e2e::fail("fopen " + source);
    // In the terminfo source $<20/> asks for 20 ms of padding, and the slash makes it mandatory. A
    // name with @ cancels that capability. The cancellations have to stand before use=, because
    // what comes first wins over what the other entry brings in.
    std::fputs(
        "karussell-padded|padding and no way back,\n"
        "\tnpc, cup=\\E[%i%p1%d;%p2%dH$<20/>, clear=\\E[H\\E[2J$<50/>,\n"
        "\trmcup@, cnorm@, use=xterm-256color,\n",
        f);
    std::fclose(f);
    e2e::process tic({"/usr/bin/tic", "-o", dir.file("terminfo"), source}, dir);
    if (tic.wait(10s) != 0) e2e::fail("tic: " + tic.errors());
    // The result is pasted into a shell command as words for env, so the path is quoted. The
    // folder has to exist for as long as the panel may read its terminal type from it.
    return "TERMINFO=" + shell_quoted(dir.file("terminfo")) + " TERM=karussell-padded";
}

// Padding never holds up the loop, and what cannot be undone at the end is not done.
TEST(TerminalView, PaddingWaitsForNothingAndNoCapabilityIsLeftWithoutItsUndoing) {
    // Declared before the panel, so it is removed after the panel has gone.
    e2e::temp_dir types;
    panel_in_tmux panel(80, 30, "C.UTF-8", padded_type_without_way_back(types));
    ASSERT_TRUE(panel.start_turning()) << panel.tmux().text() << panel.errors();
    const std::size_t before = panel.traffic_so_far().requests.size();
    std::this_thread::sleep_for(1s);
    const std::size_t requests = panel.traffic_so_far().requests.size() - before;
    std::cout << requests << " requests in a second under a type with padding\n";
    // More than 200 requests in a second leave less than 5 ms for each, while a single cursor
    // movement would cost 20 ms if its padding were slept through.
    EXPECT_GT(requests, 200u);
    panel.tmux().send_keys({"q"});
    ASSERT_EQ(panel.wait_for_status(10s), 0) << panel.errors();
    // tmux itself is asked for the state of the pane: 0 means that the alternate screen is not in
    // use, and the 1 below that the cursor is visible.
    EXPECT_EQ(panel.tmux().pane_state("#{alternate_on}"), "0") << "the normal screen back";
    EXPECT_EQ(panel.tmux().pane_state("#{cursor_flag}"), "1") << "the cursor shown";
    EXPECT_EQ(panel.settings_after(), panel.settings_before());
}

// ---- a stop ----

bool process_stopped(int pid) {
    // The line reads like "123 (leitpult) T ...". The name in brackets may itself contain a
    // bracket or a space, so the last ')' is looked for; the state stands two characters after it,
    // and T means stopped. If the process is gone the text is empty and the result is false.
    const std::string stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t after_name = stat.rfind(')');
    return after_name != std::string::npos && stat.size() > after_name + 2 && stat[after_name + 2] == 'T';
}

// As an operator's shell with job control does it: kill -TSTP stops the panel, the shell notes the terminal's
// settings and brings it back with fg. The motor goes off before the stop, and stays off after it.
TEST(TerminalView, AStopSwitchesTheMotorOffAndGivesTheTerminalBackUntilFg) {
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({"--log", dir.file("line.log")}, dir);
    const auto file = [&](const char* name) { return shell_quoted(dir.file(name)); };
    // The shell goes on past the panel's command when the panel stops. It notes the settings in
    // "during" and then creates "stopped", so that file tells the test that the settings are
    // complete. It then waits until the test creates "go", and fg returns when the panel has
    // ended, with the panel's status.
    const std::string script = "stty -g > " + file("before") +
                               "; env TERM=tmux-256color LC_ALL=C.UTF-8 sh -c 'echo $$ > \"$1\"; shift; exec " +
                               "\"$@\"' sh " + file("pid") + " " + shell_quoted(e2e::program("leitpult")) +
                               " --terminal --port " + shell_quoted(sim.device) + " 2>" + file("errors") +
                               "; stty -g > " + file("during") + "; : > " + file("stopped") + "; while [ ! -e " +
                               file("go") + " ]; do sleep 0.05; done; fg > /dev/null; echo $? > " + file("status") +
                               "; stty -g > " + file("after") + "; exec sleep 600";
    // A shell that runs a script has job control switched off. -m switches it on; fg needs it, and
    // so does the shell to regain control when the panel stops.
    e2e::tmux_session tmux(dir, 80, 30, "bash -m -c " + shell_quoted(script));
    ASSERT_TRUE(tmux.wait_for_text(shows("(j/n)?"), 10s)) << tmux.text();
    tmux.send_keys({"j", "Right"});
    for (int i = 0; i < 30; ++i) tmux.send_keys({"Up"});
    ASSERT_TRUE(tmux.wait_for_text(shows("zugefuehrte Energie:  30 %"), 10s)) << tmux.text();
    const int pid = std::stoi(e2e::read_file(dir.file("pid")));

    kill(pid, SIGTSTP);
    ASSERT_TRUE(e2e::wait_until([&] { return access(dir.file("stopped").c_str(), F_OK) == 0; }, 10s, 20ms))
        << "the shell sees the panel stopped";
    ASSERT_TRUE(process_stopped(pid)) << e2e::read_file(dir.file("errors"));
    EXPECT_EQ(e2e::read_file(dir.file("during")), e2e::read_file(dir.file("before"))) << "the settings while stopped";
    const std::string while_stopped = tmux.text();
    EXPECT_NE(while_stopped.find(QUESTION), std::string::npos) << "the normal screen while stopped:\n" << while_stopped;
    // The simulator writes its log out once a second: what came before the stop is all there after that.
    std::this_thread::sleep_for(1500ms);
    const e2e::line_traffic at_stop = e2e::read_traffic(dir.file("line.log"));
    ASSERT_FALSE(at_stop.commands.empty());
    EXPECT_EQ(last_command(at_stop), (std::vector<std::uint8_t>{'e', 0})) << "energy 0 before the stop";
    std::this_thread::sleep_for(300ms);
    // The count is compared over a pause in which a running panel would have sent further
    // requests.
    EXPECT_EQ(e2e::read_traffic(dir.file("line.log")).requests.size(), at_stop.requests.size()) << "stopped";

    std::FILE* go = std::fopen(dir.file("go").c_str(), "w");
    ASSERT_NE(go, nullptr);
    std::fclose(go);
    EXPECT_TRUE(tmux.wait_for_text(shows("zugefuehrte Energie:   0 %"), 10s)) << tmux.text();
    // More than 100 new requests show that the loop is running again, not just that one delayed
    // turn was finished.
    EXPECT_TRUE(e2e::wait_until(
        [&] { return e2e::read_traffic(dir.file("line.log")).requests.size() > at_stop.requests.size() + 100; }, 5s))
        << "the requests go on after fg";
    tmux.send_keys({"q"});
    ASSERT_TRUE(e2e::wait_until([&] { return !e2e::read_file(dir.file("after")).empty(); }, 10s, 20ms));
    EXPECT_EQ(e2e::read_file(dir.file("status")), "0\n") << e2e::read_file(dir.file("errors"));
    EXPECT_EQ(e2e::read_file(dir.file("after")), e2e::read_file(dir.file("before")));
    sim.stop();
    const e2e::line_traffic t = e2e::read_traffic(dir.file("line.log"));
    std::vector<std::vector<std::uint8_t>> after_stop;
    // The log grows at its end, so the commands from this index on came after the stop. Exactly
    // one is expected, the energy 0 of 'q'; a second one would mean that fg had set the energy
    // again.
    for (std::size_t i = at_stop.commands.size(); i < t.commands.size(); ++i) after_stop.push_back(t.commands[i].bytes);
    EXPECT_EQ(after_stop, (std::vector<std::vector<std::uint8_t>>{{'e', 0}})) << "the motor stays off until 'q'";
}

}  // namespace

namespace {

// Creates an empty file, or empties one that exists. A failure is not reported here: the script
// then goes on waiting for the file, and the test's next wait runs out.
void touch(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f != nullptr) std::fclose(f);
}

// Stop, fg, turn again, stop again: each stop switches the motor off first, not only the first one.
TEST(TerminalView, EveryStopSwitchesTheMotorOffFirst) {
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({"--log", dir.file("line.log")}, dir);
    const auto file = [&](const std::string& name) { return shell_quoted(dir.file(name)); };
    std::string script = "env TERM=tmux-256color LC_ALL=C.UTF-8 sh -c 'echo $$ > \"$1\"; shift; exec \"$@\"' sh " +
                         file("pid") + " " + shell_quoted(e2e::program("leitpult")) + " --terminal --port " +
                         shell_quoted(sim.device) + " 2>" + file("errors");
    // Each round has its own pair of files, so a file left from the first round cannot let the
    // second one go ahead. The first fg returns when the panel stops again, the second when it
    // ends, which is why the status is noted after the loop.
    for (const char* round : {"1", "2"}) {
        script += std::string("; : > ") + file(std::string("stopped") + round) + "; while [ ! -e " +
                  file(std::string("go") + round) + " ]; do sleep 0.05; done; fg > /dev/null";
    }
    script += "; echo $? > " + file("status") + "; exec sleep 600";
    e2e::tmux_session tmux(dir, 80, 30, "bash -m -c " + shell_quoted(script));
    ASSERT_TRUE(tmux.wait_for_text(shows("(j/n)?"), 10s)) << tmux.text();
    tmux.send_keys({"j", "Right"});
    // One reading is enough for both rounds, since a stopped and continued process keeps its id.
    const int pid = std::stoi(e2e::read_file(dir.file("pid")));

    for (const char* round : {"1", "2"}) {
        // Twenty presses reach 20 % in both rounds, because the panel shows energy 0 again after
        // each fg.
        for (int i = 0; i < 20; ++i) tmux.send_keys({"Up"});
        ASSERT_TRUE(tmux.wait_for_text(shows("zugefuehrte Energie:  20 %"), 10s)) << "round " << round << "\n"
                                                                                   << tmux.text();
        // The log has to show energy 20 as the last command before the stop is sent. Otherwise an
        // energy 0 from the start or from the round before could pass for the one that this stop
        // has to send.
        ASSERT_TRUE(e2e::wait_until(
            [&] { return last_command(e2e::read_traffic(dir.file("line.log"))) == std::vector<std::uint8_t>{'e', 20}; },
            5s, 20ms))
            << "round " << round << ": turning at 20 %";
        kill(pid, SIGTSTP);
        ASSERT_TRUE(e2e::wait_until([&] { return access(dir.file(std::string("stopped") + round).c_str(), F_OK) == 0; },
                                    10s, 20ms))
            << "round " << round << ": the shell sees the panel stopped";
        // The simulator writes its log out once a second.
        EXPECT_TRUE(e2e::wait_until(
            [&] { return last_command(e2e::read_traffic(dir.file("line.log"))) == std::vector<std::uint8_t>{'e', 0}; },
            3s, 50ms))
            << "round " << round << ": energy 0 before the stop";
        touch(dir.file(std::string("go") + round));
        // Waiting for 0 % here shows that the panel is drawing again, so the next round's keys, or
        // the final 'q', meet a running panel.
        ASSERT_TRUE(tmux.wait_for_text(shows("zugefuehrte Energie:   0 %"), 10s)) << "round " << round << "\n"
                                                                                   << tmux.text();
    }
    tmux.send_keys({"q"});
    ASSERT_TRUE(e2e::wait_until([&] { return !e2e::read_file(dir.file("status")).empty(); }, 10s, 20ms));
    EXPECT_EQ(e2e::read_file(dir.file("status")), "0\n") << e2e::read_file(dir.file("errors"));
}

}  // namespace
