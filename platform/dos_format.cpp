// printf-style formatting that writes a percent sign starting no conversion as it stands.
//
// The format is parsed here; each conversion found is rebuilt as a single well-formed conversion
// (only the flags that apply to its type) and handed to snprintf with its argument, so the C
// library never sees the format's stray percent signs.
#include "platform/dos_format.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Expands a printf-style format string into a std::string. One loop copies ordinary text and, at
// each percent sign, tries to parse a conversion; only a complete one has its star width, star
// precision and value read, in that order. The parsed pieces travel in one struct that is then
// turned back into directive text for snprintf. All helpers that read arguments share one va_list
// by reference, so each read must use the type the caller passed, or every later argument is
// misread.
enum class length_modifier { none, hh, h, l };

// An unset width or precision means none was given, which differs from 0. For a star the flag is
// set here and the number is filled in only when the arguments are read.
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

bool is_one_of(char c, const char* set) {
    // strchr also finds the terminating NUL of the set, so without the first test the end of the
    // format would count as a flag and parsing would run past it.
    return c != '\0' && std::strchr(set, c) != nullptr;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits as a number, saturated at INT_MAX.
int parse_number(const char*& p) {
    long long value = 0;
    for (; is_digit(*p); ++p) {
        // Capping at every digit keeps the next multiplication by 10 well within long long,
        // however many digits follow.
        value = std::min<long long>(value * 10 + (*p - '0'), INT_MAX);
    }
    return static_cast<int>(value);
}

// Takes at most one l, so in %lld the second l meets the type check, which refuses it, and the
// whole text comes out as written.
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
            // A point without digits gives precision 0, as in printf: %.s prints nothing of its
            // string.
            conv.precision = parse_number(p);
        }
    }
    parse_length(p, conv);
    if (!is_one_of(*p, "diuxXocs")) {
        return std::nullopt;
    }
    // A length on c or s would call for a wide character or string, so %ls stays text and takes no
    // argument.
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
        // Held as long long because negating INT_MIN would overflow an int. A width of -8 becomes
        // the flag - and width 8.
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

// Flags left out here are those for which C defines no effect or no behaviour with that type, such
// as # with d or 0 with s.
const char* flags_that_apply(char type) {
    switch (type) {
        case 'd':
        case 'i':
            return "-0+ ";
        case 'o':
        case 'x':
        case 'X':
            return "-0#";
        case 'u':
            return "-0";
        default:
            return "-";
    }
}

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
    // Only l is written back: h and hh values have already been narrowed and are passed as plain
    // int or unsigned.
    if (conv.length == length_modifier::l) {
        text += 'l';
    }
    text += conv.type;
    return text;
}

// T must be exactly what the directive expects after promotion, since snprintf cannot check it.
template <typename T>
void append_formatted(std::string& out, const std::string& directive, T value) {
    char small[64];
    const int length = std::snprintf(small, sizeof small, directive.c_str(), value);
    if (length < 0) {
        return;
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        // Appending by length rather than as a C string keeps the NUL byte that %c gives for 0.
        out.append(small, static_cast<std::size_t>(length));
        return;
    }
    const std::size_t start = out.size();
    // snprintf needs room for its terminator, so a 100-character result gets 101 bytes and the
    // extra one is cut off afterwards.
    out.resize(start + static_cast<std::size_t>(length) + 1);
    std::snprintf(out.data() + start, static_cast<std::size_t>(length) + 1, directive.c_str(),
                  value);
    out.resize(start + static_cast<std::size_t>(length));
}

void append_signed(std::string& out, const std::string& directive, length_modifier length,
                   va_list& args) {
    switch (length) {
        case length_modifier::l:
            append_formatted(out, directive, va_arg(args, long));
            break;
        case length_modifier::h:
            append_formatted(out, directive,
                             static_cast<int>(static_cast<short>(va_arg(args, int))));
            break;
        case length_modifier::hh:
            // Arguments narrower than int arrive promoted, so they are read as int and then cut
            // down: 200 under %hhd prints -56.
            append_formatted(out, directive,
                             static_cast<int>(static_cast<signed char>(va_arg(args, int))));
            break;
        case length_modifier::none:
            append_formatted(out, directive, va_arg(args, int));
            break;
    }
}

void append_unsigned(std::string& out, const std::string& directive, length_modifier length,
                     va_list& args) {
    switch (length) {
        case length_modifier::l:
            append_formatted(out, directive, va_arg(args, unsigned long));
            break;
        case length_modifier::h:
            append_formatted(
                out, directive,
                static_cast<unsigned>(static_cast<unsigned short>(va_arg(args, unsigned))));
            break;
        case length_modifier::hh:
            // The same narrowing without sign: 300 under %hhu prints 44.
            append_formatted(
                out, directive,
                static_cast<unsigned>(static_cast<unsigned char>(va_arg(args, unsigned))));
            break;
        case length_modifier::none:
            append_formatted(out, directive, va_arg(args, unsigned));
            break;
    }
}

// Takes its own copy of the conversion because the star arguments change it; they must be read
// before the directive is built and before the value.
void append_conversion(std::string& out, conversion conv, va_list& args) {
    take_star_arguments(conv, args);
    const std::string rebuilt = printf_directive(conv);
    switch (conv.type) {
        case 'd':
        case 'i':
            append_signed(out, rebuilt, conv.length, args);
            break;
        case 'c':
            append_formatted(out, rebuilt,
                             static_cast<int>(static_cast<unsigned char>(va_arg(args, int))));
            break;
        case 's': {
            const char* text = va_arg(args, const char*);
            // A null pointer prints as (null), still subject to width and precision: %.3s gives
            // (nu.
            append_formatted(out, rebuilt, text != nullptr ? text : "(null)");
            break;
        }
        default:
            append_unsigned(out, rebuilt, conv.length, args);
            break;
    }
}

}  // namespace

std::string dos_vformat(const char* format, va_list args) {
    va_list remaining;
    // Where va_list is an array type, the parameter is really a pointer and could not bind to the
    // helpers' va_list&; a local copy can.
    va_copy(remaining, args);
    std::string out;
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        // Handled ahead of the parser, which does not know % as a type and would leave both signs
        // in the output.
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        const std::optional<conversion> conv = parse_conversion(p + 1);
        if (!conv) {
            // Only the percent sign is copied and no argument is used; the characters after it are
            // then read as ordinary text.
            out += *p++;
            continue;
        }
        append_conversion(out, *conv, remaining);
        p = conv->end;
    }
    va_end(remaining);
    return out;
}
