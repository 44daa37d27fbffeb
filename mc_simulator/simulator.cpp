// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/simulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "mc_simulator/fatal_error.h"
#include "platform/base/messages.h"

namespace mc {

namespace {

constexpr std::int64_t NS_PER_MS = 1'000'000;
constexpr std::int64_t PRECISE_WAIT_NS = 60'000;
constexpr std::int64_t STATUS_PERIOD_NS = 250 * NS_PER_MS;
constexpr std::int64_t RATE_PERIOD_NS = 1000 * NS_PER_MS;
// How long after the panel closed the line its last bytes may still be on their way to us.
constexpr std::int64_t DEPARTURE_GRACE_NS = 20 * NS_PER_MS;
// A hang-up throws away what the panel has not read yet, so the last replies are given time to
// reach the panel's input queue and to be read from it; a panel that does not read them within
// the longest wait loses them, as it would on an unplugged adapter.
constexpr std::int64_t HANGUP_SHORTEST_WAIT_NS = 20 * NS_PER_MS;
constexpr std::int64_t HANGUP_LONGEST_WAIT_NS = 1000 * NS_PER_MS;
constexpr std::int64_t HANGUP_CHECK_PERIOD_NS = 1 * NS_PER_MS;
// The MC's UART holds this many bytes waiting to be sent. While they fill it, no more is read from
// the line: the bytes a peer writes faster than the line carries them, or while it does not read
// its replies, wait in the kernel's buffer, which then holds the peer back as a real line would.
constexpr std::size_t SEND_QUEUE_BYTES = 16;

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t milliseconds_ns(std::uint64_t ms) { return static_cast<std::int64_t>(ms) * NS_PER_MS; }

}  // namespace

simulator::simulator(mc_line& line, const simulator_settings& settings, event_log* log)
    : line_(line),
      settings_(settings),
      log_(log),
      start_(monotonic_ns()),
      random_(settings.seed),
      faults_(settings.faults, random_),
      chatter_(random_),
      pacing_(settings.line_timing
                  ? line_pacing(byte_time_ns(settings.baud), line.from_panel_carry_ns(), line.to_panel_carry_ns())
                  : line_pacing(0)) {
    to_send_.reserve(SEND_QUEUE_BYTES);
    if (settings_.status_fd) status_ = std::make_unique<status_line>(*settings_.status_fd);
    if (settings_.chatter) next_chatter_ = milliseconds_ns(chatter_.next_pause_ms());
}

std::int64_t simulator::now() const { return monotonic_ns() - start_; }

void simulator::advance_model_to(std::int64_t at) {
    const auto step = static_cast<std::uint64_t>(at / NS_PER_MS);
    if (step > model_.elapsed_steps()) model_.advance(step - model_.elapsed_steps());
}

void simulator::run(const volatile std::sig_atomic_t& stop_requested, const sigset_t& wait_mask) {
    // Whatever ends the run, the status line goes first, so that the last words stand alone,
    // and the log gets its end mark, so that it reads as a whole run.
    try {
        serve(stop_requested, wait_mask);
    } catch (...) {
        if (status_) status_->clear();
        // The error that ended the run is the one to tell, even when the log fails too.
        try {
            end_log();
        } catch (const fatal_error&) {
        }
        throw;
    }
    if (status_) status_->clear();
    end_log();
}

void simulator::end_log() {
    if (!log_) return;
    log_->end(now());
    log_->flush();
}

void simulator::serve(const volatile std::sig_atomic_t& stop_requested, const sigset_t& wait_mask) {
    if (log_) log_->header({start_, line_.to_panel_carry_ns(), line_.from_panel_carry_ns()});
    note(0, "serving " + line_.device());
    while (!stop_requested) {
        const std::int64_t at = now();
        send_due(at);
        chatter_if_due(at);
        settle_departure_if_due(at);
        if (hang_up_if_due(at) || replay_ended_) break;
        refresh_status_if_due(at);
        if (log_) log_->flush();
        wait(wait_mask);
    }
}

std::optional<std::int64_t> simulator::next_deadline() const {
    std::optional<std::int64_t> next;
    const auto consider = [&next](std::optional<std::int64_t> at) {
        if (at && (!next || *at < *next)) next = at;
    };
    if (!to_send_.empty() && !waiting_until_writable_) consider(to_send_.front().at);
    consider(next_chatter_);
    consider(departure_settles_);
    consider(next_hangup_check_);
    if (status_) consider(next_status_);
    return next;
}

void simulator::wait(const sigset_t& wait_mask) {
    // Once the line is closing, what the panel sends goes nowhere, as into an unplugged adapter.
    const bool takes_bytes = !closing() && room_to_send() > 0;
    pollfd fds[2] = {{line_.fd(), takes_bytes ? short{POLLIN} : short{0}, 0}, {line_.watch_fd(), POLLIN, 0}};
    if (waiting_until_writable_) fds[0].events |= POLLOUT;
    const nfds_t count = line_.watch_fd() >= 0 ? 2 : 1;

    timespec timeout{};
    const timespec* timeout_or_none = nullptr;
    if (const auto deadline = next_deadline()) {
        // A sleep ends some tens of microseconds late, a tenth of a byte's time: the last stretch
        // before a byte is due is polled instead, so that the line keeps its pace.
        std::int64_t wait_ns = std::max<std::int64_t>(0, *deadline - now());
        wait_ns = wait_ns <= PRECISE_WAIT_NS ? 0 : wait_ns - PRECISE_WAIT_NS;
        timeout.tv_sec = static_cast<time_t>(wait_ns / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(wait_ns % 1'000'000'000);
        timeout_or_none = &timeout;
    }
    if (ppoll(fds, count, timeout_or_none, &wait_mask) < 0) {
        if (errno == EINTR) return;
        throw fatal_error(system_error_text("poll", errno), EXIT_LINE_FAILED);
    }
    const std::int64_t at = now();
    if (fds[0].revents & POLLOUT) waiting_until_writable_ = false;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) read_line(at, (fds[0].revents & (POLLHUP | POLLERR)) != 0);
    if (count == 2 && (fds[1].revents & POLLIN) && line_.take_watch_events()) notice_departure(at);
}

std::size_t simulator::room_to_send() const { return SEND_QUEUE_BYTES - std::min(to_send_.size(), SEND_QUEUE_BYTES); }

// No more is read than the queue has room for if every byte is a request. A device that reports
// a hang-up or an error has gone away (an unplugged adapter) once it has no byte left, or when
// the queue is full and its bytes cannot be taken: waiting on it would only see the same report
// again.
void simulator::read_line(std::int64_t at, bool hung_up) {
    std::uint8_t bytes[SEND_QUEUE_BYTES];
    const std::size_t room = room_to_send();
    const ssize_t length = room > 0 ? read(line_.fd(), bytes, room) : 0;
    if (length < 0 && (errno == EAGAIN || errno == EINTR) && !hung_up) return;
    if (length < 0 && errno != EAGAIN && errno != EINTR)
        throw fatal_error(system_error_text(line_.device(), errno), EXIT_LINE_FAILED);
    if (length <= 0) throw fatal_error(line_.device() + ": the line went away", EXIT_LINE_FAILED);
    for (ssize_t i = 0; i < length; ++i) {
        if (log_) log_->received(at, bytes[i]);
        take(pacing_.arrival(at), bytes[i]);
    }
}

// Every byte read is taken at once, with the carousel as it is when the byte will have arrived:
// its reply then needs one timed wait, for its departure, not two. Once the line is closing,
// bytes go nowhere.
void simulator::take(std::int64_t arrival, std::uint8_t byte) {
    if (closing()) return;
    if (settings_.replay) return take_replayed(arrival, byte);
    advance_model_to(arrival);
    const auto request = protocol_.receive(byte);
    if (!request) return;
    ++requests_;
    queue_reply(arrival, *request);
}

// The recording answers instead of the model; the faults still apply to what it answers.
void simulator::take_replayed(std::int64_t arrival, std::uint8_t byte) {
    const auto request = settings_.replay->take(arrival, byte);
    if (const auto& difference = settings_.replay->difference()) throw fatal_error(*difference, EXIT_LINE_FAILED);
    if (!request) return;
    ++requests_;
    if (request->reply) queue_reply(request->ready_at_ns, {static_cast<std::uint8_t>(request->kind), *request->reply});
}

void simulator::queue_reply(std::int64_t ready, const reply& r) {
    if (const auto answer = faults_.answer(r))
        to_send_.push_back({pacing_.departure(ready + settings_.reply_delay_ns), *answer, true});
}

// A byte is written when its last bit would have reached the panel on the real line, as the panel
// receives it: at another speed than the MC's, that may be other bytes or none.
void simulator::send_due(std::int64_t until) {
    while (!to_send_.empty() && to_send_.front().at <= until && !waiting_until_writable_) {
        const timed_byte byte = to_send_.front();
        const received_bytes arriving = line_.as_received_at_other_end(byte.byte);
        const ssize_t written = arriving.count > 0 ? write(line_.fd(), arriving.bytes.data(), arriving.count) : 0;
        if (written < 0 && errno == EAGAIN) {
            waiting_until_writable_ = true;
            return;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 || (written == 0 && arriving.count > 0))
            throw fatal_error(system_error_text(line_.device(), errno), EXIT_LINE_FAILED);
        to_send_.erase(to_send_.begin());
        if (log_) log_->sent(now(), byte.byte);
        if (byte.is_reply) ++answered_;
    }
}

// Bytes nobody asked for, only while someone listens: sent into a pseudo-terminal that nobody
// has open they would wait there for the next panel. A full queue has no room for one either.
void simulator::chatter_if_due(std::int64_t at) {
    if (!next_chatter_ || at < *next_chatter_) return;
    if (line_.peer_present() && room_to_send() > 0)
        to_send_.push_back({pacing_.departure(at), chatter_.next_byte(), false});
    next_chatter_ = at + milliseconds_ns(chatter_.next_pause_ms());
}

void simulator::notice_departure(std::int64_t at) { departure_settles_ = at + DEPARTURE_GRACE_NS; }

// Once the departed panel's last bytes are in, what it left behind is dropped: a half-sent
// command, replies not yet sent, replies it did not read. The next panel starts afresh. When a
// new panel has opened the line already, its traffic cannot be told from the old one's and
// everything is left as it is; so it is when a panel that opened the line with the one that left
// still has it.
void simulator::settle_departure_if_due(std::int64_t at) {
    if (!departure_settles_ || at < *departure_settles_) return;
    departure_settles_.reset();
    if (line_.peer_present() || !line_.departure_confirmed()) return;
    to_send_.clear();
    waiting_until_writable_ = false;
    protocol_.abandon_command();
    if (settings_.replay) end_replayed_run();
    line_.forget_departed_peer();
    if (log_) log_->panel_left(at);
}

// A panel that leaves has had its run. Without a loop the replay ends with it, and the verdict
// on its commands is the last word. With one, the verdict is told now and the next panel gets
// the recording from its beginning, unless a strict replay's commands differ.
void simulator::end_replayed_run() {
    replay::player& replay = *settings_.replay;
    if (!replay.heard_panel()) return;
    const replay::player::comparison commands = replay.commands_compared();
    if (!replay.loops() || (replay.strict() && !commands.agree)) {
        replay_ended_ = true;
        return;
    }
    replay.panel_left();
    if (status_) status_->clear();
    message("replay: %s", commands.text.c_str());
}

bool simulator::closing() const { return settings_.hangup_after && requests_ >= *settings_.hangup_after; }

bool simulator::hang_up_if_due(std::int64_t at) {
    if (!closing() || !to_send_.empty()) return false;
    if (!hangup_due_since_) hangup_due_since_ = at;
    const std::int64_t waited = at - *hangup_due_since_;
    const bool replies_taken = waited >= HANGUP_SHORTEST_WAIT_NS && line_.bytes_not_yet_taken() == 0;
    if (!replies_taken && waited < HANGUP_LONGEST_WAIT_NS) {
        next_hangup_check_ = at + HANGUP_CHECK_PERIOD_NS;
        return false;
    }
    next_hangup_check_.reset();
    line_.hang_up();
    hung_up_ = true;
    note(at, "line closed after " + std::to_string(requests_) + " requests");
    return true;
}

void simulator::refresh_status_if_due(std::int64_t at) {
    if (!status_ || at < next_status_) return;
    if (at - rate_since_ >= RATE_PERIOD_NS) {
        requests_per_second_ =
            static_cast<double>(answered_ - answered_at_rate_since_) * 1e9 / static_cast<double>(at - rate_since_);
        rate_since_ = at;
        answered_at_rate_since_ = answered_;
    }
    status_->show(status_now(at));
    next_status_ = at + STATUS_PERIOD_NS;
}

std::string simulator::status_now(std::int64_t at) {
    if (settings_.replay)
        return replay_status_text(settings_.replay->position_ns(at), settings_.replay->length_ns(),
                                  requests_per_second_);
    advance_model_to(at);
    return status_text(model_, protocol_.clock(), requests_per_second_);
}

void simulator::note(std::int64_t at, const std::string& text) {
    if (log_) log_->note(at, text);
}

}  // namespace mc
