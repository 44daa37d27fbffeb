// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_check/promises.h"

#include <algorithm>

#include "mc_check/slot_motion.h"
#include "mc_check/text.h"

namespace mc_check {

namespace {

// At most this many examples in one line of evidence.
constexpr std::size_t EXAMPLES = 6;

std::string hex(std::uint8_t byte) { return format("0x%02x", byte); }

// "1 quiet window", "12 quiet windows"; "1 reply", "2 replies".
std::string count(std::size_t n, const char* one, const char* many = nullptr) {
    // Zero takes the plural as well, so a check without a quiet window reads "0 quiet windows".
    // Words whose plural is not made with an s need the third argument.
    if (n == 1) return "1 " + std::string(one);
    return std::to_string(n) + " " + (many != nullptr ? many : std::string(one) + "s");
}

// The first examples joined by sep, and how many more there were.
std::string examples(const std::vector<std::string>& items, const char* sep = ", ") {
    std::string text;
    // The separator goes in front of each item but the first, so the text never ends with one; the
    // line below relies on this when it adds the separator before the dots.
    for (std::size_t i = 0; i < items.size() && i < EXAMPLES; ++i) text += (i > 0 ? sep : "") + items[i];
    // With 8 items the text is the first six, then ", ... (8 in all)". The total is the size of
    // the list passed in, so a caller whose list is itself a cut-down one has to state the real
    // total on its own.
    if (items.size() > EXAMPLES) text += format("%s... (%zu in all)", sep, items.size());
    return text;
}

// Unlike examples(), this drops nothing: it is for the parts of a verdict, each of which must be
// read. The separator depends on the text so far, so an empty first piece leaves no separator at
// the front.
std::string joined(const std::vector<std::string>& parts, const char* sep = "; ") {
    std::string text;
    for (const std::string& piece : parts) text += (text.empty() ? "" : sep) + piece;
    return text;
}

// The pointers lead into r.exchanges and hold only as long as the record lives and that vector
// does not grow. The callers here use them up before they return.
std::vector<const exchange*> exchanges_of(const record& r, char request) {
    std::vector<const exchange*> found;
    for (const exchange& e : r.exchanges)
        if (e.request == request) found.push_back(&e);
    return found;
}

// The replies' timing for one kind of request: how many came in time, the late ones with their
// times, the unanswered ones.
struct timing {
    // timing_of() puts each exchange in exactly one group, so sent is in_time + late.size() +
    // unanswered + lost.
    int sent = 0;
    int in_time = 0;
    // In seconds, and over the replies in time alone; the late ones are told with their own times.
    double slowest = 0;
    std::vector<std::string> late;
    int unanswered = 0;
    int lost = 0;  // the line went away in their wait

