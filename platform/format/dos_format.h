// SPDX-License-Identifier: GPL-2.0-or-later
// printf-style formatting as the PC's console library does it: d i u x X o c s with the flags
// - 0 + blank #, a width and a precision (also given as *), and the length modifiers h, hh, l.
// A percent sign that starts no conversion ("% " or a trailing "%") is written as it stands;
// "%%" is one percent sign.
#pragma once

#include <cstdarg>
#include <string>

std::string dos_vformat(const char* format, va_list args);

// One integer conversion without a format to parse: appends value to out as dos_vformat writes
// it for "%<width>l<type>", type one of d i u x X o. For numbers written line after line, where
// parsing a format each time would cost more than the writing.
void dos_append_integer(std::string& out, long value, char type, int width);
