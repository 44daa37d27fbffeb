// SPDX-License-Identifier: GPL-2.0-or-later
// The picture of a run, drawn by gnuplot: four panels over one time axis (the slot, the speed,
// the commanded energy, the commanded and the reported direction) with the marks as vertical
// lines through all of them, labelled in the top one, and where the run has a stop at slot 0 a
// fifth panel around it, magnified so that its marks stand apart.
#pragma once

#include "karussell_plot/figures.h"

#include <ostream>
#include <string>

namespace plot {

enum class picture_format { png, svg };

constexpr int PICTURE_WIDTH = 1200;
constexpr int PANEL_HEIGHT = 225;

// Four panels, or five with the stop at slot 0.
int picture_height(const figures& f);

// Draws the picture into the open file out_fd. Returns "" when it is done, the reason otherwise;
// a request to leave ends gnuplot and returns at once. gnuplot runs in a fresh temporary folder
// with the data files under fixed names and writes to its standard output: no name that comes
// from outside gets into its script but the title, which keeps only letters, digits and . _ -.
// The picture's title, and the SVG's <title>, name the trace (title) and, where the figures have
// the wall clock of the run, its start in UTC to the second.
std::string draw(const figures& f, picture_format format, int out_fd, const std::string& title);

// gnuplot's input, as draw() writes it: the data of the panels, one point a line ("TIME VALUE",
// the direction "TIME COMMANDED REPORTED" with 1 right, -1 left, 0 undefined, ? none yet), a
// blank line where the curve breaks; and the script.
void write_slot_data(std::ostream& out, const figures& f);
void write_speed_data(std::ostream& out, const figures& f);
void write_energy_data(std::ostream& out, const figures& f);
void write_direction_data(std::ostream& out, const figures& f);
void write_script(std::ostream& out, const figures& f, picture_format format, const std::string& title);

}  // namespace plot
