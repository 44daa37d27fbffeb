// SPDX-License-Identifier: GPL-2.0-or-later
// The window's keys to PC key codes, without a window: key presses of the special keys, the keypad
// with and without Num Lock, the control keys and Ctrl+letters; text input from UTF-8 to code page
// 437, with characters it lacks, control characters and malformed UTF-8 giving no code.

#include "platform/core/textscreen.h"
#include "platform/window/window_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace scan_code;

// Checks two pure conversions by tables of cases: a key press with its modifiers to PC key codes,
// and UTF-8 text to code page 437 codes. Each table row is a parameter of one of two test bodies,
// and the suites below only supply rows. Together they pin down a division of work: a key that
// types a character gives no code as a press and gets it from the text input, while control keys
// give theirs as a press and none as text. A change to one conversion therefore has to be checked
// against the other, or keys arrive twice or not at all.
struct key_press_case {
    // Shown in failure messages through PrintTo; it plays no part in the comparison.
    const char* name;
    SDL_Keycode key;
    // An int because or-ing two KMOD_ values yields one; the test body narrows it to the Uint16
    // that the conversion is called with.
    int modifiers;  // SDL's KMOD_ bits
    // The expected codes in the order they are to be read: 0 and a scan code for an extended key,
    // one code for a plain key, empty when the press must give nothing.
    std::vector<int> codes;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of key_press_case. Without it a failure would show the struct as raw bytes.
void PrintTo(const key_press_case& c, std::ostream* os) { *os << c.name; }

// Holds no state: the conversion is called with nothing but the row's values, so neither a window
// nor a set-up step is needed.
class WindowKeyPress : public ::testing::TestWithParam<key_press_case> {};

TEST_P(WindowKeyPress, GivesThePcCodes) {
    const key_press_case& c = GetParam();
    // Comparing whole vectors also catches a surplus code or a wrong order, such as the scan code
    // ahead of its 0.
    EXPECT_EQ(key_codes_of_key_press(c.key, static_cast<Uint16>(c.modifiers)), c.codes);
}

// Shift and Num Lock must not alter the cursor keys: Shift+Up gives the same two codes as Up, and
// Num Lock matters to the keypad only.
INSTANTIATE_TEST_SUITE_P(CursorKeys, WindowKeyPress,
                         testing::Values(key_press_case{"Up", SDLK_UP, KMOD_NONE, {0, up}},
                                         key_press_case{"Down", SDLK_DOWN, KMOD_NONE, {0, down}},
                                         key_press_case{"Right", SDLK_RIGHT, KMOD_NONE, {0, right}},
                                         key_press_case{"Left", SDLK_LEFT, KMOD_NONE, {0, left}},
                                         key_press_case{"Shift+Up", SDLK_UP, KMOD_LSHIFT, {0, up}},
                                         key_press_case{"Up with Num Lock", SDLK_UP, KMOD_NUM, {0, up}}));

// Without Num Lock the digits act as the cursor and editing keys, so 8 gives 0 and the code for
// up. The 5 has no such second meaning and gives nothing. Enter gives a single 13 with no leading
// 0, and keeps it with Num Lock on.
INSTANTIATE_TEST_SUITE_P(KeypadWithoutNumLock, WindowKeyPress,
                         testing::Values(key_press_case{"Keypad 8", SDLK_KP_8, KMOD_NONE, {0, up}},
                                         key_press_case{"Keypad 2", SDLK_KP_2, KMOD_NONE, {0, down}},
                                         key_press_case{"Keypad 6", SDLK_KP_6, KMOD_NONE, {0, right}},
                                         key_press_case{"Keypad 4", SDLK_KP_4, KMOD_NONE, {0, left}},
                                         key_press_case{"Keypad 7", SDLK_KP_7, KMOD_NONE, {0, home}},
                                         key_press_case{"Keypad 1", SDLK_KP_1, KMOD_NONE, {0, end}},
                                         key_press_case{"Keypad 9", SDLK_KP_9, KMOD_NONE, {0, page_up}},
                                         key_press_case{"Keypad 3", SDLK_KP_3, KMOD_NONE, {0, page_down}},
                                         key_press_case{"Keypad 0", SDLK_KP_0, KMOD_NONE, {0, insert}},
                                         key_press_case{"Keypad period", SDLK_KP_PERIOD, KMOD_NONE, {0, del}},
                                         key_press_case{"Keypad 5", SDLK_KP_5, KMOD_NONE, {}},
                                         key_press_case{"Keypad Enter", SDLK_KP_ENTER, KMOD_NONE, {13}}));

// With Num Lock the keypad types digits, which come as text input.
INSTANTIATE_TEST_SUITE_P(KeypadWithNumLock, WindowKeyPress,
                         testing::Values(key_press_case{"Keypad 8", SDLK_KP_8, KMOD_NUM, {}},
                                         key_press_case{"Keypad 1", SDLK_KP_1, KMOD_NUM, {}},
                                         key_press_case{"Keypad 0", SDLK_KP_0, KMOD_NUM, {}},
                                         key_press_case{"Keypad period", SDLK_KP_PERIOD, KMOD_NUM, {}},
                                         key_press_case{"Keypad Enter", SDLK_KP_ENTER, KMOD_NUM, {13}}));

// F1 to F10 run without a gap, 58 plus the number of the key: F1 is 59, F10 is 68. F11 and F12 do
// not continue the row but have 133 and 134, so one formula cannot cover all twelve. F13 lies past
// the last key with a code and must give an empty list rather than the next number.
INSTANTIATE_TEST_SUITE_P(
    FunctionKeys, WindowKeyPress,
    testing::Values(
        key_press_case{"F1", SDLK_F1, KMOD_NONE, {0, 59}}, key_press_case{"F2", SDLK_F2, KMOD_NONE, {0, 60}},
        key_press_case{"F3", SDLK_F3, KMOD_NONE, {0, 61}}, key_press_case{"F4", SDLK_F4, KMOD_NONE, {0, 62}},
        key_press_case{"F5", SDLK_F5, KMOD_NONE, {0, 63}}, key_press_case{"F6", SDLK_F6, KMOD_NONE, {0, 64}},
        key_press_case{"F7", SDLK_F7, KMOD_NONE, {0, 65}}, key_press_case{"F8", SDLK_F8, KMOD_NONE, {0, 66}},
        key_press_case{"F9", SDLK_F9, KMOD_NONE, {0, 67}}, key_press_case{"F10", SDLK_F10, KMOD_NONE, {0, 68}},
        key_press_case{"F11", SDLK_F11, KMOD_NONE, {0, 133}}, key_press_case{"F12", SDLK_F12, KMOD_NONE, {0, 134}},
        key_press_case{"F13", SDLK_F13, KMOD_NONE, {}}));

// The same scan codes as the keypad gives without Num Lock, so a reader of the codes cannot tell
// the two groups of keys apart.
INSTANTIATE_TEST_SUITE_P(EditingKeys, WindowKeyPress,
                         testing::Values(key_press_case{"Home", SDLK_HOME, KMOD_NONE, {0, home}},
                                         key_press_case{"End", SDLK_END, KMOD_NONE, {0, end}},
                                         key_press_case{"Page Up", SDLK_PAGEUP, KMOD_NONE, {0, page_up}},
                                         key_press_case{"Page Down", SDLK_PAGEDOWN, KMOD_NONE, {0, page_down}},
                                         key_press_case{"Insert", SDLK_INSERT, KMOD_NONE, {0, insert}},
                                         key_press_case{"Delete", SDLK_DELETE, KMOD_NONE, {0, del}}));

// One code each with no 0 before it. The text conversion drops these characters, so the key press
// is their only source.
INSTANTIATE_TEST_SUITE_P(ControlKeys, WindowKeyPress,
                         testing::Values(key_press_case{"Enter", SDLK_RETURN, KMOD_NONE, {13}},
                                         key_press_case{"Escape", SDLK_ESCAPE, KMOD_NONE, {27}},
                                         key_press_case{"Backspace", SDLK_BACKSPACE, KMOD_NONE, {8}},
                                         key_press_case{"Tab", SDLK_TAB, KMOD_NONE, {9}}));

// The code is the letter's place in the alphabet: c is the third letter and gives 3, s gives 19, z
// gives 26. Either Ctrl key counts, and Shift, Num Lock and Caps Lock must be ignored; comparing
// the modifiers for equality with KMOD_LCTRL would lose those cases. Ctrl with a digit gives
// nothing.
INSTANTIATE_TEST_SUITE_P(
    CtrlLetters, WindowKeyPress,
    testing::Values(
        key_press_case{"Ctrl+A", SDLK_a, KMOD_LCTRL, {1}}, key_press_case{"Ctrl+C", SDLK_c, KMOD_LCTRL, {3}},
        key_press_case{"Ctrl+Z", SDLK_z, KMOD_LCTRL, {26}}, key_press_case{"right Ctrl+S", SDLK_s, KMOD_RCTRL, {19}},
        key_press_case{"Ctrl+Shift+A", SDLK_a, KMOD_LCTRL | KMOD_LSHIFT, {1}},
        key_press_case{"Ctrl+A with Num Lock and Caps Lock", SDLK_a, KMOD_LCTRL | KMOD_NUM | KMOD_CAPS, {1}},
        key_press_case{"Ctrl+1", SDLK_1, KMOD_LCTRL, {}}));

// Letters without Ctrl come as text; with Alt or AltGr besides Ctrl they type a character of the
// layout, which comes as text too.
INSTANTIATE_TEST_SUITE_P(LettersWithoutCode, WindowKeyPress,
                         testing::Values(key_press_case{"A", SDLK_a, KMOD_NONE, {}},
                                         key_press_case{"Shift+A", SDLK_a, KMOD_LSHIFT, {}},
                                         key_press_case{"Alt+A", SDLK_a, KMOD_LALT, {}},
                                         key_press_case{"Ctrl+Alt+Q", SDLK_q, KMOD_LCTRL | KMOD_LALT, {}},
                                         key_press_case{"Ctrl+right Alt+E", SDLK_e, KMOD_LCTRL | KMOD_RALT, {}},
                                         key_press_case{"Ctrl+AltGr+Q", SDLK_q, KMOD_LCTRL | KMOD_MODE, {}}));

struct text_case {
    // Handed over as a C string, so a row cannot contain a NUL: the text would end there.
    std::string utf8;
    // One code per character that code page 437 has, not one per byte. Characters left out leave
    // no gap or substitute.
    std::vector<int> codes;
};

// GoogleTest's string printer is used because many rows hold control characters or broken UTF-8,
// which would be unreadable if written raw.
void PrintTo(const text_case& c, std::ostream* os) { *os << testing::PrintToString(c.utf8); }

// A second fixture without state; it exists because the parameter type differs from that of the
// key presses.
class WindowTextInput : public ::testing::TestWithParam<text_case> {};

TEST_P(WindowTextInput, GivesTheCodePage437Codes) {
    EXPECT_EQ(key_codes_of_text(GetParam().utf8.c_str()), GetParam().codes);
}

// In the printable ASCII range the code equals the byte. Blank and tilde are its two ends, and the
// empty text must give an empty list.
INSTANTIATE_TEST_SUITE_P(Ascii, WindowTextInput,
                         testing::Values(text_case{"jJqQ", {'j', 'J', 'q', 'Q'}}, text_case{" ~", {' ', '~'}},
                                         text_case{"", {}}));

// Two bytes become one code. For example 0xc3 0xa4 decodes to 3 * 64 + 0x24 = 228, the letter ä,
// which code page 437 keeps at 132. The literal before the e is split because a hex escape takes
// in every hex digit that follows it, and e is one.
INSTANTIATE_TEST_SUITE_P(Latin1, WindowTextInput,
                         testing::Values(text_case{"\xc3\xa4", {132}},                            // ä
                                         text_case{"\xc3\xb6", {148}},                            // ö
                                         text_case{"\xc3\xbc", {129}},                            // ü
                                         text_case{"\xc3\x84\xc3\x96\xc3\x9c", {142, 153, 154}},  // ÄÖÜ
                                         text_case{"\xc3\x9f", {225}},                            // ß
                                         text_case{"\xc3\xa9", {130}},                            // é
                                         text_case{"\xc2\xa3", {156}},                            // £
                                         text_case{"\xc2\xa0",
                                                   {255}},  // no-break space, the first of Latin-1's upper half
                                         text_case{"\xc3\xbf", {152}},  // ÿ, the last
                                         text_case{"Gr\xc3\xbc\xc3\x9f"
                                                   "e",
                                                   {'G', 'r', 129, 225, 'e'}}));

// A character without a code disappears alone: its neighbours a and b still come through. The rows
// cover two, three and four byte forms, each of which must be skipped as a whole so that no
// trailing byte is read as a character.
INSTANTIATE_TEST_SUITE_P(NotInCodePage437, WindowTextInput,
                         testing::Values(text_case{"\xc2\xa4", {}},  // ¤
                                         text_case{"a\xc3\x83"
                                                   "b",
                                                   {'a', 'b'}},                // Ã
                                         text_case{"\xc4\x80", {}},            // Ā, the first past Latin-1
                                         text_case{"\xe2\x82\xac", {}},        // €
                                         text_case{"\xf0\x9f\x98\x80", {}}));  // an emoji, four bytes long

// Their keys come as key presses, so text gives no second code for them.
INSTANTIATE_TEST_SUITE_P(ControlCharacters, WindowTextInput,
                         testing::Values(text_case{"\t\r\n\x1b\b", {}}, text_case{"a\tb", {'a', 'b'}},
                                         text_case{"\x7f", {}}, text_case{"\xc2\x85", {}}));  // a C1 control character

// A malformed sequence gives no code and takes no byte that could start the next character.
INSTANTIATE_TEST_SUITE_P(MalformedUtf8, WindowTextInput,
                         testing::Values(text_case{"\x80", {}},  // a continuation byte alone
                                         text_case{"\xc3", {}},  // cut off at the end
                                         text_case{"\xc3"
                                                   "a",
                                                   {'a'}},
                                         text_case{"\xe2\x82"
                                                   "x",
                                                   {'x'}},
                                         text_case{"\xe4"
                                                   "x",
                                                   {'x'}},  // Latin-1 rather than UTF-8
                                         text_case{"\xc3\xc3\xa4", {132}},
                                         text_case{"\xff\xfe"
                                                   "z",
                                                   {'z'}},
                                         text_case{"\xf8\x88\x80\x80\x80"
                                                   "z",
                                                   {'z'}}));  // a five-byte form

}  // namespace
