// SPDX-License-Identifier: GPL-2.0-or-later
// The panel shown in the terminal that the program runs in: initgraph switches the terminal to
// its alternate screen and closegraph back to the normal one, so the text screen's lines before
// and after stay where they are. Each of the 80x30 text cells is one terminal cell (see
// cell_picture.h). Only the cells that changed are written, at most about 30 times a second,
// and only from kbhit and getch, never while the program waits for anything else. A terminal
// smaller than 80x30 shows a line saying what size it needs until it is made large enough. The
// keys come from the terminal as without the view.
#pragma once

#include <string>

// True when the view can be shown here: standard output is a terminal whose type (TERM) is
// known; otherwise why not, in a few words.
bool terminal_view_available(std::string* why_not);
// Makes initgraph show the view and closegraph end it.
void terminal_view_install();
