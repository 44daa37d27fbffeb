// zaehlprobe: models how the MC derives the slot number 0..95 of the clock disc from Timer T3
// counting the pulses of the SFH910 fork sensor.
//
// The operator plays the sensor by typing lines: 'r' (right rotation), 'l' (left rotation),
// 'z' (one slot pulse), 'q' (end). The functions named interrupt_... stand for the MC's interrupt
// service routines and are called synchronously.
//
// Input and output go straight through file descriptors 0 and 1 with buffers of their own, so
// that a long session piped through costs a handful of system calls per 64 KiB. The output buffer
// is written out before every read that may wait for input, so everything written is visible
// before the program waits for the next line.

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

// The simulated T3 register; 0xFFA0 is -96, slot 0 in right rotation.
std::uint16_t timer = 0xFFA0;
// timer before and right after the last count step, before any reload.
std::uint16_t timer_alt = 0;
std::uint16_t timer_neu = 0;
// Direction last reported by the simulated sensor: 'r' or 'l'.
char s_laufrichtung = 'r';
// Conversion table between the two forms of timer: entry i holds 96 - i.
std::int16_t timer_feld[97];

char ausgabe_puffer[65536];
std::size_t ausgabe_laenge = 0;

char eingabe_puffer[65536];
std::size_t eingabe_anfang = 0;
std::size_t eingabe_ende = 0;
// Stays set once a read met the end of input: on a terminal the end-of-input key after part of
// a line hands over that part first, and the program must end after acting on it instead of
// waiting for more.
bool eingabe_zu_ende = false;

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

// Ends the program after a failed read or write, naming the stream and the reason. A reader
// that went away (broken pipe) is the normal end of a pipeline and is left without a message.
[[noreturn]] void ein_ausgabe_fehler(const char* strom, int fehlernummer)
{
    if (fehlernummer != EPIPE) {
        std::fprintf(stderr, "zaehlprobe: %s: %s\n", strom, std::strerror(fehlernummer));
    }
    std::_Exit(1);
}

void ausgabe_leeren()
{
    std::size_t geschrieben = 0;
    while (geschrieben < ausgabe_laenge) {
        ssize_t n = write(STDOUT_FILENO, ausgabe_puffer + geschrieben, ausgabe_laenge - geschrieben);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ein_ausgabe_fehler("standard output", errno);
        }
        geschrieben += static_cast<std::size_t>(n);
    }
    ausgabe_laenge = 0;
}

void schreibe_zeichen(char zeichen)
{
    if (ausgabe_laenge == sizeof ausgabe_puffer) {
        ausgabe_leeren();
    }
    ausgabe_puffer[ausgabe_laenge++] = zeichen;
}

void schreibe_text(const char* text)
{
    while (*text != '\0') {
        schreibe_zeichen(*text++);
    }
}

// Writes wert right-aligned in a field of breite characters, filled with blanks on the left;
// basis 10 or 16, hexadecimal digits in lower case without prefix.
void schreibe_zahl(long wert, int basis, int breite)
{
    char ziffern[24];
    int anzahl = 0;
    bool negativ = wert < 0;
    unsigned long betrag = negativ ? 0ul - static_cast<unsigned long>(wert) : static_cast<unsigned long>(wert);
    do {
        ziffern[anzahl++] = "0123456789abcdef"[betrag % static_cast<unsigned long>(basis)];
        betrag /= static_cast<unsigned long>(basis);
    } while (betrag != 0);
    if (negativ) {
        ziffern[anzahl++] = '-';
    }
    for (int fuellung = breite - anzahl; fuellung > 0; --fuellung) {
        schreibe_zeichen(' ');
    }
    while (anzahl > 0) {
        schreibe_zeichen(ziffern[--anzahl]);
    }
}

// Refills the input buffer with whatever is available, after writing out all pending output
// because the read may wait. Returns false once the input has ended.
bool eingabe_nachfuellen()
{
    if (eingabe_zu_ende) {
        return false;
    }
    ausgabe_leeren();
    for (;;) {
        ssize_t n = read(STDIN_FILENO, eingabe_puffer, sizeof eingabe_puffer);
        if (n > 0) {
            eingabe_anfang = 0;
            eingabe_ende = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            eingabe_zu_ende = true;
            return false;
        }
        if (errno != EINTR) {
            ein_ausgabe_fehler("standard input", errno);
        }
    }
}

