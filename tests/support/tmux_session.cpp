// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/tmux_session.h"

#include <sstream>

namespace e2e {

namespace {

// Runs a command in a tmux server of its own and reads back what its pane shows. Apart from the
// destructor, the session's methods reach the server through run(), which starts one tmux client
// per call, waits for it and returns its output. For cells() the capture keeps its escape
// sequences: read_captured_cells splits it into lines, and read_captured_row walks each one,
// letting take_sgr update the colour and bold that the following characters are stored with. The
// time here limits the wait for each client.
constexpr auto tmux_command_time = std::chrono::seconds(10);

// The colour that an SGR sequence's parameters leave: 30..37 and 90..97 set the colours 0..7
// and 8..15, 38;5;N sets colour N, 39 and 0 the default; 1 sets bold, 22 and 0 end it.
void take_sgr(const std::string& parameters, int* colour, bool* bold) {
    std::vector<int> values;
    std::istringstream in(parameters);
    std::string part;
    while (std::getline(in, part, ';')) values.push_back(part.empty() ? 0 : std::stoi(part));
    // A sequence without parameters is a reset, the same as 0.
    if (values.empty()) values.push_back(0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int v = values[i];
        if (v == 0) *bold = false;
        if (v == 1 || v == 22) *bold = v == 1;
        if (v == 0 || v == 39) {
            *colour = -1;
        } else if (v >= 30 && v <= 37) {
            *colour = v - 30;
        } else if (v >= 90 && v <= 97) {
            *colour = v - 90 + 8;
        } else if ((v == 38 || v == 48) && i + 2 < values.size() && values[i + 1] == 5) {
            // A background (48) changes nothing here, but its parameters must still be skipped: in
            // 48;5;31 the 31 would otherwise be taken for foreground colour 1.
            if (v == 38) *colour = values[i + 2];
            i += 2;
        } else if ((v == 38 || v == 48) && i + 4 < values.size() && values[i + 1] == 2) {
            // Direct colours have no number in the palette, so their three components are skipped
            // and colour keeps its value.
            i += 4;
        }
    }
}

std::size_t utf8_length(unsigned char lead) {
    // The high bits of the first byte give the length: 0xE2 masked with 0xF0 is 0xE0, so 3 bytes.
    // The caller must stand at the start of a character, as a byte from its middle would give 4.
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

std::vector<screen_cell> read_captured_row(const std::string& line) {
    std::vector<screen_cell> row;
    int colour = -1;
    bool bold = false;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < line.size() && !(line[end] >= 0x40 && line[end] <= 0x7e)) ++end;
            // In ESC[1;31m the final byte is at i + 6, and the 4 characters from i + 2 are "1;31".
            // Sequences with another final byte are skipped; one cut off by the end of the line
            // ends the loop.
            if (end < line.size() && line[end] == 'm') take_sgr(line.substr(i + 2, end - i - 2), &colour, &bold);
            i = end + 1;
            continue;
        }
        const std::size_t n = utf8_length(static_cast<unsigned char>(line[i]));
        // One entry per encoded character, not per column, so after a wide character the index no
        // longer equals the screen column.
        row.push_back({line.substr(i, n), colour, bold});
        i += n;
    }
    return row;
}

}  // namespace

tmux_session::tmux_session(const temp_dir& dir, int columns, int rows, const std::string& shell_command)
    : dir_(dir), socket_(dir.file("tmux.socket")) {
    // The empty configuration keeps the user's own tmux settings out. The session starts detached,
    // with no terminal to take a size from, hence -x and -y.
    run({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows),
         shell_command});
}

tmux_session::~tmux_session() {
    process kill({"/usr/bin/tmux", "-S", socket_, "kill-server"}, dir_);
    // The result is not looked at: a tmux server ends by itself with its last session, and there
    // may be none left to stop.
    kill.wait(tmux_command_time);
}

std::string tmux_session::run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/tmux", "-S", socket_});
    process tmux(arguments, dir_);
    // Three words were put in front, so arguments[3] is the caller's first, such as capture-pane.
    if (tmux.wait(tmux_command_time) != 0) fail("tmux " + arguments[3] + ": " + tmux.errors());
    return tmux.output();
}

void tmux_session::send_keys(const std::vector<std::string>& keys) {
    // Each key waits for the client of the one before to end, which keeps them in order.
    for (const std::string& key : keys) run({"send-keys", key});
}

std::string tmux_session::text(bool alternate) {
    std::vector<std::string> arguments = {"capture-pane", "-p"};
    // tmux reports an error when the pane has no alternate screen, and run() then fails.
    if (alternate) arguments.push_back("-a");
    return run(arguments);
}

screen_rows tmux_session::cells() { return read_captured_cells(run({"capture-pane", "-p", "-e"})); }

void tmux_session::resize(int columns, int rows) {
    run({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

std::string tmux_session::pane_state(const std::string& format) {
    // tmux ends its answer with a newline, which is removed so that the state can be compared
    // directly.
    std::string state = run({"display-message", "-p", format});
    while (!state.empty() && state.back() == '\n') state.pop_back();
    return state;
}

bool tmux_session::wait_for_text(const std::function<bool(const std::string&)>& pred,
                                 std::chrono::milliseconds timeout) {
    return wait_until([&] { return pred(text()); }, timeout, std::chrono::milliseconds(50));
}

std::string screen_line(const std::string& text, int row) {
    std::istringstream in(text);
    std::string line;
    // Rows count from 1. A row past the end gives the same empty string as a blank one.
    for (int r = 1; std::getline(in, line); ++r) {
        if (r == row) return line;
    }
    return "";
}

screen_rows read_captured_cells(const std::string& captured) {
    screen_rows rows;
    std::istringstream in(captured);
    std::string line;
    while (std::getline(in, line)) rows.push_back(read_captured_row(line));
    return rows;
}

bool is_braille(const screen_cell& cell) {
    const std::string& c = cell.character;
    // Braille patterns are U+2800 to U+28FF, in UTF-8 E2 A0 80 to E2 A3 BF, so the first two bytes
    // decide.
    return c.size() == 3 && static_cast<unsigned char>(c[0]) == 0xE2 && static_cast<unsigned char>(c[1]) >= 0xA0 &&
           static_cast<unsigned char>(c[1]) <= 0xA3;
}

}  // namespace e2e
