// SPDX-License-Identifier: GPL-2.0-or-later
// The panel's frames for every browser that watches it, through the view's port or the control
// port alike: the pump copies the screen at most once a frame, inside kbhit and getch; the coding
// thread codes the copy into the one frame store whose shared deflate streams every viewer reads;
// and what the picture shows is kept for GET /state. The first front-end that serves the panel
// starts them; at every way out, once the motor is off, the viewers get the end event.
#pragma once

#include "platform/web_view/panel_state.h"

#include <microhttpd.h>

// Each viewer's connection's send buffer (the kernel doubles it): a second or two of the stream
// while the carousel turns. A viewer that stops taking them is dropped once it has been full for
// the server's timeout, so a larger one would keep a phone gone to sleep for longer.
constexpr int stream_send_buffer_bytes = 4 * 1024;

// Starts the frames, for at most max_viewers streams at once over every port together; a later
// call changes nothing. The thread it starts holds back the program's signals.
void panel_frames_start(int max_viewers);
// What the picture shows, as the program's thread last copied it with a frame.
const shared_panel_state& panel_frames_state();
// Answers GET /events with the stream of frames, or 503 beyond the viewers' limit. The
// connection's daemon must allow suspending connections: a viewer with nothing due sleeps.
MHD_Result panel_frames_answer_stream(MHD_Connection* connection);
