// SPDX-License-Identifier: GPL-2.0-or-later
// The console dialogue as a whole: typed lines in, the exact bytes written out.

#include "tests/support/zaehlprobe_run.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

// Zero or a negative count gives an empty string. For example, repeat("z\n", 96) is 96 pulse
// lines, one full turn of the 96 slots.
std::string repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// Help box and first prompt come out before any line is acted on, so each table row starts with
// them and rest holds only the answers. An empty rest means the program stopped after that one
// prompt.
std::string after_start(const std::string& rest) { return help_box() + prompt() + rest; }

TEST(ZaehlprobeDialogue, WorkedSessionWritesExactlyTheseBytes) {
    // Spelled out instead of built from helpers such as trace_right(), so a wrong text in a helper
    // cannot hide here. Counting up, the last column is the timer minus 65440: 65443 is slot 3.
    // Counting down, the timer holds the slot itself, so 'l' at slot 3 makes the next pulse show
    // 2, and the pulse after 0 wraps to 95. 'r' at slot 95 corresponds to 65535, so one more pulse
    // overflows to 65440, slot 0.
    std::string expected =
        "\n\n"
        "***************************************************************\n"
        "* Benutzereingabe (Tastatur):                                 *\n"
        "*                                                             *\n"
        "* 'r'... SFH910 meldet Rechtslauf; high Pegel an Port 2.15    *\n"
        "*        und Port 3.4; Timer T3 zaehlt als Counter hoch;      *\n"
        "*                                                             *\n"
        "* 'l'... SFH910 meldet Linkslauf; low-Pegel an Port 2.15      *\n"
        "*        und Port 3.4; Timer T3 arbeitet als Counter und wird *\n"
        "*        dekrementiert;                                       *\n"
        "*                                                             *\n"
        "* 'z'... SFH910 meldet die Schlitze der Taktscheibe an        *\n"
        "*        Port 3.6;                                            *\n"
        "*                                                             *\n"
        "* 'q'... Programmende                                         *\n"
        "***************************************************************\n"
        " >"
        "timer_rauf:   dez: 65441 , hex: ffa1  ...vom MC zum PC:   1 >"
        "timer_rauf:   dez: 65442 , hex: ffa2  ...vom MC zum PC:   2 >"
        "timer_rauf:   dez: 65443 , hex: ffa3  ...vom MC zum PC:   3 >"
        "\nLAUFRICHTUNG (R) INTERRUPT: Laufrichtung = l >"
        "timer_runter: dez:     2 , hex:    2  ...vom MC zum PC:   2 >"
        "timer_runter: dez:     1 , hex:    1  ...vom MC zum PC:   1 >"
        "timer_runter: dez:     0 , hex:    0  ...vom MC zum PC:   0 >"
        "\nGENERIERE TIMER 3 UNTERLAUF-INTERRUPT: 0 -> 0xFFFF\n"
        "timer_runter: dez:    95 , hex:   5f  ...vom MC zum PC:  95 >"
        "\nLAUFRICHTUNG (R) INTERRUPT: Laufrichtung = r >"
        "\nGENERIERE TIMER 3 UEBERLAUF-INTERRUPT: 0xFFFF -> 0\n"
        "timer_rauf:   dez: 65440 , hex: ffa0  ...vom MC zum PC:   0 >";

    // The final 'q' writes nothing, so the expected text ends with the prompt that follows the
    // tenth command.
    ZaehlprobeRun run = run_zaehlprobe("z\nz\nz\nl\nz\nz\nz\nz\nr\nz\nq\n");

    EXPECT_EQ(run.output, expected);
    // Checked apart from the text: a crash or a wrong exit code after complete output must still
    // fail.
    EXPECT_TRUE(exited_with(run, 0));
    EXPECT_EQ(run.errors, "");
}

