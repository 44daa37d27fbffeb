/*
 * Plays the far end of the panel's serial line and turns what the programs leave behind into data
 * that tests can compare. A thread polls the master side of a pseudo-terminal, assembles bytes
 * into commands, logs them under a mutex and answers requests from the test's script; the test
 * thread reads that log after waiting for the line to drain. The simulator's log is split into
 * commands and replies by the same length rule. Images from either source become one palette index
 * per panel pixel, and a single colour outside the palette rejects the whole image.
 */
#include "tests/e2e/harness.h"

#include "platform/graphics.h"
#include "tests/support/panel_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace e2e {

pty_peer::pty_peer() {
    const pseudo_terminal pty = open_pty();
    master_ = pty.master;
    device_ = pty.subsidiary_path;
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
    slave_ = open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) fail("open " + device_);
    termios raw{};
    tcgetattr(master_, &raw);
    cfmakeraw(&raw);
    // Both ends share these settings, so raw mode is in force before the device path is handed
    // out: no byte is echoed, translated or held back until a line end.
    tcsetattr(master_, TCSANOW, &raw);
}

pty_peer::~pty_peer() {
    close(slave_);
    close(master_);
}

// Asks through the slave descriptor held here, so it shows what another process has set on the
// same device.
termios pty_peer::slave_settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

mc_stand_in::mc_stand_in(script s)
    : script_(std::move(s)) {
    // Started in the constructor's body, when every member that serve() touches has been
    // initialised.
    thread_ = std::thread([this] { serve(); });
}

mc_stand_in::~mc_stand_in() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Joined with the mutex released, since serve() needs it to see stop_; holding it here would
    // deadlock. The line is closed only afterwards, when the members are destroyed.
    thread_.join();
}

void mc_stand_in::serve() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        pollfd p{line_.master(), POLLIN, 0};
        // The 10 ms limit bounds how long a set stop_ goes unnoticed on a quiet line.
        if (poll(&p, 1, 10) <= 0 || (p.revents & POLLIN) == 0) continue;
        std::uint8_t buffer[256];
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set before the read: once read() has emptied the line, the unread count is 0
            // although the bytes are not logged yet, and settle() would return too early.
            taking_ = true;
        }
        const ssize_t n = read(line_.master(), buffer, sizeof buffer);
        for (ssize_t i = 0; i < n; ++i) take(buffer[i]);
        std::lock_guard<std::mutex> lock(mutex_);
        taking_ = false;
    }
}

void mc_stand_in::settle() {
    e2e::wait_until([this] {
        int unread = 0;
        // The unread count is taken before taking_ is looked at. The other way round, serve()
        // could start and empty the line between the two checks, and both would look idle. Calling
        // this from a script callback cannot succeed, as taking_ stays set while the callback
        // runs.
        ioctl(line_.master(), FIONREAD, &unread);
        std::lock_guard<std::mutex> lock(mutex_);
        return unread == 0 && !taking_;
    }, std::chrono::seconds(1), std::chrono::milliseconds(1));
}

void mc_stand_in::take(std::uint8_t byte) {
    std::optional<std::uint8_t> reply;
    std::function<void(const std::vector<std::uint8_t>&)> notify;
    std::vector<std::uint8_t> command;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(byte);
        pending_.push_back(byte);
        // The first pending byte fixes the length, so an argument that happens to equal 'w' is not
        // mistaken for a request.
        if (pending_.size() < command_length(pending_[0])) return;
        command.swap(pending_);
        if (command[0] == 'w') {
            // The slot and direction callbacks run with the mutex held, so they must not call
            // requests(), received() or commands().
            reply = script_.slot(slot_requests_++);
        } else if (command[0] == 'l') {
            reply = script_.direction(direction_requests_++);
        } else {
            commands_.push_back(command);
            // Copied out and called after the lock is released, so on_command may call requests().
            notify = script_.on_command;
        }
    }
    if (notify) notify(command);
    if (reply) {
        const std::uint8_t out = *reply;
        while (write(line_.master(), &out, 1) < 0 && errno == EINTR) {
        }
    }
}

