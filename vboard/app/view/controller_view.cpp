/*
 * Turns the numbers read from the controller (error digit, line outcome and stage, machine state,
 * modem link state) into short texts for the operator. The functions work from their arguments
 * alone and keep nothing between calls, so the order of calls is free. Two of them are tied:
 * lcd_behind passes the held state through lcd_words to get strings it can compare with those read
 * off the LCD. A state number with no word in its table comes out as the number itself.
 */
#include "view/controller_view.hpp"

#include "view/panel_model.hpp"
#include "view/visible_text.hpp"

namespace vboard::view {

std::string error_meaning(int code) {
    switch (code) {
        case 0: return "accepted";
        case 1: return "door open";
        case 2: return "door locked";
        case 3: return "no detergent";
        case 4: return "no wash time";
        case 5: return "bad line";
        case 6: return "busy";
        default: return "unknown code";
    }
}

std::vector<std::string> error_code_lines() {
    return {
        "ER 0 accepted  1 door open (start)  2 door locked (door open)",
        "ER 3 no detergent (start)  4 no wash time (start)  5 bad line",
        "ER 6 busy: a line while a wash runs",
    };
}

std::string outcome_text(const TakenLine& l) {
    const std::string er = "ER " + std::to_string(l.error);
    std::string text;
    switch (l.outcome) {
        case LineOutcome::Accepted:
            // A digit other than 0 after an accepted line was there before it, so it is reported
            // as kept: error 3 with no change gives "accepted; ER 3 kept; changed nothing".
            text = l.error == 0 ? "accepted, ER 0" : "accepted; " + er + " kept";
            if (!l.changed) text += "; changed nothing";
            break;
        case LineOutcome::Refused: text = "refused: " + er + " " + error_meaning(l.error); break;
        case LineOutcome::NoMatch: text = "no command matched; " + er + " kept"; break;
        case LineOutcome::NotObserved: text = "taken; now " + er; break;
    }
    return text;
}

std::string dropped_text(const TakenLine& l) {
    return l.dropped.empty() ? std::string() : "dropped \"" + visible(l.dropped) + "\"";
}

std::string stage_text(const ControllerLine& l) {
    switch (l.stage) {
        case LineStage::Typing: return l.overflow ? "full: refused at CR (ER 5)" : "";
        case LineStage::Ended: return "ended, controller busy";
        case LineStage::Taken: return "being carried out";
    }
    return {};
}

// The words must match the LCD's letter for letter, "HeavY" included, because lcd_behind compares
// them as strings. Each table is indexed by the number in ControllerState, so its order must
// follow that numbering.
LcdStatus lcd_words(const ControllerState& s) {
    static const char* const kProgramme[] = {"none", "Light", "Normal", "HeavY"};
    static const char* const kRun[] = {"Idle", "Running", "Paused"};
    static const char* const kStage[] = {"none", "Spin", "Wash", "Prewash"};
    // n must equal the table's length; a value outside 0 to n - 1 is shown rather than looked up,
    // so programme 7 gives "?7".
    auto pick = [](const char* const* names, int n, int v) {
        return v >= 0 && v < n ? std::string(names[v]) : "?" + std::to_string(v);
    };
    LcdStatus w;
    w.programme = pick(kProgramme, 4, s.programme);
    // The status text has no word for a locked door: it goes on saying "Close".
    w.door = s.door == 0 ? "Open" : s.door == 1 || s.door == 2 ? "Close" : "?" + std::to_string(s.door);
    w.detergent = std::to_string(s.detergent);
    // The complete flag wins over run: with run at 0 and the flag set the word is "Complete", not
    // "Idle".
    w.run = s.complete ? "Complete" : pick(kRun, 3, s.run);
    w.stage = pick(kStage, 4, s.stage);
    w.error = std::to_string(s.error);
    return w;
}

std::vector<std::pair<std::string, std::string>> lcd_behind(const LcdStatus& lcd, const ControllerState& s) {
    std::vector<std::pair<std::string, std::string>> out;
    // Without this, the zeros of a state that was not read would be reported as differences.
    if (!s.known) return out;
    const LcdStatus c = lcd_words(s);
    auto check = [&](const char* label, const std::string& shown, const std::string& held) {
        // An empty shown value has not been seen yet, so it is no difference. With "Idle" shown
        // and run at 1 the pair is {"Run", "Running"}.
        if (!shown.empty() && shown != held) out.emplace_back(label, held);
    };
    check("Door", lcd.door, c.door);
    check("Prog", lcd.programme, c.programme);
    check("Det", lcd.detergent, c.detergent);
    check("Run", lcd.run, c.run);
    check("Stage", lcd.stage, c.stage);
    check("ER", lcd.error, c.error);
    return out;
}

std::string link_doing(const LinkState& s) {
    static const char* const kOperations[] = {"idle", "probe", "settings", "teardown", "bearer set-up", "message", "upload"};
    static const char* const kWaits[] = {"",
                                         "waits for the answer",
                                         "waits for the prompt",
                                         "waits for DOWNLOAD",
                                         "waits to post",
                                         "waits for the modem's power-up report",
                                         "lets a data entry run out",
                                         "left a text entry",
                                         "waits to probe a silent modem",
                                         "waits for the text's echo"};
    // The limits 7 and 10 are the lengths of the two tables and must grow with them.
    const bool op_ok = s.operation >= 0 && s.operation < 7;
    const bool wait_ok = s.waiting >= 0 && s.waiting < 10;
    std::string out = op_ok ? kOperations[s.operation] : "operation " + std::to_string(s.operation);
    // An operation with no name gets no step either: operation 9 at step 3 gives just "operation
    // 9".
    if (op_ok && s.operation != 0) out += " step " + std::to_string(s.step);
    const std::string wait = wait_ok ? kWaits[s.waiting] : "wait " + std::to_string(s.waiting);
    if (!wait.empty()) out += ", " + wait;
    return out;
}

std::string link_counts(const LinkState& s) {
    // The blank between two counts is part of the word passed in.
    const auto n = [](unsigned v, const char* what) { return std::to_string(v) + " " + what; };
    return "msgs " + n(s.messages_waiting, "waiting ") + n(s.messages_sent, "sent ") + n(s.messages_dropped, "dropped ") +
           n(s.messages_unconfirmed, "unconfirmed ") + n(s.messages_given_up, "given up") + "; uploads " +
           n(s.uploads_posted, "posted ") + n(s.uploads_skipped, "skipped ") + n(s.uploads_refused, "refused") + "; " +
           n(s.recoveries, s.recoveries == 1 ? "recovery " : "recoveries ") + n(s.restarts, "restarts");
}

}  // namespace vboard::view
