// SPDX-License-Identifier: GPL-2.0-or-later
// The operator panel of the carousel: its program-wide state and its functions.
//
// The panel asks the MC in every turn of its main loop for the slot number and the sensed
// direction, shows them on the dial, and turns the operator's keys into motor commands.
#pragma once

#include "platform/host/clock.h"

// ---- program-wide state ----
extern int wo;                        // slot number last received, 0..255 (0..95 valid)
extern int alt_wo;                    // slot at which the pointer was last drawn
extern unsigned char s_laufrichtung;  // direction the MC reports: 'r', 'l', else undefined
extern unsigned char m_laufrichtung;  // direction last commanded: 'r', 'l', 'D' before any
extern unsigned char energie;         // commanded motor energy in percent, 0..100
extern int not_aus;                   // emergency-stop latch, never set back
extern char stop_bei_schlitz0;        // 1 from an accepted 's' until slot 0 is reported
extern char timeout_error;            // 'j' once a reply timed out, never set back
extern int position[96][6];           // per slot: tip x, y, corner 1 x, y, corner 2 x, y

// ---- program flow ----
void programmablauf();  // the whole run: start-up question to the end
unsigned char start_up_01();
void init_graphik();
void ende_graphik();
void exit_error_message();

// ---- serial link to the MC ----
void baudrate56000();
void sende_uhrzeit_zum_MC();
void sende_motor_energie_null();
void daten_anfordern();
unsigned char daten_empfangen();
void sende_motor_energie();
void sende_motor_richtung();
void sende_stop_bei_schlitz0();

// ---- dial and pointer ----
void koordinaten_initialisieren();
void oberflaeche_restaurieren();
void daten_visualisieren();

// ---- panel layout and energy bar ----
void oberflaeche_aufbauen();
void energie_balken();

// ---- operator keys and stop at slot 0 ----
void console_in_bearbeiten(unsigned char console_in);
void daten_bearbeiten();
