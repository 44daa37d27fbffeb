// SPDX-License-Identifier: GPL-2.0-or-later
// The text screen on the terminal, and the PC's key buffer filled from the terminal or the window.
//
// Terminal input arrives as bytes: an ordinary key is its byte, a special key an escape sequence
// (ESC [ A for cursor up) that is turned into the PC's two codes, 0 and the key's scan code.
// Colours are ANSI sequences, written only when the output is a terminal, so that text going to
// a pipe or a file stays plain.
#include "platform/core/textscreen.h"

#include "platform/format/dos_format.h"
#include "platform/base/lifecycle.h"
#include "platform/host/terminal.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

namespace {

constexpr char ESC = '\x1b';
// The bytes of a special key arrive together; an ESC with nothing after it for this long is the
// Escape key itself.
constexpr int escape_key_wait_ms = 30;
// A sequence longer than this is nothing a key sends; it is dropped.
constexpr std::size_t longest_sequence = 16;

using namespace scan_code;

std::deque<int> key_codes;
// Terminal bytes not decoded yet: the beginning of an escape sequence whose rest may follow.
std::string undecoded;
bool input_ended = false;
void (*event_pump)(bool wait) = nullptr;
// The previous code taken was the 0 of an extended key, so the next one is its scan code.
bool scan_code_follows = false;

// ---- text screen ----

bool at_line_start = true;    // the cursor stands in column 1
bool attributes_set = false;  // a colour sequence was written and not reset since

void reset_attributes() {
    if (attributes_set) {
        terminal_write("\x1b[0m", 4);
        attributes_set = false;
    }
}

// A terminal's raw output needs CR as well to return to column 1; a pipe or a file takes a plain
// line end.
void end_text_line() {
    if (!at_line_start) {
        const bool tty = terminal_output_is_tty();
        terminal_write(tty ? "\r\n" : "\n", tty ? 2 : 1);
        at_line_start = true;
    }
}

// The shell that started the program gets its prompt on a fresh line, in its own colours.
void leave_terminal_plain() {
    if (!terminal_output_is_tty()) {
        return;
    }
    reset_attributes();
    end_text_line();
}

// Wherever the text goes, a message that follows starts on a line of its own.
void make_room_for_message() {
    if (terminal_output_is_tty()) {
        reset_attributes();
    }
    end_text_line();
}

// Everything for the terminal goes through here, so the terminal is left plain once written to.
void write_terminal(std::string_view bytes) {
    static bool plain_at_exit = false;
    if (!plain_at_exit) {
        plain_at_exit = true;
        lifecycle_at_leave(leave_stage::text_screen, leave_terminal_plain, nullptr, make_room_for_message);
    }
    terminal_write(bytes.data(), bytes.size());
}

void write_screen(std::string_view bytes) {
    write_terminal(bytes);
    // LF keeps the column, CR goes to column 1, anything else leaves column 1.
    const std::size_t last_moving = bytes.find_last_not_of('\n');
    if (last_moving != std::string_view::npos) {
        at_line_start = bytes[last_moving] == '\r';
    }
}

// PC colours 0..15 as ANSI foreground colours: the PC counts blue, green, red as bits 0, 1, 2,
// ANSI counts red, green, blue; the bright half is 90..97.
int ansi_foreground(int pc_colour) {
    static constexpr int ansi[8] = {30, 34, 32, 36, 31, 35, 33, 37};
    const int base = ansi[pc_colour & 7];
    return (pc_colour & 8) != 0 ? base + 60 : base;
}

// What getche shows of a key: printable characters and the cursor movements CR, LF, BS, TAB.
// Other control codes and single bytes of multi-byte characters would reach the terminal as
// the start of a control sequence or a broken character.
bool echoes(int code) {
    return (code >= 0x20 && code < 0x7f) || code == '\r' || code == '\n' || code == '\b' || code == '\t';
}

// ---- key decoding ----

struct decoded {
    enum status_t { key, incomplete, unknown } status;
    std::size_t length;  // bytes taken, for key and unknown
    int code;            // for key: a scan code, or 27 for the Escape key
    bool extended;
};

decoded extended_key(std::size_t length, int scan) { return {decoded::key, length, scan, true}; }
decoded unknown_sequence(std::size_t length) { return {decoded::unknown, length, 0, false}; }
decoded incomplete_sequence() { return {decoded::incomplete, 0, 0, false}; }

// The number in ESC [ n ~ (the first parameter; a modifier after ';' is not looked at).
int first_parameter(std::string_view parameters) {
    int n = 0;
    for (const char c : parameters) {
        if (c < '0' || c > '9') {
            break;
        }
        n = n * 10 + (c - '0');
    }
    return n;
}

int scan_of_tilde_key(int n) {
    switch (n) {
    case 1:
    case 7: return home;
    case 2: return insert;
    case 3: return del;
    case 4:
    case 8: return end;
    case 5: return page_up;
    case 6: return page_down;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return f1 + (n - 11);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return f6 + (n - 17);
    case 23: return f11;
    case 24: return f12;
    default: return 0;
    }
}

// Final letters shared by ESC [ and ESC O: cursor keys, Home, End, F1..F4.
int scan_of_letter(char c) {
    switch (c) {
    case 'A': return up;
    case 'B': return down;
    case 'C': return right;
    case 'D': return left;
    case 'H': return home;
    case 'F': return end;
    case 'P':
    case 'Q':
    case 'R':
    case 'S': return f1 + (c - 'P');
    default: return 0;
    }
}

decoded control_sequence_key(std::string_view parameters, char final_byte, std::size_t length) {
    int scan = 0;
    if (final_byte == '~') {
        scan = scan_of_tilde_key(first_parameter(parameters));
    } else if (final_byte == 'Z') {
        scan = shift_tab;
    } else {
        scan = scan_of_letter(final_byte);
    }
    return scan != 0 ? extended_key(length, scan) : unknown_sequence(length);
}

// ESC [ parameters intermediates final, as ECMA-48 builds it; the Linux console's F1..F5 are
// ESC [ [ A..E.
decoded control_sequence(std::string_view s) {
    if (s.size() < 3) {
        return incomplete_sequence();
    }
    if (s[2] == '[') {
        if (s.size() < 4) {
            return incomplete_sequence();
        }
        return s[3] >= 'A' && s[3] <= 'E' ? extended_key(4, f1 + (s[3] - 'A')) : unknown_sequence(4);
    }
    std::size_t i = 2;
    while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3f) {
        ++i;
    }
    const std::size_t parameters_end = i;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) {
        ++i;
    }
    if (i >= longest_sequence) {
        return unknown_sequence(i);
    }
    if (i == s.size()) {
        return incomplete_sequence();
    }
    if (s[i] < 0x40 || s[i] > 0x7e) {
        return unknown_sequence(i);  // broken off: the byte that broke it is read on its own
    }
    return control_sequence_key(s.substr(2, parameters_end - 2), s[i], i + 1);
}

