#include "random_modem.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "board/sudora_board.hpp"
#include "board/script.hpp"
#include "board/script_schedule.hpp"
#include "check/run_watch.hpp"
#include "panel/board_adapter.hpp"
#include "parts/modem_faults.hpp"

namespace sudora::campaign {

using vboard::Cycle;
using vboard::cycles_from_ms;
using vboard::cycles_from_seconds;

namespace {

struct ClassName {
    FaultClass bit;
    const char* name;
};
constexpr ClassName kClassNames[] = {
    {kDelays, "delays"},         {kErrors, "errors"},   {kSilences, "silences"}, {kRestarts, "restarts"},
    {kUnsolicited, "unsolicited"}, {kMessagesIn, "messages-in"}, {kLineNoise, "line-noise"}, {kNoEcho, "no-echo"},
    {kBusy, "busy"},             {kSwallowed, "swallowed"},
};

// The link's commands, as a fault's PREFIX picks one, with the link's bound for its first answer
// (the prompt for AT+CMGS and AT+HTTPDATA).
struct LinkCommand {
    const char* prefix;
    int bound_ms;
};
constexpr LinkCommand kCommands[] = {
    {"ATE1", 5000},          {"ATE0", 5000},           {"AT+CFUN", 10000},        {"AT+CMGF", 5000},
    {"AT+CGATT=1", 10000},   {"AT+CGATT=0", 10000},    {"AT+SAPBR=3", 5000},      {"AT+SAPBR=1", 85000},
    {"AT+HTTPINIT", 5000},   {"AT+HTTPPARA", 5000},    {"AT+HTTPDATA", 5000},     {"AT+HTTPACTION", 5000},
    {"AT+HTTPTERM", 5000},   {"AT+CMGS", 5000},        {"AT", 5000},
};
// Prefixes of the commands that have a prompt, or text or data after it.
constexpr const char* kEntryCommands[] = {"AT+CMGS", "AT+HTTPDATA"};

// Words an answer is made of, and a little more; any printable text comes besides. An incoming
// message's text may be any of them. A bare unsolicited line is never a final result code (OK,
// ERROR, NO CARRIER, +CME ERROR, +CMS ERROR) nor a message's +CMGS: a modem sends those only to
// end a command (V.250), so no link could tell one sent unsolicited from the answer it waits for.
// Answer words inside a longer line, prompts and power-up lines come unsolicited too.
constexpr const char* kFinalResults[] = {"OK", "ERROR", "NO CARRIER", "+CME ERROR: 3", "+CMS ERROR: 500", "+CMGS: 7"};
constexpr const char* kUnsolicitedWords[] = {">",   "> ",   "DOWNLOAD",         "RDY",
                                             "SMS Ready", "Call Ready", "+HTTPACTION: 1,200,1", "+CMTI: \"SM\",1",
                                             "RING", "+CPIN: READY", "OK >", "D", "DD", "AT", "+CMTI: \"SM\",2 ERROR"};

bool final_result(const std::string& line) {
    if (line.starts_with("+CME ERROR") || line.starts_with("+CMS ERROR") || line.starts_with("+CMGS:")) return true;
    return std::find(std::begin(kFinalResults), std::end(kFinalResults), line) != std::end(kFinalResults);
}

rc::Gen<std::string> printable_text(bool equals_allowed) {
    return rc::gen::map(rc::gen::container<std::string>(rc::gen::inRange<char>(0x20, 0x7F)), [equals_allowed](std::string s) {
        // The text form splits items at ';', a prefixed item's text at its last '=', and trims
        // blanks at an item's ends.
        std::erase_if(s, [&](char c) { return c == ';' || (!equals_allowed && c == '='); });
        while (!s.empty() && s.back() == ' ') s.pop_back();
        while (!s.empty() && s.front() == ' ') s.erase(s.begin());
        if (s.size() > 24) s.resize(24);
        return s.empty() ? std::string("x") : s;
    });
}

// The text of an unsolicited line (`message`: of an incoming message's text line).
rc::Gen<std::string> line_text(bool equals_allowed, bool message) {
    std::vector<std::string> words(std::begin(kUnsolicitedWords), std::end(kUnsolicitedWords));
    if (message) words.insert(words.end(), std::begin(kFinalResults), std::end(kFinalResults));
    auto any = rc::gen::oneOf(rc::gen::elementOf(words), printable_text(equals_allowed));
    if (message) return any;
    return rc::gen::map(any, [](std::string s) { return final_result(s) ? s + " x" : s; });
}

std::string seconds_text(std::int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
    return buf;
}
std::string at(std::int64_t ms) { return ms <= 0 ? std::string() : "@" + seconds_text(ms); }

// One fault item of an enabled class, starting somewhere before `recover_ms`.
std::string draw_fault(FaultClasses classes, std::int64_t recover_ms) {
    std::vector<FaultClass> enabled;
    for (const auto& c : kClassNames)
        if (classes & c.bit) enabled.push_back(c.bit);
    const FaultClass kind = *rc::gen::elementOf(enabled);
    const std::int64_t from = *rc::gen::inRange<std::int64_t>(0, std::max<std::int64_t>(1, recover_ms));
    const LinkCommand command = *rc::gen::elementOf(std::vector<LinkCommand>(std::begin(kCommands), std::end(kCommands)));
    const std::string entry = *rc::gen::elementOf(std::vector<std::string>(std::begin(kEntryCommands), std::end(kEntryCommands)));
    switch (kind) {
    case kDelays: {
        // Up to 1.2 times the bound: either side of it.
        const int which = *rc::gen::inRange(0, 4);
        if (which == 0) return "delay:sms_delivery=" + std::to_string(*rc::gen::inRange(0, 72001)) + "ms" + at(from);
        if (which == 1) return "delay:action_report=" + std::to_string(*rc::gen::inRange(0, 30001)) + "ms" + at(from);
        if (which == 2) return "delay:data_done=" + std::to_string(*rc::gen::inRange(0, 6001)) + "ms" + at(from);
        return "delay:" + std::string(command.prefix) + "=" + std::to_string(*rc::gen::inRange(0, command.bound_ms * 6 / 5 + 1)) +
               "ms" + at(from);
    }
    case kErrors:
        if (*rc::gen::arbitrary<bool>()) return "error#" + std::to_string(*rc::gen::inRange(1, 80));
        return "error=" + std::string(command.prefix) + at(from);
    case kSilences: return "silent" + at(from);
    case kRestarts: return "restart@" + seconds_text(std::max<std::int64_t>(1, from));
    case kUnsolicited:
    case kMessagesIn: {
        const std::string word = kind == kMessagesIn ? "cmt" : "urc";
        const bool message = kind == kMessagesIn;
        switch (*rc::gen::inRange(0, 5)) {
        case 0: return word + "@" + seconds_text(std::max<std::int64_t>(1, from)) + "=" + *line_text(true, message);
        case 1: return word + "#" + std::to_string(*rc::gen::inRange(1, 80)) + "=" + *line_text(true, message);
        case 2: return word + ":" + command.prefix + at(from) + "=" + *line_text(false, message);
        case 3: return word + "-prompt:" + entry + at(from) + "=" + *line_text(false, message);
        default: return word + "-end:" + entry + at(from) + "=" + *line_text(false, message);
        }
    }
    case kLineNoise: {
        static const char* const kWords[] = {"drop", "corrupt", "rx-drop", "rx-corrupt"};
        const char* word = kWords[*rc::gen::inRange(0, 4)];
        // 0.05 % to 1 % of the bytes.
        const int per_10000 = *rc::gen::inRange(5, 101);
        char rate[16];
        std::snprintf(rate, sizeof rate, "%.4f", per_10000 / 10000.0);
        return std::string(word) + "=" + rate + at(from);
    }
    case kNoEcho:
        if (*rc::gen::arbitrary<bool>()) return "no-echo" + at(from);
        return "no-echo=" + std::string(command.prefix) + at(from);
    case kBusy: {
        static const char* const kModes[] = {"buffer", "lose", "abort"};
        return std::string("busy=") + kModes[*rc::gen::inRange(0, 3)] + at(from);
    }
    case kSwallowed: return (*rc::gen::arbitrary<bool>() ? "no-prompt" : "no-download") + at(from);
    default: return "silent" + at(from);
    }
}

// The start: a programme, detergent, the door, "start", typed from `first_ms` on.
constexpr const char* kStartLines[] = {"settimer 5\r", "loaddt\r", "door close\r", "start\r"};
constexpr std::int64_t kStartLineGap = 300;
constexpr std::int64_t kStartToRunning = 1000;  // first start line to the wash running, about
// Typed lines during the wash: other commands, and anything else. Not "start": the controller
// takes it in a wash that runs or is paused (its conditions are only a time, detergent and a
// closed door) and starts it again, with a second "Wash Start" that the checker, reading events
// from the machine state, cannot tell from a duplicate.
constexpr const char* kTypedWords[] = {"loaddt", "door open", "settimer 15", "settimer 7", "door close", "stop"};

std::string script_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\\') out += "\\\\";
        else if (c == '#') out += "\\x23";  // after a blank, '#' would begin a comment
        else out += c;
    }
    return out;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

bool parse_fault_classes(const std::string& text, FaultClasses& out) {
    out = 0;
    std::stringstream in(text);
    std::string name;
    while (std::getline(in, name, ',')) {
        if (name.empty()) continue;
        if (name == "all") {
            out |= kAllFaults;
            continue;
        }
        if (name == "none") continue;
        bool known = false;
        for (const auto& c : kClassNames)
            if (name == c.name) {
                out |= c.bit;
                known = true;
            }
        if (!known) return false;
    }
    return true;
}

std::string fault_class_names(FaultClasses classes) {
    std::string out;
    for (const auto& c : kClassNames)
        if (classes & c.bit) out += (out.empty() ? "" : ",") + std::string(c.name);
    return out.empty() ? "none" : out;
}

std::string RunCase::plan() const {
    std::string out;
    for (const auto& f : faults) out += (out.empty() ? "" : ";") + f;
    if (recover_ms >= 0 && !faults.empty()) out += ";recover@" + seconds_text(recover_ms);
    return out;
}

std::string RunCase::script() const {
    struct Line {
        std::int64_t at;
        std::string text;
    };
    std::vector<Line> lines;
    for (const auto& l : this->lines) lines.push_back({l.at_ms, "type " + script_escape(l.text)});
    for (const auto& p : presses) {
        const std::string bounce = p.bounces > 0 ? " bounce " + std::to_string(p.bounces) : "";
        lines.push_back({p.at_ms, "press " + p.button + bounce});
        lines.push_back({p.at_ms + p.hold_ms, "release " + p.button + bounce});
    }
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.at < b.at; });
    std::string out;
    for (const auto& l : lines) out += seconds_text(l.at) + " " + l.text + "\n";
    return out;
}

