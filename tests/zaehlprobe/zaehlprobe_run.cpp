/*
 * Starts the zaehlprobe program as a child process and collects what it writes, and builds the
 * texts that tests expect from it. One-shot runs pass standard input and output as descriptors,
 * wait for the end and then read the error file; run_zaehlprobe uses temporary files for all three
 * streams, so neither process waits for the other to read or write. InteractiveZaehlprobe instead
 * keeps the child running behind a pipe or pseudo terminal, so that a test can alternate type()
 * and read_until() before finish() closes the input and collects the status.
 */
#include "zaehlprobe_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A file in the temporary folder that is removed again when the object goes.
class TempFile {
public:
    TempFile()
    {
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zaehlprobe_test_XXXXXX";
        // mkstemp replaces the X characters in place, so path_ then holds the real name that the
        // destructor unlinks.
        fd_ = mkstemp(path_.data());
        if (fd_ < 0) {
            ADD_FAILURE() << "cannot create a temporary file in " << path_;
        }
    }
    // A copy would close the same descriptor and unlink the same file a second time.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        if (fd_ >= 0) {
            close(fd_);
            unlink(path_.c_str());
        }
    }

    int fd() const { return fd_; }

    void write_all(const std::string& text)
    {
        std::size_t done = 0;
        // write may take only part of the text, so the loop goes on behind what was taken.
        while (done < text.size()) {
            ssize_t n = write(fd_, text.data() + done, text.size() - done);
            if (n <= 0) {
                ADD_FAILURE() << "cannot write " << path_;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
        // The child's duplicated descriptor shares this file offset; without the rewind it would
        // start reading at the end.
        lseek(fd_, 0, SEEK_SET);
    }

    std::string read_all() const
    {
        std::string text;
        char chunk[65536];
        // The child's writes have moved the shared offset to the end, so reading must go back to
        // the start first.
        lseek(fd_, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd_, chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    std::string path_;
    int fd_ = -1;
};

std::string program_path()
{
    const char* bin = std::getenv("KARUSSELL_BIN");
    if (bin == nullptr) {
        ADD_FAILURE() << "KARUSSELL_BIN is not set; it must name the folder of the built programs";
        return "zaehlprobe";
    }
    return std::string(bin) + "/zaehlprobe";
}

// The program gets the default for SIGPIPE, which the test process itself ignores.
[[noreturn]] void exec_zaehlprobe(const std::string& path)
{
    // An ignored signal stays ignored across exec, so the default has to be restored before it.
    std::signal(SIGPIPE, SIG_DFL);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    std::perror(path.c_str());
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
}

ZaehlprobeRun run_with(int input_fd, int output_fd, const TempFile& errors)
{
    // Looked up before the fork, so that a missing variable is recorded as a failure in the test
    // process and not in the child.
    std::string path = program_path();
    ZaehlprobeRun run;
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    if (pid == 0) {
        dup2(input_fd, STDIN_FILENO);
        dup2(output_fd, STDOUT_FILENO);
        dup2(errors.fd(), STDERR_FILENO);
        exec_zaehlprobe(path);
    }
    // A signal can interrupt the wait; only then is it repeated.
    while (waitpid(pid, &run.wait_status, 0) < 0 && errno == EINTR) {
    }
    run.errors = errors.read_all();
    return run;
}

std::string trace(const char* label, unsigned timer, int slot)
{
    char line[128];
    std::snprintf(line, sizeof line, "%s dez: %5u , hex: %4x  ...vom MC zum PC: %3d", label, timer, timer,
                  slot);
    return line;
}

}  // namespace

ZaehlprobeRun run_zaehlprobe(const std::string& input)
{
    TempFile in;
    TempFile out;
    TempFile errors;
    in.write_all(input);
    ZaehlprobeRun run = run_with(in.fd(), out.fd(), errors);
    run.output = out.read_all();
    return run;
}

// The caller keeps both descriptors and closes them; what goes to output_fd is not collected in
// the result.
ZaehlprobeRun run_zaehlprobe_on(int input_fd, int output_fd)
{
    TempFile errors;
    return run_with(input_fd, output_fd, errors);
}

namespace {

// Opens a pseudo terminal; returns false on failure. The program reads the subsidiary side.
bool open_terminal(int& main_side, int& program_side)
{
    // O_NOCTTY keeps the terminal from becoming the test process's controlling one. The subsidiary
    // side can be opened only after grantpt and unlockpt.
    main_side = posix_openpt(O_RDWR | O_NOCTTY);
    if (main_side < 0 || grantpt(main_side) != 0 || unlockpt(main_side) != 0) {
        return false;
    }
    const char* name = ptsname(main_side);
    program_side = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY);
    return program_side >= 0;
}

}  // namespace

InteractiveZaehlprobe::InteractiveZaehlprobe(Input input)
{
    // A program that ended early leaves type() a pipe without a reader: the write fails with
    // EPIPE instead of SIGPIPE ending the whole test binary.
    std::signal(SIGPIPE, SIG_IGN);
    std::string path = program_path();
    int program_input = -1;
    int output[2];
    if (input == Input::terminal) {
        if (!open_terminal(to_program_, program_input)) {
            ADD_FAILURE() << "cannot open a pseudo terminal";
            return;
        }
    } else {
        int ends[2];
        if (pipe(ends) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        program_input = ends[0];
        to_program_ = ends[1];
    }
    if (pipe(output) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(program_input, STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        close(program_input);
        // If the child kept this copy of the pipe's write end, it would never see the end of its
        // own input.
        close(to_program_);
        close(output[0]);
        close(output[1]);
        exec_zaehlprobe(path);
    }
    close(program_input);
    // While the parent held this write end, read_until could not see the end of the output.
    close(output[1]);
    from_program_ = output[0];
    if (pid_ < 0) {
        ADD_FAILURE() << "fork failed";
    }
}

InteractiveZaehlprobe::~InteractiveZaehlprobe()
{
    if (pid_ > 0) {
        finish();
    }
    // Closed only after the wait in finish(), so the program still has a reader while it ends.
    if (from_program_ >= 0) {
        close(from_program_);
    }
}

void InteractiveZaehlprobe::type(const std::string& text)
{
    if (write(to_program_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ADD_FAILURE() << "cannot write to zaehlprobe";
    }
}

std::string InteractiveZaehlprobe::read_until(const std::string& ending, int timeout_ms)
{
    std::string text;
    // The text must end with the wanted ending, not merely contain it; an empty ending returns at
    // once.
    while (text.size() < ending.size() || text.compare(text.size() - ending.size(), ending.size(), ending) != 0) {
        pollfd waiting{from_program_, POLLIN, 0};
        // The timeout applies to each wait, not to the whole call. When it runs out, the text read
        // so far is returned.
        if (poll(&waiting, 1, timeout_ms) <= 0) {
            break;
        }
        char chunk[4096];
        ssize_t n = read(from_program_, chunk, sizeof chunk);
        if (n <= 0) {
            // Set only at a real end of output, so a test can tell it from a timeout.
            output_ended_ = n == 0;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// Closing the input first gives a program waiting on the pipe its end of input; otherwise the wait
// could last forever. A second call finds pid_ at -1 and returns -1.
int InteractiveZaehlprobe::finish()
{
    int status = -1;
    if (to_program_ >= 0) {
        close(to_program_);
        to_program_ = -1;
    }
    while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

bool exited_with(const ZaehlprobeRun& run, int status)
{
    // The exit code has a meaning only after a normal exit, so a run killed by a signal matches no
    // status.
    return WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == status;
}

std::string help_box()
{
    return "\n"
           "\n***************************************************************"
           "\n* Benutzereingabe (Tastatur):                                 *"
           "\n*                                                             *"
           "\n* 'r'... SFH910 meldet Rechtslauf; high Pegel an Port 2.15    *"
           "\n*        und Port 3.4; Timer T3 zaehlt als Counter hoch;      *"
           "\n*                                                             *"
           "\n* 'l'... SFH910 meldet Linkslauf; low-Pegel an Port 2.15      *"
           "\n*        und Port 3.4; Timer T3 arbeitet als Counter und wird *"
           "\n*        dekrementiert;                                       *"
           "\n*                                                             *"
           "\n* 'z'... SFH910 meldet die Schlitze der Taktscheibe an        *"
           "\n*        Port 3.6;                                            *"
           "\n*                                                             *"
           "\n* 'q'... Programmende                                         *"
           "\n***************************************************************"
           "\n";
}

std::string prompt() { return " >"; }

std::string direction_message(char direction)
{
    return std::string("\nLAUFRICHTUNG (R) INTERRUPT: Laufrichtung = ") + direction;
}

std::string overflow_message() { return "\nGENERIERE TIMER 3 UEBERLAUF-INTERRUPT: 0xFFFF -> 0\n"; }

std::string underflow_message() { return "\nGENERIERE TIMER 3 UNTERLAUF-INTERRUPT: 0 -> 0xFFFF\n"; }

// Counting up, slot 0 stands at 65440 and slot 95 at 65535, the last value before the 16-bit
// overflow.
std::string trace_right(int slot) { return trace("timer_rauf:  ", 65440u + static_cast<unsigned>(slot), slot); }

// Counting down, the timer value equals the slot, so the step below 0 is the underflow.
std::string trace_left(int slot) { return trace("timer_runter:", static_cast<unsigned>(slot), slot); }
