// SPDX-License-Identifier: GPL-2.0-or-later
// The panel's window with SDL2.
//
// The program never calls in here itself: initgraph and closegraph open and close the window
// through the presenter hook, and kbhit and getch call its event pump while it is open. The pump
// is cheap when it has nothing to do, because it runs once per turn of the main loop: it presents
// a new frame only when the display could show one and the framebuffer changed, and fetches the
// window system's events only every few milliseconds.
#include "platform/window/window.h"

#include "platform/core/frontend.h"
#include "platform/core/graphics.h"
#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/core/textscreen.h"
#include "platform/window/window_keys.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* title = "leitpult";
constexpr int fallback_refresh_hz = 60;
// Keys are taken at least this often while the loop runs; a key waits no longer than this.
constexpr Uint64 event_interval_ms = 4;
// A wait for a key with nothing to present looks at requests to leave this often.
constexpr int idle_wait_ms = 100;

struct window_state {
    SDL_Window* window = nullptr;
    SDL_Surface* surface = nullptr;  // the window's pixels; fetched again after a resize
    int scale = 1;                   // each screen pixel is scale x scale window pixels
    int left = 0;                    // where the screen's top left pixel lies in the window
    int top = 0;
    std::vector<std::uint8_t> shown_pixels;  // the colour indices as last presented
    std::array<Uint32, 16> shown_colours{};  // the window's pixel values they were shown in
    bool whole_window_due = true;            // first frame, uncovered or resized
    Uint64 frame_interval_ms = 1000 / fallback_refresh_hz;
    Uint64 last_present_ms = 0;
    Uint64 last_events_ms = 0;
    std::uint64_t presented_version = 0;
    bool key_arrived = false;
};

window_state shown;

// ---- presenting ----
//
// The window shows what changed since the last frame only: the screen is compared with the copy
// last shown, band by band, and only the changed part of each band is scaled into the window's
// pixels and handed to the window system. The pointer moving costs a small area, not a whole
// scaled frame, so presenting at the display's rate takes little of the main loop's time.

constexpr int band_rows = 16;

struct region {
    int x, y, w, h;  // in screen pixels
};

// The screen's largest whole multiple that fits the window, centred.
void fit_into_window() {
    const int w = shown.surface->w;
    const int h = shown.surface->h;
    shown.scale = std::max(1, std::min(w / SCREEN_WIDTH, h / SCREEN_HEIGHT));
    shown.left = (w - SCREEN_WIDTH * shown.scale) / 2;
    shown.top = (h - SCREEN_HEIGHT * shown.scale) / 2;
}

bool surface_ready() {
    if (shown.surface != nullptr) {
        return true;
    }
    SDL_Surface* surface = SDL_GetWindowSurface(shown.window);
    if (surface == nullptr) {
        return false;
    }
    if (surface->format->BytesPerPixel != 4) {
        SDL_SetError("the display has %d bytes per pixel; 4 are needed", surface->format->BytesPerPixel);
        return false;
    }
    shown.surface = surface;
    fit_into_window();
    shown.whole_window_due = true;
    return true;
}

