// SPDX-License-Identifier: GPL-2.0-or-later
#include "karussell_plot/drawing.h"

#include "karussell_plot/leftovers.h"
#include "platform/base/lifecycle.h"
#include "protocol/protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace plot {

namespace {

// Draws a run's figures by having gnuplot turn data files and a script into one picture. draw()
// makes a temporary folder, writes the panels' data and plot.gp into it, and starts gnuplot there.
// A PNG goes from gnuplot straight to the caller's descriptor; an SVG goes through a file in the
// folder so that its title can be replaced on the way. Whether a fifth panel appears depends on
// the last requested stop, which the picture's height and the script's layout both work out from
// the same figures. The names listed here must cover what gets written into the folder, or
// removing it fails.
const char* const gnuplot_files[] = {"slot.dat", "speed.dat", "energy.dat", "direction.dat", "plot.gp", "picture.svg"};

// A temporary folder for gnuplot's files, removed with them.
class work_folder {
public:
    // mkdtemp replaces the X's in the pattern's own buffer, so the pattern is the real path only
    // after it succeeds. On failure path_ stays empty, which is what made() and the destructor
    // test. The files are noted before they exist, so no later step has to note them.
    work_folder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/karussell-plot.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        leftover_note(path_);
        for (const char* name : gnuplot_files) leftover_note(file(name));
    }
    // The files go first, since rmdir removes only an empty folder. A name that was never written,
    // such as picture.svg in a PNG run, makes unlink fail, and that is ignored. Each path is
    // forgotten only after the attempt to remove it.
    ~work_folder() {
        if (path_.empty()) return;
        for (const char* name : gnuplot_files) {
            ::unlink(file(name).c_str());
            leftover_forget(file(name));
        }
        ::rmdir(path_.c_str());
        leftover_forget(path_);
    }
    // A copy would remove the same folder a second time, while the other object still used it.
    work_folder(const work_folder&) = delete;
    work_folder& operator=(const work_folder&) = delete;

    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool valid_slot(int slot) { return slot >= 0 && slot < trace::SLOTS; }

// Right up, left down, undefined between them; "?" (no point) before any.
const char* direction_field(char d) {
    // The "?" matches the script's "set datafile missing", so gnuplot has no value there. The
    // letter 'u' falls through to "0", the height at which the direction panel has its own "?"
    // tick.
    if (d == 0) return "?";
    return d == protocol::RIGHT ? "1" : d == protocol::LEFT ? "-1" : "0";
}

// The title ends up inside a quoted string of the script and inside the SVG's XML, so quotes,
// backslashes and angle brackets must not get through. Each other byte becomes one underscore:
// "run 1.trace" gives "Karussell: run_1.trace", and a character of two bytes in UTF-8 gives two
// underscores.
std::string safe_title(const std::string& title) {
    std::string kept;
    for (const char c : title) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        kept += plain ? c : '_';
    }
    return "Karussell: " + kept;
}