    // A request lost with the line says nothing about the MC: the line's loss is told apart.
    bool kept() const { return sent > lost && in_time == sent - lost; }
    std::string evidence() const {
        if (sent == 0) return "none was sent";
        // When the promise is kept, the lost requests are taken out of the total: with 10 sent, 9
        // in time and 1 lost, it reads "9 of 9 in time ..., then 1 lost when the line went away".
        if (kept())
            return format("%d of %d in time, the slowest after %.1f ms", in_time, sent - lost, slowest * 1000) +
                   (lost > 0 ? format(", then %d lost when the line went away", lost) : "");
        // Here the total is all that was sent, and the parts behind it account for the difference:
        // 10 sent with 7 in time, 2 late and 1 lost gives "7 of 10 in time; 2 late: ...; 1 lost
        // ...". When every request was lost, kept() is false too and the evidence comes out here
        // as "0 of n in time".
        std::vector<std::string> parts{format("%d of %d in time", in_time, sent)};
        if (!late.empty()) parts.push_back(format("%zu late: ", late.size()) + examples(late));
        if (unanswered > 0)
            parts.push_back(format("%d unanswered after %.0f s", unanswered, protocol::PANEL_GIVES_UP_S));
        if (lost > 0) parts.push_back(format("%d lost when the line went away", lost));
        return joined(parts);
    }
};

timing timing_of(const std::vector<const exchange*>& exchanges) {
    timing t;
    for (const exchange* e : exchanges) {
        ++t.sent;
        // Tested before the missing reply: a request lost with the line has no reply either, and
        // would otherwise count as unanswered and break the promise for the MC.
        if (e->lost_with_the_line) {
            ++t.lost;
        } else if (!e->reply) {
            ++t.unanswered;
        } else if (e->answered_in_time()) {
            // A reply at exactly REPLY_WINDOW_S is still in time, as answered_in_time() compares
            // with <=.
            ++t.in_time;
            t.slowest = std::max(t.slowest, e->reply_after);
        } else {
            t.late.push_back(format("after %.2f s", e->reply_after));
        }
    }
    return t;
}

// The replies whose value can be judged: answered, alone, and to a request that waited for the
// line to be quiet behind the reply before it.
std::vector<std::uint8_t> judged_values(const std::vector<const exchange*>& exchanges) {
    std::vector<std::uint8_t> values;
    // The timing is judged from all exchanges, the value from these alone. Behind an unasked byte,
    // a reply at the panel's pace may belong to the request before it, so a 'w' could be credited
    // with the answer to an 'l'.
    for (const exchange* e : exchanges)
        if (e->reply && !e->ambiguous && !e->at_the_panels_pace) values.push_back(*e->reply);
    return values;
}

verdict slot_replies_in_time(const record& r) {
    // Only the timing counts for this promise, so ambiguous replies and those at the panel's pace
    // are included; the values are left to slot_values().
    const timing t = timing_of(exchanges_of(r, protocol::SLOT_REQUEST));
    const std::string promise =
        format("one reply byte to each '%c' within %.0f s: ", protocol::SLOT_REQUEST, protocol::REPLY_WINDOW_S);
    return {1, t.kept(), promise + t.evidence()};
}

verdict slot_values(const record& r) {
    const std::vector<std::uint8_t> values = judged_values(exchanges_of(r, protocol::SLOT_REQUEST));
    const std::string promise = format("slot replies within 0..%d: ", SLOTS - 1);
    // Without a value to judge, the promise is not kept rather than kept by default. The return
    // also keeps lowest and highest below from being printed with their starting values.
    if (values.empty()) return {2, false, promise + "no reply to judge"};
    std::vector<std::string> outside;
    // Started at the opposite ends of a byte's range, so the first value replaces both: replies
    // 12, 3 and 95 end as 3..95.
    int lowest = 255, highest = 0;
    for (const std::uint8_t v : values) {
        if (!protocol::is_slot(v)) outside.push_back(hex(v));
        lowest = std::min<int>(lowest, v);
        highest = std::max<int>(highest, v);
    }
    if (outside.empty())
        return {2, true,
                promise + count(values.size(), "reply", "replies") +
                    format(", none outside (%d..%d seen)", lowest, highest)};
    return {2, false, promise + format("%zu of %zu outside: ", outside.size(), values.size()) + examples(outside)};
}

verdict direction_replies(const record& r) {
    // Both halves of this promise come from the same list: timing_of() looks at all of it,
    // judged_values() at the replies that stand alone.
    const auto exchanges = exchanges_of(r, protocol::DIRECTION_REQUEST);
    const timing t = timing_of(exchanges);
    const std::vector<std::uint8_t> values = judged_values(exchanges);
    std::vector<std::string> others;
    int rights = 0, lefts = 0;
    for (const std::uint8_t v : values) {
        if (v == protocol::RIGHT) ++rights;
        if (v == protocol::LEFT) ++lefts;
        if (!protocol::is_direction(v)) others.push_back(hex(v));
    }
    const std::string promise =
        format("one reply, '%c' or '%c', to each '%c': ", protocol::RIGHT, protocol::LEFT, protocol::DIRECTION_REQUEST);
    // Replies in time are not enough when none of them has a value to judge. This must come before
    // the next test, where an empty list of values would also mean an empty list of others, and so
    // a kept promise.
    if (t.kept() && values.empty())
        return {3, false, promise + t.evidence() + ", but none alone: more bytes came behind each"};
    if (t.kept() && others.empty())
        return {3, true,
                promise + t.evidence() + format(" ('%c' %d, '%c' %d)", protocol::RIGHT, rights, protocol::LEFT, lefts)};
    // At least one part is added below, as the returns above took the cases where the timing held
    // and no judged value was wrong. When only the timing failed, the values are not mentioned,
    // and the other way round.
    std::vector<std::string> parts;
    if (!t.kept()) parts.push_back(t.evidence());
    if (!others.empty())
        parts.push_back(format("%zu of %zu neither '%c' nor '%c': ", others.size(), values.size(), protocol::RIGHT,
                               protocol::LEFT) +
                        examples(others));
    return {3, false, promise + joined(parts)};
}

verdict nothing_unasked(const record& r) {
    const std::string promise = "nothing unasked: ";
    // The count decides, not the list: note_unasked() counts every byte but keeps only the first
    // UNASKED_KEPT.
    if (r.unasked_count == 0) {
        int replies = 0;
        // Replies to both kinds of request count, late and ambiguous ones too.
        for (const exchange& e : r.exchanges) replies += e.reply ? 1 : 0;
        return {4, true,
                promise + "no byte in " + count(r.quiet_windows, "quiet window") +
                    format(" of at least 100 ms (%.1f s), after ", r.quiet_seconds) + count(r.commands, "command") +
                    ", nor between " + count(static_cast<std::size_t>(replies), "reply", "replies") +
                    " and the next request"};
    }
    std::vector<std::string> bytes;
    for (const unasked_byte& u : r.unasked) bytes.push_back(hex(u.byte) + format(" at %.2f s ", u.at) + u.where);
    // Cut to EXAMPLES here so that examples() adds no total of its own: it would give the number
    // of bytes kept, not of those that came. With 200 unasked bytes, 64 are kept, 6 are shown, and
    // the next line adds "; ... (200 in all)".
    bytes.resize(std::min(bytes.size(), EXAMPLES));
    const std::string beyond = r.unasked_count > bytes.size() ? format("; ... (%zu in all)", r.unasked_count) : "";
    return {4, false,
            promise + format("%zu bytes nobody asked for: ", r.unasked_count) + examples(bytes, "; ") + beyond};
}

// The commands that start a turn: "'m' 'l' 'e' 30".
std::string turn_commands(std::uint8_t direction) {
    return format("'%c' '%c' '%c' 30", protocol::DIRECTION, direction, protocol::ENERGY);
}

std::string turn_text(const std::string& commands, const turn_phase& turn, const char* wrap) {
    if (!turn.checked) return commands + ": not reached";
    // The sign is always printed, since it carries the direction: +14 is to the right, -14 to the
    // left.
    std::string text = format("%s: %+d slots in %.2f s", commands.c_str(), turn.net_slots, turn.seconds);
    if (turn.wrap_seen) text += format(", %s seen", wrap);
    return text;
}

std::string rest_text(const rest_phase& rest) {
    const std::string command = format("'%c' 0: ", protocol::ENERGY);
    if (!rest.checked) return command + "not reached";
    // Tested before at_rest, which says nothing when the wait was cut short: the carousel would be
    // reported as still turning although nobody saw it through.
    if (rest.cut_short) return command + "cut short";
    if (!rest.at_rest) return command + format("still turning %.1f s after it", rest.seconds);
    return command + format("at rest at slot %d after %.2f s", rest.slot, rest.seconds);
}

verdict commands_taken(const motor_record& m) {
    // The flags start as false, so a phase that was not reached leaves the promise unkept without
    // a test of its own. The wrap is required of the right turn only; on the left turn it is
    // reported when seen. The text follows the order in which the phases are run: left, rest,
    // right.
    const bool kept = m.right.turned && m.right.wrap_seen && m.left.turned && m.rest.at_rest;
    std::string text =
        "commands taken with 1 ms pacing: " + turn_text(turn_commands(protocol::LEFT), m.left, "0 -> 95") + "; " +
        rest_text(m.rest) + "; " + turn_text(turn_commands(protocol::RIGHT), m.right, "95 -> 0");
    if (m.right.checked && !m.right.wrap_seen) text += "; no wrap from 95 to 0 seen while turning right";
    return {5, kept, text};
}

verdict slots_consistent(const record& r) {
    const sequence_check c = check_sequence(r.readings);
    const std::string promise = "slots consistent with the direction and a carousel's speed: ";
    // A carousel that never moved has no jump and no move against the direction, so without this
    // test standing still would pass as consistent.
    if (c.moves == 0) return {6, false, promise + format("no move in %d readings", c.readings)};
    // Two separate faults are looked for: a move too long for the time between its readings, and
    // one the wrong way. The limit printed is farthest_move() for the very interval of the largest
    // move, so the two numbers can be compared directly.
    if (c.jumps.empty() && c.against.empty())
        return {6, true,
                promise + format("%d moves in %d readings, the largest %d slot%s in %.1f ms (up to %d at 2 rev/s), "
                                 "each the way the direction reported",
                                 c.moves, c.readings, c.largest, c.largest == 1 ? "" : "s", c.largest_in * 1000,
                                 farthest_move(c.largest_in))};
    std::vector<std::string> parts;
    if (!c.jumps.empty()) parts.push_back(format("%zu jumps beyond 2 rev/s: ", c.jumps.size()) + examples(c.jumps));
    if (!c.against.empty())
        parts.push_back(format("%zu moves against the direction reported: ", c.against.size()) + examples(c.against));
    return {6, false, promise + joined(parts)};
}

verdict stop_at_slot_0(const stop_phase& stop) {
    const std::string promise = format("stop at slot 0 with '%c' armed at 30 %%: ", protocol::STOP_AT_SLOT_0);
    if (!stop.checked) return {7, false, promise + "not reached"};
    // The ramp is added to both outcomes, as in " (energy 25 at 91, 20 at 94)": when the stop
    // failed, it shows how far the energy steps got.
    const std::string ramp = stop.ramp.empty() ? "" : " (energy " + stop.ramp + ")";
    if (stop.at_rest_at_0)
        return {7, true,
                promise + format("at rest at slot 0 %.2f s after '%c'", stop.seconds, protocol::STOP_AT_SLOT_0) + ramp};
    return {7, false, promise + (stop.failure.empty() ? "cut short" : stop.failure) + ramp};
}

verdict time_of_day_taken(const record& r) {
    const std::string promise = format("time of day '%c' taken without a reply: ", protocol::TIME_OF_DAY);
    // Besides telling that nothing was sent, this return is what allows r.times.back() below, and
    // keeps "followed by bytes each time" from being true of no times at all.
    if (r.times.empty()) return {8, false, promise + "not sent"};
    int followed = 0, untaken = 0;
    for (const time_of_day_sent& t : r.times) {
        // followed counts the times of day with bytes behind them, while after_u below adds up the
        // bytes themselves: one 'u' with 3 bytes after it gives 1 and 3.
        followed += t.bytes_after > 0 ? 1 : 0;
        untaken += t.next_request_taken ? 0 : 1;
    }
    std::size_t after_u = 0;
    for (const time_of_day_sent& t : r.times) after_u += static_cast<std::size_t>(t.bytes_after);
    // The bytes after 'u' are taken to be in unasked_count as well, so a surplus means bytes that
    // came at other moments. Three times sent and a byte after one of them: with unasked_count 1
    // it is held to be an answer to 'u', with unasked_count 5 it is not, and promise 4 alone
    // carries it.
    const bool unasked_elsewhere = r.unasked_count > after_u;
    // A byte after one 'u' of several, from an MC that sends unasked bytes at other times too, is
    // one of those: an answer to 'u' would follow each of them.
    const bool answered = followed == static_cast<int>(r.times.size()) || (followed > 0 && !unasked_elsewhere);
    const time_of_day_sent& last = r.times.back();
    const std::string sent = "sent " + count(r.times.size(), "time") +
                             format(" (the last %02d:%02d:%02d)", last.hour, last.minute, last.second);
    if (!answered && untaken == 0)
        return {8, true,
                promise + sent + ", the request behind each answered" +
                    (followed == 0 ? ", nothing in the 100 ms after any"
                                   : format(", a byte after %d of them, as at other times", followed))};
    // At least one of the two reasons below is added, since the return above covers the case where
    // neither holds.
    std::vector<std::string> parts{sent};
    if (answered) parts.push_back(format("bytes came in the 100 ms after %d of them", followed));
    if (untaken > 0) parts.push_back(format("the request behind %d of them went unanswered", untaken));
    return {8, false, promise + joined(parts, ", ")};
}

// The last false sets checked, which marks the verdict as neither kept nor broken. kept is false
// too, so code that looks at kept alone, as the end of diagnose() does, does not take it for a
// success.
verdict not_checked(int promise, const std::string& why) { return {promise, false, "not checked: " + why, false}; }

// The motor's promises when their checks did not run to the end, or not at all.
void add_motor_verdicts(const record& r, std::vector<verdict>& verdicts) {
    // An interruption takes precedence over the other reason, and either one covers all three
    // promises, even if some of the motor's phases had already been finished.
    const std::string by_mc_check = r.interrupted ? "mc_check was interrupted" : r.motor.not_checked;
    if (!by_mc_check.empty()) {
        for (const int promise : {5, 6, 7}) verdicts.push_back(not_checked(promise, by_mc_check));
        return;
    }
    if (!r.motor.run) {
        // Built without not_checked(), so checked stays true: here the motor checks were not run
        // for a reason that does not lie with mc_check, and the promises count as not kept in
        // spite of the wording.
        for (const int promise : {5, 6, 7}) verdicts.push_back({promise, false, "not checked: " + r.motor.not_run});
        return;
    }
    verdicts.push_back(commands_taken(r.motor));
    verdicts.push_back(slots_consistent(r));
    verdicts.push_back(stop_at_slot_0(r.motor.stop));
    // The verdicts for promises 1 to 4 are already in the list, hence the test for 5 and up.
    // Promise 8 is untouched because judge() adds it after this call; added earlier, it would get
    // the motor's reason as well.
    if (!r.motor.aborted.empty())
        for (verdict& v : verdicts)
            if (v.promise >= 5 && !v.kept) v.text += " (" + r.motor.aborted + ")";
}

std::string speeds_text(const std::vector<unsigned>& speeds) {
    std::string text;
    for (const unsigned s : speeds) text += (text.empty() ? "" : ", ") + std::to_string(s);
    return text;
}

std::string garbage_seen(const record& r) {
    std::vector<std::string> bytes;
    // Taken from the 'l' replies, as only two values are right for them and garbage shows at once;
    // a garbled slot reply can still fall within the range of slots by chance.
    for (const exchange* e : exchanges_of(r, protocol::DIRECTION_REQUEST))
        if (e->reply) bytes.push_back(hex(*e->reply) + (e->ambiguous ? "+" : ""));
    return format("replies to '%c': ", protocol::DIRECTION_REQUEST) + examples(bytes) + " ('+': more bytes behind it)";
}

std::string speed_diagnosis(const record& r) {
    const speed_search& s = r.speed;
    // Three outcomes, tested in this order: another speed gave sensible answers, nothing was
    // answered at all, or something was answered but made sense at no speed.
    // cause_of_the_unasked_bytes() makes the same distinction and has to change along with it.
    if (s.answering)
        return format(
            "speed mismatch: at %u baud the replies are garbage (%s); at %u baud the MC answers "
            "sensibly (%s): set the MC to %u baud, the panel's speed. The line was set back to %u baud",
            protocol::LINE.baud, garbage_seen(r).c_str(), *s.answering, s.answers.c_str(), protocol::LINE.baud,
            protocol::LINE.baud);
    if (never_answered(r))
        return format("silence after '%c': no reply at %u baud, nor at ", protocol::SLOT_REQUEST, protocol::LINE.baud) +
               speeds_text(s.tried) + " baud: a wrong port, or an MC that is not running its program";
    return format("garbage replies at %u baud (", protocol::LINE.baud) + garbage_seen(r) + "), and none of " +
           speeds_text(s.tried) + " baud answered sensibly: a wrong port (another device on it), or noise on the line";
}

int answered_count(const record& r) {
    return static_cast<int>(
        std::count_if(r.exchanges.begin(), r.exchanges.end(), [](const exchange& e) { return e.reply.has_value(); }));
}

// The requests answered before the first one that went unanswered.
std::string silence_diagnosis(const record& r) {
    int answered = 0;
    for (const exchange& e : r.exchanges) {
        // When the loss of the line comes first, there is no silence to report: diagnose() has a
        // line of its own for that.
        if (e.lost_with_the_line) return "";
        if (!e.reply)
            return format(
                "silence after '%c': %d requests were answered, then no reply in %.0f s: an MC that stopped "
                "running its program, or a line that went away",
                e.request, answered, protocol::PANEL_GIVES_UP_S);
        // Late replies count here as well, as the MC was still running then. If 'w', 'l' and 'w'
        // are answered and the next 'l' is not, the text is "silence after 'l': 3 requests were
        // answered ...".
        ++answered;
    }
    return "";
}

std::string late_diagnosis(const record& r) {
    std::vector<std::string> late;
    for (const exchange& e : r.exchanges)
        if (e.reply && !e.answered_in_time()) late.push_back(format("'%c' after %.2f s", e.request, e.reply_after));
    if (late.empty()) return "";
    return "late replies: " + examples(late) +
           format("; the panel gives up %.0f to %.0f s after a request", protocol::REPLY_WINDOW_S,
                  protocol::PANEL_GIVES_UP_S);
}

// A finding above that explains the bytes nobody asked for, when there is one.
std::string cause_of_the_unasked_bytes(const record& r) {
    // The first match wins, the flood before the speed. Each text says "above", so diagnose() must
    // add the lines on the speed and the flood before the one that uses this cause.
    if (r.flood.seen) return "the flood above";
    if (r.speed.answering) return "the speed mismatch above: a reply at another speed comes as several bytes";
    if (r.speed.run && !never_answered(r)) return "the garbage replies above";
    return "";
}

}  // namespace

bool never_answered(const record& r) {
    // Also true when no request was made, as none_of is for an empty list.
    return std::none_of(r.exchanges.begin(), r.exchanges.end(), [](const exchange& e) { return e.reply.has_value(); });
}

bool replies_look_garbled(const record& r) {
    int answered = 0, garbled = 0;
    for (const exchange* e : exchanges_of(r, protocol::DIRECTION_REQUEST)) {
        // Replies at the panel's pace are left out: one unasked byte shifts all those behind it,
        // and an MC at the right speed would look garbled.
        if (!e->reply || e->at_the_panels_pace) continue;
        ++answered;
        if (e->ambiguous || !protocol::is_direction(*e->reply)) ++garbled;
    }
    // Half is enough: 2 garbled of 4 give 4 >= 4, while 1 of 3 gives 2 >= 3 and does not count.
    // Without any answer the result is false, since silence is never_answered()'s matter.
    return answered > 0 && 2 * garbled >= answered;
}

bool answers_in_time(const record& r) {
    // The test for an empty list is needed because all_of is true of one: an MC that was never
    // asked must not pass as one that answers.
    return !r.exchanges.empty() &&
           std::all_of(r.exchanges.begin(), r.exchanges.end(), [](const exchange& e) { return e.answered_in_time(); });
}

std::vector<verdict> judge(const record& r) {
    // Interrupted before the requests were done, there is too little evidence for any promise.
    // After that point 1 to 4 and 8 are judged as usual, and add_motor_verdicts() marks 5 to 7 as
    // not checked.
    if (r.interrupted && !r.requests_done) {
        std::vector<verdict> verdicts;
        for (const int promise : {1, 2, 3, 4, 5, 6, 7, 8})
            if (!r.quick || promise < 5 || promise > 7) verdicts.push_back(not_checked(promise, "mc_check was interrupted"));
        return verdicts;
    }
    // The order of the calls is the order of the report: 1 to 4, then the motor's 5 to 7, then 8.
    std::vector<verdict> verdicts{slot_replies_in_time(r), slot_values(r), direction_replies(r), nothing_unasked(r)};
    if (!r.quick) add_motor_verdicts(r, verdicts);
    verdicts.push_back(time_of_day_taken(r));
    return verdicts;
}

std::vector<std::string> diagnose(const record& r, const std::vector<verdict>& verdicts) {
    std::vector<std::string> lines;
    // The diagnosis functions return an empty text when they have nothing to say; dropping it here
    // spares each call a test.
    const auto add = [&lines](const std::string& line) {
        if (!line.empty()) lines.push_back(line);
    };
    if (r.speed.run) add(speed_diagnosis(r));
    // With no answer at all, there is no moment at which the MC fell silent, and "0 requests were
    // answered" would add nothing to what speed_diagnosis() says of such a line.
    if (!never_answered(r)) add(silence_diagnosis(r));
    add(late_diagnosis(r));
    if (r.line_gone)
        add(
            format("the line went away after %d requests were answered: the adapter was unplugged, the cable pulled, "
                   "or the far end closed the line",
                   answered_count(r)));
    if (r.flood.seen)
        add(
            format("the MC sends without being asked: %.0f bytes/s (the motor was switched off at %.2f s and the "
                   "check ended)",
                   r.flood.bytes_per_second, r.flood.at));
    if (r.unasked_count > 0) {
        // Without a known cause, the line tells what the bytes do to the panel instead; with one,
        // it points back to the finding, so that the user deals with a single fault and not two.
        const std::string cause = cause_of_the_unasked_bytes(r);
        add(format("bytes nobody asked for: %zu (promise 4)", r.unasked_count) +
            (cause.empty() ? "; the panel takes each for the reply to its next request"
                           : ", following from " + cause));
    }
    if (r.quick) add("promises 5 to 7 turn the motor: not checked (" + r.motor.not_run + ")");
    if (!r.stale.empty())
        add(format("%zu bytes were waiting in the line before the check began (not counted)", r.stale.size()));
    // Verdicts that were not checked have kept false, so an interrupted check never ends with the
    // good news. A quick one can, on promises 1 to 4 and 8.
    const bool all_kept = std::all_of(verdicts.begin(), verdicts.end(), [](const verdict& v) { return v.kept; });
    // The lost line is tested apart because the verdicts can all be kept in spite of it: requests
    // lost with the line are not held against the MC.
    if (all_kept && !r.flood.seen && !r.line_gone)
        add("the MC keeps the protocol: when the panel says \"FEHLER: DER MC ANTWORTET NICHT !!!\", look at the "
            "panel's side (its --port, the cable, the PC's serial port)");
    return lines;
}

}  // namespace mc_check