rc::Gen<RunCase> random_run(const GenSettings& settings) {
    return rc::gen::exec([settings] {
        RunCase s;
        s.wash_seconds = *rc::gen::inRange(settings.min_wash_seconds, settings.max_wash_seconds + 1);
        const std::int64_t first = *rc::gen::inRange<std::int64_t>(300, 3001);
        std::int64_t t = first;
        for (const char* line : kStartLines) {
            s.lines.push_back({t, line});
            t += kStartLineGap;
        }
        const std::int64_t running = first + kStartToRunning;
        const std::int64_t wash_ms = s.wash_seconds * 1000LL;
        // Presses by the wash's running time: pauses (each resumed) and perhaps an abort at the end.
        // Clear of the start and of the end, so that each one finds the wash running or paused.
        std::int64_t run_ms = 0, paused_ms = 0;
        const int pauses = *rc::gen::inRange(0, settings.max_pauses + 1);
        auto press = [&](std::int64_t at_ms, const char* button) {
            Press p;
            p.at_ms = at_ms;
            p.button = button;
            p.bounces = *rc::gen::inRange(0, 5);
            p.hold_ms = *rc::gen::inRange(20, 301);
            s.presses.push_back(p);
            return p;
        };
        for (int i = 0; i < pauses; ++i) {
            const std::int64_t gap = *rc::gen::inRange<std::int64_t>(500, 20001);
            if (run_ms + gap > wash_ms - 2500) break;
            run_ms += gap;
            const Press p = press(running + run_ms + paused_ms, "PF0");
            const std::int64_t pause = *rc::gen::inRange<std::int64_t>(std::max<std::int64_t>(400, p.hold_ms + 100), 8001);
            paused_ms += pause;
            press(running + run_ms + paused_ms, "PF0");
        }
        if (*rc::gen::inRange(0, 4) == 3) {  // shrinks to no abort
            const std::int64_t gap = *rc::gen::inRange<std::int64_t>(500, 20001);
            if (run_ms + gap <= wash_ms - 2500) press(running + run_ms + gap + paused_ms, "PF4");
        }
        const int typed = *rc::gen::inRange(0, settings.max_typed_lines + 1);
        const std::int64_t wash_end = running + wash_ms + paused_ms;
        for (int i = 0; i < typed; ++i) {
            const std::int64_t at_ms = *rc::gen::inRange<std::int64_t>(running + 200, wash_end + 5000);
            const std::string text = *rc::gen::oneOf(
                rc::gen::elementOf(std::vector<std::string>(std::begin(kTypedWords), std::end(kTypedWords))), printable_text(true));
            s.lines.push_back({at_ms, text + "\r"});
        }
        s.last_action_ms = 0;
        for (const auto& l : s.lines) s.last_action_ms = std::max(s.last_action_ms, l.at_ms + 100);
        for (const auto& p : s.presses) s.last_action_ms = std::max(s.last_action_ms, p.at_ms + p.hold_ms + 100);

        if (settings.classes != 0 && settings.max_faults > 0) {
            // Every fault ends at recover@, somewhere from power-up to a little after the wash.
            s.recover_ms = *rc::gen::inRange<std::int64_t>(1000, wash_end + 20001);
            const int count = *rc::gen::inRange(0, settings.max_faults + 1);
            for (int i = 0; i < count; ++i) s.faults.push_back(draw_fault(settings.classes, s.recover_ms));
            // Without echo nothing tells the link that a byte it sent was lost or damaged on the
            // way (a message's text, its number): no link could keep its messages whole then, so
            // a plan with missing echo damages only what the modem sends.
            const auto starts = [&](const char* w) {
                return std::any_of(s.faults.begin(), s.faults.end(), [&](const std::string& f) { return f.starts_with(w); });
            };
            if (starts("no-echo"))
                for (auto& f : s.faults)
                    if (f.starts_with("rx-")) f.erase(0, 3);
            // A byte lost or damaged in an incoming message's "+CMT:" header leaves its text line
            // bare: a text that is a final result code then reads exactly as the answer to the
            // command under way, which the modem may still be carrying out. So with damage to
            // what the modem sends, no message text is a final result code (as no bare
            // unsolicited line ever is).
            if (starts("drop=") || starts("corrupt="))
                for (auto& f : s.faults) {
                    if (!f.starts_with("cmt")) continue;
                    // A prefixed item's text follows its last '=' (its command may hold one).
                    const auto eq = f[3] == '@' || f[3] == '#' ? f.find('=') : f.rfind('=');
                    // (Led by another word: a line that begins "+CMS ERROR" is read as one.)
                    if (eq != std::string::npos && final_result(f.substr(eq + 1))) f.insert(eq + 1, "x ");
                }
            if (std::any_of(s.faults.begin(), s.faults.end(), [](const std::string& f) {
                    return f.find("drop=") != std::string::npos || f.find("corrupt=") != std::string::npos;
                }))
                s.faults.push_back("seed=" + std::to_string(*rc::gen::inRange(1, 1000000)));
        }
        return s;
    });
}

