// SPDX-License-Identifier: GPL-2.0-or-later
// The PC's character set, code page 437, as a terminal shows it: in Unicode, or as the nearest
// plain ASCII character where the terminal takes nothing else.
#pragma once

// The character that the VGA font draws for the code: the graphic symbols in 1..31 and 127
// included, 0 as a blank.
char32_t cp437_unicode(unsigned char code);
// A printable ASCII character of about the same look: the letter without its accent, '-', '|'
// and '+' for the lines of the box-drawing characters, '#' for the blocks.
char cp437_ascii(unsigned char code);
