// SPDX-License-Identifier: GPL-2.0-or-later
// The answers of the view's port and of the control port: every answer names its type and may be
// neither sniffed nor cached; the page besides may reach only its own server and be framed by
// no other site.
#pragma once

#include <microhttpd.h>

enum class answer_kind {
    data,  // what changes from one request to the next: never kept
    page,  // the page: kept, but asked for again each time
};

// Adds the headers of KIND with the type TYPE to RESPONSE, queues it with STATUS and lets the
// caller's reference go. A RESPONSE of null (no memory for it) refuses the request.
MHD_Result queue_answer(MHD_Connection* connection, unsigned status, MHD_Response* response, const char* type,
                        answer_kind kind = answer_kind::data);
