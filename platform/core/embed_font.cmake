# SPDX-License-Identifier: GPL-2.0-or-later
# Embeds the 8x16 glyphs of a PSF1 console font as a C++ array in code page 437 order.
#
#   cmake -DFONT_FILE=<font.psf.gz> -DOUTPUT=<source.cpp> -P embed_font.cmake
#
# The font's unicode table says which glyph shows which character. Each code page 437 character
# takes the glyph the table names for it, so a font whose glyphs are stored in another order still
# gives the right picture; for a font already in code page 437 order nothing moves.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED FONT_FILE OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "usage: cmake -DFONT_FILE=<font.psf.gz> -DOUTPUT=<source.cpp> -P embed_font.cmake")
endif()
if(NOT EXISTS "${FONT_FILE}")
  message(FATAL_ERROR "${FONT_FILE} not found: install Debian's console-data package")
endif()

# Unicode of code page 437 characters 1..31 (the PC's symbols in the control range), 127 and
# 128..255; 32..126 are ASCII. Character 0 has none and is drawn as an empty cell.
set(cp437_low_symbols
  263A 263B 2665 2666 2663 2660 2022 25D8 25CB 25D9 2642 2640 266A 266B 263C 25BA
  25C4 2195 203C 00B6 00A7 25AC 21A8 2191 2193 2192 2190 221F 2194 25B2 25BC)
set(cp437_127 2302)
set(cp437_high
  00C7 00FC 00E9 00E2 00E4 00E0 00E5 00E7 00EA 00EB 00E8 00EF 00EE 00EC 00C4 00C5
  00C9 00E6 00C6 00F4 00F6 00F2 00FB 00F9 00FF 00D6 00DC 00A2 00A3 00A5 20A7 0192
  00E1 00ED 00F3 00FA 00F1 00D1 00AA 00BA 00BF 2310 00AC 00BD 00BC 00A1 00AB 00BB
  2591 2592 2593 2502 2524 2561 2562 2556 2555 2563 2551 2557 255D 255C 255B 2510
  2514 2534 252C 251C 2500 253C 255E 255F 255A 2554 2569 2566 2560 2550 256C 2567
  2568 2564 2565 2559 2558 2552 2553 256B 256A 2518 250C 2588 2584 258C 2590 2580
  03B1 00DF 0393 03C0 03A3 03C3 00B5 03C4 03A6 0398 03A9 03B4 221E 03C6 03B5 2229
  2261 00B1 2265 2264 2320 2321 00F7 2248 00B0 2219 00B7 221A 207F 00B2 25A0 00A0)

function(fail reason)
  message(FATAL_ERROR "${FONT_FILE}: ${reason}")
endfunction()

