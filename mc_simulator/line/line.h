// SPDX-License-Identifier: GPL-2.0-or-later
// The MC's end of the serial line: a pseudo-terminal made here, whose other end the panel opens,
// or a real serial device (a null-modem cable to another PC). Both run raw at the MC's speed
// (57600 baud unless told otherwise), 8N1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mc_simulator/line/speed_mismatch.h"
#include "platform/host/tty.h"

namespace mc {

class mc_line {
public:
    // A new pseudo-terminal. Its slave is held open here as well, so the line does not hang up
    // while no panel has it open; who else opens and closes it is watched.
    static std::unique_ptr<mc_line> pseudo_terminal(unsigned baud);
    // The serial device at path, for this program alone (a lock and exclusive mode), with the
    // lowest receive latency the port offers until the line is closed.
    static std::unique_ptr<mc_line> serial_device(const std::string& path, unsigned baud);

    ~mc_line();
    mc_line(const mc_line&) = delete;
    mc_line& operator=(const mc_line&) = delete;

    // The device the panel opens: the pseudo-terminal's slave, or the serial device.
    const std::string& device() const { return device_; }
    // Non-blocking descriptor to read the panel's bytes from and write the replies to; -1 once
    // the line has been closed.
    int fd() const { return fd_; }

    // A pseudo-terminal takes some tens of microseconds to carry a byte from one end to the
    // other, a real line none beyond the byte's own time: the shortest such time measured at the
    // start, toward the panel and from it; 0 for a serial device.
    std::int64_t to_panel_carry_ns() const { return to_panel_carry_ns_; }
    std::int64_t from_panel_carry_ns() const { return from_panel_carry_ns_; }

    // Descriptor that becomes readable when someone opens or closes the pseudo-terminal's slave;
    // -1 for a serial device.
    int watch_fd() const { return watch_; }
    // Takes the waiting open and close events. True when the last of the others closed it.
    bool take_watch_events();
    // After the last close seen: whether nobody but this program has the line open any more.
    // Two opens at the same moment can be told as one, so the count of opens may reach 0 while a
    // panel still has the line: the descriptors of the processes are looked at, and one found
    // counts as a peer again.
    bool departure_confirmed();
    // Whether someone besides this program has the line open; always so for a serial device.
    bool peer_present() const { return watch_ < 0 || peers_ > 0; }
    // After the panel went away: drops the bytes it left unread, which the next one would take for
    // replies, and lifts an exclusive mode it set, so that the next one can open the line.
    void forget_departed_peer();

    // What the panel receives of a byte sent here. A pseudo-terminal carries every byte unchanged
    // whatever the speeds, so the speed the panel set on its end is read back, and while it is
    // not the MC's, the byte arrives as a UART at that speed would take it. A serial device's
    // own UARTs do that on the wire: the byte is sent as it is.
    received_bytes as_received_at_other_end(std::uint8_t byte) const;

    // How many bytes written here the panel has not yet taken: those still in the slave's input
    // queue, or those still in a serial device's output queue.
    int bytes_not_yet_taken() const;

    // Closes the line as an unplugged adapter would: the other end of a pseudo-terminal sees a
    // hang-up.
    void hang_up();

    // What the user could do about a serial device's receive latency ("latency timer 16 ms;
    // ..."); empty when there is nothing to tell.
    const std::string& latency_note() const { return latency_note_; }

private:
    mc_line() = default;

    std::string device_;
    unsigned baud_ = 0;
    int fd_ = -1;
    int held_slave_ = -1;
    int watch_ = -1;
    int peers_ = 0;
    std::int64_t to_panel_carry_ns_ = 0;
    std::int64_t from_panel_carry_ns_ = 0;
    tty_line serial_;  // the serial device as opened, to be given back
    std::string latency_note_;
};

// A symbolic link to the device, removed again when this goes away, while it still points to the
// device. Anything at the path already, a symbolic link too, is left alone and the link refused.
class device_link {
public:
    device_link(std::string path, std::string target);
    ~device_link();
    device_link(const device_link&) = delete;
    device_link& operator=(const device_link&) = delete;

private:
    std::string path_;
    std::string target_;
};

}  // namespace mc