std::vector<std::uint8_t> mc_stand_in::received() {
    settle();
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::vector<std::uint8_t>> mc_stand_in::commands() {
    settle();
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

// Does not settle first, so it returns at once and suits a polled predicate.
int mc_stand_in::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot_requests_ + direction_requests_;
}

bool mc_stand_in::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return e2e::wait_until(pred, timeout);
}

std::vector<std::string> panel_args(const std::string& device, const std::string& snapshot) {
    std::vector<std::string> args = {program("leitpult"), "--headless", "--port", device};
    if (!snapshot.empty()) args.insert(args.end(), {"--snapshot", snapshot});
    return args;
}

std::string turning_keys(int energy) {
    std::string keys = CURSOR_RIGHT;
    for (int i = 0; i < energy; ++i) keys += CURSOR_UP;
    return keys;
}

// Must match turning_keys() step for step: energy 3 gives 'm' 'r', then 'e' 1, 'e' 2, 'e' 3;
// energy 0 leaves only the direction.
std::vector<std::vector<std::uint8_t>> turning_commands(int energy) {
    std::vector<std::vector<std::uint8_t>> commands = {{'m', 'r'}};
    for (int e = 1; e <= energy; ++e) commands.push_back({'e', static_cast<std::uint8_t>(e)});
    return commands;
}

line_traffic read_traffic(const std::string& log_path) {
    line_traffic traffic;
    std::istringstream in(read_file(log_path));
    std::string line;
    std::vector<std::uint8_t> pending;
    char awaiting = 0;  // the request whose reply comes next
    int last_slot = -1;
    std::int64_t clock_ns = 0;  // the simulator's start on CLOCK_MONOTONIC
    std::int64_t first_byte_ns = 0;
    // A line without its line end is one the simulator is still writing.
    while (std::getline(in, line) && !in.eof()) {
        double ms = 0;
        char what[8] = {};
        unsigned value = 0;
        long long start_ns = 0;
        // Times in the log count from the simulator's start; this note supplies the offset for
        // at_ns and must precede the commands it applies to.
        if (std::sscanf(line.c_str(), "%lf note clock %lld", &ms, &start_ns) == 2) {
            clock_ns = start_ns;
            continue;
        }
        if (std::sscanf(line.c_str(), "%lf %7s %x", &ms, what, &value) != 3) continue;
        const auto byte = static_cast<std::uint8_t>(value);
        if (std::string(what) == "tx") {
            traffic.to_panel.push_back(byte);
            if (awaiting == 'w') {
                last_slot = byte;
                traffic.slots.push_back(last_slot);
            } else if (awaiting == 'l') {
                traffic.directions.push_back(byte);
            }
            // Only the first byte sent after a request counts as its reply; later ones appear in
            // to_panel alone.
            awaiting = 0;
        } else if (std::string(what) == "rx") {
            traffic.from_panel.push_back(byte);
            traffic.from_panel_ms.push_back(ms);
            // Taken at the first byte, not the last: 2.5 ms in the log adds 2,500,000 ns to the
            // clock's start.
            if (pending.empty()) first_byte_ns = clock_ns + static_cast<std::int64_t>(ms * 1e6);
            pending.push_back(byte);
            if (pending.size() < command_length(pending[0])) continue;
            if (pending[0] == 'w' || pending[0] == 'l') {
                awaiting = static_cast<char>(pending[0]);
                traffic.requests.push_back({awaiting, traffic.from_panel.size() - 1});
            } else {
                traffic.commands.push_back({pending, last_slot, first_byte_ns});
            }
            pending.clear();
        }
    }
    return traffic;
}

running_simulator start_simulator(const std::vector<std::string>& options, const temp_dir& dir) {
    std::vector<std::string> args = {program("mc_simulator")};
    args.insert(args.end(), options.begin(), options.end());
    running_simulator s{std::make_unique<process>(args, dir), ""};
    std::string out;
    // Waits for the line end, because output without one may hold only part of the path.
    if (wait_until([&] { return (out = s.program->output()).find('\n') != std::string::npos; },
                   std::chrono::seconds(10))) {
        s.device = out.substr(0, out.find('\n'));
        return s;
    }
    throw std::runtime_error("mc_simulator did not start: " + s.program->errors());
}

