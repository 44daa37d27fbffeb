// SPDX-License-Identifier: GPL-2.0-or-later
// The control port: a second station (a lecturer's tablet, a lab's script) drives the panel over
// HTTPS, one station at a time, with a code the operator hands out and a lease that lapses half a
// second after the station's last beat, switching the motor off. A front-end beside the others:
// its keys enter the key buffer as the operator's, whose own keys always act as well.
#pragma once

#include <string>
#include <vector>

struct control_door_options {
    const char* address;           // "[ADDRESS:]PORT"
    const char* certificate_file;  // nullptr: the certificate the panel keeps for itself
    const char* key_file;
    std::vector<std::string> names;  // names of this PC besides its own, as --serve-name gives
};

// Opens the port and reads or makes the certificate now, so that what cannot be used is told
// before the question; false and why not.
bool control_door_listen(const control_door_options& options, std::string* why_not);
// Starts serving, prints where and the code on standard error, and lets the panel's run take
// the station's keys.
void control_door_install();
