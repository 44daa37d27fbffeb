// SPDX-License-Identifier: GPL-2.0-or-later
// The window's keys as PC key codes: UTF-8 text to code page 437, key symbols to scan codes and
// control codes.
#include "platform/window/window_keys.h"

#include "platform/core/textscreen.h"

#include <array>
#include <cstdint>

namespace {

// Latin-1 characters that code page 437 has, from U+00A0 on; 0 where it has none.
constexpr std::array<std::uint8_t, 96> cp437_of_latin1 = {
    255, 173, 155, 156, 0,   157, 0,   0,   0,   0,   166, 174, 170, 0,   0,   0,    // A0..AF
    248, 241, 253, 0,   0,   230, 0,   250, 0,   0,   167, 175, 172, 171, 0,   168,  // B0..BF
    0,   0,   0,   0,   142, 143, 146, 128, 0,   144, 0,   0,   0,   0,   0,   0,    // C0..CF
    0,   165, 0,   0,   0,   0,   153, 0,   0,   0,   0,   0,   154, 0,   0,   225,  // D0..DF
    133, 160, 131, 0,   132, 134, 145, 135, 138, 130, 136, 137, 141, 161, 140, 139,  // E0..EF
    0,   164, 149, 162, 147, 0,   148, 246, 0,   151, 163, 150, 129, 0,   0,   152,  // F0..FF
};

// The next code point of UTF-8 text; advances past it. Malformed bytes count as U+FFFD.
char32_t next_code_point(const unsigned char*& p) {
    const unsigned char lead = *p++;
    int continuation = 0;
    char32_t cp = 0xFFFD;
    if (lead < 0x80) {
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        continuation = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        continuation = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        continuation = 3;
        cp = lead & 0x07;
    } else {
        return 0xFFFD;
    }
    for (; continuation > 0; --continuation) {
        if ((*p & 0xC0) != 0x80) {
            return 0xFFFD;
        }
        cp = (cp << 6) | (*p++ & 0x3F);
    }
    return cp;
}

// The code page 437 character of a code point; 0 where it has none or it is a control character.
int cp437_of(char32_t cp) {
    if (cp >= 0x20 && cp < 0x7F) {
        return static_cast<int>(cp);
    }
    if (cp >= 0xA0 && cp <= 0xFF) {
        return cp437_of_latin1[cp - 0xA0];
    }
    return 0;
}

// PC scan code of a special key; 0 for a key that has none or comes as text input.
int scan_code_of(SDL_Keycode key, bool num_lock) {
    switch (key) {
    case SDLK_UP: return scan_code::up;
    case SDLK_DOWN: return scan_code::down;
    case SDLK_RIGHT: return scan_code::right;
    case SDLK_LEFT: return scan_code::left;
    case SDLK_HOME: return scan_code::home;
    case SDLK_END: return scan_code::end;
    case SDLK_PAGEUP: return scan_code::page_up;
    case SDLK_PAGEDOWN: return scan_code::page_down;
    case SDLK_INSERT: return scan_code::insert;
    case SDLK_DELETE: return scan_code::del;
    case SDLK_F11: return scan_code::f11;
    case SDLK_F12: return scan_code::f12;
    default: break;
    }
    if (key >= SDLK_F1 && key <= SDLK_F10) {
        return scan_code::f1 + static_cast<int>(key - SDLK_F1);
    }
    if (num_lock) {
        return 0;  // the keypad's digits arrive as text
    }
    switch (key) {
    case SDLK_KP_8: return scan_code::up;
    case SDLK_KP_2: return scan_code::down;
    case SDLK_KP_6: return scan_code::right;
    case SDLK_KP_4: return scan_code::left;
    case SDLK_KP_7: return scan_code::home;
    case SDLK_KP_1: return scan_code::end;
    case SDLK_KP_9: return scan_code::page_up;
    case SDLK_KP_3: return scan_code::page_down;
    case SDLK_KP_0: return scan_code::insert;
    case SDLK_KP_PERIOD: return scan_code::del;
    default: return 0;
    }
}

// Keys that give a control code; their text input, if any, is dropped by SDL as control text.
// Ctrl together with Alt or AltGr gives none: AltGr types a character of its own (AltGr+q is @ on
// a German keyboard), which comes as text.
int control_code_of(SDL_Keycode key, Uint16 modifiers) {
    switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return 13;
    case SDLK_ESCAPE: return 27;
    case SDLK_BACKSPACE: return 8;
    case SDLK_TAB: return 9;
    default: break;
    }
    const bool ctrl_only = (modifiers & KMOD_CTRL) != 0 && (modifiers & (KMOD_ALT | KMOD_MODE)) == 0;
    if (ctrl_only && key >= SDLK_a && key <= SDLK_z) {
        return 1 + static_cast<int>(key - SDLK_a);
    }
    return 0;
}

}  // namespace

std::vector<int> key_codes_of_text(const char* utf8) {
    std::vector<int> codes;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    while (*p != 0) {
        const int code = cp437_of(next_code_point(p));
        if (code != 0) {
            codes.push_back(code);
        }
    }
    return codes;
}

std::vector<int> key_codes_of_key_press(SDL_Keycode key, Uint16 modifiers) {
    const int scan = scan_code_of(key, (modifiers & KMOD_NUM) != 0);
    if (scan != 0) {
        return {0, scan};
    }
    const int control = control_code_of(key, modifiers);
    if (control != 0) {
        return {control};
    }
    return {};
}
