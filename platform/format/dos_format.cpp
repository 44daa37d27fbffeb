// SPDX-License-Identifier: GPL-2.0-or-later
// printf-style formatting that writes a percent sign starting no conversion as it stands.
//
// The format is parsed here, so the C library never sees the format's stray percent signs. The
// integer conversions are written here too, by the one writer that dos_append_integer uses as
// well, so that both give the same bytes. A %c or %s is rebuilt as a single well-formed
// conversion (only the flags that apply to its type) and handed to snprintf with its argument.
#include "platform/format/dos_format.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

enum class length_modifier { none, hh, h, l };

struct conversion {
    std::string flags;  // each flag once, in the order written
    bool width_from_argument = false;
    std::optional<int> width;
    bool precision_from_argument = false;
    std::optional<int> precision;
    length_modifier length = length_modifier::none;
    char type = 0;
    const char* end = nullptr;  // the first character after the conversion
};

bool is_one_of(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits as a number, saturated at INT_MAX.
int parse_number(const char*& p) {
    long long value = 0;
    for (; is_digit(*p); ++p) {
        value = std::min<long long>(value * 10 + (*p - '0'), INT_MAX);
    }
    return static_cast<int>(value);
}

void parse_length(const char*& p, conversion& conv) {
    if (*p == 'h') {
        ++p;
        conv.length = length_modifier::h;
        if (*p == 'h') {
            ++p;
            conv.length = length_modifier::hh;
        }
    } else if (*p == 'l') {
        ++p;
        conv.length = length_modifier::l;
    }
}

// The conversion after a percent sign (p points behind it), or nothing when the text there is no
// complete conversion. Nothing is taken from the arguments yet.
std::optional<conversion> parse_conversion(const char* p) {
    conversion conv;
    for (; is_one_of(*p, "-0+ #"); ++p) {
        if (conv.flags.find(*p) == std::string::npos) {
            conv.flags += *p;
        }
    }
    if (*p == '*') {
        conv.width_from_argument = true;
        ++p;
    } else if (is_digit(*p)) {
        conv.width = parse_number(p);
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            conv.precision_from_argument = true;
            ++p;
        } else {
            conv.precision = parse_number(p);
        }
    }
    parse_length(p, conv);
    if (!is_one_of(*p, "diuxXocs")) {
        return std::nullopt;
    }
    if (is_one_of(*p, "cs") && conv.length != length_modifier::none) {
        return std::nullopt;
    }
    conv.type = *p;
    conv.end = p + 1;
    return conv;
}

// Width and precision given as *, taken from the arguments in that order. A negative width
// means left alignment, a negative precision means none.
void take_star_arguments(conversion& conv, va_list& args) {
    if (conv.width_from_argument) {
        const long long width = va_arg(args, int);
        if (width < 0) {
            conv.flags += '-';
        }
        conv.width = static_cast<int>(std::min<long long>(width < 0 ? -width : width, INT_MAX));
    }
    if (conv.precision_from_argument) {
        const int precision = va_arg(args, int);
        conv.precision = precision >= 0 ? std::optional<int>(precision) : std::nullopt;
    }
}

const char* flags_that_apply(char type) {
    switch (type) {
    case 'd':
    case 'i': return "-0+ ";
    case 'o':
    case 'x':
    case 'X': return "-0#";
    case 'u': return "-0";
    default: return "-";
    }
}

// A %c or %s conversion as one well-formed directive for snprintf.
std::string printf_directive(const conversion& conv) {
    std::string text = "%";
    for (const char flag : conv.flags) {
        if (is_one_of(flag, flags_that_apply(conv.type))) {
            text += flag;
        }
    }
    if (conv.width) {
        text += std::to_string(*conv.width);
    }
    if (conv.precision && conv.type != 'c') {
        text += '.' + std::to_string(*conv.precision);
    }
    text += conv.type;
    return text;
}

