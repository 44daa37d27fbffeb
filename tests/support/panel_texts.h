// SPDX-License-Identifier: GPL-2.0-or-later
// Texts of the panel that several tests look for, as it writes them.
#pragma once

#include <string>

// What the panel shows when the MC does not answer a request in time, before it ends.
inline const std::string MC_NOT_ANSWERING_MESSAGE = "\n\n\rFEHLER: DER MC ANTWORTET NICHT !!!\n\r";