// Each answer is awaited before more is typed, so text held back in an output buffer would stop
// the dialogue here, though it would go unnoticed when all input is supplied up front.
TEST(ZaehlprobeDialogue, EverythingWrittenIsVisibleBeforeItWaitsForTheNextLine) {
    // Generous: the program answers at once; the limit only keeps a missing flush from hanging.
    const int patience_ms = 10000;
    InteractiveZaehlprobe program;

    // ASSERT, because without the opening text every later comparison would be shifted.
    ASSERT_EQ(program.read_until(help_box() + prompt(), patience_ms), help_box() + prompt());
    program.type("z\n");
    EXPECT_EQ(program.read_until(prompt(), patience_ms), trace_right(1) + prompt());
    program.type("l\n");
    EXPECT_EQ(program.read_until(prompt(), patience_ms), direction_message('l') + prompt());
    program.type("z\nz\n");
    // Two lines go in at once, so the wait is for the end of the second answer; waiting for
    // prompt() alone could stop after slot 0.
    EXPECT_EQ(program.read_until(trace_left(95) + prompt(), patience_ms),
              trace_left(0) + prompt() + underflow_message() + trace_left(95) + prompt());
    program.type("q\n");
    // This text never comes, so the read lasts until the output ends or the time runs out; the
    // next check tells the two apart.
    EXPECT_EQ(program.read_until("never written", patience_ms), "");
    EXPECT_TRUE(program.output_ended()) << "still running after 'q'";
    EXPECT_EQ(program.finish(), 0);
}

TEST(ZaehlprobeDialogue, EndOfInputTypedAfterAPartLineOnATerminalEndsTheProgram) {
    // On a terminal the first end-of-input key hands over the typed "z" without a line end and
    // the second one ends the input; the program acts on the "z" and must then end instead of
    // waiting for more.
    const int patience_ms = 10000;
    // ASCII EOT, which Ctrl-D sends; a terminal in line mode treats it as end of input by default
    // and does not pass it on.
    const char end_of_input = 4;
    InteractiveZaehlprobe program(InteractiveZaehlprobe::Input::terminal);
    ASSERT_EQ(program.read_until(help_box() + prompt(), patience_ms), help_box() + prompt());

    program.type(std::string("z") + end_of_input + end_of_input);

    // Exactly one trace: a second one would mean the part line was acted on twice.
    EXPECT_EQ(program.read_until("never written", patience_ms), trace_right(1) + prompt());
    EXPECT_TRUE(program.output_ended()) << "still waiting for input";
    EXPECT_EQ(program.finish(), 0) << "exit code, or 128 + signal number";
}

