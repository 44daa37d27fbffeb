// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/terminal_view/terminfo_screen.h"

#include "platform/host/terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

// term.h defines the capabilities' names as macros; it comes last, and this file uses none of
// them as names of its own.
#include <term.h>

namespace {

// The palette's colours by meaning in the ANSI order of the terminal's colours: the palette
// counts blue, green, red as bits 0, 1, 2, ANSI counts red, green, blue; both have the bright
// half as 8..15.
constexpr int ansi_of_palette[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

struct capabilities {
    const char* move = nullptr;  // cup
    const char* clear = nullptr;
    const char* foreground = nullptr;  // setaf
    const char* background = nullptr;  // setab
    const char* bold = nullptr;
    const char* plain = nullptr;  // sgr0
    const char* alternate_screen = nullptr;
    const char* normal_screen = nullptr;
    const char* hide_cursor = nullptr;
    const char* show_cursor = nullptr;
    int colour_count = 0;
    bool scrolls_at_last_cell = false;
};

capabilities terminal;

std::string pending;    // bytes of the frame being put together
std::string unsent;     // what the terminal has not taken yet of the frame before
char leave_bytes[256];  // screen_leave's bytes, for a crash
std::size_t leave_byte_count = 0;

int current_colour = -1;  // -1: not known
bool bold_on = false;
int cursor_column = -1;  // where the next character goes; -1: not known
int cursor_row = -1;

// tigetstr gives (char*)-1 for a name that is no string capability, nullptr for one the entry
// lacks; both count as missing.
const char* string_capability(const char* name) {
    char* value = tigetstr(name);
    return value == reinterpret_cast<char*>(-1) ? nullptr : value;
}

// A padding mark: $<, a delay in milliseconds (digits, a decimal point, * and / after them), >.
std::size_t padding_length(const char* at) {
    if (at[0] != '$' || at[1] != '<') return 0;
    std::size_t n = 2;
    while (std::strchr("0123456789.*/", at[n]) != nullptr && at[n] != '\0') ++n;
    return at[n] == '>' && n > 2 ? n + 1 : 0;
}

// The sequence without its padding marks: a delay after a sequence, which tputs would give as a sleep or as pad
// characters, would hold up the program, and terminals that are emulated need none.
void emit(const char* sequence) {
    if (sequence == nullptr) return;
    for (const char* at = sequence; *at != '\0';) {
        const std::size_t padding = padding_length(at);
        if (padding > 0) {
            at += padding;
        } else {
            pending.push_back(*at++);
        }
    }
}

void append_utf8(char32_t c) {
    if (c < 0x80) {
        pending.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        pending.push_back(static_cast<char>(0xC0 | (c >> 6)));
        pending.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        pending.push_back(static_cast<char>(0xE0 | (c >> 12)));
        pending.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        pending.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void black_background() {
    if (terminal.background != nullptr && terminal.colour_count >= 8) emit(tiparm(terminal.background, 0));
}

// With fewer than 16 colours the bright half is the dark one in bold; bold goes off only with
// all attributes, after which the background is set again.
void set_colour(int colour) {
    if (colour == current_colour || terminal.foreground == nullptr || terminal.colour_count < 8) {
        return;
    }
    int ansi = ansi_of_palette[colour & 15];
    if (terminal.colour_count < 16) {
        const bool bright = ansi >= 8;
        if (bright && !bold_on && terminal.bold != nullptr) {
            emit(terminal.bold);
            bold_on = true;
        } else if (!bright && bold_on) {
            emit(terminal.plain);
            black_background();
            bold_on = false;
        }
        ansi &= 7;
    }
    emit(tiparm(terminal.foreground, ansi));
    current_colour = colour;
}

void move_to(int column, int row) {
    if (column == cursor_column && row == cursor_row) return;
    emit(tiparm(terminal.move, row - 1, column - 1));
    cursor_column = column;
    cursor_row = row;
}

void forget_state() {
    current_colour = -1;
    bold_on = false;
    cursor_column = -1;
    cursor_row = -1;
}

void remember_leave_bytes() {
    pending.clear();
    emit(terminal.plain);
    if (terminal.normal_screen != nullptr) {
        emit(terminal.normal_screen);
    } else {
        emit(terminal.clear);
    }
    emit(terminal.show_cursor);
    leave_byte_count = std::min(pending.size(), sizeof leave_bytes);
    std::memcpy(leave_bytes, pending.data(), leave_byte_count);
    pending.clear();
}

bool read_capabilities(std::string* why_not) {
    terminal.move = string_capability("cup");
    terminal.clear = string_capability("clear");
    if (terminal.move == nullptr || terminal.clear == nullptr) {
        *why_not = "the terminal cannot place characters on its screen (no cup or clear in its terminfo entry)";
        return false;
    }
    terminal.foreground = string_capability("setaf");
    terminal.background = string_capability("setab");
    terminal.bold = string_capability("bold");
    terminal.plain = string_capability("sgr0");
    // The alternate screen and the hidden cursor only where the way back exists.
    terminal.normal_screen = string_capability("rmcup");
    terminal.alternate_screen = terminal.normal_screen != nullptr ? string_capability("smcup") : nullptr;
    terminal.show_cursor = string_capability("cnorm");
    terminal.hide_cursor = terminal.show_cursor != nullptr ? string_capability("civis") : nullptr;
    terminal.colour_count = tigetnum("colors");
    terminal.scrolls_at_last_cell = tigetflag("am") > 0 && tigetflag("xenl") <= 0;
    return true;
}

}  // namespace

bool screen_setup(std::string* why_not) {
    const char* name = std::getenv("TERM");
    if (name == nullptr || *name == '\0') {
        *why_not = "TERM is not set";
        return false;
    }
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != 0) {
        *why_not = error == -1 ? "no terminfo database found"
                               : std::string("TERM=") + name + ": no such terminal type in the terminfo database";
        return false;
    }
    if (!read_capabilities(why_not)) {
        return false;
    }
    remember_leave_bytes();
    return true;
}

void screen_enter() {
    emit(terminal.alternate_screen);
    emit(terminal.hide_cursor);
    emit(terminal.plain);
    forget_state();
    screen_clear();
}

// The rest of the frame before goes first and the leave bytes after it, for as long as the terminal takes some. A
// terminal that is lost (or is found lost meanwhile) gets its queue emptied of what it never took and the leave bytes
// alone: a terminal that reads again then shows its normal screen. They do the same when they come twice.
void screen_leave() {
    pending.clear();
    forget_state();
    if (!terminal_output_lost()) {
        unsent.append(leave_bytes, leave_byte_count);
        terminal_write(unsent.data(), unsent.size());
    }
    unsent.clear();
    if (terminal_output_lost()) {
        terminal_drop_output_not_taken();
        terminal_write(leave_bytes, leave_byte_count);
    }
}

// A terminal that takes nothing must not keep a crashing program from its end.
void screen_leave_at_once() {
    terminal_drop_output_not_taken();
    terminal_write_at_once(leave_bytes, leave_byte_count);
}

void screen_clear() {
    black_background();
    emit(terminal.clear);
    cursor_column = -1;
    cursor_row = -1;
}

// A blank shows only the background, so it needs no colour of its own.
void screen_put(int column, int row, char32_t character, int colour) {
    move_to(column, row);
    if (character != U' ') set_colour(colour);
    append_utf8(character);
    ++cursor_column;
}

bool screen_ready_for_frame() {
    if (!unsent.empty()) unsent.erase(0, terminal_write_what_fits(unsent.data(), unsent.size()));
    return unsent.empty();
}

void screen_flush() {
    unsent += pending;
    pending.clear();
    screen_ready_for_frame();
}

bool screen_scrolls_at_last_cell() { return terminal.scrolls_at_last_cell; }
