// SPDX-License-Identifier: GPL-2.0-or-later
// A terminal emulator for the tests: a tmux server of the test's own, with one session of a given
// size running a shell command. Keys go in by their tmux names, the screen comes out as text with
// its colours.
#pragma once

#include "tests/support/child_process.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

// One cell of a captured screen: its character as UTF-8, and its foreground colour as the
// terminal's colour number (0..15 for the 16 colours), -1 for the terminal's default.
struct screen_cell {
    std::string character;
    int colour = -1;
    bool bold = false;
};
using screen_rows = std::vector<std::vector<screen_cell>>;

class tmux_session {
public:
    // The server's socket lies in dir; it reads no configuration file.
    tmux_session(const temp_dir& dir, int columns, int rows, const std::string& shell_command);
    ~tmux_session();
    tmux_session(const tmux_session&) = delete;
    tmux_session& operator=(const tmux_session&) = delete;

    // Keys by their tmux names, each sent on its own: "j", "Up", "C-c".
    void send_keys(const std::vector<std::string>& keys);
    // The screen as text, one line a row, trailing blanks dropped. The alternate screen is the
    // one that is not shown: the normal screen while a program shows its alternate screen.
    std::string text(bool alternate = false);
    // The screen shown, cell by cell.
    screen_rows cells();
    void resize(int columns, int rows);
    // What tmux says of the pane in its format language: "#{alternate_on}", "#{cursor_flag}".
    std::string pane_state(const std::string& format);
    // Polls the screen's text until pred holds (true) or the timeout passes (false).
    bool wait_for_text(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);

private:
    std::string run(std::vector<std::string> arguments);

    const temp_dir& dir_;
    std::string socket_;
};

// The text of a screen's row (from 1), as in the text that tmux_session::text gives; empty
// beyond the last row.
std::string screen_line(const std::string& text, int row);
// The cells of a screen captured with its colours (tmux capture-pane -e), row by row.
screen_rows read_captured_cells(const std::string& captured);
// True for a braille character, U+2800 to U+28FF.
bool is_braille(const screen_cell& cell);

}  // namespace e2e
