// SPDX-License-Identifier: GPL-2.0-or-later
// The test platform put back as at program start: its devices, and the state the platform keeps
// on top of them (the text screen's key buffer and line, a request to leave).
#include "platform/base/lifecycle.h"
#include "platform/core/frontend.h"
#include "platform/core/textscreen.h"
#include "tests/fakes/fake_parts.h"
#include "tests/fakes/test_platform.h"

namespace test_platform {

void reset() {
    test_platform_reset_clock();
    test_platform_reset_line();
    test_platform_reset_terminal();
    textscreen_reset();
    frontend_pumps_reset();
    lifecycle_reset();  // the end of the input asks to leave
}

}  // namespace test_platform