// s starts with ESC.
decoded escape_sequence(std::string_view s) {
    if (s.size() < 2) {
        return incomplete_sequence();
    }
    if (s[1] == '[') {
        return control_sequence(s);
    }
    if (s[1] == 'O') {
        if (s.size() < 3) {
            return incomplete_sequence();
        }
        const int scan = scan_of_letter(s[2]);
        return scan != 0 ? extended_key(3, scan) : unknown_sequence(3);
    }
    if (s[1] == ESC) {
        return {decoded::key, 1, 27, false};  // Escape pressed twice: the second begins anew
    }
    return unknown_sequence(2);  // ESC and a character: Alt with a key, which has no code here
}

void put_extended(int scan) {
    key_codes.push_back(0);
    key_codes.push_back(scan);
}

// A NUL byte (Ctrl+@) is an extended key on the PC as well, so a 0 always announces a scan code.
// Terminals send DEL for the Backspace key, which the PC reports as BS.
void put_byte(char byte) {
    if (byte == '\0') {
        put_extended(ctrl_at);
    } else if (byte == '\x7f') {
        key_codes.push_back('\b');
    } else {
        key_codes.push_back(static_cast<unsigned char>(byte));
    }
}

// Turns the undecoded bytes into key codes. An escape sequence cut off at the end is kept for the
// rest while more may come; otherwise a lone ESC is the Escape key and any other part is dropped.
void decode(bool more_may_come) {
    std::size_t at = 0;
    while (at < undecoded.size()) {
        if (undecoded[at] != ESC) {
            put_byte(undecoded[at++]);
            continue;
        }
        const decoded d = escape_sequence(std::string_view(undecoded).substr(at));
        if (d.status == decoded::incomplete) {
            if (more_may_come) {
                break;
            }
            if (undecoded.size() - at == 1) {
                key_codes.push_back(27);
            }
            at = undecoded.size();
        } else {
            if (d.status == decoded::key && d.extended) {
                put_extended(d.code);
            } else if (d.status == decoded::key) {
                key_codes.push_back(d.code);
            }
            at += d.length;
        }
    }
    undecoded.erase(0, at);
}

