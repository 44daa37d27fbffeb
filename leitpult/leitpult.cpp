// SPDX-License-Identifier: GPL-2.0-or-later
// The operator panel of the carousel.
//
// One thread, one loop: every turn asks the MC for the slot number and the sensed direction,
// applies the stop-at-slot-0 energy ramp, redraws the pointer and the status texts, and takes at
// most one key code. The serial port is polled; every wait is the MC's or the clock's.

#include "leitpult/leitpult.h"
#include "leitpult/zeigertabelle.h"

#include "platform/host/clock.h"
#include "platform/core/frontend.h"
#include "platform/core/graphics.h"
#include "platform/base/lifecycle.h"
#include "platform/core/line_trace.h"
#include "platform/core/paneltext.h"
#include "platform/core/serial_port.h"
#include "platform/core/textscreen.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>

// The pointer table is exact to the pixel only with a 64-bit significand in the intermediate
// results: with 53 bits, 17 of its cells come out one pixel different. Where long double has
// another format (arm64's 113 bits, armhf's 53), the panel takes the table stored as computed
// with 64 bits.
constexpr bool ZEIGER_BERECHENBAR = std::numeric_limits<long double>::digits == 64;

int wo = 0;
int alt_wo = 0;
unsigned char s_laufrichtung = 0;
unsigned char m_laufrichtung = 'D';
unsigned char energie = 0;
int not_aus = 0;
char stop_bei_schlitz0 = 0;
char timeout_error = 'n';
int position[96][6];