std::array<Uint32, 16> window_colours() {
    std::array<Uint32, 16> colours{};
    for (int c = 0; c < 16; ++c) {
        const std::uint32_t rgb = palette_rgb(c);
        colours[static_cast<std::size_t>(c)] =
            SDL_MapRGB(shown.surface->format, (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
    }
    return colours;
}

// Scales one region of the screen into the window's pixels, clipped to the window: one window row
// is built per screen row and copied scale times.
void draw_region(const region& r, const std::array<Uint32, 16>& colours) {
    SDL_Surface* s = shown.surface;
    const int first_column = std::max(0, shown.left + r.x * shown.scale);
    const int end_column = std::min(s->w, shown.left + (r.x + r.w) * shown.scale);
    if (first_column >= end_column) {
        return;
    }
    static std::vector<Uint32> window_row;
    window_row.resize(static_cast<std::size_t>(end_column - first_column));
    const std::uint8_t* screen = framebuffer();
    for (int y = r.y; y < r.y + r.h; ++y) {
        const std::uint8_t* screen_row = screen + static_cast<std::size_t>(y) * SCREEN_WIDTH;
        for (int column = first_column; column < end_column; ++column) {
            const int x = (column - shown.left) / shown.scale;
            window_row[static_cast<std::size_t>(column - first_column)] = colours[screen_row[x] & 15];
        }
        for (int copy = 0; copy < shown.scale; ++copy) {
            const int window_y = shown.top + y * shown.scale + copy;
            if (window_y < 0 || window_y >= s->h) {
                continue;
            }
            auto* target = static_cast<std::uint8_t*>(s->pixels) + static_cast<std::size_t>(window_y) * s->pitch +
                           static_cast<std::size_t>(first_column) * 4;
            std::memcpy(target, window_row.data(), window_row.size() * 4);
        }
    }
}

SDL_Rect window_rect_of(const region& r) {
    SDL_Rect rect{shown.left + r.x * shown.scale, shown.top + r.y * shown.scale, r.w * shown.scale, r.h * shown.scale};
    const SDL_Rect whole{0, 0, shown.surface->w, shown.surface->h};
    SDL_Rect visible{};
    SDL_IntersectRect(&rect, &whole, &visible);
    return visible;
}

// Per band of rows, the columns from the first to the last pixel that differs from what was shown.
std::vector<region> changed_regions() {
    std::vector<region> changed;
    const std::uint8_t* now = framebuffer();
    for (int band = 0; band < SCREEN_HEIGHT; band += band_rows) {
        int first = SCREEN_WIDTH;
        int last = -1;
        for (int y = band; y < band + band_rows; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * SCREEN_WIDTH;
            const std::uint8_t* a = now + row;
            const std::uint8_t* b = shown.shown_pixels.data() + row;
            if (std::memcmp(a, b, SCREEN_WIDTH) == 0) {
                continue;
            }
            int l = 0;
            while (a[l] == b[l]) ++l;
            int r = SCREEN_WIDTH - 1;
            while (a[r] == b[r]) --r;
            first = std::min(first, l);
            last = std::max(last, r);
        }
        if (last >= first) {
            changed.push_back({first, band, last - first + 1, band_rows});
        }
    }
    return changed;
}

void show_whole_window(const std::array<Uint32, 16>& colours) {
    SDL_FillRect(shown.surface, nullptr, SDL_MapRGB(shown.surface->format, 0, 0, 0));
    draw_region({0, 0, SCREEN_WIDTH, SCREEN_HEIGHT}, colours);
    SDL_UpdateWindowSurface(shown.window);
    shown.whole_window_due = false;
}

void show_changes(const std::array<Uint32, 16>& colours) {
    const std::vector<region> changed = changed_regions();
    if (changed.empty()) {
        return;
    }
    std::vector<SDL_Rect> rects;
    for (const region& r : changed) {
        draw_region(r, colours);
        const SDL_Rect visible = window_rect_of(r);
        if (visible.w > 0 && visible.h > 0) {
            rects.push_back(visible);
        }
    }
    if (rects.empty()) {
        return;
    }
    SDL_UpdateWindowSurfaceRects(shown.window, rects.data(), static_cast<int>(rects.size()));
}

void present(Uint64 now) {
    shown.last_present_ms = now;
    if (!surface_ready()) {
        return;
    }
    const std::array<Uint32, 16> colours = window_colours();
    if (colours != shown.shown_colours) {
        shown.whole_window_due = true;  // the background colour changed
    }
    if (shown.whole_window_due) {
        show_whole_window(colours);
    } else {
        show_changes(colours);
    }
    shown.shown_colours = colours;
    std::memcpy(shown.shown_pixels.data(), framebuffer(), shown.shown_pixels.size());
    shown.presented_version = framebuffer_version();
}

bool frame_waiting() { return shown.whole_window_due || framebuffer_version() != shown.presented_version; }

void present_if_due(Uint64 now) {
    if (frame_waiting() && now - shown.last_present_ms >= shown.frame_interval_ms) {
        present(now);
    }
}

// ---- keys ----

void put_keys(const std::vector<int>& codes) {
    for (const int code : codes) {
        keyboard_put(code);
        shown.key_arrived = true;
    }
}

// Ctrl-C in the window is the operator's way out, as it is on a terminal: the program leaves as
// on SIGINT, switching the motor off.
bool is_interrupt_key(const SDL_Keysym& k) {
    const bool ctrl_only = (k.mod & KMOD_CTRL) != 0 && (k.mod & (KMOD_ALT | KMOD_SHIFT | KMOD_GUI | KMOD_MODE)) == 0;
    return ctrl_only && k.sym == SDLK_c;
}

void take_key_press(const SDL_Keysym& k) {
    if (is_interrupt_key(k)) {
        request_leave(128 + SIGINT);
        return;
    }
    put_keys(key_codes_of_key_press(k.sym, k.mod));
}

// ---- events ----

void handle(const SDL_Event& e) {
    switch (e.type) {
    case SDL_QUIT: request_leave(0); break;
    case SDL_TEXTINPUT: put_keys(key_codes_of_text(e.text.text)); break;
    case SDL_KEYDOWN: take_key_press(e.key.keysym); break;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            shown.surface = nullptr;  // the old one is gone with the old size
            shown.whole_window_due = true;
        } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED) {
            shown.whole_window_due = true;
        }
        break;
    default: break;
    }
}

// One pump of the window system, then everything it queued, without pumping again per event.
void take_events(Uint64 now) {
    SDL_PumpEvents();
    SDL_Event e;
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
        handle(e);
    }
    shown.last_events_ms = now;
}

// Sleeps in the window system until an event comes, or the next frame is due when there is one
// to show; otherwise at most idle_wait_ms, so that a signal's request to leave is seen.
void wait_for_events() {
    const Uint64 now = SDL_GetTicks64();
    const Uint64 next_frame = shown.last_present_ms + shown.frame_interval_ms;
    int timeout_ms = idle_wait_ms;
    if (frame_waiting()) {
        timeout_ms = next_frame > now ? static_cast<int>(next_frame - now) : 1;
    }
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, timeout_ms) == 1) {
        handle(e);
    }
    take_events(SDL_GetTicks64());
}

