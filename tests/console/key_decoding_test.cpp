// SPDX-License-Identifier: GPL-2.0-or-later
// Terminal bytes to PC key codes: ordinary bytes, the escape sequences of the special keys, the
// Escape key itself, sequences that are no key, and sequences that arrive in parts.

#include "platform/core/textscreen.h"
#include "tests/fakes/test_platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct key_case {
    std::vector<std::string> arrivals;  // each one reaches the terminal's input on its own
    std::vector<int> codes;
};

void PrintTo(const key_case& c, std::ostream* os) { *os << testing::PrintToString(c.arrivals); }

std::vector<int> codes_of(const std::vector<std::string>& arrivals) {
    test_platform::reset();
    for (const std::string& a : arrivals) test_platform::type(a);
    std::vector<int> codes;
    while (kbhit()) codes.push_back(getch());
    return codes;
}

class KeyDecoding : public ::testing::TestWithParam<key_case> {};

TEST_P(KeyDecoding, GivesThePcCodes) { EXPECT_EQ(codes_of(GetParam().arrivals), GetParam().codes); }

const std::string ESC = "\x1b";

INSTANTIATE_TEST_SUITE_P(OrdinaryBytes, KeyDecoding,
                         testing::Values(key_case{{"jJqQ"}, {'j', 'J', 'q', 81}}, key_case{{"\r"}, {13}},
                                         key_case{{"\x7f"}, {8}},  // the Backspace key of a terminal
                                         key_case{{"\b\t\x03"}, {8, 9, 3}},
                                         key_case{{std::string(1, '\0')}, {0, 3}},  // Ctrl+@: an extended key on the PC
                                         key_case{{"\xc3\xa4"}, {0xc3, 0xa4}}));

INSTANTIATE_TEST_SUITE_P(CursorKeys, KeyDecoding,
                         testing::Values(key_case{{ESC + "[A"}, {0, 72}}, key_case{{ESC + "[B"}, {0, 80}},
                                         key_case{{ESC + "[C"}, {0, 77}}, key_case{{ESC + "[D"}, {0, 75}},
                                         key_case{{ESC + "OA"}, {0, 72}}, key_case{{ESC + "OB"}, {0, 80}},
                                         key_case{{ESC + "OC"}, {0, 77}}, key_case{{ESC + "OD"}, {0, 75}},
                                         key_case{{ESC + "[1;5A"}, {0, 72}},  // with a modifier: the key itself
                                         key_case{{"a" + ESC + "[Bb"}, {'a', 0, 80, 'b'}}));

INSTANTIATE_TEST_SUITE_P(OtherSpecialKeys, KeyDecoding,
                         testing::Values(key_case{{ESC + "[H"}, {0, 71}}, key_case{{ESC + "OH"}, {0, 71}},
                                         key_case{{ESC + "[1~"}, {0, 71}}, key_case{{ESC + "[7~"}, {0, 71}},
                                         key_case{{ESC + "[F"}, {0, 79}}, key_case{{ESC + "[4~"}, {0, 79}},
                                         key_case{{ESC + "[5~"}, {0, 73}}, key_case{{ESC + "[6~"}, {0, 81}},
                                         key_case{{ESC + "[2~"}, {0, 82}}, key_case{{ESC + "[3~"}, {0, 83}},
                                         key_case{{ESC + "OP"}, {0, 59}}, key_case{{ESC + "OS"}, {0, 62}},
                                         key_case{{ESC + "[[A"}, {0, 59}},  // the Linux console's F1
                                         key_case{{ESC + "[[E"}, {0, 63}}, key_case{{ESC + "[15~"}, {0, 63}},
                                         key_case{{ESC + "[17~"}, {0, 64}}, key_case{{ESC + "[21~"}, {0, 68}},
                                         key_case{{ESC + "[23~"}, {0, 133}}, key_case{{ESC + "[24~"}, {0, 134}},
                                         key_case{{ESC + "[Z"}, {0, 15}}));

INSTANTIATE_TEST_SUITE_P(EscapeKey, KeyDecoding,
                         testing::Values(key_case{{ESC}, {27}}, key_case{{ESC + ESC + "[A"}, {27, 0, 72}}));

INSTANTIATE_TEST_SUITE_P(NoKey, KeyDecoding,
                         testing::Values(key_case{{ESC + "[99~x"}, {'x'}},
                                         key_case{{ESC + "[?1;2c" + "y"}, {'y'}},  // a terminal's answer, not a key
                                         key_case{{ESC + "x" + "z"}, {'z'}},       // Alt+x
                                         key_case{{ESC + "OZ" + "z"}, {'z'}}, key_case{{ESC + "[[Z" + "z"}, {'z'}},
                                         key_case{{ESC + "["}, {}},              // cut off for good
                                         key_case{{ESC + "[12;" + "\r"}, {13}},  // broken off by a control code
                                         key_case{{ESC + "[" + std::string(20, '1') + "~" + "z"}, {'~', 'z'}}));

INSTANTIATE_TEST_SUITE_P(InParts, KeyDecoding,
                         testing::Values(key_case{{ESC, "[A"}, {0, 72}}, key_case{{ESC + "[", "D"}, {0, 75}},
                                         key_case{{ESC + "[2", "4~"}, {0, 134}},
                                         key_case{{ESC, "[", "1", "~"}, {0, 71}},
                                         key_case{{"ab" + ESC, "OB" + std::string("c")}, {'a', 'b', 0, 80, 'c'}}));

// A read that fills the whole buffer may end inside a sequence; the rest is in the next read.
TEST(KeyDecodingLongInput, ASequenceAcrossTheReadBufferIsKept) {
    std::string typed;
    std::vector<int> expected;
    for (int i = 0; i < 40; ++i) {
        typed += ESC + "[A";
        expected.insert(expected.end(), {0, 72});
    }
    EXPECT_EQ(codes_of({typed}), expected);
}

}  // namespace
