// printf-style formatting as the PC's console library does it: d i u x X o c s with the flags
// - 0 + blank #, a width and a precision (also given as *), and the length modifiers h, hh, l.
// A percent sign that starts no conversion ("% " or a trailing "%") is written as it stands;
// "%%" is one percent sign.
#pragma once

#include <cstdarg>
#include <string>

std::string dos_vformat(const char* format, va_list args);
