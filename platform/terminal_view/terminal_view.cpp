// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/terminal_view/terminal_view.h"

#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/core/frontend.h"
#include "platform/core/graphics.h"
#include "platform/core/paneltext.h"
#include "platform/core/textscreen.h"
#include "platform/host/terminal.h"
#include "platform/terminal_view/cell_picture.h"
#include "platform/terminal_view/terminfo_screen.h"

#include <array>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <string>

namespace {

using view_clock = std::chrono::steady_clock;
constexpr auto frame_interval = std::chrono::milliseconds(33);
// A wait for a key with nothing to show looks at requests to leave this often.
constexpr int idle_wait_ms = 100;

constexpr int CELL_COUNT = TEXT_COLUMNS * TEXT_ROWS;

// What each cell shows on the terminal, and what it was drawn from: a cell is looked at again
// only when its pixels or its text changed.
struct shown_cell {
    cell_look look{U' ', 0};
    std::uint64_t tile_version = 0;
    int text_character = -1;
};

struct view_state {
    bool open = false;
    bool on_screen = false;  // the alternate screen is shown
    bool whole_due = true;   // every cell is written anew: first frame, resized, back on screen
    bool too_small = false;  // the size note stands in place of the panel
    bool lost = false;       // the terminal took nothing for too long
    int width = 0;
    int height = 0;
    character_set set = character_set::unicode;
    view_clock::time_point last_frame{};
    std::uint64_t presented_version = 0;
    std::array<shown_cell, CELL_COUNT> cells{};
};

view_state view;

// The locale's character encoding decides between braille and ASCII; the program's own locale
// stays "C".
character_set character_set_of_locale() {
    const char* before = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = before != nullptr ? before : "C";
    std::setlocale(LC_CTYPE, "");
    const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, saved.c_str());
    return utf8 ? character_set::unicode : character_set::ascii;
}

void read_size() {
    if (!terminal_size(&view.width, &view.height)) {
        view.width = TEXT_COLUMNS;  // a terminal that tells no size is taken to be large enough
        view.height = TEXT_ROWS;
    }
    view.too_small = view.width < TEXT_COLUMNS || view.height < TEXT_ROWS;
}

// Named as a message would be, and wrapped at spaces to the terminal's width, so that a narrow
// terminal still shows that q quits.
void show_size_note() {
    const char* program = messages_program_name();
    char note[160];
    std::snprintf(note, sizeof note, "%s%sthe panel needs %d x %d; this terminal is %d x %d. q still quits.",
                  program != nullptr ? program : "", program != nullptr ? ": " : "", TEXT_COLUMNS, TEXT_ROWS,
                  view.width, view.height);
    screen_clear();
    int column = 1;
    int row = 1;
    for (const char* word = note; *word != '\0' && row <= view.height;) {
        const int length = static_cast<int>(std::strcspn(word, " "));
        if (column > 1 && column + length - 1 > view.width) {
            column = 1;
            ++row;
        }
        for (int i = 0; i <= length && word[i] != '\0' && column <= view.width && row <= view.height; ++i, ++column) {
            screen_put(column, row, static_cast<unsigned char>(word[i]), light_grey);
        }
        word += word[length] == ' ' ? length + 1 : length;
    }
}

// The bottom right cell is left out where writing it would scroll the panel up a line.
bool cell_can_be_written(int column, int row) {
    const bool last_cell = column == view.width && row == view.height;
    return !(last_cell && screen_scrolls_at_last_cell());
}

void draw_cell(int column, int row, bool whole) {
    shown_cell& shown = view.cells[static_cast<std::size_t>((row - 1) * TEXT_COLUMNS + (column - 1))];
    const std::uint64_t version = tile_version(column, row);
    const int text_character = paneltext_character_at(column, row);
    if (!whole && version == shown.tile_version && text_character == shown.text_character) {
        return;
    }
    shown.tile_version = version;
    shown.text_character = text_character;
    const cell_look look = look_of_cell(column, row, view.set);
    if ((whole || look != shown.look) && cell_can_be_written(column, row)) {
        screen_put(column, row, look.character, look.colour);
    }
    shown.look = look;
}

void draw_panel(bool whole) {
    if (whole) screen_clear();
    for (int row = 1; row <= TEXT_ROWS; ++row) {
        for (int column = 1; column <= TEXT_COLUMNS; ++column) {
            draw_cell(column, row, whole);
        }
    }
}

void enter_screen() {
    screen_enter();
    view.on_screen = true;
    view.whole_due = true;
}

void present() {
    if (!view.on_screen) enter_screen();
    if (view.whole_due) read_size();
    if (view.too_small) {
        if (view.whole_due) show_size_note();
    } else {
        draw_panel(view.whole_due);
    }
    screen_flush();
    view.whole_due = false;
    view.presented_version = framebuffer_version();
}

bool frame_waiting() { return !view.on_screen || view.whole_due || framebuffer_version() != view.presented_version; }

// A terminal that stopped taking the frames is a display lost: the program is asked to leave (with the motor off,
// as on every way out) and says why at the end.
void note_lost_terminal() {
    view.lost = true;
    request_leave(1);
}

// A new frame only once the terminal has taken the one before; the cells that changed meanwhile go out with it.
void present_if_due() {
    if (view.lost) return;
    const view_clock::time_point now = view_clock::now();
    if (now - view.last_frame < frame_interval) return;
    if (terminal_resized()) view.whole_due = true;
    if (!screen_ready_for_frame()) {
        view.last_frame = now;
        if (terminal_output_lost()) note_lost_terminal();
        return;
    }
    if (!frame_waiting()) return;
    view.last_frame = now;
    present();
}

int milliseconds_to_next_frame() {
    if (!frame_waiting()) return idle_wait_ms;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(view.last_frame + frame_interval - view_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 1;
}

// The event pump that kbhit and getch call: a frame when one is due, the terminal's keys; with
// wait set it goes on until a key arrives, the input ends or the program is asked to leave.
void pump_keys_and_present(bool wait) {
    present_if_due();
    bool key_waiting = keyboard_take_terminal_input();
    while (wait && !key_waiting && !leave_requested() && !keyboard_input_ended()) {
        terminal_wait_input(milliseconds_to_next_frame());
        present_if_due();
        key_waiting = keyboard_take_terminal_input();
    }
}

// Before a message, and at every way out: the message goes to the normal screen. A view that is
// still open comes back with its next frame.
void leave_screen() {
    if (!view.on_screen) return;
    screen_leave();
    view.on_screen = false;
}

void open_view() {
    view.open = true;
    view.set = character_set_of_locale();
    view.cells.fill(shown_cell{});
    lifecycle_at_leave(leave_stage::graphics_screen, leave_screen, screen_leave_at_once);
    frontend_pump_start(pump_keys_and_present, pump_role::takes_keys);
    terminal_resized();  // from now on a resize is noted
    view.last_frame = view_clock::now();
    present();
}

void close_view() {
    if (!view.open) return;
    frontend_pump_stop(pump_keys_and_present);
    leave_screen();
    view.open = false;
    if (terminal_output_lost()) {
        message("the terminal took no output for %d s and counts as lost", terminal_lost_after_ms() / 1000);
    }
}

const presenter terminal_presenter{open_view, close_view};

}  // namespace

bool terminal_view_available(std::string* why_not) {
    if (!terminal_output_is_tty()) {
        *why_not = "standard output is not a terminal";
        return false;
    }
    return screen_setup(why_not);
}

void terminal_view_install() { graphics_add_presenter(&terminal_presenter); }