template <typename T>
void append_formatted(std::string& out, const std::string& directive, T value) {
    char small[64];
    const int length = std::snprintf(small, sizeof small, directive.c_str(), value);
    if (length < 0) {
        return;
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        out.append(small, static_cast<std::size_t>(length));
        return;
    }
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(length) + 1);
    std::snprintf(out.data() + start, static_cast<std::size_t>(length) + 1, directive.c_str(), value);
    out.resize(start + static_cast<std::size_t>(length));
}

// An integer argument as its sign and magnitude.
struct integer_value {
    bool negative = false;
    unsigned long magnitude = 0;
};

integer_value take_signed(length_modifier length, va_list& args) {
    long value = 0;
    switch (length) {
    case length_modifier::l: value = va_arg(args, long); break;
    case length_modifier::h: value = static_cast<short>(va_arg(args, int)); break;
    case length_modifier::hh: value = static_cast<signed char>(va_arg(args, int)); break;
    case length_modifier::none: value = va_arg(args, int); break;
    }
    const auto bits = static_cast<unsigned long>(value);
    return {value < 0, value < 0 ? 0ul - bits : bits};
}

integer_value take_unsigned(length_modifier length, va_list& args) {
    switch (length) {
    case length_modifier::l: return {false, va_arg(args, unsigned long)};
    case length_modifier::h: return {false, static_cast<unsigned short>(va_arg(args, unsigned))};
    case length_modifier::hh: return {false, static_cast<unsigned char>(va_arg(args, unsigned))};
    case length_modifier::none: break;
    }
    return {false, va_arg(args, unsigned)};
}

// The flags of an integer conversion that apply to its type.
struct integer_flags {
    bool left_aligned = false;    // -
    bool zero_padded = false;     // 0
    bool plus_sign = false;       // +
    bool blank_sign = false;      // blank
    bool alternate_form = false;  // #
};

// What an integer conversion asks for, apart from the number.
struct integer_form {
    char type = 'd';
    integer_flags flags;
    std::optional<int> width;
    std::optional<int> precision;
};

integer_form integer_form_of(const conversion& conv) {
    const char* const applying = flags_that_apply(conv.type);
    const auto has = [&](char flag) { return conv.flags.find(flag) != std::string::npos && is_one_of(flag, applying); };
    return {conv.type, {has('-'), has('0'), has('+'), has(' '), has('#')}, conv.width, conv.precision};
}

// What stands before the digits: the sign, or the plus or blank that the flags ask for, or the
// 0x of the '#' flag.
std::string_view integer_prefix(const integer_form& form, integer_value value) {
    if (value.negative) {
        return "-";
    }
    if (form.flags.plus_sign) {
        return "+";
    }
    if (form.flags.blank_sign) {
        return " ";
    }
    if (form.flags.alternate_form && value.magnitude != 0 && form.type != 'o') {
        return form.type == 'X' ? "0X" : "0x";
    }
    return {};
}

// The number of digits of magnitude; none for 0. Counted without dividing: from the number of
// its bits, and for decimal one comparison with the power of ten that the bits leave open.
int digit_count(unsigned long magnitude, char type) {
    const int bits = std::bit_width(magnitude);
    switch (type) {
    case 'o': return (bits + 2) / 3;
    case 'x':
    case 'X': return (bits + 3) / 4;
    default: {
        static constexpr std::uint64_t powers_of_ten[] = {1ul,
                                                          10ul,
                                                          100ul,
                                                          1000ul,
                                                          10000ul,
                                                          100000ul,
                                                          1000000ul,
                                                          10000000ul,
                                                          100000000ul,
                                                          1000000000ul,
                                                          10000000000ul,
                                                          100000000000ul,
                                                          1000000000000ul,
                                                          10000000000000ul,
                                                          100000000000000ul,
                                                          1000000000000000ul,
                                                          10000000000000000ul,
                                                          100000000000000000ul,
                                                          1000000000000000000ul,
                                                          10000000000000000000ul};
        // bits * 1233 / 4096 is bits * log10(2), rounded down: a number with that many bits
        // has that many digits, or one more once it reaches the next power of ten.
        const int at_least = (bits * 1233) >> 12;
        return at_least + (magnitude >= powers_of_ten[at_least] ? 1 : 0);
    }
    }
}