// The run's start to the second, in UTC as the trace has it, so that a picture drawn anywhere is
// the same.
std::string start_of_run(std::int64_t wall_clock_ms) {
    using namespace std::chrono;
    // floor rounds towards the past also before 1970, where a plain cast would round towards zero:
    // 1500 ms gives 00:00:01, and -500 ms gives 23:59:59 on 1969-12-31. With the day floored too,
    // the time of day below is never negative.
    const sys_seconds at = floor<seconds>(sys_time<milliseconds>(milliseconds(wall_clock_ms)));
    const sys_days day = floor<days>(at);
    const year_month_day date(day);
    const hh_mm_ss time(at - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

// The trace's name, and the run's date and time where its header has them.
std::string picture_title(const figures& f, const std::string& name) {
    if (!f.wall_clock_ms) return safe_title(name);
    return safe_title(name) + ", " + start_of_run(*f.wall_clock_ms);
}

// Each kind of mark with its colour and its name in the legend.
struct mark_kind {
    const char* what;
    const char* colour;
    const char* name;
};

// The order here is the order of the legend. The texts in "what" must equal those that the figures
// put into mark::what, because kind_of() and slot_panel() compare them as strings.
constexpr mark_kind mark_kinds[] = {
    {"stop_requested", "#7b3294", "stop asked"},     {"ramp", "#e66101", "ramp"},
    {protocol::mark_name(protocol::mark::stop_arrived).data(), "#000000", "at slot 0"},
    {protocol::mark_name(protocol::mark::timeout).data(), "#a6611a", "timeout"},
    {protocol::mark_name(protocol::mark::emergency_stop).data(), "#ca0020", "emergency stop"},
};

const mark_kind& kind_of(const mark& m) {
    for (const mark_kind& k : mark_kinds)
        if (m.what == k.what) return k;
    // A mark of an unlisted kind gets the last entry's colour and name, so the table's last place
    // matters and callers always have a kind to use.
    return mark_kinds[std::size(mark_kinds) - 1];
}

std::string name_of(const mark& m) {
    if (m.what == "ramp") return "ramp " + std::to_string(m.value) + " %";
    return kind_of(m).name;
}

// The stop at slot 0 that the fifth panel shows: the last request of a stop, and the time from
// its ramp's first step (the request when it has none) to the mark that ended it (the arrival, an
// emergency stop, a timeout) or its ramp's last step.
struct stop_window {
    double asked;
    double from;
    double to;
};

// Goes through the marks in order, and each new request starts the window afresh, so the last one
// wins. With a request at 10.0 s, ramp steps at 10.2 and 10.6 and the arrival at 11.0, the result
// is asked 10.0, from 10.2, to 11.0. Marks before the first request, and those after the one that
// ended the stop, change nothing. Without a request there is no window.
std::optional<stop_window> last_stop(const figures& f) {
    std::optional<stop_window> stop;
    bool ramp = false, ended = false;
    for (const mark& m : f.marks) {
        if (m.what == "stop_requested") {
            stop = stop_window{m.t, m.t, m.t};
            ramp = ended = false;
        } else if (stop && !ended) {
            // Only the first ramp step moves the start; the flag set on the next line keeps later
            // steps from moving it again.
            if (m.what == "ramp" && !ramp) stop->from = m.t;
            ramp = ramp || m.what == "ramp";
            stop->to = m.t;
            ended = m.what != "ramp";
        }
    }
    return stop;
}

// The speed's axis, with 0 on it and a little room above and below.
std::pair<double, double> speed_range(const figures& f) {
    double low = 0, high = 0;
    for (const row& r : f.rows) {
        low = std::min(low, r.speed);
        high = std::max(high, r.speed);
    }
    // A run that never moved would give a range of no height, which is no use as an axis, so it
    // gets a fixed one. Otherwise 0 is in the range because low and high both start there: speeds
    // from 0 to 0.5 give -0.04 to 0.54.
    if (high - low < 1e-9) return {-1, 1};
    const double room = 0.08 * (high - low);
    return {low - room, high + room};
}

// Tells whether a curve has anything to show: the member pointer picks the commanded or the
// reported column. When every row has 0 there, the data file holds only "?" in that column, and
// the panel uses a bare legend entry instead.
bool has_direction(const figures& f, char row::*direction) {
    return std::any_of(f.rows.begin(), f.rows.end(), [&](const row& r) { return r.*direction != 0; });
}

bool has_slot(const figures& f) {
    return std::any_of(f.rows.begin(), f.rows.end(), [](const row& r) { return valid_slot(r.slot); });
}

// A plot of nothing but legend entries fails in gnuplot; this element draws nothing and lets them
// stand alone.
constexpr const char* no_points = "1/0 notitle, ";

// The top panel's list of marks, as many as fit below its legend, the last line "... N more"
// when not all do.
std::size_t listed_lines(std::size_t legend_entries) {
    // Heights are fractions of the panel, a legend entry taking 0.1 and a line of the list 0.085.
    // With six legend entries the list starts at 0.38, and 0.38 / 0.085 is 4.47, so five lines
    // fit, the lowest at 0.04.
    const double first = 0.98 - 0.1 * static_cast<double>(legend_entries);
    return first < 0 ? 0 : static_cast<std::size_t>(first / 0.085) + 1;
}

void mark_list(std::ostream& gp, const figures& f, std::size_t legend_entries) {
    const std::size_t lines = listed_lines(legend_entries);
    // When the marks don't all fit, the last line is given up for the count of the rest: with 8
    // marks and 5 lines, 4 are listed and the fifth line reads "... 4 more". When they fit, listed
    // equals the number of marks and the loop never reaches that line.
    const std::size_t listed = f.marks.size() <= lines ? f.marks.size() : (lines > 0 ? lines - 1 : 0);
    const double first = 0.98 - 0.1 * static_cast<double>(legend_entries);
    char line[96];
    for (std::size_t i = 0; i < lines && i < f.marks.size(); ++i) {
        const mark& m = f.marks[i];
        const char* colour = kind_of(m).colour;
        if (i == listed) {
            std::snprintf(line, sizeof line, "... %zu more", f.marks.size() - listed);
            colour = "#404040";
        } else if (valid_slot(m.slot)) {
            std::snprintf(line, sizeof line, "%.3f s %s, slot %d", m.t, name_of(m).c_str(), m.slot);
        } else {
            std::snprintf(line, sizeof line, "%.3f s %s", m.t, name_of(m).c_str());
        }
        gp << "set label " << i + 1 << " \"" << line << "\" at graph 1.01, graph " << first - 0.085 * double(i)
           << " left font \",8\" tc rgb \"" << colour << "\"\n";
    }
}

void mark_lines(std::ostream& gp, const figures& f, double from, double to) {
    // Arrows persist from panel to panel in gnuplot. The first four panels share one set for this
    // reason, and the old ones must go before the magnified panel sets its own.
    gp << "unset arrow\n";
    for (const mark& m : f.marks)
        if (m.t >= from && m.t <= to)
            gp << "set arrow from " << m.t << ", graph 0 to " << m.t << ", graph 1 nohead dt 2 lw 1.2 lc rgb \""
               << kind_of(m).colour << "\"\n";
}

// The marks as points on the slot line, where they came.
bool mark_points(std::ostream& gp, const figures& f) {
    bool any = false;
    gp << "$marks << EOD\n";
    for (const mark& m : f.marks) {
        if (!valid_slot(m.slot)) continue;
        // The third column is the colour as a number for "lc rgb variable", so the '#' is skipped:
        // "#e66101" becomes 0xe66101.
        gp << m.t << ' ' << m.slot << " 0x" << (kind_of(m).colour + 1) << '\n';
        any = true;
    }
    gp << "EOD\n";
    // The data block is written even when it is empty; the caller uses this result to leave it out
    // of the plot command.
    return any;
}

// The slot axis: the disc's slots, a tick at each quarter turn.
std::string slot_axis() {
    const std::string slots = std::to_string(protocol::SLOTS);
    return "set ylabel \"slot\"\nset yrange [0:" + slots + "]\nset ytics 0," + std::to_string(protocol::SLOTS / 4) +
           "," + slots + "\n";
}

// The top panel: the slot, the marks as points and the legend of their kinds.
void slot_panel(std::ostream& gp, const figures& f) {
    std::vector<const mark_kind*> kinds;
    for (const mark_kind& k : mark_kinds)
        if (std::any_of(f.marks.begin(), f.marks.end(), [&](const mark& m) { return m.what == k.what; }))
            kinds.push_back(&k);
    const bool points = mark_points(gp, f);
    // The legend has the slot's own entry besides one for each kind that occurs, hence the 1; the
    // list of marks starts below them.
    mark_list(gp, f, 1 + kinds.size());
    gp << slot_axis() << "plot " << no_points;
    if (has_slot(f))
        gp << "\"slot.dat\" using 1:2 with steps lw 1.5 lc rgb \"#1f77b4\" title \"slot\"";
    else
        gp << "keyentry with steps lw 1.5 lc rgb \"#1f77b4\" title \"slot\"";
    if (points) gp << ", $marks using 1:2:3 with points pt 7 ps 1.1 lc rgb variable notitle";
    for (const mark_kind* k : kinds)
        gp << ", keyentry with points pt 7 ps 1.1 lc rgb \"" << k->colour << "\" title \"" << k->name << "\"";
    // The labels would otherwise be repeated in the panels that follow.
    gp << "\nunset label\n";
}

void direction_panel(std::ostream& gp, const figures& f) {
    gp << "set ylabel \"direction\"\nset yrange [-1.5:1.5]\nset ytics (\"l\" -1, \"?\" 0, \"r\" 1)\n"
          "set format x \"%g\"\nset xlabel \"time (s)\"\nplot "
       << no_points;
    // The two curves are shifted by 0.06 up and down, so that they stay apart where both
    // directions agree: right is drawn at 1.06 and 0.94.
    if (has_direction(f, &row::commanded_direction))
        gp << "\"direction.dat\" using 1:($2+0.06) with steps lw 2.5 lc rgb \"#404040\" title \"commanded\", ";
    else
        gp << "keyentry with steps lw 2.5 lc rgb \"#404040\" title \"commanded\", ";
    if (has_direction(f, &row::reported_direction))
        gp << "\"direction.dat\" using 1:($3-0.06) with steps lw 1.5 lc rgb \"#1f77b4\" title \"reported\"\n";
    else
        gp << "keyentry with steps lw 1.5 lc rgb \"#1f77b4\" title \"reported\"\n";
}

std::string time_text(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", t);
    return text;
}

// The stop at slot 0 magnified: the slot's reports as points on its steps, the energy on the
// right axis, and each mark's line with its name.
void stop_panel(std::ostream& gp, const figures& f, const stop_window& stop) {
    // The margin is 40 % of the window on each side, but at least 0.03 s, so that a stop with a
    // single mark still has a range of some width. A window from 10.2 to 11.0 s is shown from 9.88
    // to 11.32.
    const double room = std::max(0.4 * (stop.to - stop.from), 0.03);
    const double from = stop.from - room, to = stop.to + room;
    mark_lines(gp, f, from, to);
    int label = 1;
    for (const mark& m : f.marks)
        if (m.t >= from && m.t <= to)
            gp << "set label " << label++ << " \"" << name_of(m) << "\" at " << m.t
               << ", graph 0.97 right rotate by 90 offset -0.5,0 font \",8\" tc rgb \"" << kind_of(m).colour << "\"\n";
    gp << "set xrange [" << from << ":" << to << "]\n"
       << "set xlabel \"time (s), around the stop at slot 0 asked for at " << time_text(stop.asked) << " s\"\n"
       << slot_axis()
       << "set y2label \"energy (%)\"\nset y2range [0:105]\nset y2tics 0,20,100\n"
          "plot \"slot.dat\" using 1:2 with steps lw 1.5 lc rgb \"#1f77b4\" title \"slot\", "
          "\"\" using 1:2 with points pt 7 ps 0.5 lc rgb \"#1f77b4\" notitle, "
          "\"energy.dat\" using 1:2 axes x1y2 with steps lw 2 lc rgb \"#2ca02c\" title \"energy\"\n";
}

// gnuplot with the folder as its working folder and the picture file as its standard output.
// The leave signals are held back but in the wait, so that none comes between a look at the
// request and the wait; a request ends gnuplot (which ends with its parent in any case).
class gnuplot_run {
public:
    explicit gnuplot_run(const work_folder& folder, int out_fd) {
        const sigset_t leave = leave_signal_set();
        // The signals are blocked before the fork, so none of them is handled between the child's
        // start and the note of its process id. The old mask is kept for the child, for the wait
        // and for the destructor.
        sigprocmask(SIG_BLOCK, &leave, &before_);
        // Taken before the fork, so that the child can tell whether its parent is still the same
        // process.
        const pid_t parent = getpid();
        child_ = fork();
        if (child_ == 0) exec_gnuplot(folder, out_fd, parent);
        leftover_child(child_);
    }
    ~gnuplot_run() {
        leftover_child(0);
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    gnuplot_run(const gnuplot_run&) = delete;
    gnuplot_run& operator=(const gnuplot_run&) = delete;

    std::string result() {
        // A failed fork left -1 in child_. It must not reach waitpid or kill, where -1 stands for
        // any child or for every process that may be signalled.
        if (child_ < 0) return std::string("fork: ") + std::strerror(errno);
        int status = 0;
        if (!wait(&status)) return std::string("waitpid: ") + std::strerror(errno);
        // Tested before the exit status, because a gnuplot that was ended on request would
        // otherwise be reported as ended by a signal.
        if (leave_requested()) return "asked to leave";
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "gnuplot not found (Debian's package gnuplot-nox)";
        if (WIFEXITED(status)) return "gnuplot ended with status " + std::to_string(WEXITSTATUS(status));
        return "gnuplot ended by signal " + std::to_string(WTERMSIG(status));
    }

private:
    [[noreturn]] void exec_gnuplot(const work_folder& folder, int out_fd, pid_t parent) {
        // The parent may end before prctl takes effect, and then no signal would come; the changed
        // parent id shows that case. _exit leaves without running the exit handlers or flushing
        // the stdio buffers copied from the parent.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(126);
        // A signal mask survives exec, so without this gnuplot would start with the leave signals
        // blocked and not react to them.
        sigprocmask(SIG_SETMASK, &before_, nullptr);
        if (chdir(folder.path().c_str()) != 0 || dup2(out_fd, STDOUT_FILENO) < 0) _exit(126);
        execlp("gnuplot", "gnuplot", "plot.gp", static_cast<char*>(nullptr));
        // execlp returns only on failure. result() reads 127 as gnuplot not found; the other
        // failures in the child give 126.
        _exit(errno == ENOENT ? 127 : 126);
    }

    // gnuplot's end; on a request to leave it gets SIGTERM, and SIGKILL a second later.
    bool wait(int* status) {
        constexpr long tick_ns = 20'000'000;
        int ticks_since_term = -1;
        for (;;) {
            const pid_t done = waitpid(child_, status, WNOHANG);
            if (done == child_) {
                // Once the child is reaped, its process id may be given to another process, so it
                // must not stay noted.
                leftover_child(0);
                return true;
            }
            if (done < 0 && errno != EINTR) return false;
            if (leave_requested() && ticks_since_term < 0) {
                ::kill(child_, SIGTERM);
                ticks_since_term = 0;
            } else if (ticks_since_term >= 0 && ++ticks_since_term == 50) {
                ::kill(child_, SIGKILL);
            }
            const timespec tick{0, tick_ns};
            // ppoll puts the old mask in place and sleeps as one step, so a leave signal that is
            // already pending interrupts it at once. With a separate unblock and sleep, the signal
            // could come between the two and the sleep would run its full time.
            ppoll(nullptr, 0, &tick, &before_);
        }
    }

    sigset_t before_{};
    pid_t child_ = -1;
};

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // An interrupted write has written nothing, so it is tried again; after a short write the
        // loop goes on with the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// gnuplot names every SVG "Gnuplot"; the copy in out_fd carries the picture's title.
std::string copy_svg_with_title(const std::string& svg, int out_fd, const std::string& title) {
    std::ifstream in(svg, std::ios::binary);
    std::vector<char> block(64 * 1024);
    // Only this first block, up to 64 KiB, is searched for the title; the rest is copied as it is.
    // A picture without the expected title is copied unchanged.
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    std::string start(block.data(), static_cast<std::size_t>(in.gcount()));
    const std::string named = "<title>Gnuplot</title>";
    if (const std::size_t at = start.find(named); at != std::string::npos)
        start.replace(at, named.size(), "<title>" + title + "</title>");
    bool written = write_all(out_fd, start.data(), start.size());
    while (written && in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        written = write_all(out_fd, block.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return svg + ": " + std::strerror(errno);
    return written ? "" : std::strerror(errno);
}

template <typename Write>
bool write_file(const work_folder& folder, const char* name, Write write) {
    std::ofstream out(folder.file(name));
    // The default of six digits would blur the times of a long run: 1234.567 would come out as
    // 1234.57. Ten digits keep the milliseconds even at 30 days, which is 2592000 s.
    out.precision(10);
    write(out);
    // Closing first flushes the buffer, so that an error that shows only then, such as a full
    // disk, still counts in the result.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

// Must agree with the number of rows in the script's multiplot layout: 900 pixels for four panels,
// 1125 for five.
int picture_height(const figures& f) { return (last_stop(f) ? 5 : 4) * PANEL_HEIGHT; }

// A wrap between 95 and 0 breaks the line, the step before it drawn to the wrap's time.
void write_slot_data(std::ostream& out, const figures& f) {
    int last = -1;
    for (const row& r : f.rows) {
        // Out-of-range slots are left out, so the line stays at the last valid one; repeats add
        // nothing to a step curve.
        if (!valid_slot(r.slot) || r.slot == last) continue;
        // A jump of more than half the slots is taken for a wrap. From 95 to 0 at time t it writes
        // "t 95", a blank line and "t 0", so no vertical line crosses the panel.
        if (last >= 0 && std::abs(r.slot - last) > trace::SLOTS / 2) out << r.t << ' ' << last << "\n\n";
        out << r.t << ' ' << r.slot << '\n';
        last = r.slot;
    }
    if (last >= 0) out << f.end << ' ' << last << '\n';
}

void write_speed_data(std::ostream& out, const figures& f) {
    for (const row& r : f.rows) out << r.t << ' ' << r.speed << '\n';
}

// The last value stands until the end of the run, so that the steps reach the right edge.
void write_energy_data(std::ostream& out, const figures& f) {
    // No energy has been commanded at the start, so the curve begins at 0 on the left edge; this
    // also gives the file a point when there are no rows.
    out << f.start << " 0\n";
    for (const row& r : f.rows) out << r.t << ' ' << r.energy << '\n';
    if (!f.rows.empty()) out << f.end << ' ' << f.rows.back().energy << '\n';
}

void write_direction_data(std::ostream& out, const figures& f) {
    for (const row& r : f.rows)
        out << r.t << ' ' << direction_field(r.commanded_direction) << ' ' << direction_field(r.reported_direction)
            << '\n';
    if (!f.rows.empty())
        out << f.end << ' ' << direction_field(f.rows.back().commanded_direction) << ' '
            << direction_field(f.rows.back().reported_direction) << '\n';
}

// Settings stay in force from panel to panel, so the order of the output matters: the time labels
// are switched off here and come back in the direction panel, the lowest of the four. "noenhanced"
// keeps gnuplot from reading an underscore in the title as a subscript.
void write_script(std::ostream& gp, const figures& f, picture_format format, const std::string& title) {
    const std::optional<stop_window> stop = last_stop(f);
    // A run with no length would give an empty time axis, so it is shown as one second long.
    const double end = f.end > f.start ? f.end : f.start + 1;
    const auto [speed_low, speed_high] = speed_range(f);
    if (format == picture_format::png)
        gp << "set terminal pngcairo noenhanced size " << PICTURE_WIDTH << "," << picture_height(f)
           << " font \",10\"\n";
    else
        gp << "set terminal svg noenhanced size " << PICTURE_WIDTH << "," << picture_height(f)
           << " font \"sans,10\" background \"white\"\n";
    gp << "set datafile missing \"?\"\n"
       << "set multiplot layout " << (stop ? 5 : 4) << ",1 title \"" << picture_title(f, title) << "\"\n"
       << "set xrange [" << f.start << ":" << end << "]\n"
       << "set grid\nset lmargin 12\nset rmargin 30\nset key outside right top\nset format x \"\"\n";
    mark_lines(gp, f, f.start, end);
    slot_panel(gp, f);
    gp << "set ylabel \"speed (rev/s)\"\nset yrange [" << speed_low << ":" << speed_high << "]\nset ytics autofreq\n"
       << "plot \"speed.dat\" using 1:2 with lines lw 1.5 lc rgb \"#d62728\" title \"speed\"\n"
          "set ylabel \"energy (%)\"\nset yrange [0:105]\nset ytics 0,20,100\n"
          "plot \"energy.dat\" using 1:2 with steps lw 2 lc rgb \"#2ca02c\" title \"energy\"\n";
    direction_panel(gp, f);
    if (stop) stop_panel(gp, f, *stop);
    gp << "unset multiplot\n";
}

std::string draw(const figures& f, picture_format format, int out_fd, const std::string& title) {
    // Declared before the runs of gnuplot, so it is destroyed after them on every return, when the
    // child no longer needs the files.
    const work_folder folder;
    if (!folder.made()) return std::string("temporary folder: ") + std::strerror(errno);
    // Turns a writer that takes the stream and the figures into one that takes the stream alone,
    // as write_file() calls it.
    const auto with = [&f](void (*write)(std::ostream&, const figures&)) {
        return [&f, write](std::ostream& out) { write(out, f); };
    };
    const bool written = write_file(folder, "slot.dat", with(write_slot_data)) &&
                         write_file(folder, "speed.dat", with(write_speed_data)) &&
                         write_file(folder, "energy.dat", with(write_energy_data)) &&
                         write_file(folder, "direction.dat", with(write_direction_data)) &&
                         write_file(folder, "plot.gp", [&](std::ostream& out) { write_script(out, f, format, title); });
    if (!written) return "temporary folder " + folder.path() + ": cannot write gnuplot's files";
    // The temporary gnuplot_run lives until result() has returned its text; then its destructor
    // restores the signal mask.
    if (format == picture_format::png) return gnuplot_run(folder, out_fd).result();
    const std::string svg = folder.file("picture.svg");
    // O_EXCL makes the open fail if the name already exists. O_CLOEXEC closes this descriptor in
    // gnuplot, which keeps the copy that dup2 made as its standard output.
    const int svg_fd = ::open(svg.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (svg_fd < 0) return svg + ": " + std::strerror(errno);
    const std::string failure = gnuplot_run(folder, svg_fd).result();
    ::close(svg_fd);
    // The caller's descriptor gets nothing of an SVG unless gnuplot succeeded, whereas a PNG may
    // be partly written when it fails.
    return failure.empty() ? copy_svg_with_title(svg, out_fd, picture_title(f, title)) : failure;
}

}  // namespace plot
