#include "karussell_plot/drawing.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace plot {

namespace {

const char* const data_files[] = {"slot.dat", "speed.dat", "energy.dat", "direction.dat", "plot.gp"};

// A temporary folder for gnuplot's files, removed with them.
class work_folder {
public:
    work_folder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/karussell-plot.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~work_folder() {
        if (path_.empty()) return;
        for (const char* name : data_files) ::unlink(file(name).c_str());
        ::rmdir(path_.c_str());
    }
    work_folder(const work_folder&) = delete;
    work_folder& operator=(const work_folder&) = delete;

    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Right up, left down, undefined between them; "?" (no point) before any.
const char* direction_field(char d) {
    if (d == 0) return "?";
    return d == 'r' ? "1" : d == 'l' ? "-1" : "0";
}

// The last value stands until the end of the run, so that the steps reach the right edge.
bool write_data(const work_folder& folder, const figures& f) {
    std::ofstream slot(folder.file("slot.dat")), speed(folder.file("speed.dat")), energy(folder.file("energy.dat")),
        direction(folder.file("direction.dat"));
    for (std::ofstream* out : {&slot, &speed, &energy, &direction}) out->precision(10);
    energy << f.start << " 0\n";
    for (const row& r : f.rows) {
        if (r.slot >= 0 && r.slot < trace::SLOTS) slot << r.t << ' ' << r.slot << '\n';
        speed << r.t << ' ' << r.speed << '\n';
        energy << r.t << ' ' << r.energy << '\n';
        direction << r.t << ' ' << direction_field(r.commanded_direction) << ' '
                  << direction_field(r.reported_direction) << '\n';
    }
    if (!f.rows.empty()) {
        const row& last = f.rows.back();
        if (last.slot >= 0 && last.slot < trace::SLOTS) slot << f.end << ' ' << last.slot << '\n';
        energy << f.end << ' ' << last.energy << '\n';
        direction << f.end << ' ' << direction_field(last.commanded_direction) << ' '
                  << direction_field(last.reported_direction) << '\n';
    }
    slot.close();
    speed.close();
    energy.close();
    direction.close();
    return slot && speed && energy && direction;
}

std::string safe_title(const std::string& title) {
    std::string kept;
    for (const char c : title) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        kept += plain ? c : '_';
    }
    return kept;
}

struct mark_style {
    const char* colour;
    std::string name;
};

mark_style style_of(const mark& m) {
    if (m.what == "stop_requested") return {"#7b3294", "stop asked"};
    if (m.what == "ramp") return {"#e66101", "ramp " + std::to_string(m.value) + " %"};
    if (m.what == protocol::mark_name(protocol::mark::stop_arrived)) return {"#000000", "at slot 0"};
    if (m.what == protocol::mark_name(protocol::mark::timeout)) return {"#ca0020", "timeout"};
    return {"#ca0020", "emergency stop"};
}

// The marks listed beside the top panel, as many as fit.
constexpr std::size_t listed_marks = 9;

void mark_lines(std::ostream& gp, const figures& f) {
    gp << "unset arrow\n";
    for (const mark& m : f.marks)
        gp << "set arrow from " << m.t << ", graph 0 to " << m.t << ", graph 1 nohead dt 2 lw 1.2 lc rgb \""
           << style_of(m).colour << "\"\n";
}

// The marks as points on the slot line, where they came, and as a list with time and slot.
void mark_points_and_list(std::ostream& gp, const figures& f) {
    gp << "$marks << EOD\n";
    for (const mark& m : f.marks)
        if (m.slot >= 0 && m.slot < trace::SLOTS)
            gp << m.t << ' ' << m.slot << " 0x" << (style_of(m).colour + 1) << '\n';
    gp << "EOD\n";
    char line[96];
    for (std::size_t i = 0; i < f.marks.size() && i <= listed_marks; ++i) {
        const mark& m = f.marks[i];
        const mark_style style = style_of(m);
        if (i == listed_marks)
            std::snprintf(line, sizeof line, "... %zu more", f.marks.size() - listed_marks);
        else if (m.slot >= 0 && m.slot < trace::SLOTS)
            std::snprintf(line, sizeof line, "%.3f s %s, slot %d", m.t, style.name.c_str(), m.slot);
        else
            std::snprintf(line, sizeof line, "%.3f s %s", m.t, style.name.c_str());
        gp << "set label " << i + 1 << " \"" << line << "\" at graph 1.01, graph " << 0.78 - 0.085 * double(i)
           << " left font \",8\" tc rgb \"" << style.colour << "\"\n";
    }
}

bool write_script(const work_folder& folder, const figures& f, picture_format format, const std::string& title) {
    std::ofstream gp(folder.file("plot.gp"));
    gp.precision(10);
    const double end = f.end > f.start ? f.end : f.start + 1;
    if (format == picture_format::png)
        gp << "set terminal pngcairo noenhanced size " << PICTURE_WIDTH << "," << PICTURE_HEIGHT << " font \",10\"\n";
    else
        gp << "set terminal svg noenhanced size " << PICTURE_WIDTH << "," << PICTURE_HEIGHT
           << " font \"sans,10\" background \"white\"\n";
    gp << "set datafile missing \"?\"\n"
          "set multiplot layout 4,1 title \"Karussell: "
       << safe_title(title) << "\"\n"
       << "set xrange [" << f.start << ":" << end << "]\n"
       << "set grid\nset lmargin 12\nset rmargin 30\nset key outside right top\nset format x \"\"\n";
    mark_lines(gp, f);
    mark_points_and_list(gp, f);
    gp << "set ylabel \"slot\"\nset yrange [0:96]\nset ytics 0,24,96\n"
          "plot \"slot.dat\" using 1:2 with steps lw 1.5 lc rgb \"#1f77b4\" title \"slot\", "
          "$marks using 1:2:3 with points pt 7 ps 1.1 lc rgb variable title \"marks\"\n"
          "unset label\n";
    gp << "set ylabel \"speed (rev/s)\"\nset autoscale y\nset ytics autofreq\n"
          "plot \"speed.dat\" using 1:2 with lines lw 1.5 lc rgb \"#d62728\" title \"speed\"\n"
          "set ylabel \"energy (%)\"\nset yrange [0:105]\nset ytics 0,20,100\n"
          "plot \"energy.dat\" using 1:2 with steps lw 2 lc rgb \"#2ca02c\" title \"energy\"\n"
          "set ylabel \"direction\"\nset yrange [-1.5:1.5]\nset ytics (\"l\" -1, \"?\" 0, \"r\" 1)\n"
          "set format x \"%g\"\nset xlabel \"time (s)\"\n"
          "plot \"direction.dat\" using 1:($2+0.06) with steps lw 2.5 lc rgb \"#404040\" title \"commanded\", "
          "\"\" using 1:($3-0.06) with steps lw 1.5 lc rgb \"#1f77b4\" title \"reported\"\n"
          "unset multiplot\n";
    gp.close();
    return static_cast<bool>(gp);
}

// gnuplot with the folder as its working folder and the picture file as its standard output.
std::string run_gnuplot(const work_folder& folder, int out_fd) {
    const pid_t child = fork();
    if (child < 0) return std::string("fork: ") + std::strerror(errno);
    if (child == 0) {
        if (chdir(folder.path().c_str()) != 0 || dup2(out_fd, STDOUT_FILENO) < 0) _exit(126);
        execlp("gnuplot", "gnuplot", "plot.gp", static_cast<char*>(nullptr));
        _exit(errno == ENOENT ? 127 : 126);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return std::string("waitpid: ") + std::strerror(errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "gnuplot not found (Debian's package gnuplot-nox)";
    if (WIFEXITED(status)) return "gnuplot ended with status " + std::to_string(WEXITSTATUS(status));
    return "gnuplot ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

std::string draw(const figures& f, picture_format format, int out_fd, const std::string& title) {
    const work_folder folder;
    if (!folder.made()) return std::string("temporary folder: ") + std::strerror(errno);
    if (!write_data(folder, f) || !write_script(folder, f, format, title))
        return "temporary folder " + folder.path() + ": cannot write gnuplot's files";
    return run_gnuplot(folder, out_fd);
}

}  // namespace plot
