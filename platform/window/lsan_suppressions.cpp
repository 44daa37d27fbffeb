// SPDX-License-Identifier: GPL-2.0-or-later
// Built into every program that opens the window when the build runs under the sanitizers: the
// system libraries behind the window keep memory to the end of the process, which is no leak of
// ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n"
           "leak:libX11.so\n"
           "leak:libSDL2-2.0.so\n";
}
