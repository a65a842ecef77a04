// Console interpreter of the controller: the line buffer, the commands and their error codes.
#include <gtest/gtest.h>

#include <string>

#include "controller_rig.hpp"
#include "interrupt_handlers.hpp"
#include "main.hpp"

namespace sudora::test {
namespace {

// The values a console line can change, gathered from two places: the fields of state and the
// separate globals timer_n and error. The tables below fill it by position, so the order of the
// members matters.
struct Machine {
    int32_t door, time, mode, detergent, run_state, wash_complete, timer_n, error;
};

// Writes the globals directly, past the console, so a case can begin in a condition such as a
// running wash without playing the commands that lead there.
void set_machine(const Machine& m) {
    state.door = m.door;
    state.time = m.time;
    state.mode = m.mode;
    state.detergent = m.detergent;
    state.run_state = m.run_state;
    state.wash_complete = m.wash_complete;
    timer_n = m.timer_n;
    error = m.error;
}

Machine machine_now() {
    return {state.door, state.time, state.mode, state.detergent, state.run_state, state.wash_complete,
            timer_n, error};
}

// A member added to Machine has to be compared here too, or a wrong value in it would pass every
// table row unnoticed.
bool operator==(const Machine& a, const Machine& b) {
    return a.door == b.door && a.time == b.time && a.mode == b.mode && a.detergent == b.detergent &&
           a.run_state == b.run_state && a.wash_complete == b.wash_complete && a.timer_n == b.timer_n &&
           a.error == b.error;
}

// Lets gtest print both machines by field name when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Machine& m) {
    return os << "{door " << m.door << ", time " << m.time << ", mode " << m.mode << ", det " << m.detergent
              << ", run " << m.run_state << ", complete " << m.wash_complete << ", timer_n " << m.timer_n
              << ", error " << m.error << "}";
}

// Idle after reset, a closed door, and a machine with a programme chosen but nothing else.
constexpr Machine kFresh{0, 0, 0, 0, 0, 0, -1, 0};
// Door values as the cases use them: 0 is open, 1 closed and 2 locked.
constexpr Machine kClosed{1, 0, 0, 0, 0, 0, -1, 0};
// The state that "settimer 5" leaves behind: 5 minutes are 300 s, programme 1, and timer_n keeps
// the minutes. The door is open and there is no detergent, so a start must fail.
constexpr Machine kTimed{0, 300, 1, 0, 0, 0, 5, 0};
constexpr Machine kTimedLoaded{0, 300, 1, 1, 0, 0, 5, 0};
constexpr Machine kRunning{2, 250, 1, 1, 1, 0, 5, 0};
constexpr Machine kPaused{2, 250, 1, 1, 2, 0, 5, 0};
// The run state is already 0 here, so wash_complete alone has to keep the console busy.
constexpr Machine kCompleting{1, 0, 1, 1, 0, 1, 5, 0};

// The line is given without its carriage return, which the test adds. Both the outcome and the
// complete machine afterwards are checked, so a row also states what must stay unchanged.
struct LineCase {
    const char* what;
    Machine before;
    std::string line;
    int32_t outcome;
    Machine after;
};

// The rig is started before the row's machine is written, so the start-up cannot overwrite the
// values under test.
class ConsoleLines : public ::testing::TestWithParam<LineCase> {
protected:
    void SetUp() override { rig.start_up(); }
    ControllerRig rig;
};

// Typing only fills the line buffer; the single call of line_section then interprets the line, and
// its result is compared before the side effects are.
TEST_P(ConsoleLines, SetTheMachineAndTheErrorCode) {
    const LineCase& c = GetParam();
    set_machine(c.before);
    rig.type(c.line + "\r");
    EXPECT_EQ(line_section(), c.outcome) << c.what;
    EXPECT_EQ(machine_now(), c.after) << c.what;
    // The line is consumed whatever its fate, and the console saw the echo then CR LF.
    EXPECT_EQ(enter_pressed, 0);
    EXPECT_EQ(str[0], 0);
    EXPECT_EQ(rig.console(), c.line + "\r\n") << c.what;
}

// LINE_ACCEPTED does not mean that a command was carried out: "hello" is accepted and changes
// nothing, not even an old error code, whereas a known command such as "door" clears it. The start
// rows fix the order of the checks, since kFresh lacks everything and reports 4 (no time), kTimed
// reports 3 (no detergent) and kTimedLoaded reports 1 (door open). Blanks and tabs are dropped
// before matching, so "set timer 1 5" is settimer with 15.
const LineCase kLineCases[] = {
    {"5 minutes", kFresh, "settimer 5", LINE_ACCEPTED, {0, 300, 1, 0, 0, 0, 5, 0}},
    {"15 minutes", kFresh, "settimer 15", LINE_ACCEPTED, {0, 900, 2, 0, 0, 0, 15, 0}},
    {"30 minutes", kFresh, "settimer 30", LINE_ACCEPTED, {0, 1800, 3, 0, 0, 0, 30, 0}},
    {"leading zero", kFresh, "settimer05", LINE_ACCEPTED, {0, 300, 1, 0, 0, 0, 5, 0}},
    {"conversion stops at a letter", kFresh, "settimer 5x", LINE_ACCEPTED, {0, 300, 1, 0, 0, 0, 5, 0}},
    {"blanks anywhere", kFresh, "set timer 1 5", LINE_ACCEPTED, {0, 900, 2, 0, 0, 0, 15, 0}},
    {"tabs too", kFresh, "\tsettimer\t30 ", LINE_ACCEPTED, {0, 1800, 3, 0, 0, 0, 30, 0}},
    // A refused value keeps the programme, the time and timer_n, and is not a rejected line.
    {"7 is no programme", kTimed, "settimer 7", LINE_ACCEPTED, {0, 300, 1, 0, 0, 0, 5, 5}},
    {"0 is no programme", kTimed, "settimer 0", LINE_ACCEPTED, {0, 300, 1, 0, 0, 0, 5, 5}},
    {"no argument", kTimed, "settimer", LINE_ACCEPTED, {0, 300, 1, 0, 0, 0, 5, 5}},
    {"argument too long", kTimed, "settimer 100", LINE_REJECTED, {0, 300, 1, 0, 0, 0, 5, 5}},
    {"argument far too long", kTimed, "settimer 5000000", LINE_REJECTED, {0, 300, 1, 0, 0, 0, 5, 5}},
    {"while paused", kPaused, "settimer 15", LINE_ACCEPTED, {2, 900, 2, 1, 2, 0, 15, 0}},
    {"detergent", kFresh, "loaddt", LINE_ACCEPTED, {0, 0, 0, 1, 0, 0, -1, 0}},
    {"detergent with a blank", kFresh, "load dt", LINE_ACCEPTED, {0, 0, 0, 1, 0, 0, -1, 0}},
    {"case matters", {0, 0, 0, 0, 0, 0, -1, 3}, "LOADDT", LINE_ACCEPTED, {0, 0, 0, 0, 0, 0, -1, 3}},
    {"close an open door", kFresh, "door close", LINE_ACCEPTED, {1, 0, 0, 0, 0, 0, -1, 0}},
    {"open a closed door", kClosed, "door  open", LINE_ACCEPTED, {0, 0, 0, 0, 0, 0, -1, 0}},
    {"open an open door", {0, 0, 0, 0, 0, 0, -1, 4}, "door open", LINE_ACCEPTED, kFresh},
    {"close a closed door", kClosed, "door close", LINE_ACCEPTED, kClosed},
    {"open a locked door", kPaused, "door open", LINE_REJECTED, {2, 250, 1, 1, 2, 0, 5, 2}},
    {"close a locked door", kPaused, "door close", LINE_ACCEPTED, kPaused},
    {"door alone", {1, 0, 0, 0, 0, 0, -1, 5}, "door", LINE_ACCEPTED, kClosed},
    {"door ajar", kClosed, "door ajar", LINE_ACCEPTED, kClosed},
    {"doorway", kClosed, "doorway", LINE_ACCEPTED, kClosed},
    {"closed is not close", kFresh, "door closed", LINE_ACCEPTED, kFresh},
    {"a long argument that starts with close", kFresh, "door closeclose", LINE_ACCEPTED, kFresh},
    {"opened is not open", kClosed, "door opened", LINE_ACCEPTED, kClosed},
    {"start with nothing", kFresh, "start", LINE_REJECTED, {0, 0, 0, 0, 0, 0, -1, 4}},
    {"start without detergent", kTimed, "start", LINE_REJECTED, {0, 300, 1, 0, 0, 0, 5, 3}},
    {"start with the door open", kTimedLoaded, "start", LINE_REJECTED, {0, 300, 1, 1, 0, 0, 5, 1}},
    {"Start matches nothing", {1, 300, 1, 1, 0, 0, 5, 3}, "Start", LINE_ACCEPTED, {1, 300, 1, 1, 0, 0, 5, 3}},
    {"line feed kept", {1, 300, 1, 1, 0, 0, 5, 0}, "start\n", LINE_ACCEPTED, {1, 300, 1, 1, 0, 0, 5, 0}},
    {"backspace kept", {1, 300, 1, 1, 0, 0, 5, 0}, "starx\bt", LINE_ACCEPTED, {1, 300, 1, 1, 0, 0, 5, 0}},
    {"unknown line", {0, 0, 0, 0, 0, 0, -1, 2}, "hello", LINE_ACCEPTED, {0, 0, 0, 0, 0, 0, -1, 2}},
    {"empty line", kFresh, "", LINE_REJECTED, {0, 0, 0, 0, 0, 0, -1, 5}},
    {"blanks only are not empty", kFresh, "   ", LINE_ACCEPTED, kFresh},
    {"busy while running", kRunning, "loaddt", LINE_REJECTED, {2, 250, 1, 1, 1, 0, 5, 6}},
    {"busy while completing", kCompleting, "settimer 5", LINE_REJECTED, {1, 0, 1, 1, 0, 1, 5, 6}},
    {"empty beats busy", kRunning, "", LINE_REJECTED, {2, 250, 1, 1, 1, 0, 5, 5}},
};

// gtest numbers the cases by their place in the table, so the text in what is the readable name in
// a failure message.
INSTANTIATE_TEST_SUITE_P(Table, ConsoleLines, ::testing::ValuesIn(kLineCases));

class Console : public ::testing::Test {
protected:
    void SetUp() override { rig.start_up(); }
    ControllerRig rig;
};

// An accepted line redraws the LCD with the frames as they were; a rejected one does not.
TEST_F(Console, OnlyAcceptedLinesRedraw) {
    rig.type("loaddt\r");
    ASSERT_EQ(line_section(), LINE_ACCEPTED);
    EXPECT_EQ(rig.lcd_taken().size(), 66u);  // 0x80, 30 + 33 characters, 0xC0, 0x80
    // Emptied so that the check after the second line sees only what that line wrote.
    rig.clear_lcd();
    rig.type("\r");
    ASSERT_EQ(line_section(), LINE_REJECTED);
    EXPECT_TRUE(rig.lcd_taken().empty());
}

// The buffer keeps 29 characters. Further bytes are dropped without echo and the line is then
// refused with error 5, so a cut-off command is never carried out; the next line is clean.
TEST_F(Console, OverlongLineIsRefusedAndNothingIsWrittenPastTheBuffer) {
    // 41 characters, of which the first 29 are "settimer 5" and 19 blanks. Cut off there, the line
    // would be a valid command, so a time still at 0 proves that it was refused and not shortened.
    const std::string line = "settimer 5" + std::string(30, ' ') + "x";
    rig.type(line);
    EXPECT_EQ(rig.console(), line.substr(0, 29));
    // Checked before the carriage return, while the buffer is full: the terminator sits right
    // after the 29 kept characters.
    EXPECT_EQ(str[29], 0);
    EXPECT_EQ(line_overflow, 1);
    rig.type("\r");
    EXPECT_EQ(line_section(), LINE_REJECTED);
    EXPECT_EQ(error, 5);
    EXPECT_EQ(state.time, 0);

    // Proves that the overflow mark does not outlive its line, for otherwise this command would be
    // refused as well.
    rig.type("settimer 5\r");
    EXPECT_EQ(line_section(), LINE_ACCEPTED);
    EXPECT_EQ(state.time, 300);
    EXPECT_EQ(error, 0);
}

// The upper edge of the buffer: 10 characters of command and 19 blanks fill it exactly without
// counting as an overflow.
TEST_F(Console, ExactlyTwentyNineCharactersStillCount) {
    const std::string line = "settimer30" + std::string(19, ' ');
    ASSERT_EQ(line.size(), 29u);
    rig.type(line + "\r");
    EXPECT_EQ(line_section(), LINE_ACCEPTED);
    EXPECT_EQ(state.time, 1800);
}

// A NUL is echoed and stored nowhere; a line feed typed after the CR starts the next line.
TEST_F(Console, NulIsEchoedButNotStoredAndALateLineFeedSpoilsTheNextLine) {
    // The length 8 is given explicitly because a string built from the bare literal would end at
    // the NUL.
    rig.type(std::string("load\0dt\r", 8));
    EXPECT_EQ(line_section(), LINE_ACCEPTED);
    EXPECT_EQ(state.detergent, 1);
    EXPECT_EQ(rig.console(), std::string("load\0dt\r\n", 9));

    // A line feed is not dropped the way blanks and tabs are, so it stays in front of the next
    // command and keeps it from matching.
    rig.type("\n");  // after the line was taken
    rig.type("settimer 5\r");
    EXPECT_EQ(line_section(), LINE_ACCEPTED);
    EXPECT_EQ(state.time, 0) << "\"\\nsettimer5\" matches no command";
}

// Without a carriage return the characters are echoed and kept, but nothing is interpreted.
TEST_F(Console, NoLineNoAction) {
    rig.type("loaddt");
    EXPECT_EQ(line_section(), LINE_NONE);
    EXPECT_EQ(state.detergent, 0);
    EXPECT_EQ(rig.console(), "loaddt");
}

}  // namespace
}  // namespace sudora::test
