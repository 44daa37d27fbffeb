// The traffic of the line as text, one line per byte ("1234.567 rx 77", "1234.574 tx 05") or
// event ("1234.600 note ..."), with the milliseconds since the simulator started. Appended to a
// file and written out after every burst, so that a test can follow it while the simulator runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace mc {

class event_log {
public:
    explicit event_log(const std::string& path);
    ~event_log();
    event_log(const event_log&) = delete;
    event_log& operator=(const event_log&) = delete;

    void received(std::int64_t at_ns, std::uint8_t byte) { entry(at_ns, "rx", byte); }
    void sent(std::int64_t at_ns, std::uint8_t byte) { entry(at_ns, "tx", byte); }
    void note(std::int64_t at_ns, const std::string& text);
    // Writes out what has been logged; a failed write ends the simulator.
    void flush();

private:
    void entry(std::int64_t at_ns, const char* what, std::uint8_t byte);

    std::string path_;
    std::FILE* file_;
    bool pending_ = false;
};

}  // namespace mc