struct DialogueCase {
    // Becomes part of the test name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    // A std::string and not a C string, because one row contains NUL bytes.
    std::string input;
    std::string expected;
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// DialogueCase. Without it, failures would show the raw bytes of the struct.
void PrintTo(const DialogueCase& c, std::ostream* out) { *out << c.name; }

// Both ends are included and each slot brings its own prompt, so callers add none; from above to
// gives an empty string.
std::string right_slots(int from, int to) {
    std::string all;
    for (int slot = from; slot <= to; ++slot) {
        all += trace_right(slot) + prompt();
    }
    return all;
}

// Counts downwards, so from is the higher slot: left_slots_down(94, 0) is 95 traces. The wrap from
// 0 to 95 is not covered and has to be added with underflow_message().
std::string left_slots_down(int from, int to) {
    std::string all;
    for (int slot = from; slot >= to; --slot) {
        all += trace_left(slot) + prompt();
    }
    return all;
}

// The long-line rows pin down a read of at most 199 characters, line end included. 198 characters
// plus line end fit in one read; with 199 the line end is left over and answers as an empty line,
// hence the extra prompt. From 200 on, the 200th character is the first of a new read and acts as
// a command. 398 'z' make two full reads, so two pulses, then an empty line.
std::vector<DialogueCase> dialogue_cases() {
    const std::string p = prompt();
    const std::string z = "z\n";
    // Every line that is not a quit ends in a prompt, even an ignored one, so the twelve ignored
    // lines of the capitals row give twelve prompts. A change of direction keeps the slot, and a
    // repeated direction prints no message. The NUL row passes its length, 9, because the string
    // would otherwise end at its first byte. Rows with input after the quit show that nothing more
    // is acted on.
    return {
        {"EmptyInputShowsHelpAndOnePrompt", "", after_start("")},
        {"RightAtStartChangesNothing", "r\nz\nq\n", after_start(p + trace_right(1) + p)},
        {"LeftAtStartThenPulseUnderflows", "l\nz\nq\n",
         after_start(direction_message('l') + p + underflow_message() + trace_left(95) + p)},
        {"RepeatedLeftIsIgnored", "l\nl\nz\n",
         after_start(direction_message('l') + p + p + underflow_message() + trace_left(95) + p)},
        {"NinetySixPulsesRightComeBackToStart", repeat(z, 96) + "q\n",
         after_start(right_slots(1, 95) + overflow_message() + trace_right(0) + p)},
        {"NinetySixPulsesLeftComeBackToSlot", "l\n" + repeat(z, 96) + "q\n",
         after_start(direction_message('l') + p + underflow_message() + trace_left(95) + p + left_slots_down(94, 0))},
        {"LeftAtSlot95KeepsSlot", repeat(z, 95) + "l\nz\nq\n",
         after_start(right_slots(1, 95) + direction_message('l') + p + trace_left(94) + p)},
        {"LeftAndBackRightAtSlot95ThenOverflow", repeat(z, 95) + "l\nr\nz\nq\n",
         after_start(right_slots(1, 95) + direction_message('l') + p + direction_message('r') + p + overflow_message() +
                     trace_right(0) + p)},
        {"RightAtSlot0ReachedCountingDown", "z\nl\nz\nr\nz\nq\n",
         after_start(trace_right(1) + p + direction_message('l') + p + trace_left(0) + p + direction_message('r') + p +
                     trace_right(1) + p)},
        {"CapitalsBlanksAndOtherCharactersDoNothing", "R\nL\nZ\nQ\n r\n l\n z\n q\n\tz\n\nx\n5\nz\nq\n",
         after_start(repeat(p, 12) + trace_right(1) + p)},
        {"OnlyTheFirstCharacterCounts", "zzz\nlr\nrl\nqz\nz\n",
         after_start(trace_right(1) + p + direction_message('l') + p + direction_message('r') + p)},
        {"NulBytesActLikeAnyOtherCharacter", std::string("\0z\nz\0q\nq\n", 9), after_start(p + trace_right(1) + p)},
        {"CarriageReturnBeforeLineEndIsIgnored", "z\r\nq\r\n", after_start(trace_right(1) + p)},
        {"LineOf198CharactersIsOneRead", "z" + std::string(197, 'x') + "\nq\n", after_start(trace_right(1) + p)},
        {"LineOf199CharactersLeavesItsLineEndAsEmptyLine", "z" + std::string(198, 'x') + "\nq\n",
         after_start(trace_right(1) + p + p)},
        {"LineOf200CharactersIsTwoLines", std::string(199, 'x') + "z\nq\n", after_start(p + trace_right(1) + p)},
        {"QuitAtPosition200EndsTheProgram", std::string(199, 'x') + "q\nz\n", after_start(p)},
        {"LineOf398PulsesIsTwoStepsAndAnEmptyLine", std::string(398, 'z') + "\nq\n",
         after_start(trace_right(1) + p + trace_right(2) + p + p)},
        {"EndOfInputWithoutQuitEndsLikeQuit", "z\nz\n", after_start(right_slots(1, 2))},
        {"LastLineWithoutLineEndIsActedOn", "z\nl", after_start(trace_right(1) + p + direction_message('l') + p)},
        {"LastLineOf200CharactersWithoutLineEnd", std::string(199, 'x') + "z", after_start(p + trace_right(1) + p)},
    };
}

class ZaehlprobeDialogueCases : public testing::TestWithParam<DialogueCase> {};

TEST_P(ZaehlprobeDialogueCases, WritesExactlyTheExpectedBytes) {
    const DialogueCase& c = GetParam();
    ZaehlprobeRun run = run_zaehlprobe(c.input);
    EXPECT_EQ(run.output, c.expected);
    EXPECT_TRUE(exited_with(run, 0));
    EXPECT_EQ(run.errors, "");
}

// ValuesIn copies the rows, so the temporary vector may go away; the name pointers stay valid
// because they point to string literals.
INSTANTIATE_TEST_SUITE_P(Table, ZaehlprobeDialogueCases, testing::ValuesIn(dialogue_cases()),
                         [](const testing::TestParamInfo<DialogueCase>& info) { return info.param.name; });

}  // namespace