RunOutcome run_checked(const std::string& image, const RunCase& run, const vboard::check::CheckLimits& limits) {
    RunOutcome out;
    const auto parsed = vboard::parse_modem_faults(run.plan());
    if (!parsed.plan) {
        out.error = "plan '" + run.plan() + "': " + parsed.error;
        return out;
    }
    vboard::SudoraOptions sudora;
    sudora.modem_faults = *parsed.plan;
    vboard::SudoraBoard board(vboard::BoardOptions{.core = "m4"}, std::move(sudora));
    board.events().keep_in_memory(false);
    board.load_elf(image);
    std::istringstream script(run.script());
    try {
        vboard::schedule_script(board, vboard::parse_script(script));
    } catch (const vboard::ScriptError& e) {
        out.error = std::string("script: ") + e.what();
        return out;
    }
    // As sudora-vboard --check watches and runs it (app/main.cpp, app/board_runs.cpp).
    vboard::check::RunWatch watch(board);
    vboard::panel::BoardAdapter adapter(board, static_cast<std::uint32_t>(run.wash_seconds));
    const Cycle faults_end = vboard::check::faults_end(board.sudora_options().modem_faults, board.sudora_options().modem.timing);
    const Cycle slice = vboard::kCpuHz / 50;

    // The nominal end of the wash; the run goes on until everything is done, or at the latest
    // until the checker could tell a message missing.
    std::int64_t paused = 0;
    for (std::size_t i = 0; i + 1 < run.presses.size(); i += 2)
        if (run.presses[i].button == "PF0") paused += run.presses[i + 1].at_ms - run.presses[i].at_ms;
    const Cycle wash_end = cycles_from_ms(static_cast<double>(run.lines.front().at_ms + kStartToRunning + paused)) +
                           cycles_from_seconds(run.wash_seconds + 2.0);
    const Cycle settle = std::max(faults_end == vboard::kNever ? Cycle{0} : faults_end,
                                  cycles_from_ms(static_cast<double>(run.last_action_ms)));
    const Cycle cap = std::max(settle, wash_end) + limits.recovery_bound + 8 * limits.per_message + cycles_from_seconds(2);
    // Done: the faults and the operator's actions over, the wash over (and the checker's window
    // after its last event passed), every event's message delivered and none waiting.
    auto done = [&] {
        const Cycle now = board.now();
        if (now < settle) return false;
        const auto& samples = watch.samples();
        if (samples.empty() || samples.back().run_state != 0) return false;
        const auto expected = vboard::check::controller_events(samples, watch.events());
        if (expected.empty() || now < expected.back().cycle + limits.completion_stop + limits.press_stop) return false;
        const auto& delivered = board.modem().messages();
        std::size_t j = 0;
        for (const auto& m : delivered)
            if (j < expected.size() && expected[j].message == m.text) ++j;
        if (j != expected.size()) return false;
        try {
            return board.read_u32("messages_waiting") == 0;
        } catch (const std::out_of_range&) {
            return true;
        }
    };
    while (board.now() < cap && !board.fault()) {
        const Cycle second_end = board.now() + cycles_from_seconds(1);
        bool stopped = false;
        while (board.now() < second_end && !stopped) stopped = !adapter.run_until(std::min(second_end - board.now(), slice) + board.now());
        if (stopped || done()) break;
    }
    out.seconds = vboard::seconds_from_cycles(board.now());
    out.violations = vboard::check::check_run(watch.record(faults_end), limits);
    return out;
}

