// SPDX-License-Identifier: GPL-2.0-or-later
// Keys typed into the window as the PC's key codes (see textscreen.h). The window system sends a
// printable character as UTF-8 text and every key press as a key symbol with its modifiers: the
// text gives the characters, the key press the extended keys and the control codes. Nothing here
// needs a window, so the translation is checked on its own.
#pragma once

#include <SDL_keycode.h>

#include <vector>

// The key codes of text input: ASCII's printable characters as themselves, the Latin-1 characters
// that code page 437 has as their code there. Control characters give none, since their keys come
// as key presses; neither do characters that code page 437 lacks nor malformed UTF-8.
std::vector<int> key_codes_of_text(const char* utf8);

// The key codes of a key press, modifiers being SDL's KMOD_ bits: 0 and the scan code for an
// extended key, the control code for Enter, Escape, Backspace, Tab and Ctrl+letter; none for a key
// whose character comes as text. The keypad gives cursor keys while Num Lock is off, else digits
// as text.
std::vector<int> key_codes_of_key_press(SDL_Keycode key, Uint16 modifiers);