// Writes the digits of magnitude so that they end at end; no digit for 0. The base is a constant
// in each call of the template, so that the compiler divides by multiplying.
template <unsigned base>
void write_digits_ending_at(char* end, unsigned long magnitude, const char* digit_set) {
    for (; magnitude != 0; magnitude /= base) {
        *--end = digit_set[magnitude % base];
    }
}

void write_digits_ending_at(char* end, unsigned long magnitude, char type) {
    switch (type) {
    case 'o': return write_digits_ending_at<8>(end, magnitude, "01234567");
    case 'x': return write_digits_ending_at<16>(end, magnitude, "0123456789abcdef");
    case 'X': return write_digits_ending_at<16>(end, magnitude, "0123456789ABCDEF");
    default: return write_digits_ending_at<10>(end, magnitude, "0123456789");
    }
}

// An integer conversion as the C library writes it: at least precision digits (none for 0 with
// precision 0; the '#' flag makes an octal number start with 0), the prefix, then blanks up to
// the width on the left, on the right with '-', or zeros behind the prefix with '0' and no
// precision.
void append_integer(std::string& out, integer_value value, const integer_form& form) {
    const int digits = digit_count(value.magnitude, form.type);
    long long zeros = std::max(form.precision.value_or(1) - digits, 0);
    if (form.type == 'o' && form.flags.alternate_form && zeros == 0) {
        zeros = 1;
    }
    const std::string_view prefix = integer_prefix(form, value);
    const long long length = static_cast<long long>(prefix.size()) + zeros + digits;
    const long long field = std::max<long long>(form.width.value_or(0), length);
    long long blanks_before = form.flags.left_aligned ? 0 : field - length;
    if (form.flags.zero_padded && !form.flags.left_aligned && !form.precision) {
        zeros += blanks_before;
        blanks_before = 0;
    }
    // The whole field in one append, all blanks, then the rest written over it in place: numbers
    // are most of what console programs write line after line, and a call for each little piece
    // would cost more than the writing.
    const std::size_t start = out.size();
    out.append(static_cast<std::size_t>(field), ' ');
    char* at = out.data() + start + blanks_before;
    at = std::copy(prefix.begin(), prefix.end(), at);
    at = std::fill_n(at, zeros, '0');
    write_digits_ending_at(at + digits, value.magnitude, form.type);
}

void append_conversion(std::string& out, conversion conv, va_list& args) {
    take_star_arguments(conv, args);
    switch (conv.type) {
    case 'd':
    case 'i': append_integer(out, take_signed(conv.length, args), integer_form_of(conv)); break;
    case 'c':
        append_formatted(out, printf_directive(conv), static_cast<int>(static_cast<unsigned char>(va_arg(args, int))));
        break;
    case 's': {
        const char* text = va_arg(args, const char*);
        append_formatted(out, printf_directive(conv), text != nullptr ? text : "(null)");
        break;
    }
    default: append_integer(out, take_unsigned(conv.length, args), integer_form_of(conv)); break;
    }
}

}  // namespace

std::string dos_vformat(const char* format, va_list args) {
    va_list remaining;
    va_copy(remaining, args);
    std::string out;
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        const std::optional<conversion> conv = parse_conversion(p + 1);
        if (!conv) {
            out += *p++;
            continue;
        }
        append_conversion(out, *conv, remaining);
        p = conv->end;
    }
    va_end(remaining);
    return out;
}

void dos_append_integer(std::string& out, long value, char type, int width) {
    const bool is_signed = type == 'd' || type == 'i';
    const auto bits = static_cast<unsigned long>(value);
    const integer_value sign_and_magnitude =
        is_signed && value < 0 ? integer_value{true, 0ul - bits} : integer_value{false, bits};
    append_integer(out, sign_and_magnitude, integer_form{type, {}, width, std::nullopt});
}