// The event pump that kbhit and getch call: a frame when one is due, the window's events every
// event_interval_ms; with wait set it goes on until a key arrives or the program is asked to leave.
void pump_events_and_present(bool wait) {
    shown.key_arrived = false;
    Uint64 now = SDL_GetTicks64();
    present_if_due(now);
    if (now - shown.last_events_ms >= event_interval_ms || wait) {
        take_events(now);
    }
    while (wait && !shown.key_arrived && !leave_requested()) {
        wait_for_events();
        now = SDL_GetTicks64();
        present_if_due(now);
    }
}

// ---- opening and closing ----

// SIGINT and SIGTERM are the program's own requests to leave, not window events.
void leave_signals_to_the_program() { SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1"); }

// The largest whole multiple of 640x480 that fits the display, at least 1.
int initial_scale() {
    SDL_Rect usable;
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0) {
        return 1;
    }
    return std::max(1, std::min(usable.w / SCREEN_WIDTH, usable.h / SCREEN_HEIGHT));
}

Uint64 frame_interval_of_display() {
    SDL_DisplayMode mode;
    const int index = SDL_GetWindowDisplayIndex(shown.window);
    if (index >= 0 && SDL_GetCurrentDisplayMode(index, &mode) == 0 && mode.refresh_rate > 0) {
        return static_cast<Uint64>(std::max(1, 1000 / mode.refresh_rate));
    }
    return 1000 / fallback_refresh_hz;
}

// On X11 the window's pixels go to the server directly (shared memory) rather than through an
// OpenGL texture, which would send the whole window on every frame.
void send_pixels_directly() {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver != nullptr && std::strcmp(driver, "x11") == 0) {
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    }
}

bool create_window() {
    const int scale = initial_scale();
    shown.window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, SCREEN_WIDTH * scale,
                                    SCREEN_HEIGHT * scale, SDL_WINDOW_RESIZABLE);
    if (shown.window == nullptr) {
        return false;
    }
    send_pixels_directly();
    shown.shown_pixels.assign(static_cast<std::size_t>(SCREEN_WIDTH) * SCREEN_HEIGHT, 0);
    return surface_ready();
}

void destroy_window() {
    if (shown.window != nullptr) SDL_DestroyWindow(shown.window);
    shown = window_state{};
}

void close_window() {
    if (shown.window == nullptr) {
        return;
    }
    frontend_pump_stop(pump_events_and_present);
    SDL_StopTextInput();
    destroy_window();
    SDL_Quit();
}

// The panel cannot be shown: the program is asked to leave, so that the main loop ends after
// its first turn and switches the motor off, with the status of a device that cannot be opened.
void report_failed_open() {
    message("cannot open the window: %s", SDL_GetError());
    destroy_window();
    SDL_Quit();
    request_leave(2);
}

void open_window() {
    close_window();
    leave_signals_to_the_program();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0 || !create_window()) {
        report_failed_open();
        return;
    }
    shown.frame_interval_ms = frame_interval_of_display();
    SDL_StartTextInput();
    frontend_pump_start(pump_events_and_present, pump_role::takes_keys);
    present(SDL_GetTicks64());
}

const presenter window_presenter{open_window, close_window};

// SDL falls back to a driver that shows nothing when it finds no display; that counts only when
// someone asked for it by name.
bool shows_nothing(const char* driver) {
    const bool invisible =
        driver != nullptr && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0);
    return invisible && std::getenv("SDL_VIDEODRIVER") == nullptr;
}

// The Wayland client library prints an error of its own when it finds no runtime folder
// (XDG_RUNTIME_DIR, an absolute path), where a display's socket would be; without one, and
// without an absolute WAYLAND_DISPLAY, no Wayland display can be reached.
bool wayland_unreachable() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const bool runtime_folder = runtime != nullptr && runtime[0] == '/';
    const bool absolute_display = display != nullptr && display[0] == '/';
    return !runtime_folder && !absolute_display;
}

// SDL is not sent to a display it cannot reach, so that the panel's message is the only one.
void try_only_reachable_displays() {
    if (std::getenv("SDL_VIDEODRIVER") == nullptr && wayland_unreachable()) {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,offscreen");
    }
}

std::string no_display_reason() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return "no display found, DISPLAY is not set";
    }
    return std::string("no display found at DISPLAY=") + display;
}

}  // namespace

bool window_available(std::string* why_not) {
    leave_signals_to_the_program();
    try_only_reachable_displays();
    std::string reason;
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        reason = SDL_GetError();
    } else if (shows_nothing(SDL_GetCurrentVideoDriver())) {
        reason = no_display_reason();
    } else {
        return true;
    }
    if (why_not != nullptr) {
        *why_not = reason;
    }
    SDL_Quit();
    return false;
}

void window_install() { graphics_add_presenter(&window_presenter); }
