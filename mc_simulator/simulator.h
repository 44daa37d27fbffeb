// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated MC at work: takes the panel's bytes from the line at the line's pace, runs them
// through the protocol against the carousel model (or through a recorded run's player), and sends
// the replies, with the fault modes and the status line. It waits in ppoll() for the next byte or the next timed event, so it uses
// next to no processor time while the line is quiet, and like a UART it keeps only a few replies
// waiting: however fast a peer writes, its memory stays small.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <signal.h>
#include <vector>

#include "mc_simulator/model/carousel.h"
#include "mc_simulator/event_log.h"
#include "mc_simulator/model/faults.h"
#include "mc_simulator/line/line.h"
#include "mc_simulator/model/line_pacing.h"
#include "mc_simulator/model/mc_side.h"
#include "mc_simulator/replay/player.h"
#include "mc_simulator/status_line.h"

namespace mc {

struct simulator_settings {
    unsigned baud = protocol::LINE.baud;
    bool line_timing = true;
    std::int64_t reply_delay_ns = 0;
    reply_fault_settings faults;
    bool chatter = false;
    std::optional<std::uint64_t> hangup_after;
    std::uint64_t seed = 1;
    // Where to show the status line; none for no status line.
    std::optional<int> status_fd;
    // A recorded run that answers instead of the model; none for the model.
    replay::player* replay = nullptr;
};

class simulator {
public:
    simulator(mc_line& line, const simulator_settings& settings, event_log* log);

    // Serves the line until a signal handler sets stop_requested, --hangup-after has closed
    // the line, or the panel a replay played to has left. The stop signals are blocked but while waiting, which uses wait_mask.
    void run(const volatile std::sig_atomic_t& stop_requested, const sigset_t& wait_mask);

    std::uint64_t requests_answered() const { return answered_; }
    std::uint64_t requests_received() const { return requests_; }
    bool hung_up() const { return hung_up_; }
    // Whether the replay ended because the panel it played to left.
    bool replay_ended() const { return replay_ended_; }

private:
    struct timed_byte {
        std::int64_t at;
        std::uint8_t byte;
        bool is_reply;
    };

    void serve(const volatile std::sig_atomic_t& stop_requested, const sigset_t& wait_mask);
    std::int64_t now() const;
    void advance_model_to(std::int64_t at);
    std::optional<std::int64_t> next_deadline() const;
    void wait(const sigset_t& wait_mask);
    // How many more bytes the queue to send takes, and so how many one read from the line may take.
    std::size_t room_to_send() const;
    void read_line(std::int64_t at, bool hung_up);
    void take(std::int64_t arrival, std::uint8_t byte);
    void take_replayed(std::int64_t arrival, std::uint8_t byte);
    void queue_reply(std::int64_t ready, const reply& r);
    void send_due(std::int64_t until);
    void chatter_if_due(std::int64_t at);
    void notice_departure(std::int64_t at);
    void settle_departure_if_due(std::int64_t at);
    void end_replayed_run();
    // After --hangup-after's last request: nothing more is taken, and the line is closed once
    // the last replies have reached the panel.
    bool closing() const;
    bool hang_up_if_due(std::int64_t at);
    void refresh_status_if_due(std::int64_t at);
    std::string status_now(std::int64_t at);
    void end_log();
    void note(std::int64_t at, const std::string& text);

    mc_line& line_;
    simulator_settings settings_;
    event_log* log_;
    std::int64_t start_;

    carousel model_;
    mc_side protocol_{model_};
    random_source random_;
    reply_faults faults_;
    chatter chatter_;
    line_pacing pacing_;

    // The bytes waiting to be sent, oldest first: no more than the UART holds, in room taken once,
    // so that sending allocates nothing.
    std::vector<timed_byte> to_send_;
    bool waiting_until_writable_ = false;
    std::optional<std::int64_t> next_chatter_;
    std::optional<std::int64_t> departure_settles_;
    std::optional<std::int64_t> hangup_due_since_;
    std::optional<std::int64_t> next_hangup_check_;
    std::uint64_t requests_ = 0;
    std::uint64_t answered_ = 0;
    bool hung_up_ = false;
    bool replay_ended_ = false;

    std::unique_ptr<status_line> status_;
    std::int64_t next_status_ = 0;
    std::int64_t rate_since_ = 0;
    std::uint64_t answered_at_rate_since_ = 0;
    double requests_per_second_ = 0;
};

}  // namespace mc
