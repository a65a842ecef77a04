// The board's item lists (a modem fault plan, a hardware fault plan, a script) read by one
// reader: at the limits of their times and numbers the three forms accept and refuse the same
// values, and a bad item is named with its place in the list.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "board/fault_injection.hpp"
#include "board/script.hpp"
#include "core/item_list.hpp"
#include "parts/modem_faults.hpp"
#include "parts/push_button.hpp"

namespace {

using namespace vboard;

enum class Form { Modem, Hardware, Script, BounceOption };

// "" when the text is accepted, else the error.
std::string error_of(Form form, const std::string& text) {
    switch (form) {
    case Form::Modem: return parse_modem_faults(text).error;
    case Form::Hardware: return parse_injected_faults(text).error;
    case Form::Script:
        try {
            std::istringstream in(text);
            parse_script(in);
            return {};
        } catch (const ScriptError& e) {
            return e.what();
        }
    case Form::BounceOption: return parse_contact_bounce(text) ? "" : "refused";
    }
    return "?";
}

const char* name_of(Form form) {
    switch (form) {
    case Form::Modem: return "modem";
    case Form::Hardware: return "hardware";
    case Form::Script: return "script";
    case Form::BounceOption: return "--bounce";
    }
    return "?";
}

TEST(ItemLists, TheFormsAgreeAtTheLimitsOfTheirTimesAndNumbers) {
    struct Case {
        Form form;
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        // A start time: at most 1e9 s, in seconds or milliseconds alike.
        {Form::Modem, "silent@1000000000", true},
        {Form::Modem, "silent@1000000000000ms", true},
        {Form::Modem, "silent@1000000001", false},
        {Form::Modem, "silent@1000000001000ms", false},
        {Form::Modem, "silent@-0.5", false},
        {Form::Hardware, "hang=main@1000000000", true},
        {Form::Hardware, "hang=main@1000000000000ms", true},
        {Form::Hardware, "hang=main@1000000001", false},
        {Form::Hardware, "hang=main@1000000001000ms", false},
        {Form::Hardware, "hang=main@-0.5", false},
        {Form::Script, "1000000000 press PF4", true},
        {Form::Script, "1000000000000ms press PF4", true},
        {Form::Script, "1000000001 press PF4", false},
        {Form::Script, "1000000001000ms press PF4", false},
        {Form::Script, "-0.5 press PF4", false},
        // Whole numbers: digits only, no sign.
        {Form::Modem, "error#1", true},
        {Form::Modem, "error#0", false},
        {Form::Modem, "error#+1", false},
        {Form::Modem, "error#18446744073709551615", true},
        {Form::Modem, "error#18446744073709551616", false},
        {Form::Hardware, "flash-bit=0x400:7", true},
        {Form::Hardware, "flash-bit=0x400:8", false},
        {Form::Hardware, "flash-bit=0x400:-0", false},
        {Form::Hardware, "flash-bit=0x400:+1", false},
        {Form::Hardware, "reg-stuck=r12:31:1", true},
        {Form::Hardware, "reg-stuck=r13:31:1", false},
        {Form::Hardware, "reg-stuck=r12:32:1", false},
        // A contact bounce, the same in a script and in --bounce: 0-1000 times, over more than 0 s.
        {Form::Script, "1 press PF0 bounce 1000", true},
        {Form::BounceOption, "1000", true},
        {Form::Script, "1 press PF0 bounce 1001", false},
        {Form::BounceOption, "1001", false},
        {Form::Script, "1 press PF0 bounce +3", false},
        {Form::BounceOption, "+3", false},
        {Form::Script, "1 press PF0 bounce 0 0ms", false},
        {Form::BounceOption, "0:0ms", false},
        {Form::Script, "1 press PF0 bounce 2 1000000000", true},
        {Form::BounceOption, "2:1000000000", true},
        {Form::Script, "1 press PF0 bounce 2 1000000001", false},
        {Form::BounceOption, "2:1000000001", false},
        // Fractions at their ends.
        {Form::Modem, "drop=1", true},
        {Form::Modem, "drop=1.0000001", false},
        {Form::Modem, "drop=+0.5", false},
        {Form::Hardware, "clock=+1000%", true},
        {Form::Hardware, "clock=1000.001%", false},
        {Form::Hardware, "clock=-99.999%", true},
        {Form::Hardware, "clock=-100%", false},
        // Blanks around items and empty items between them are nothing.
        {Form::Modem, " silent@1 ;; ;drop/3; ", true},
        {Form::Hardware, " hang=main ;;\t; clock=+1% ;", true},
        {Form::Script, "\n \t\n  1 press PF4  \n;\n", false},  // ';' separates no script line
        {Form::Script, "\r\n  1 press PF4  \r\n\n2 release PF4\r\n", true},
    };
    for (const Case& c : cases) {
        const std::string error = error_of(c.form, c.text);
        EXPECT_EQ(error.empty(), c.accepted) << name_of(c.form) << " \"" << c.text << "\": " << error;
    }
}

TEST(ItemLists, ABadItemIsNamedAsWrittenWithItsPlaceInTheList) {
    struct Case {
        Form form;
        const char* text;
        const char* named;  // the item and its place, as the message gives them
        const char* why;    // a part of the reason
    };
    const Case cases[] = {
        {Form::Modem, "silent;;drop=7", "bad modem fault 3 'drop=7': ", "drop=PROBABILITY"},
        {Form::Modem, "  silent@soon ", "bad modem fault 1 'silent@soon': ", "'soon' is not a time"},
        {Form::Hardware, "hang=f; melt=1", "bad fault 2 'melt=1': ", "unknown fault"},
        {Form::Hardware, "hang=f@soon", "bad fault 1 'hang=f@soon': ", "'soon' is not a time"},
        {Form::Script, "# c\n1 press PF4\n\n2 press PF2  # the wrong one\n", "bad script line 4 '2 press PF2': ", "PF0 and PF4"},
        {Form::Script, "soon press PF4", "bad script line 1 'soon press PF4': ", "'soon' is not a time"},
        {Form::Script, "2 press PF4\n1 release PF4", "bad script line 2 '1 release PF4': ", "time goes back"},
    };
    for (const Case& c : cases) {
        const std::string error = error_of(c.form, c.text);
        EXPECT_NE(error.find(c.named), std::string::npos) << name_of(c.form) << ": " << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << name_of(c.form) << ": " << error;
    }
}

TEST(ItemLists, AScriptLineKeepsItsBlanksUnlessACommentEndsIt) {
    const auto items = split_items("  1 type a  \n1 type b   # note\r\n#only\n\t\n", kScriptLines);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "1 type a  ");
    EXPECT_EQ(items[0].number, 1);
    EXPECT_EQ(items[1].text, "1 type b");
    EXPECT_EQ(items[1].number, 2);
    // A fault plan has no comments: a '#' is part of its item (error#N).
    const auto plan = split_items(" error#3 ; # x", kModemFaultList);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].text, "error#3");
    EXPECT_EQ(plan[1].text, "# x");
    EXPECT_EQ(plan[1].number, 2);
}

}  // namespace
