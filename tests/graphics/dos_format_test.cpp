// SPDX-License-Identifier: GPL-2.0-or-later
// dos_vformat: printf conversions, and percent signs that start no conversion kept as they are.
#include "platform/format/dos_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Deliberately without the printf format check: the formats under test include stray percent
// signs that the check would reject.
std::string format(const char* text, ...) {
    va_list args;
    va_start(args, text);
    std::string result = dos_vformat(text, args);
    va_end(args);
    return result;
}

struct int_case {
    const char* format;
    int value;
    const char* expected;
};

// Names the case in test listings by its format, bytes outside printable ASCII escaped.
void PrintTo(const int_case& c, std::ostream* out) {
    *out << '"';
    for (const char ch : std::string(c.format)) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x20 && byte < 0x7F) {
            *out << ch;
        } else {
            *out << "\\x" << std::hex << static_cast<int>(byte) << std::dec;
        }
    }
    *out << "\" " << c.value;
}

class FormatsAnInt : public ::testing::TestWithParam<int_case> {};

TEST_P(FormatsAnInt, AsThePcConsoleDoes) {
    const int_case& c = GetParam();
    EXPECT_EQ(format(c.format, c.value), c.expected) << "format \"" << c.format << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    DosFormat, FormatsAnInt,
    ::testing::Values(int_case{"zugefuehrte Energie: %3u %    ", 0, "zugefuehrte Energie:   0 %    "},
                      int_case{"zugefuehrte Energie: %3u %    ", 100, "zugefuehrte Energie: 100 %    "},
                      int_case{"%3u", 7, "  7"}, int_case{"%3u", 100, "100"}, int_case{"%3u", 1234, "1234"},
                      int_case{"%02d", 5, "05"}, int_case{"%02d", 95, "95"}, int_case{"%d", -42, "-42"},
                      int_case{"%i", 0, "0"}, int_case{"%-4d|", 7, "7   |"}, int_case{"%+d", 5, "+5"},
                      int_case{"% d", 5, " 5"}, int_case{"%05d", -42, "-0042"}, int_case{"%5.3d", 7, "  007"},
                      int_case{"%x", 255, "ff"}, int_case{"%X", 255, "FF"}, int_case{"%#x", 255, "0xff"},
                      int_case{"%o", 8, "10"}, int_case{"%#o", 8, "010"}, int_case{"%u", 4000000, "4000000"},
                      int_case{"%hd", 70000, "4464"}, int_case{"%hu", 65537, "1"}, int_case{"%hhd", 200, "-56"},
                      int_case{"%hhu", 263, "7"}, int_case{"%c", 'A', "A"}, int_case{"%c", 248, "\xF8"},
                      int_case{"%3c|", 'x', "  x|"},
                      // Percent signs that start no conversion, and the argument still taken by the next one.
                      int_case{"0%", 1, "0%"}, int_case{"50%% voll", 1, "50% voll"}, int_case{"% %d", 5, "% 5"},
                      int_case{"%q%d", 5, "%q5"}, int_case{"%5", 5, "%5"}, int_case{"%-", 5, "%-"},
                      int_case{"%lf%d", 5, "%lf5"}, int_case{"%hs%d", 5, "%hs5"}, int_case{"%", 5, "%"},
                      int_case{"a%%%d%", 5, "a%5%"}));

TEST(Format, WidthAndPrecisionFromTheArguments) {
    EXPECT_EQ(format("%*d|", 4, 7), "   7|");
    EXPECT_EQ(format("%*d|", -4, 7), "7   |");
    EXPECT_EQ(format("%.*d", 3, 7), "007");
    EXPECT_EQ(format("%.*d", -1, 7), "7");
    EXPECT_EQ(format("%*.*s|", 5, 2, "abc"), "   ab|");
    // A star that turns out to start no conversion takes no argument.
    EXPECT_EQ(format("%*z %d", 5), "%*z 5");
}

