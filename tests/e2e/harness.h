// End-to-end harness: runs the real programs as child processes, with a stand-in MC on the other
// end of a pseudo-terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <termios.h>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/keys.h"

namespace e2e {

// The MC's end of a pseudo-terminal. The slave is held open by the stand-in too, so the line
// does not hang up while the panel is not (yet) connected.
class pty_peer {
public:
    pty_peer();
    ~pty_peer();
    const std::string& device() const { return device_; }
    int master() const { return master_; }
    termios slave_settings() const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string device_;
};

// A stand-in MC: parses the panel's commands by position (argument bytes included), answers
// 'w' and 'l' with the values of its script, and logs everything.
class mc_stand_in {
public:
    struct script {
        // Reply to the n-th 'w' (counting from 0); std::nullopt: stay silent.
        std::function<std::optional<std::uint8_t>(int n)> slot = [](int) { return 0; };
        std::function<std::optional<std::uint8_t>(int n)> direction = [](int) { return 'r'; };
        // Called for every complete command other than the requests, with its bytes.
        std::function<void(const std::vector<std::uint8_t>&)> on_command = nullptr;
    };

    explicit mc_stand_in(script s);
    ~mc_stand_in();
    const std::string& device() const { return line_.device(); }
    termios slave_settings() const { return line_.slave_settings(); }

    // Every byte from the panel, in order: all it has written so far, those still on their way
    // through the pseudo-terminal included.
    std::vector<std::uint8_t> received();
    // The commands other than 'w' and 'l', each with its argument bytes, taken as received() does.
    std::vector<std::vector<std::uint8_t>> commands();
    int requests();
    // Waits until pred holds on the stand-in's state or the timeout passes.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

private:
    void serve();
    void take(std::uint8_t byte);
    // Waits (a second at most) until the stand-in has taken every byte the panel wrote.
    void settle();

    pty_peer line_;
    script script_;
    std::mutex mutex_;
    std::vector<std::uint8_t> received_;
    std::vector<std::vector<std::uint8_t>> commands_;
    std::vector<std::uint8_t> pending_;
    int slot_requests_ = 0;
    int direction_requests_ = 0;
    bool stop_ = false;
    bool taking_ = false;  // bytes read from the line are being taken
    std::thread thread_;
};

// The panel's command line: without a window, on the device, with a snapshot at its end when one
// is named.
std::vector<std::string> panel_args(const std::string& device, const std::string& snapshot = "");
// The keys that set the direction right and then the energy up to the given value, and the
// commands the panel sends for them.
std::string turning_keys(int energy);
std::vector<std::vector<std::uint8_t>> turning_commands(int energy);

// The simulated MC's --log file read back: the panel's commands by position, the replies, and
// every byte both ways. A last line that the simulator may still be writing is left out.
struct line_traffic {
    struct command {
        std::vector<std::uint8_t> bytes;  // command byte and its arguments
        int last_slot;                    // the slot the MC had reported last before it, or -1
        std::int64_t at_ns;               // when its first byte came in, on CLOCK_MONOTONIC
    };
    struct request {
        char kind;             // 'w' or 'l'
        std::size_t position;  // index of the request in from_panel
    };
    std::vector<command> commands;  // everything but the requests 'w' and 'l'
    std::vector<int> slots;         // every reply to 'w', in order
    std::vector<int> directions;    // every reply to 'l', in order
    std::vector<request> requests;  // the requests, in order
    std::vector<std::uint8_t> from_panel;  // every byte the panel sent, in order
    std::vector<double> from_panel_ms;     // when each came in, in ms since the simulator's start
    std::vector<std::uint8_t> to_panel;    // every byte the MC sent: replies and unasked bytes
};
line_traffic read_traffic(const std::string& log_path);

// Starts mc_simulator with the options and reads the device path it prints first.
struct running_simulator {
    std::unique_ptr<process> program;
    std::string device;
};
running_simulator start_simulator(const std::vector<std::string>& options, const temp_dir& dir);

// A PNG snapshot of the panel read back as colour indices.
struct snapshot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    int at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};
std::optional<snapshot> read_snapshot(const std::string& path);
// A window captured with xwd, 24-bit TrueColor, holding the 640x480 panel scaled by a whole
// factor: read back as the panel's colour indices.
std::optional<snapshot> read_window_capture(const std::string& xwd_path);

}  // namespace e2e
