// SPDX-License-Identifier: GPL-2.0-or-later
// zaehlprobe: models how the MC derives the slot number 0..95 of the clock disc from Timer T3
// counting the pulses of the SFH910 fork sensor.
//
// The operator plays the sensor by typing lines: 'r' (right rotation), 'l' (left rotation),
// 'z' (one slot pulse), 'q' (end). The functions named interrupt_... stand for the MC's interrupt
// service routines and are called synchronously. The dialogue runs on the platform's line
// console, which shows everything written before it waits for the next line.

#include "platform/base/command_line.h"
#include "platform/base/messages.h"
#include "platform/console/console.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// The simulated T3 register; 0xFFA0 is -96, slot 0 in right rotation.
std::uint16_t timer = 0xFFA0;
// timer before and right after the last count step, before any reload.
std::uint16_t timer_alt = 0;
std::uint16_t timer_neu = 0;
// Direction last reported by the simulated sensor: 'r' or 'l'.
char s_laufrichtung = 'r';
// Conversion table between the two forms of timer: entry i holds 96 - i.
std::int16_t timer_feld[97];

const char* const hilfe_zeilen[] = {
    "***************************************************************",
    "* Benutzereingabe (Tastatur):                                 *",
    "*                                                             *",
    "* 'r'... SFH910 meldet Rechtslauf; high Pegel an Port 2.15    *",
    "*        und Port 3.4; Timer T3 zaehlt als Counter hoch;      *",
    "*                                                             *",
    "* 'l'... SFH910 meldet Linkslauf; low-Pegel an Port 2.15      *",
    "*        und Port 3.4; Timer T3 arbeitet als Counter und wird *",
    "*        dekrementiert;                                       *",
    "*                                                             *",
    "* 'z'... SFH910 meldet die Schlitze der Taktscheibe an        *",
    "*        Port 3.6;                                            *",
    "*                                                             *",
    "* 'q'... Programmende                                         *",
    "***************************************************************",
};

// The 16-bit negation 65536 - wert (0 for 0), used to index timer_feld in right rotation.
std::uint16_t negation(std::uint16_t wert) { return static_cast<std::uint16_t>(0u - wert); }

void hilfe_schreiben() {
    console_put_char('\n');
    for (const char* zeile : hilfe_zeilen) {
        console_put_char('\n');
        console_write(zeile);
    }
    console_put_char('\n');
}

// Direction change (capture/compare channel CC15): converts timer between counting up
// (0xFFA0..0xFFFF) and counting down (0..95) so that the slot number stays the same.
void interrupt_cc15_s_laufrichtung(char console_in) {
    console_write("\nLAUFRICHTUNG (R) INTERRUPT: Laufrichtung = ");
    console_put_char(console_in);
    s_laufrichtung = console_in;
    if (s_laufrichtung == 'r') {
        timer = negation(static_cast<std::uint16_t>(timer_feld[timer]));
    } else {
        timer = static_cast<std::uint16_t>(timer_feld[negation(timer)]);
    }
}

// Reload after a wrap: -96 after the overflow to 0, 95 after the underflow to 0xFFFF, so that
// the counter takes exactly 96 values per revolution in either direction.
void interrupt_timer_3_ueberlauf_unterlauf() {
    if (timer == 0) {
        timer = 0xFFA0;
    } else {
        timer = 95;
    }
}

void trace_zeile_schreiben() {
    if (s_laufrichtung == 'r') {
        console_write("timer_rauf:   dez: ");
    } else {
        console_write("timer_runter: dez: ");
    }
    console_write_number(timer, 'u', 5);
    console_write(" , hex: ");
    console_write_number(timer, 'x', 4);
    console_write("  ...vom MC zum PC: ");
    if (s_laufrichtung == 'r') {
        console_write_number(timer_feld[negation(timer)], 'd', 3);
    } else {
        console_write_number(timer, 'u', 3);
    }
}

// One slot pulse: T3 counts in the sensed direction; a wrap raises the overflow/underflow
// interrupt, then the trace line shows the counter and the slot number the MC sends to the PC.
void timer_simulation() {
    timer_alt = timer;
    if (s_laufrichtung == 'r') {
        ++timer;
    } else {
        --timer;
    }
    timer_neu = timer;
    if (timer_alt == 0xFFFF && timer_neu == 0) {
        console_write("\nGENERIERE TIMER 3 UEBERLAUF-INTERRUPT: 0xFFFF -> 0\n");
        interrupt_timer_3_ueberlauf_unterlauf();
    }
    if (timer_alt == 0 && timer_neu == 0xFFFF) {
        console_write("\nGENERIERE TIMER 3 UNTERLAUF-INTERRUPT: 0 -> 0xFFFF\n");
        interrupt_timer_3_ueberlauf_unterlauf();
    }
    trace_zeile_schreiben();
}

const char* const aufruf =
    "usage: zaehlprobe [--help] [--version]\n"
    "Shows how the MC's timer T3 counts the slots of the clock disc. Type one key a\n"
    "line: 'r' or 'l' (the sensor reports right or left rotation), 'z' (one slot\n"
    "passes), 'q' (end).\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

void aufruf_schreiben(std::FILE* ziel) { std::fputs(aufruf, ziel); }

// The command line takes one of --help or --version, which answer and end; -1 lets the dialogue
// start, any other value is the exit status.
int argumente_auswerten(int argc, char* argv[]) {
    bool verstanden = true;
    bool hilfe = false;
    bool version = false;
    for (int i = 1; i < argc && verstanden; ++i) {
        if (i > 1) {
            command_line_refuse_extra(argv[i]);
            verstanden = false;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            hilfe = true;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            version = true;
        } else {
            command_line_refuse(argv[i]);
            verstanden = false;
        }
    }
    const auto ende =
        command_line_answer(verstanden, hilfe, version, "zaehlprobe", KARUSSELL_VERSION, aufruf_schreiben);
    return ende ? *ende : -1;
}

int main(int argc, char* argv[]) {
    messages_set_program_name("zaehlprobe");
    const int ende = argumente_auswerten(argc, argv);
    if (ende >= 0) {
        return ende;
    }
    console_start("zaehlprobe");

    char s[200];
    char neu_laufrichtung;
    char alt_laufrichtung;
    std::int16_t bb;
    std::int16_t aa;

    for (bb = 0, aa = 96; bb <= 96; ++bb, --aa) {
        timer_feld[bb] = aa;
    }
    alt_laufrichtung = s_laufrichtung;
    hilfe_schreiben();

    for (;;) {
        console_write(" >");
        if (!console_read_line(s, sizeof s) || s[0] == 'q') {
            break;
        }
        if (s[0] == 'r' || s[0] == 'l') {
            neu_laufrichtung = s[0];
            if (neu_laufrichtung != alt_laufrichtung) {
                interrupt_cc15_s_laufrichtung(neu_laufrichtung);
                alt_laufrichtung = neu_laufrichtung;
            }
        } else if (s[0] == 'z') {
            timer_simulation();
        }
    }
    return 0;
}
