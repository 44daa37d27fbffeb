# SPDX-License-Identifier: GPL-2.0-or-later
# Writes the page into a C++ source as one string, so that the program serves it from memory.
# cmake -DPAGE_FILE=page.html -DNAME=web_view_page -DOUTPUT=page.cpp -P embed_page.cmake
file(READ "${PAGE_FILE}" page)
string(FIND "${page}" ")page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${PAGE_FILE} contains the string's closing delimiter")
endif()
get_filename_component(page_name "${PAGE_FILE}" NAME)
file(WRITE "${OUTPUT}" "// Made from ${page_name} by embed_page.cmake.\nextern const char ${NAME}[];\nconst char ${NAME}[] = R\"page(${page})page\";\n")