void note_end_of_input() {
    input_ended = true;
    request_leave(0);
}

// Appends what one read brings; false when nothing came.
bool read_some(bool wait) {
    char bytes[64];
    const long got = terminal_read(bytes, sizeof bytes, wait);
    if (got < 0) {
        note_end_of_input();
        return false;
    }
    undecoded.append(bytes, static_cast<std::size_t>(got));
    return got > 0;
}

// Reads what the terminal has (with wait set, at least one byte) and decodes it. The rest of a
// special key's sequence is waited for a moment; it is only missing when it was the Escape key.
void take_terminal_input(bool wait) {
    if (!read_some(wait)) {
        decode(false);
        return;
    }
    decode(true);
    while (!undecoded.empty() && terminal_wait_input(escape_key_wait_ms) && read_some(false)) {
        decode(true);
    }
    decode(false);
}

void fetch_keys(bool wait) {
    if (event_pump != nullptr) {
        event_pump(wait);
    } else if (!input_ended) {
        take_terminal_input(wait);
    }
}

}  // namespace

int cprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = dos_vformat(format, args);
    va_end(args);
    write_screen(text);
    return static_cast<int>(text.size());
}

// The background colour is left as it is.
void textcolor(int color) {
    if (!terminal_output_is_tty()) {
        return;
    }
    char sequence[16];
    const int blink = (color & 128) != 0 ? 5 : 25;
    const int n = std::snprintf(sequence, sizeof sequence, "\x1b[%d;%dm", blink, ansi_foreground(color & 15));
    write_terminal(std::string_view(sequence, static_cast<std::size_t>(n)));
    attributes_set = true;
}

// Back to the terminal's own attributes: light grey on black on the PC.
void textmode(int) {
    if (!terminal_output_is_tty()) {
        return;
    }
    write_terminal("\x1b[0m");
    attributes_set = false;
}

// The window's pump also presents the screen, so it runs on every call, whatever is buffered. A program looks for
// keys between its steps, so a stop that was asked for happens here.
int kbhit() {
    lifecycle_stop_if_requested();
    if (event_pump != nullptr || key_codes.empty()) {
        fetch_keys(false);
    }
    return key_codes.empty() ? 0 : 1;
}

// A wait that ends without a key (the input ended, or a request to leave) has no key to give, so the program ends
// here through every clean-up stage, the program's own last step first, wherever it waits.
int getch() {
    while (key_codes.empty()) {
        lifecycle_stop_if_requested();
        if (input_ended || leave_requested()) {
            leave_now(leave_status());
        }
        fetch_keys(true);
    }
    const int code = key_codes.front();
    key_codes.pop_front();
    scan_code_follows = code == 0 && !scan_code_follows;
    return code;
}

int getche() {
    const bool is_scan_code = scan_code_follows;
    const int code = getch();
    if (!is_scan_code && echoes(code)) {
        const char c = static_cast<char>(code);
        write_screen(std::string_view(&c, 1));
    }
    return code;
}

void keyboard_put(int code) { key_codes.push_back(code); }

void keyboard_set_event_pump(void (*pump)(bool wait)) { event_pump = pump; }

bool keyboard_take_terminal_input() {
    if (!input_ended) {
        take_terminal_input(false);
    }
    return !key_codes.empty();
}

bool keyboard_input_ended() { return input_ended; }

void textscreen_reset() {
    key_codes.clear();
    undecoded.clear();
    input_ended = false;
    event_pump = nullptr;
    scan_code_follows = false;
    at_line_start = true;
    attributes_set = false;
}
