# SPDX-License-Identifier: GPL-2.0-or-later
# Writes the page into a C++ source as one string, so that the program serves it from memory.
# cmake -DPAGE_FILE=page.html -DOUTPUT=page.cpp -P embed_page.cmake
file(READ "${PAGE_FILE}" page)
string(FIND "${page}" ")page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${PAGE_FILE} contains the string's closing delimiter")
endif()
file(WRITE "${OUTPUT}" "// Made from page.html by embed_page.cmake.\nextern const char web_view_page[];\nconst char web_view_page[] = R\"page(${page})page\";\n")