namespace {

// The panel's colour index of an RGB value; -1 for a colour that is none of its 16.
int palette_index(std::uint32_t rgb) {
    constexpr int COLOURS = 16;
    for (int k = 0; k < COLOURS; ++k) {
        if (palette_rgb(k) == rgb) return k;
    }
    return -1;
}

std::uint32_t big_endian_32(const std::string& data, std::size_t at) {
    // Goes through unsigned char because a plain char of 0x80 or more may be negative and would
    // fill the upper bits with ones.
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

int mask_shift(std::uint32_t mask) {
    int shift = 0;
    // For 0x00ff00 this gives 8. The test for zero is needed, as an empty mask would otherwise
    // loop forever.
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

std::optional<snapshot> read_window_capture(const std::string& xwd_path) {
    const std::string data = read_file(xwd_path);
    if (data.size() < 100) return std::nullopt;
    const auto field = [&](int n) { return big_endian_32(data, static_cast<std::size_t>(n) * 4); };
    const std::uint32_t header_size = field(0), width = field(4), height = field(5), byte_order = field(7),
                        bits_per_pixel = field(11), bytes_per_line = field(12), red_mask = field(14),
                        green_mask = field(15), blue_mask = field(16), colours = field(19);
    if (field(1) != 7 || bits_per_pixel != 32) return std::nullopt;
    // The pixels follow the header and the colour map, whose entries take 12 bytes each.
    const std::size_t pixels_at = header_size + static_cast<std::size_t>(colours) * 12;
    if (data.size() < pixels_at + static_cast<std::size_t>(bytes_per_line) * height) return std::nullopt;
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t at = pixels_at + static_cast<std::size_t>(y) * bytes_per_line + x * 4;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t b = static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
            // Byte order 0 puts the least significant byte first, otherwise the most significant.
            v |= byte_order == 0 ? b << (8 * i) : b << (8 * (3 - i));
        }
        const std::uint32_t r = (v & red_mask) >> mask_shift(red_mask);
        const std::uint32_t g = (v & green_mask) >> mask_shift(green_mask);
        const std::uint32_t bl = (v & blue_mask) >> mask_shift(blue_mask);
        return r << 16 | g << 8 | bl;
    };
    constexpr std::uint32_t panel_width = SCREEN_WIDTH, panel_height = SCREEN_HEIGHT;
    // The smaller ratio fits both ways: a 1300x1000 window gives scale 2, with margins of 10 at
    // the left and 20 at the top. A window smaller than the panel gives 0 and is rejected.
    const std::uint32_t scale = std::min(width / panel_width, height / panel_height);
    if (scale == 0) return std::nullopt;
    const std::uint32_t left = (width - panel_width * scale) / 2, top = (height - panel_height * scale) / 2;
    snapshot s;
    s.width = SCREEN_WIDTH;
    s.height = SCREEN_HEIGHT;
    s.pixels.resize(panel_width * panel_height);
    for (std::uint32_t y = 0; y < panel_height; ++y) {
        for (std::uint32_t x = 0; x < panel_width; ++x) {
            // Samples near the middle of each scaled block; at scale 2 with a left margin of 10,
            // panel column 0 is read from window column 11.
            const int index = palette_index(pixel(left + x * scale + scale / 2, top + y * scale + scale / 2));
            if (index < 0) return std::nullopt;
            s.pixels[y * panel_width + x] = static_cast<std::uint8_t>(index);
        }
    }
    return s;
}

std::optional<snapshot> read_snapshot(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    // Read as RGB and map back to palette indices by colour, so the test does not depend on the
    // writer's choice of PNG colour type.
    image.format = PNG_FORMAT_RGB;
    // The size macro depends on the format, so the format has to be set first.
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, which lets pixel i start at byte 3 * i below.
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return std::nullopt;
    snapshot s;
    s.width = static_cast<int>(image.width);
    s.height = static_cast<int>(image.height);
    s.pixels.resize(static_cast<std::size_t>(s.width) * s.height);
    for (std::size_t i = 0; i < s.pixels.size(); ++i) {
        const std::uint32_t c = (rgb[3 * i] << 16) | (rgb[3 * i + 1] << 8) | rgb[3 * i + 2];
        const int index = palette_index(c);
        if (index < 0) return std::nullopt;
        s.pixels[i] = static_cast<std::uint8_t>(index);
    }
    return s;
}

}  // namespace e2e