std::string reproduce_command(const std::string& program, const std::string& image, const RunCase& run, double seconds,
                              const std::string& script_name) {
    char for_text[32];
    std::snprintf(for_text, sizeof for_text, "%.0f", seconds);
    std::string out = "cat > " + script_name + " <<'SCRIPT'\n" + run.script() + "SCRIPT\n";
    out += program + " " + image + " --for " + for_text + " --check --wash-seconds " + std::to_string(run.wash_seconds);
    if (!run.plan().empty()) out += " --modem-fault " + shell_quote(run.plan());
    out += " --script " + script_name;
    return out;
}

SeedResult run_seed(const std::string& image, std::uint64_t seed, const GenSettings& settings, int max_shrink_runs,
                    const vboard::check::CheckLimits& limits) {
    SeedResult r;
    r.seed = seed;
    const int size = rc::kNominalSize;  // the whole range of every draw
    rc::Shrinkable<RunCase> drawn = random_run(settings)(rc::Random(seed), size);
    r.run_case = drawn.value();
    r.outcome = run_checked(image, r.run_case, limits);
    r.runs = 1;
    if (!r.failed()) return r;
    const std::string invariant = r.outcome.violations.empty() ? "" : r.outcome.violations.front().invariant;
    auto same_failure = [&](const RunOutcome& o) {
        if (invariant.empty()) return !o.error.empty();
        return std::any_of(o.violations.begin(), o.violations.end(), [&](const auto& v) { return v.invariant == invariant; });
    };
    bool shrunk = true;
    while (shrunk && r.runs <= max_shrink_runs) {
        shrunk = false;
        auto shrinks = drawn.shrinks();
        while (auto next = shrinks.next()) {
            if (++r.runs > max_shrink_runs) break;
            RunCase candidate = next->value();
            RunOutcome o = run_checked(image, candidate, limits);
            if (!same_failure(o)) continue;
            drawn = *next;
            r.run_case = std::move(candidate);
            r.outcome = std::move(o);
            shrunk = true;
            break;
        }
    }
    return r;
}

}  // namespace sudora::campaign
