// The picture of a run, drawn by gnuplot: four panels over one time axis (the slot, the speed,
// the commanded energy, the commanded and the reported direction) with the marks as vertical
// lines through all of them, labelled in the top one.
#pragma once

#include "karussell_plot/figures.h"

#include <string>

namespace plot {

enum class picture_format { png, svg };

constexpr int PICTURE_WIDTH = 1200;
constexpr int PICTURE_HEIGHT = 900;

// Draws the picture into the open file out_fd. Returns "" when it is done, the reason otherwise.
// gnuplot runs in a fresh temporary folder with the data files under fixed names and writes to
// its standard output: no name that comes from outside gets into its script but the title,
// which keeps only letters, digits and . _ -.
std::string draw(const figures& f, picture_format format, int out_fd, const std::string& title);

}  // namespace plot
