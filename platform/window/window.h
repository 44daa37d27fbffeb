// SPDX-License-Identifier: GPL-2.0-or-later
// The window that shows the panel: an SDL2 window titled "leitpult", the 640x480 framebuffer
// scaled by a whole factor, crisp. It is presented at the display's rate and its events are
// fetched at a bounded rate from kbhit and getch, so neither slows the program down. While it is
// open the keys come from it; closing it is a request to leave with status 0.
#pragma once

#include <string>

// True when a window can be opened here; otherwise why not, in a few words.
bool window_available(std::string* why_not);
// Makes initgraph open the window and closegraph close it.
void window_install();
