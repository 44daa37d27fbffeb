// SPDX-License-Identifier: GPL-2.0-or-later
// gnuplot's input for the picture of a run, from figures made up here: the slot line broken at
// the wraps, the directions the right way up, the list of marks and its "... N more", a legend
// entry in its colour for each kind of mark, the title kept to plain characters and with the
// run's date, and the panel around the stop at slot 0 with its marks apart.

#include "karussell_plot/drawing.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>

namespace {

plot::row row_at(double t, int slot, char commanded = 'r', char reported = 'r') {
    plot::row r;
    r.t = t;
    r.slot = slot;
    r.commanded_direction = commanded;
    r.reported_direction = reported;
    return r;
}

template <typename Write>
std::string text_of(Write write, const plot::figures& f) {
    std::ostringstream out;
    write(out, f);
    return out.str();
}

std::string script_of(const plot::figures& f, const std::string& title = "run.trace") {
    std::ostringstream out;
    plot::write_script(out, f, plot::picture_format::svg, title);
    return out.str();
}

struct wrap_case {
    const char* name;
    std::vector<int> slots;  // reported 0.1 s apart
    const char* data;
};

// clang-format off
const wrap_case wraps[] = {
    {"RightAcross95To0", {94, 95, 0, 1}, "0 94\n0.1 95\n0.2 95\n\n0.2 0\n0.3 1\n0.4 1\n"},
    {"LeftAcross0To95",  {1, 0, 95, 94}, "0 1\n0.1 0\n0.2 0\n\n0.2 95\n0.3 94\n0.4 94\n"},
    {"NoWrapNoBreak",    {40, 47, 60},   "0 40\n0.1 47\n0.2 60\n0.4 60\n"},
};
// clang-format on

class SlotLine : public ::testing::TestWithParam<wrap_case> {};

// The step before a wrap reaches the wrap's time, then a blank line breaks the curve instead of
// a vertical line through the whole panel; the last slot stands until the end.
TEST_P(SlotLine, BreaksAtTheWrap) {
    plot::figures f;
    for (std::size_t i = 0; i < GetParam().slots.size(); ++i)
        f.rows.push_back(row_at(0.1 * double(i), GetParam().slots[i]));
    f.end = 0.4;
    EXPECT_EQ(text_of(plot::write_slot_data, f), GetParam().data);
}

INSTANTIATE_TEST_SUITE_P(Wraps, SlotLine, ::testing::ValuesIn(wraps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DirectionPanel, RightIsUpLeftIsDown) {
    plot::figures f;
    f.rows = {row_at(0, 5, 0, 0), row_at(1, 5, 'r', 'l'), row_at(2, 5, 'l', 'u')};
    f.end = 3;
    EXPECT_EQ(text_of(plot::write_direction_data, f), "0 ? ?\n1 1 -1\n2 -1 0\n3 -1 0\n");
    EXPECT_NE(script_of(f).find("set ytics (\"l\" -1, \"?\" 0, \"r\" 1)"), std::string::npos);
}

// For each place where the script has prefix, the quoted texts that follow it on its line.
std::vector<std::vector<std::string>> quoted_after(const std::string& script, const std::string& prefix) {
    std::vector<std::vector<std::string>> found;
    for (std::size_t at = script.find(prefix); at != std::string::npos; at = script.find(prefix, at + 1)) {
        const std::size_t line_end = script.find('\n', at);
        std::vector<std::string> texts;
        for (std::size_t open = script.find('"', at + prefix.size() - 1); open < line_end;) {
            const std::size_t close = script.find('"', open + 1);
            texts.push_back(script.substr(open + 1, close - open - 1));
            open = script.find('"', close + 1);
        }
        found.push_back(texts);
    }
    return found;
}

// The list of marks beside the top panel: the labels placed "at graph".
std::vector<std::string> labels_of(const std::string& script) {
    std::vector<std::string> labels;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("set label ") && line.find("\" at graph ") != std::string::npos)
            labels.push_back(quoted_after(line, "set label ").at(0).at(0));
    return labels;
}

plot::figures with_timeouts(int count) {
    plot::figures f;
    f.rows = {row_at(0, 5)};
    for (int i = 0; i < count; ++i) f.marks.push_back({.t = 1.0 + i, .what = "timeout", .value = 0, .slot = 5});
    f.end = 1.0 + count;
    return f;
}

// Beside the top panel (its legend: the slot and the timeouts) ten lines fit: all of ten marks,
// or nine and the count of the others.
TEST(MarkList, EndsWithTheCountOfTheMarksThatDoNotFit) {
    EXPECT_EQ(labels_of(script_of(with_timeouts(10))).size(), 10u);
    const std::vector<std::string> labels = labels_of(script_of(with_timeouts(15)));
    ASSERT_EQ(labels.size(), 10u);
    EXPECT_EQ(labels[0], "1.000 s timeout, slot 5");
    EXPECT_EQ(labels[8], "9.000 s timeout, slot 5");
    EXPECT_EQ(labels[9], "... 6 more");
}

// The legend of the top panel: one entry for each kind of mark that the run has, in the colour
// of its lines, no two kinds in one colour.
TEST(Legend, ShowsEachKindOfMarkInItsColour) {
    plot::figures f = with_timeouts(1);
    for (const char* what : {"stop_requested", "ramp", "stop_arrived", "emergency_stop"})
        f.marks.push_back({.t = 0.5, .what = what, .value = 30, .slot = 7});
    const std::string script = script_of(f);
    std::map<std::string, std::string> colour_of_entry;
    for (const auto& texts : quoted_after(script, "keyentry with points pt 7 ps 1.1 lc rgb \""))
        colour_of_entry[texts.at(1)] = texts.at(0);
    EXPECT_EQ(colour_of_entry.size(), 5u) << script;
    std::set<std::string> colours;
    for (const auto& [name, colour] : colour_of_entry) colours.insert(colour);
    EXPECT_EQ(colours.size(), 5u) << "each kind its own colour";
    // The timeout's line (at 1.0, alone) has the colour of the timeout's entry.
    const auto timeout_line =
        quoted_after(script, "set arrow from 1, graph 0 to 1, graph 1 nohead dt 2 lw 1.2 lc rgb \"");
    ASSERT_FALSE(timeout_line.empty());
    EXPECT_EQ(timeout_line[0].at(0), colour_of_entry["timeout"]);
    EXPECT_EQ(script.find("title \"marks\""), std::string::npos) << "no single entry for all kinds";
}

// Only letters, digits and . _ - of the trace's name reach gnuplot's script, where a quote would
// end the string and let the rest of the name run as commands.
TEST(Title, KeepsOnlyPlainCharactersOfTheName) {
    const std::string script = script_of(with_timeouts(1), "a\";system(\"touch x\");print \"b$(id)`id`\\.trace");
    EXPECT_NE(script.find("title \"Karussell: a__system__touch_x___print__b__id__id__.trace\"\n"), std::string::npos)
        << script.substr(0, 400);
    EXPECT_EQ(script.find("touch x"), std::string::npos);
}

// The run's start in UTC follows the name, to the second; a trace that has no wall clock gets the
// name alone (the test above).
TEST(Title, NamesTheRunsStartInUtc) {
    plot::figures f = with_timeouts(1);
    f.wall_clock_ms = 1'798'234'812'999;  // 2026-12-25T21:40:12.999Z
    EXPECT_NE(script_of(f).find("title \"Karussell: run.trace, 2026-12-25 21:40:12 UTC\"\n"), std::string::npos)
        << script_of(f).substr(0, 400);
    f.wall_clock_ms = 0;
    EXPECT_NE(script_of(f).find("title \"Karussell: run.trace, 1970-01-01 00:00:00 UTC\"\n"), std::string::npos)
        << script_of(f).substr(0, 400);
}

struct axis {
    double from, to;
};

// The last "set xrange [A:B]" of the script: the one of the panel drawn last.
axis last_xrange(const std::string& script) {
    const std::string prefix = "set xrange [";
    const std::size_t at = script.rfind(prefix);
    if (at == std::string::npos) return {0, 0};
    const std::size_t colon = script.find(':', at);
    return {std::stod(script.substr(at + prefix.size(), colon - at - prefix.size())),
            std::stod(script.substr(colon + 1))};
}

// A stop at slot 0 as the panel's trace shows it, 72 s into a run: the ramp's three steps and the
// arrival within 0.19 s, less than three pixels apart on the whole run's axis.
TEST(StopPanel, ShowsTheStopsMarksApart) {
    plot::figures f;
    f.rows = {row_at(0, 5), row_at(72, 0)};
    f.end = 80;
    f.marks = {{.t = 71.0, .what = "stop_requested", .value = 0, .slot = 34},
               {.t = 71.80, .what = "ramp", .value = 30, .slot = 85},
               {.t = 71.91, .what = "ramp", .value = 25, .slot = 92},
               {.t = 71.95, .what = "ramp", .value = 20, .slot = 94},
               {.t = 71.99, .what = "stop_arrived", .value = 0, .slot = 0}};
    EXPECT_EQ(plot::picture_height(f), 5 * plot::PANEL_HEIGHT);
    const std::string script = script_of(f);
    EXPECT_NE(script.find("set multiplot layout 5,1"), std::string::npos);
    EXPECT_NE(script.find("size 1200,1125"), std::string::npos);
    const axis zoom = last_xrange(script);
    for (std::size_t i = 1; i < f.marks.size(); ++i) {
        EXPECT_GT(f.marks[i].t, zoom.from);
        EXPECT_LT(f.marks[i].t, zoom.to);
        if (i > 1) {
            EXPECT_GT((f.marks[i].t - f.marks[i - 1].t) / (zoom.to - zoom.from), 0.05) << "apart";
        }
    }
    EXPECT_NE(script.find("around the stop at slot 0 asked for at 71.000 s"), std::string::npos);
}

TEST(StopPanel, IsLeftOutWithoutAStop) {
    const plot::figures f = with_timeouts(3);
    EXPECT_EQ(plot::picture_height(f), 4 * plot::PANEL_HEIGHT);
    EXPECT_NE(script_of(f).find("set multiplot layout 4,1"), std::string::npos);
}

}  // namespace
