// The input script of sudora-vboard: what each line becomes, and lines that are refused with
// their line number.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "board/script.hpp"

namespace {

using namespace vboard;

// The literals go through C++ first: \\r reaches the parser as a backslash and an r, which a typed
// text turns into a carriage return, while \r\n is a real line end whose \r must not stick to PF4.
TEST(Script, LinesBecomeTimedActions) {
    std::istringstream in(
        "# a comment\n"
        "\n"
        "0.5 press PF4\r\n"
        "  750ms release PF4\n"
        "2 type settimer 5\\r\n"
        "2.5s type  two spaces\\x41\\\\\n");
    const auto a = parse_script(in);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].kind, ScriptAction::Kind::Press);
    // A time without a unit is in seconds, so 0.5 becomes 500 ms.
    EXPECT_EQ(a[0].at, cycles_from_ms(500));
    EXPECT_EQ(a[0].argument, "PF4");
    EXPECT_EQ(a[0].line, 3);
    EXPECT_EQ(a[1].kind, ScriptAction::Kind::Release);
    EXPECT_EQ(a[1].at, cycles_from_ms(750));
    EXPECT_EQ(a[2].kind, ScriptAction::Kind::Type);
    EXPECT_EQ(a[2].argument, "settimer 5\r");
    // Just one blank separates type from its text: of the two in the script, the second is typed.
    // \x41 becomes A, and the doubled backslash a single one.
    EXPECT_EQ(a[3].argument, " two spacesA\\");
    EXPECT_EQ(a[3].at, cycles_from_seconds(2.5));
}

TEST(Script, ACommentMayEndALine) {
    struct Case {
        const char* line;
        const char* argument;  // the button, or the text typed
    };
    // The blanks or the tab before a comment go with it, which is why settimer 5\r ends at its
    // carriage return.
    const std::vector<Case> cases = {
        {"1 press PF4   # hold the abort button", "PF4"},
        {"1 press PF4\t#tab before it", "PF4"},
        {"1 press PF0 bounce 3 # bounces", "PF0"},
        {"1 type settimer 5\\r   # typed on the console", "settimer 5\r"},
        {"1 type a#b", "a#b"},                     // a '#' inside a word is typed
        {"1 type a \\x23 b # comment", "a # b"},  // and one after a blank as \x23
        {"1 type door   ", "door   "},              // blanks at the end stay without a comment
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::istringstream in(c.line);
        const auto a = parse_script(in);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].argument, c.argument);
    }
    std::istringstream bounce("1 press PF0 bounce 3 8ms # bounces");
    const auto b = parse_script(bounce);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_TRUE(b[0].bounce);
    EXPECT_EQ(b[0].bounce->bounces, 3);
    EXPECT_EQ(b[0].bounce->duration, cycles_from_ms(8));
}

TEST(Script, BadLinesAreRefusedWithTheirNumber) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"press PF4\n", "not a time"},
        {"-1 press PF4\n", "not a time"},
        {"1x press PF4\n", "not a time"},
        {"1\n", "expected"},
        {"1 push PF4\n", "unknown action"},
        {"1 press PF2\n", "PF0 and PF4"},
        {"1 press PF4 now\n", "unexpected"},
        {"2 press PF4\n1 release PF4\n", "time goes back"},
        {"1 type\n", "nothing to type"},
        {"1 type # only a comment\n", "nothing to type"},
        {"1 press PF4 now # and a comment\n", "unexpected"},
        {"1 type abc\\\n", "backslash ends"},
        {"1 type \\x4\n", "two hex digits"},
        {"1 type \\q\n", "unknown escape"},
    };
    // The header moves each text down by one line. The message is matched by a fragment, so the
    // wording around it may change without breaking the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(std::string("# header\n") + c.text);
        try {
            parse_script(in);
            // ADD_FAILURE records the failure without leaving the loop, so a line accepted by
            // mistake still lets the remaining cases run.
            ADD_FAILURE() << "accepted";
        } catch (const ScriptError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            EXPECT_NE(what.find("script line "), std::string::npos) << what;
        }
    }
}

}  // namespace