# The font as a string of hex digits, two per byte.
function(read_font out_var)
  find_program(GZIP_PROGRAM gzip)
  if(NOT GZIP_PROGRAM)
    message(FATAL_ERROR "gzip not found: it is needed to unpack ${FONT_FILE}")
  endif()
  set(unpacked "${OUTPUT}.psf")
  execute_process(COMMAND "${GZIP_PROGRAM}" -dc "${FONT_FILE}"
                  OUTPUT_FILE "${unpacked}" ERROR_VARIABLE gzip_error RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    file(REMOVE "${unpacked}")
    string(STRIP "${gzip_error}" gzip_error)
    fail("cannot unpack: ${gzip_error}")
  endif()
  file(READ "${unpacked}" hex HEX)
  file(REMOVE "${unpacked}")
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

function(read_byte offset out_var)
  math(EXPR position "2 * ${offset}")
  string(SUBSTRING "${font}" ${position} 2 byte)
  math(EXPR value "0x${byte}")
  set(${out_var} ${value} PARENT_SCOPE)
endfunction()

function(read_uint16 offset out_var)
  read_byte(${offset} low)
  math(EXPR high_offset "${offset} + 1")
  read_byte(${high_offset} high)
  math(EXPR value "${low} + 256 * ${high}")
  set(${out_var} ${value} PARENT_SCOPE)
endfunction()

read_font(font)
string(LENGTH "${font}" hex_digits)
math(EXPR font_size "${hex_digits} / 2")

# PSF1 header: magic 0x36 0x04, mode, bytes per glyph.
if(font_size LESS 4)
  fail("not a PSF1 font (only ${font_size} bytes)")
endif()
read_byte(0 magic0)
read_byte(1 magic1)
if(NOT magic0 EQUAL 54 OR NOT magic1 EQUAL 4)
  fail("not a PSF1 font (wrong magic number)")
endif()
read_byte(2 mode)
read_byte(3 glyph_height)
if(NOT glyph_height EQUAL 16)
  fail("glyphs are ${glyph_height} pixels high, the panel needs 16")
endif()
math(EXPR has_512_glyphs "${mode} & 1")
math(EXPR has_unicode_table "${mode} & 6")
if(has_512_glyphs)
  set(glyph_count 512)
else()
  set(glyph_count 256)
endif()
math(EXPR table_start "4 + ${glyph_count} * 16")
if(font_size LESS table_start)
  fail("truncated: ${glyph_count} glyphs need ${table_start} bytes, the file has ${font_size}")
endif()
if(NOT has_unicode_table)
  fail("the font has no unicode table, so its glyphs cannot be matched to code page 437")
endif()

# Unicode table: per glyph, 16-bit code points, then 0xFFFE and multi-character sequences
# (ignored here), ended by 0xFFFF. glyph_<g>_shows_<code> records every mapping,
# glyph_for_<code> the first glyph that shows a code point.
set(offset ${table_start})
set(glyph 0)
set(in_sequences FALSE)
while(glyph LESS glyph_count)
  math(EXPR last_byte "${offset} + 1")
  if(last_byte GREATER_EQUAL font_size)
    fail("the unicode table ends after glyph ${glyph} of ${glyph_count}")
  endif()
  read_uint16(${offset} code)
  math(EXPR offset "${offset} + 2")
  if(code EQUAL 65535)
    math(EXPR glyph "${glyph} + 1")
    set(in_sequences FALSE)
  elseif(code EQUAL 65534)
    set(in_sequences TRUE)
  elseif(NOT in_sequences)
    set(glyph_${glyph}_shows_${code} TRUE)
    if(NOT DEFINED glyph_for_${code})
      set(glyph_for_${code} ${glyph})
    endif()
  endif()
endwhile()

function(cp437_unicode character out_var)
  if(character LESS 32)
    math(EXPR index "${character} - 1")
    list(GET cp437_low_symbols ${index} hex)
  elseif(character EQUAL 127)
    set(hex ${cp437_127})
  elseif(character LESS 127)
    set(${out_var} ${character} PARENT_SCOPE)
    return()
  else()
    math(EXPR index "${character} - 128")
    list(GET cp437_high ${index} hex)
  endif()
  math(EXPR code "0x${hex}")
  set(${out_var} ${code} PARENT_SCOPE)
endfunction()

# The glyph that shows code page 437 character c: glyph c itself when the table says it shows
# that character, otherwise the first glyph that does.
function(glyph_for_character character out_var)
  cp437_unicode(${character} code)
  if(glyph_${character}_shows_${code})
    set(${out_var} ${character} PARENT_SCOPE)
  elseif(DEFINED glyph_for_${code})
    set(${out_var} ${glyph_for_${code}} PARENT_SCOPE)
  else()
    math(EXPR code_hex "${code}" OUTPUT_FORMAT HEXADECIMAL)
    string(REGEX REPLACE "^0x" "000" code_hex "${code_hex}")
    string(REGEX MATCH "....$" code_hex "${code_hex}")
    string(TOUPPER "${code_hex}" code_hex)
    fail("no glyph for code page 437 character ${character} (U+${code_hex})")
  endif()
endfunction()

set(rows "    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},\n")
set(moved 0)
foreach(character RANGE 1 255)
  glyph_for_character(${character} glyph)
  if(NOT glyph EQUAL character)
    math(EXPR moved "${moved} + 1")
  endif()
  math(EXPR glyph_hex_start "2 * (4 + 16 * ${glyph})")
  string(SUBSTRING "${font}" ${glyph_hex_start} 32 bitmap)
  string(REGEX REPLACE "(..)" "0x\\1, " bitmap "${bitmap}")
  string(REGEX REPLACE ", $" "" bitmap "${bitmap}")
  string(APPEND rows "    {${bitmap}},\n")
endforeach()
if(moved GREATER 0)
  message(STATUS "${FONT_FILE}: ${moved} glyphs taken from other places to follow code page 437")
endif()

file(WRITE "${OUTPUT}"
"// Generated by embed_font.cmake from ${FONT_FILE}; changes are overwritten.
#include \"platform/core/font.h\"

const std::uint8_t font_vga8x16[256][16] = {
${rows}};
")