// Reads one line into s, which holds groesse characters with the terminating NUL: at most
// groesse - 1 characters, up to and including the line end, which is consumed but not stored.
// The rest of a longer line stays in the input for the next read. Returns false when the input
// ended before a single character.
bool lies_zeile(char* s, std::size_t groesse)
{
    std::size_t laenge = 0;
    bool etwas_gelesen = false;
    while (laenge + 1 < groesse) {
        if (eingabe_anfang == eingabe_ende && !eingabe_nachfuellen()) {
            break;
        }
        char zeichen = eingabe_puffer[eingabe_anfang++];
        etwas_gelesen = true;
        if (zeichen == '\n') {
            break;
        }
        s[laenge++] = zeichen;
    }
    s[laenge] = '\0';
    return etwas_gelesen;
}

// The 16-bit negation 65536 - wert (0 for 0), used to index timer_feld in right rotation.
std::uint16_t negation(std::uint16_t wert)
{
    return static_cast<std::uint16_t>(0u - wert);
}

void hilfe_schreiben()
{
    schreibe_zeichen('\n');
    for (const char* zeile : hilfe_zeilen) {
        schreibe_zeichen('\n');
        schreibe_text(zeile);
    }
    schreibe_zeichen('\n');
}

// Direction change (capture/compare channel CC15): converts timer between counting up
// (0xFFA0..0xFFFF) and counting down (0..95) so that the slot number stays the same.
void interrupt_cc15_s_laufrichtung(char console_in)
{
    schreibe_text("\nLAUFRICHTUNG (R) INTERRUPT: Laufrichtung = ");
    schreibe_zeichen(console_in);
    s_laufrichtung = console_in;
    if (s_laufrichtung == 'r') {
        timer = negation(static_cast<std::uint16_t>(timer_feld[timer]));
    } else {
        timer = static_cast<std::uint16_t>(timer_feld[negation(timer)]);
    }
}

// Reload after a wrap: -96 after the overflow to 0, 95 after the underflow to 0xFFFF, so that
// the counter takes exactly 96 values per revolution in either direction.
void interrupt_timer_3_ueberlauf_unterlauf()
{
    if (timer == 0) {
        timer = 0xFFA0;
    } else {
        timer = 95;
    }
}

void trace_zeile_schreiben()
{
    if (s_laufrichtung == 'r') {
        schreibe_text("timer_rauf:   dez: ");
    } else {
        schreibe_text("timer_runter: dez: ");
    }
    schreibe_zahl(timer, 10, 5);
    schreibe_text(" , hex: ");
    schreibe_zahl(timer, 16, 4);
    schreibe_text("  ...vom MC zum PC: ");
    if (s_laufrichtung == 'r') {
        schreibe_zahl(timer_feld[negation(timer)], 10, 3);
    } else {
        schreibe_zahl(timer, 10, 3);
    }
}

// One slot pulse: T3 counts in the sensed direction; a wrap raises the overflow/underflow
// interrupt, then the trace line shows the counter and the slot number the MC sends to the PC.
void timer_simulation()
{
    timer_alt = timer;
    if (s_laufrichtung == 'r') {
        ++timer;
    } else {
        --timer;
    }
    timer_neu = timer;
    if (timer_alt == 0xFFFF && timer_neu == 0) {
        schreibe_text("\nGENERIERE TIMER 3 UEBERLAUF-INTERRUPT: 0xFFFF -> 0\n");
        interrupt_timer_3_ueberlauf_unterlauf();
    }
    if (timer_alt == 0 && timer_neu == 0xFFFF) {
        schreibe_text("\nGENERIERE TIMER 3 UNTERLAUF-INTERRUPT: 0 -> 0xFFFF\n");
        interrupt_timer_3_ueberlauf_unterlauf();
    }
    trace_zeile_schreiben();
}

int main()
{
    // A closed pipe on the output shows up as EPIPE from write and ends the program quietly.
    std::signal(SIGPIPE, SIG_IGN);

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
        schreibe_text(" >");
        if (!lies_zeile(s, sizeof s) || s[0] == 'q') {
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
    ausgabe_leeren();
    return 0;
}