namespace {

// ---- UART registers of COM1 ----
constexpr unsigned COM1_DATEN = COM1_BASE;             // receive buffer / transmit holding / divisor low
constexpr unsigned COM1_DIVISOR_HOCH = COM1_BASE + 1;  // divisor high (DLAB on); FIFO control above it
constexpr unsigned COM1_LEITUNG = COM1_BASE + 3;       // line control; modem control above it
constexpr unsigned COM1_STATUS = COM1_BASE + 5;        // line status; modem status above it

// Divisor 2 of the UART's clock: 115200 / 2 = 57600 baud, the MC's speed.
constexpr unsigned BAUD_TEILER = 0x0002;
static_assert(UART_BAUD_AT_DIVISOR_1 / BAUD_TEILER == protocol::LINE.baud, "the divisor gives the line's speed");

// ---- dial geometry ----
constexpr int MITTE_X = 459;
constexpr int MITTE_Y = 199;
constexpr int ZEIGERLAENGE = 100;
constexpr int PFEILSEITE = 30;
constexpr int PFEILWINKEL = 15;
constexpr int NABE = 2;

// ---- energy bar geometry ----
constexpr int BALKEN_LINKS = 30;
constexpr int BALKEN_RECHTS = 608;
constexpr int BALKEN_OBEN = 400;
constexpr int BALKEN_UNTEN = 430;

const char* const LEERZEILE = "                                 ";  // 33 blanks

// A command byte or argument byte: the MC takes the next byte 1 ms after the one before.
void sende_byte_mit_pause(unsigned char byte) {
    outportb(COM1_DATEN, byte);
    delay(1);
}

// A request byte: no pause, the reply is awaited at once.
void sende_anfrage(unsigned char byte) { outportb(COM1_DATEN, byte); }

void schreibe_text(int spalte, int zeile, const char* text) {
    gotoxy(spalte, zeile);
    panel_printf("%s", text);
}

// ---- pointer geometry ----

// Degrees to radians with extended intermediates, the result rounded to double.
double bogenmass(long double grad) {
    return static_cast<double>(grad * static_cast<long double>(3.141592653589793) / 180.0L);
}

int abschneiden(long double wert) { return static_cast<int>(wert); }

void zeiger_zeichnen(int schlitz) {
    const int* p = position[schlitz];
    moveto(MITTE_X, MITTE_Y);
    lineto(p[0], p[1]);
    lineto(p[2], p[3]);
    lineto(p[4], p[5]);
    lineto(p[0], p[1]);
}

// ---- stop at slot 0 ----

void hilfezeilen_schreiben() {
    schreibe_text(4, 16, "<Cursor_up>    mehr Energie      ");
    schreibe_text(4, 17, "<Cursor_down>  weniger Energie   ");
    schreibe_text(4, 18, "<Cursor_right> Motor Rechtslauf  ");
    schreibe_text(4, 19, "<Cursor_left>  Motor Linkslauf   ");
}

// The energy the stop ramp asks for when the MC reports the slot (any byte): the step of the
// window the slot is in, if the energy is above it.
constexpr unsigned char rampenenergie(int schlitz, unsigned char energie) {
    const short delta_schlitz_zu_0 = static_cast<short>(96 - schlitz);
    unsigned char stufe = energie;
    if (delta_schlitz_zu_0 < 12 && delta_schlitz_zu_0 >= 5) {
        stufe = 30;
    }
    if (delta_schlitz_zu_0 < 5 && delta_schlitz_zu_0 >= 3) {
        stufe = 25;
    }
    if (delta_schlitz_zu_0 < 3) {
        stufe = 20;
    }
    return energie > stufe ? stufe : energie;
}

// The ramp is the one the rest of the system knows (the check of the MC judges the MC by it),
// for every byte the MC may report and every energy the panel may have sent.
constexpr bool rampe_wie_vereinbart() {
    for (int schlitz = 0; schlitz <= 255; ++schlitz) {
        for (int e = 0; e <= 100; ++e) {
            const auto energie_vorher = static_cast<unsigned char>(e);
            if (rampenenergie(schlitz, energie_vorher) != protocol::ramp_energy(schlitz, energie_vorher)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(rampe_wie_vereinbart(), "the panel's stop ramp differs from protocol::STOP_RAMP");

// Lowers the energy to the step's value if it is above it.
void rampenstufe(unsigned char stufe) {
    if (energie > stufe) {
        energie = stufe;
        sende_motor_energie();
        energie_balken();
    }
}

void motor_anhalten() {
    energie = 0;
    sende_motor_energie();
    if (m_laufrichtung == 'l') {
        m_laufrichtung = 'r';
        sende_motor_richtung();
    }
}

// Set from the line's set-up until the main loop has ended and the motor was dealt with: an
// exit() in between (a library that gives up, a fatal error) must not leave the motor turning.
bool motor_beim_abbruch_abschalten = false;

// The panel is going away without 'q' (window closed, signal) or because the MC stopped
// answering: the motor must not keep turning on its last command.
void motor_beim_verlassen_abschalten() {
    motor_beim_abbruch_abschalten = false;
    energie = 0;
    sende_motor_energie();
}

void motor_abschalten_falls_noch_noetig() {
    if (motor_beim_abbruch_abschalten) {
        motor_beim_verlassen_abschalten();
    }
}

// A stop (SIGTSTP) halts the panel with the motor off, and the panel shows it; after it goes on,
// the operator starts the motor again with the keys.
void motor_vor_dem_anhalten_abschalten() {
    if (motor_beim_abbruch_abschalten) {
        energie = 0;
        sende_motor_energie();
    }
}

// Every way out from here on switches the motor off: exit() through the program's own last
// step, a crash through a command written straight to the line; a stop does so as well.
void verlassen_absichern() {
    motor_beim_abbruch_abschalten = true;
    lifecycle_at_leave(leave_stage::program, motor_abschalten_falls_noch_noetig);
    lifecycle_at_stop(motor_vor_dem_anhalten_abschalten);
    uart_send_on_crash(protocol::way_out_after);
}

// ---- a line that goes away ----

// While the adapter is away the hint rows say so; nothing can be sent.
void leitung_weg_anzeigen() {
    schreibe_text(4, 16, "Verbindung zum MC unterbrochen   ");
    schreibe_text(4, 17, "- warte auf den Adapter          ");
    schreibe_text(4, 18, "(q = Ende)                       ");
    schreibe_text(4, 19, stop_bei_schlitz0 == 1 ? "Stop bei Schlitz 0 abgebrochen   " : LEERZEILE);
}

// Asked while the adapter is away: 'q' and every way out end the wait at once; other keys are
// dropped, since nothing can be sent.
bool weiter_warten() {
    while (!leave_requested() && kbhit()) {
        const int taste = getch();
        if (taste == 'q') {
            request_leave(0);
        } else if (taste == 0 && kbhit()) {
            getch();  // the second code of an extended key
        }
    }
    return !leave_requested();
}

// The line is set up again: the MC first gets energy 0, as at the start, and a stop at slot 0
// in progress goes with it; the emergency-stop latch stays.
void leitung_wieder_da() {
    energie = 0;
    stop_bei_schlitz0 = 0;
    sende_motor_energie();
    energie_balken();
    hilfezeilen_schreiben();
}

// True once the line is back; otherwise the panel ends as after a timeout, unless the operator
// left.
bool leitung_abwarten() {
    static const line_loss_hooks warten = {leitung_weg_anzeigen, weiter_warten, leitung_wieder_da};
    if (uart_wait_for_line(warten)) {
        return true;
    }
    if (!leave_requested()) {
        timeout_error = 'j';
    }
    return false;
}

// ---- a second station ----

// A station's lease that lapsed or that the station gave up: the motor goes off as the operator's
// Cursor down would take it to 0, drawn as every energy change is; the emergency stop's latch
// stays as it is.
void motor_fuer_station_abschalten() {
    energie = 0;
    sende_motor_energie();
}

// While a station drives, the hint rows say so and from where, as during the wait for the adapter;
// afterwards they show the keys again, or stay empty while a stop at slot 0 is under way.
void station_anzeigen(const char* adresse) {
    if (adresse != nullptr) {
        char zeile[34];
        std::snprintf(zeile, sizeof zeile, "%-33.33s", adresse);
        schreibe_text(4, 16, "Eine Station steuert mit, von:   ");
        schreibe_text(4, 17, zeile);
        schreibe_text(4, 18, "Die Tasten des Pults gelten      ");
        schreibe_text(4, 19, "weiterhin.                       ");
    } else if (stop_bei_schlitz0 == 1) {
        for (int zeile = 16; zeile <= 19; ++zeile) {
            schreibe_text(4, zeile, LEERZEILE);
        }
    } else {
        hilfezeilen_schreiben();
    }
}

panel_reading anzeige_lesen() {
    const char richtung = s_laufrichtung == 'r' || s_laufrichtung == 'l' ? static_cast<char>(s_laufrichtung) : 0;
    return {wo < 96 ? wo : -1, richtung, energie, not_aus != 0};
}

// What a station may have the panel do besides pressing its keys.
void station_zulassen() {
    static const station_hooks station = {motor_fuer_station_abschalten, station_anzeigen, anzeige_lesen};
    frontend_set_station_hooks(&station);
}

}  // namespace

// ---- program flow ----

unsigned char start_up_01() {
    unsigned char console_in;
    do {
        textcolor(14);
        cprintf("\n\n\r");
        cprintf("Dieses Programm benoetigt eine serielle Verbindung zum MC!");
        cprintf("\n\rDer MC muss karussel.h86 bereits ausfuehren!");
        textcolor(12);
        cprintf("\n\n\rSind die Voraussetzungen erfuellt (j/n)? ");
        textcolor(14);
        console_in = static_cast<unsigned char>(std::tolower(getche()));
    } while (console_in != 'j' && console_in != 'n');
    textcolor(15);
    return console_in;
}

void init_graphik() {
    int karte = DETECT;
    int modus = 0;
    detectgraph(&karte, &modus);
    initgraph(&karte, &modus, "");
    setcolor(15);
    setbkcolor(0);
}

void ende_graphik() {
    closegraph();
    textmode(C80);
}

void exit_error_message() {
    textcolor(142);
    cprintf("\n\n\rFEHLER: DER MC ANTWORTET NICHT !!!\n\r");
    textcolor(15);
}

void programmablauf() {
    unsigned char console_in = 0;
    if (start_up_01() != 'j') {
        return;
    }
    baudrate56000();
    verlassen_absichern();
    sende_uhrzeit_zum_MC();
    sende_motor_energie_null();
    station_zulassen();
    init_graphik();
    koordinaten_initialisieren();
    oberflaeche_aufbauen();
    for (;;) {
        daten_anfordern();
        daten_bearbeiten();
        oberflaeche_restaurieren();
        daten_visualisieren();
        if (kbhit() || timeout_error == 'j') {
            if (timeout_error != 'j') {
                console_in = static_cast<unsigned char>(getch());
                console_in_bearbeiten(console_in);
            }
            if (console_in == 'q' || timeout_error == 'j') {
                break;
            }
        }
        if (leave_requested()) {
            break;
        }
    }
    if (leave_requested() || timeout_error == 'j') {
        motor_beim_verlassen_abschalten();
    }
    motor_beim_abbruch_abschalten = false;
    ende_graphik();
    if (timeout_error == 'j') {
        exit_error_message();
    }
}

// ---- serial link to the MC ----

void baudrate56000() {
    outport(COM1_LEITUNG, 0x0083);       // DLAB on, 8N1; modem control: all lines off
    outport(COM1_DATEN, BAUD_TEILER);    // divisor 2: 115200 / 2 = 57600 baud
    outport(COM1_DIVISOR_HOCH, 0x0000);  // divisor high byte 0; FIFOs off
    outport(COM1_LEITUNG, 0x0003);       // DLAB off, 8N1; modem control: all lines off
}

void sende_uhrzeit_zum_MC() {
    dostime_t t;
    _dos_gettime(&t);
    sende_byte_mit_pause('u');
    sende_byte_mit_pause(t.second);
    sende_byte_mit_pause(t.minute);
    sende_byte_mit_pause(t.hour);
}

// The panel shows 0 % from its first frame: the MC, which may still drive the motor on a command
// of a panel that went away, is told so before anything is drawn.
void sende_motor_energie_null() {
    sende_byte_mit_pause('e');
    sende_byte_mit_pause(0);
}

void daten_anfordern() {
    unsigned char buffer;
    if (uart_line_gone() && !leitung_abwarten()) {
        return;  // the line did not come back, or the operator left while it was away
    }
    sende_anfrage('w');
    buffer = daten_empfangen();
    if (leave_requested() || uart_line_gone()) {
        return;  // the wait ended for the way out or a line that went away, without a reply
    }
    if (timeout_error != 'j') {
        wo = buffer;
    }
    sende_anfrage('l');
    buffer = daten_empfangen();
    if (timeout_error != 'j' && !leave_requested() && !uart_line_gone()) {
        s_laufrichtung = buffer;
    }
}

// Waits for one reply byte. The wait times out once the seconds count of the time of day reads
// three or more past its start (modulo 60): after more than 2 and at most 3 seconds while the
// program runs, and at once when it was stopped or starved for longer. A request to leave, or a
// line that went away, ends the wait without a reply.
unsigned char daten_empfangen() {
    unsigned char com1_in = 1;
    unsigned int data_ready;
    dostime_t t;
    _dos_gettime(&t);
    const int letzte_sekunde = t.second;
    do {
        data_ready = inport(COM1_STATUS) & 0x0001;
        _dos_gettime(&t);
        const int _1_sekunde = t.second;
        const int delta_sekunde = (_1_sekunde - letzte_sekunde + 60) % 60;
        if (delta_sekunde >= 3) {
            timeout_error = 'j';
            line_trace_mark(protocol::mark::timeout);
        }
    } while (data_ready != 1 && timeout_error != 'j' && !leave_requested() && !uart_line_gone());
    if (timeout_error != 'j' && data_ready == 1) {
        com1_in = inportb(COM1_DATEN);
    }
    return com1_in;
}

void sende_motor_energie() {
    sende_byte_mit_pause('e');
    sende_byte_mit_pause(energie);
    gotoxy(25, 12);
    panel_printf("%3u", static_cast<unsigned>(energie));
    if (not_aus == 0) {
        energie_balken();
    }
}

void sende_motor_richtung() {
    sende_byte_mit_pause('m');
    sende_byte_mit_pause(m_laufrichtung);
    schreibe_text(18, 13, m_laufrichtung == 'r' ? "rechts  " : "links  ");
}

void sende_stop_bei_schlitz0() {
    sende_byte_mit_pause('s');
    schreibe_text(10, 21, "Motor-Stop bei Schlitz 0");
    for (int zeile = 16; zeile <= 19; ++zeile) {
        schreibe_text(4, zeile, LEERZEILE);
    }
}

// ---- dial and pointer ----

void koordinaten_initialisieren() {
    if constexpr (!ZEIGER_BERECHENBAR) {
        std::memcpy(position, ZEIGERTABELLE, sizeof position);
        return;
    }
    for (unsigned z = 0; z < 96; ++z) {
        const float grad_pos = static_cast<float>(z * 360 / 96);
        int* p = position[z];
        const double richtung = bogenmass(grad_pos);
        p[0] = abschneiden(cosl(richtung) * ZEIGERLAENGE + (319.0L + 140.0L));
        p[1] = abschneiden(sinl(richtung) * ZEIGERLAENGE + (239.5L + -40.0L));
        const double ecke1 = bogenmass(180.0L + grad_pos + PFEILWINKEL);
        p[2] = abschneiden(cosl(ecke1) * PFEILSEITE + p[0]);
        p[3] = abschneiden(sinl(ecke1) * PFEILSEITE + p[1]);
        const double ecke2 = bogenmass(180.0L + grad_pos - PFEILWINKEL);
        p[4] = abschneiden(cosl(ecke2) * PFEILSEITE + p[0]);
        p[5] = abschneiden(sinl(ecke2) * PFEILSEITE + p[1]);
    }
}

void oberflaeche_restaurieren() {
    setcolor(0);
    zeiger_zeichnen(alt_wo);
    setcolor(10);
    circle(MITTE_X, MITTE_Y, ZEIGERLAENGE);
    circle(MITTE_X, MITTE_Y, NABE);
    setcolor(15);
}

void daten_visualisieren() {
    if (wo < 96) {
        gotoxy(23, 7);
        panel_printf("%02d", wo);
        alt_wo = wo;
        setcolor(14);
        zeiger_zeichnen(wo);
        setcolor(15);
    } else {
        schreibe_text(23, 7, "??");
    }

    const char* richtungstext = "undefiniert";
    if (s_laufrichtung == 'r') {
        richtungstext = "rechts     ";
    } else if (s_laufrichtung == 'l') {
        richtungstext = "links      ";
    }
    schreibe_text(19, 8, richtungstext);

    const bool stopp_moeglich =
        s_laufrichtung == m_laufrichtung && m_laufrichtung == 'r' && stop_bei_schlitz0 == 0 && energie >= 20;
    schreibe_text(4, 21, stopp_moeglich ? "<s> = Motor-Stop bei Schlitz 0   " : LEERZEILE);
}

// ---- panel layout and energy bar ----

void oberflaeche_aufbauen() {
    setcolor(9);
    rectangle(0, 0, 638, 479);
    rectangle(2, 2, 636, 477);
    setcolor(10);
    circle(MITTE_X, MITTE_Y, ZEIGERLAENGE);
    circle(MITTE_X, MITTE_Y, NABE);
    rectangle(12, 65, 290, 140);
    setcolor(12);
    rectangle(12, 155, 290, 220);
    setcolor(1);
    rectangle(12, 230, 290, 310);
    rectangle(12, 316, 290, 340);
    rectangle(12, 346, 290, 370);
    setcolor(15);
    rectangle(360, 346, 575, 370);
    rectangle(12, 380, 624, 451);
    setcolor(14);
    line(30, 430, 30, 440);
    line(608, 430, 608, 440);
    line(319, 430, 319, 440);
    line(459, 93, 459, 99);
    line(459, 300, 459, 306);
    line(352, 199, 358, 199);
    line(565, 199, 559, 199);

    schreibe_text(4, 3, "Bedienoberflaeche:    ***   Demonstrationsmodell Karussell  ***");
    schreibe_text(72, 13, "0\xF8[Z=0]");
    schreibe_text(72, 14, "  [Z=96]");
    schreibe_text(53, 21, "90\xF8[Z=24]");
    schreibe_text(39, 13, "180\xF8");
    schreibe_text(39, 14, "[Z=48]");
    schreibe_text(53, 5, "270\xF8[Z=72]");
    schreibe_text(4, 6, "Info: Motorwelle, Taktscheibe: ");
    schreibe_text(4, 7, "aktueller Schlitz:             ");
    schreibe_text(4, 8, "Drehrichtung = ......          ");
    schreibe_text(4, 11, "Info: Motor (Tastatureingabe)  ");
    gotoxy(4, 12);
    panel_printf("zugefuehrte Energie: %3u %    ", static_cast<unsigned>(energie));
    schreibe_text(4, 13, "Drehrichtung: .......          ");
    schreibe_text(4, 16, "<Cursor_up>    mehr Energie    ");
    schreibe_text(4, 17, "<Cursor_down>  weniger Energie ");
    schreibe_text(4, 18, "<Cursor_right> Motor Rechtslauf");
    schreibe_text(4, 19, "<Cursor_left>  Motor Linkslauf ");
    schreibe_text(4, 23, "<n> = \"NOT AUS\"");
    schreibe_text(47, 23, "<q> = Programmende (quit)");
    schreibe_text(4, 25, "0%");
    schreibe_text(40, 25, "50%");
    schreibe_text(74, 25, "100%");
    setcolor(15);
}

void energie_balken() {
    static float energie_alt_prozent = 0.0f;
    const float _1_prozent = 5.78f;
    setcolor(12);
    const float energie_prozent = static_cast<float>(energie * static_cast<long double>(_1_prozent));
    const int x_ende = abschneiden(energie_prozent + static_cast<long double>(BALKEN_LINKS));
    if (energie_alt_prozent > energie_prozent) {
        setcolor(0);
        for (int y = BALKEN_OBEN; y <= BALKEN_UNTEN; ++y) {
            line(BALKEN_LINKS, y, BALKEN_RECHTS, y);
        }
        setcolor(12);
    }
    for (int y = BALKEN_OBEN; y <= BALKEN_UNTEN; ++y) {
        line(BALKEN_LINKS, y, x_ende, y);
    }
    energie_alt_prozent = energie_prozent;
    setcolor(15);
}

// ---- operator keys and stop at slot 0 ----

void console_in_bearbeiten(unsigned char console_in) {
    static signed char eingabe_richtung = 0;
    if (stop_bei_schlitz0 == 0 && not_aus == 0) {
        switch (console_in) {
        case 72:  // Cursor up
            if (eingabe_richtung != 0 && energie < 100) {
                ++energie;
                sende_motor_energie();
            }
            break;
        case 80:  // Cursor down
            if (eingabe_richtung != 0 && energie > 0) {
                --energie;
                sende_motor_energie();
            }
            break;
        case 77:  // Cursor right
            m_laufrichtung = 'r';
            sende_motor_richtung();
            eingabe_richtung = 1;
            break;
        case 75:  // Cursor left
            m_laufrichtung = 'l';
            sende_motor_richtung();
            eingabe_richtung = 1;
            break;
        case 's':
            if (s_laufrichtung == m_laufrichtung && m_laufrichtung == 'r' && energie >= 20) {
                sende_stop_bei_schlitz0();
                stop_bei_schlitz0 = 1;
            }
            break;
        case 'q': motor_anhalten(); break;
        default: break;
        }
    }
    if (console_in == 'n') {
        line_trace_mark(protocol::mark::emergency_stop);
        not_aus = 1;
        motor_anhalten();
    }
}

void daten_bearbeiten() {
    if (wo == 0 && stop_bei_schlitz0 == 1) {
        energie = 0;
        sende_motor_energie();
        energie_balken();
        stop_bei_schlitz0 = 0;
        hilfezeilen_schreiben();
    }
    if (stop_bei_schlitz0 == 1) {
        rampenstufe(rampenenergie(wo, energie));
    }
}