TEST(Format, StringsAndLongs) {
    EXPECT_EQ(format("%s", "rechts  "), "rechts  ");
    EXPECT_EQ(format("[%-8s]", "links"), "[links   ]");
    EXPECT_EQ(format("%.3s", "abcdef"), "abc");
    EXPECT_EQ(format("%s", static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(format("%ld", LONG_MAX), std::to_string(LONG_MAX));
    EXPECT_EQ(format("%lx", 0xABCDEFUL), "abcdef");
    EXPECT_EQ(format("%d %s %c %u", -1, "x", 'y', 2u), "-1 x y 2");
}

// The C library's result for a well-formed conversion, the reference for the integer
// conversions that the formatter writes itself.
template <typename T>
std::string c_library(const std::string& directive, T value) {
    char text[128];
    std::snprintf(text, sizeof text, directive.c_str(), value);
    return text;
}

// Every combination of the flags that apply to type, in the order "-0+ #", each as a
// conversion without and with a width and a precision.
std::vector<std::string> integer_directives(const char* length, char type, const std::string& flags) {
    std::vector<std::string> directives;
    for (unsigned subset = 0; subset < (1u << flags.size()); ++subset) {
        std::string chosen;
        for (std::size_t i = 0; i < flags.size(); ++i) {
            if ((subset & (1u << i)) != 0) {
                chosen += flags[i];
            }
        }
        for (const char* width : {"", "1", "8"}) {
            for (const char* precision : {"", ".0", ".3"}) {
                directives.push_back("%" + chosen + width + precision + length + type);
            }
        }
    }
    return directives;
}

template <typename T>
void expect_as_c_library(const std::vector<std::string>& directives, std::initializer_list<T> values) {
    for (const std::string& directive : directives) {
        for (const T value : values) {
            EXPECT_EQ(format(directive.c_str(), value), c_library(directive, value)) << directive << " of " << value;
        }
    }
}

TEST(Format, SignedIntegersAsTheCLibraryWritesThem) {
    for (const char type : {'d', 'i'}) {
        // h and hh take an int and cut it down.
        for (const char* length : {"", "h", "hh"}) {
            expect_as_c_library(integer_directives(length, type, "-0+ "),
                                {0, 1, -1, 7, -42, 255, 65535, 123456, INT_MAX, INT_MIN});
        }
        expect_as_c_library(integer_directives("l", type, "-0+ "), {0L, -1L, 42L, LONG_MAX, LONG_MIN});
    }
}

TEST(Format, UnsignedIntegersAsTheCLibraryWritesThem) {
    for (const char type : {'u', 'o', 'x', 'X'}) {
        const std::string flags = type == 'u' ? "-0" : "-0#";
        for (const char* length : {"", "h", "hh"}) {
            expect_as_c_library(integer_directives(length, type, flags),
                                {0u, 1u, 7u, 8u, 15u, 16u, 255u, 65535u, 65536u, UINT_MAX});
        }
        expect_as_c_library(integer_directives("l", type, flags), {0UL, 1UL, 42UL, ULONG_MAX});
    }
}

TEST(Format, EveryCountOfDigitsAsTheCLibraryWritesIt) {
    // The count of digits changes at the powers of ten, and in octal and hexadecimal at the
    // powers of two; each is checked with the number just below it.
    std::vector<unsigned long> edges;
    for (unsigned long power = 1;; power *= 10) {
        edges.insert(edges.end(), {power - 1, power});
        if (power > ULONG_MAX / 10) {
            break;
        }
    }
    for (int bit = 0; bit < 64; ++bit) {
        edges.insert(edges.end(), {(1UL << bit) - 1, 1UL << bit});
    }
    for (const unsigned long value : edges) {
        for (const char* directive : {"%lu|", "%21lu|", "%-21lu|", "%lo|", "%lx|", "%#24lX|"}) {
            EXPECT_EQ(format(directive, value), c_library(directive, value)) << directive << " of " << value;
        }
        const long as_long = static_cast<long>(value);
        EXPECT_EQ(format("%ld|", as_long), c_library("%ld|", as_long)) << as_long;
    }
}

TEST(Format, OneIntegerWithoutAFormatAsTheConversionWritesIt) {
    const long values[] = {0, 1, -1, 7, 95, -96, 65440, 65535, 123456789, LONG_MAX, LONG_MIN};
    for (const char type : {'d', 'i', 'u', 'x', 'X', 'o'}) {
        for (const int width : {0, 1, 3, 5, 24}) {
            const std::string directive = "%" + std::to_string(width) + "l" + type;
            for (const long value : values) {
                std::string out = "before ";
                dos_append_integer(out, value, type, width);
                const std::string expected = type == 'd' || type == 'i'
                                                 ? c_library(directive, value)
                                                 : c_library(directive, static_cast<unsigned long>(value));
                EXPECT_EQ(out, "before " + expected) << directive << " of " << value;
            }
        }
    }
}

TEST(Format, LongResultsAndNulCharacters) {
    EXPECT_EQ(format("%100d", 1), std::string(99, ' ') + "1");
    EXPECT_EQ(format("a%cb", 0), std::string("a\0b", 3));
}

}  // namespace
