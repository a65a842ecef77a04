/*
 * Turns the text form of a modem fault plan into a ModemFaultPlan and back, and supplies the
 * random numbers for faults that strike by probability. Parsing splits the text into items and
 * gives each to parse_item, which either sets a plan-wide value or builds one ModemFault and
 * appends it. Helpers report trouble as a message, where an empty string means success, and the
 * first message ends the parse. The writer walks the same plan in order, so a new kind of fault
 * needs both a parsing branch and a case in describe.
 */
#include "parts/modem_faults.hpp"

#include "core/item_list.hpp"
#include "core/sim_time.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vboard {

namespace {

std::string format_time(Cycle c) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.10g", seconds_from_cycles(c));
    return buf;
}

// A delay in the form it reads back: whole seconds as "84s", whole milliseconds as "1500ms".
std::string format_delay(Cycle c) {
    const double ms = seconds_from_cycles(c) * 1e3;
    // Adding 0.5 before the cast rounds to the nearest millisecond, as the cast alone would cut
    // 83999.9999 down to 83999.
    const auto whole_ms = static_cast<std::uint64_t>(ms + 0.5);
    char buf[48];
    // Milliseconds are used only if they convert back to exactly the same cycle count. 84 s gives
    // 84000, a multiple of 1000, so "84s"; 1.5 s gives "1500ms"; 2.5 ms is no whole number and
    // comes out as "0.0025s".
    if (cycles_from_ms(static_cast<double>(whole_ms)) != c) std::snprintf(buf, sizeof buf, "%.10gs", seconds_from_cycles(c));
    else if (whole_ms % 1000 == 0) std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(whole_ms / 1000));
    else std::snprintf(buf, sizeof buf, "%llums", static_cast<unsigned long long>(whole_ms));
    return buf;
}

// Indexed by the numeric value of ModemBusyMode in describe, so the order must follow that enum.
constexpr const char* kBusyWords[] = {"buffer", "lose", "abort"};

// Seventeen significant digits are enough for any double to read back as the same value, at the
// price of output such as 0.10000000000000001 for 0.1.
std::string format_number(double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Splits "body@T" into body and start cycle; no '@' means from power-up.
bool split_start(std::string_view item, std::string_view& body, Cycle& from, std::string& error) {
    // The qualification is needed: inside this namespace the plain name finds only the
    // four-argument function being defined here and hides the shared one.
    const auto started = vboard::split_start(item, error);
    if (!started) return false;
    body = started->body;
    // A missing start and an explicit @0 both become cycle 0, which is why describe prints no
    // start for 0. On failure neither body nor from is written.
    from = started->from.value_or(0);
    return true;
}

bool starts_with_at(std::string_view s) {
    return s.size() >= 2 && (s[0] == 'A' || s[0] == 'a') && (s[1] == 'T' || s[1] == 't');
}

// "=P" or "/N" after a drop/corrupt keyword.
bool parse_rate(std::string_view rest, ModemFault& f) {
    // Turns away the bare keyword as well as a lone "=" or "/" with no number behind it.
    if (rest.size() < 2) return false;
    if (rest[0] == '=') {
        auto p = read_number(rest.substr(1), 0, 1);
        if (!p) return false;
        f.probability = *p;
        // nth doubles as the mode switch: 0 means the probability counts, anything else means
        // every nth byte. "drop=0.01" leaves nth 0 and probability 0.01, while "drop/50" sets nth
        // to 50; N starts at 1, so the two cannot be confused.
        f.nth = 0;
        return true;
    }
    if (rest[0] == '/') {
        auto n = read_whole(rest.substr(1), 1);
        if (!n) return false;
        f.nth = *n;
        return true;
    }
    return false;
}

// The rest of a urc or cmt item after its word: "@T=TEXT", "#N=TEXT", ":PREFIX[@T]=TEXT" or
// "-prompt:PREFIX[@T]=TEXT" or "-end:PREFIX[@T]=TEXT". Returns what is wrong, or "".
std::string parse_unsolicited(std::string_view rest, std::string_view word, ModemFault& f) {
    const std::string w(word);
    const std::string forms = "expected " + w + "@SECONDS=TEXT, " + w + "#N=TEXT, " + w + ":PREFIX=TEXT, " + w +
                              "-prompt:PREFIX=TEXT or " + w + "-end:PREFIX=TEXT";
    std::string_view placement;  // "", "-prompt" or "-end"
    // The placement counts only with a ':' right behind it. For "-end@5=X" it stays empty, the
    // rest still begins with '-', and the test below answers with the list of accepted forms.
    for (const std::string_view p : {"-prompt", "-end"})
        if (rest.starts_with(p) && rest.substr(p.size()).starts_with(":")) placement = p;
    rest.remove_prefix(placement.size());
    if (rest.empty() || (rest[0] != '@' && rest[0] != '#' && rest[0] != ':')) return forms;
    const char place = rest[0];
    rest.remove_prefix(1);
    // A prefix may hold '=' (AT+SAPBR=1): split at the last one. A time or a number holds none.
    const auto eq = place == ':' ? rest.rfind('=') : rest.find('=');
    // An '=' in last position means an empty TEXT, which is refused just like a missing '='.
    if (eq == std::string_view::npos || eq + 1 >= rest.size()) return forms;
    f.text = std::string(rest.substr(eq + 1));
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and would
    // be refused as control characters.
    for (char c : f.text)
        if (static_cast<unsigned char>(c) < 0x20) return "the text may not hold control characters";
    const auto when = rest.substr(0, eq);
    if (place == '@') {
        auto t = read_time(when);
        if (!t) return "expected " + w + "@SECONDS=TEXT: " + not_a_time(when);
        f.kind = ModemFaultKind::UrcAt;
        // For this kind, from is the moment the line is sent, not the start of a window.
        f.from = *t;
    } else if (place == '#') {
        auto n = read_whole(when, 1);
        if (!n) return "expected " + w + "#N=TEXT with N from 1";
        f.kind = ModemFaultKind::UrcAfterEcho;
        f.nth = *n;
    } else {
        std::string_view prefix;
        std::string error;
        // Here the start sits between PREFIX and TEXT, so it is split off the part before the '='.
        // "urc:AT+CMGS@60=RING" arrives as "AT+CMGS@60" and yields the prefix AT+CMGS and a start
        // of 60 s.
        if (!split_start(when, prefix, f.from, error)) return error;
        if (!starts_with_at(prefix))
            return "expected " + w + std::string(placement) + ":PREFIX=TEXT with a PREFIX that starts with AT";
        f.kind = placement == "-prompt" ? ModemFaultKind::UrcAtPrompt
                 : placement == "-end"  ? ModemFaultKind::UrcAtEnd
                                        : ModemFaultKind::UrcOnCommand;
        f.prefix = std::string(prefix);
    }
    return {};
}

// The rest of a delay item after "delay:": "NAME=TIME[@T]" or "PREFIX=TIME[@T]".
std::string parse_delay(std::string_view rest, ModemFault& f) {
    const std::string forms = "expected delay:NAME=TIME or delay:AT...=TIME (NAME one of --modem-delay's)";
    std::string_view body;
    std::string error;
    // The start has to come off first, so that what follows the last '=' is the delay alone:
    // "sms_delivery=20s@100" becomes "sms_delivery=20s" with a start of 100 s.
    if (!split_start(rest, body, f.from, error)) return error;
    // The second test catches an empty name, where the only '=' is the first character.
    if (body.rfind('=') == std::string_view::npos || body.rfind('=') == 0) return forms;
    const auto named = parse_named_delay(body, error);
    if (!named) return "after '=': " + error;
    f.delay = named->delay;
    const auto name = named->name;
    if (starts_with_at(name)) {
        f.kind = ModemFaultKind::DelayCommand;
        f.prefix = std::string(name);
        return {};
    }
    const ModemDelayName* d = find_modem_delay(name);
    if (d == nullptr) {
        std::string known;
        for (const auto& n : modem_delays()) known += (known.empty() ? "" : ", ") + std::string(n.name);
        return "unknown delay '" + std::string(name) + "' (a command prefix starting with AT, or one of " + known + ")";
    }
    f.kind = ModemFaultKind::DelayNamed;
    // A pointer to member records which delay is meant without tying the fault to a particular
    // ModemTiming object; describe maps it back to its name.
    f.delay_field = d->field;
    return {};
}

// One item of a plan; an empty string on success, else what is wrong with it.
std::string parse_item(std::string_view item, ModemFaultPlan& plan) {
    // Seed and recovery time belong to the whole plan, so they add no fault, and a repeated item
    // overwrites the earlier value.
    if (item.starts_with("seed=")) {
        auto s = read_whole(item.substr(5));
        if (!s) return "seed must be a whole number";
        plan.seed = *s;
        return {};
    }
    if (item.starts_with("recover@")) {
        auto t = read_time(item.substr(8));
        if (!t) return "expected recover@SECONDS: " + not_a_time(item.substr(8));
        plan.recover_at = *t;
        return {};
    }
    if (item.starts_with("restart")) {
        // Without the '@' there is no time to read, so "restart" alone, or with other text behind
        // it, ends in the same error as a bad time.
        auto t = item.starts_with("restart@") ? read_time(item.substr(8)) : std::nullopt;
        if (!t) return "expected restart@SECONDS";
        ModemFault f;
        f.kind = ModemFaultKind::Restart;
        f.from = *t;
        plan.faults.push_back(std::move(f));
        return {};
    }
    // These items must be handled before the general start split below, because their time stands
    // ahead of TEXT instead of at the end of the item.
    for (const std::string_view word : {"urc", "cmt"}) {
        if (!item.starts_with(word)) continue;
        ModemFault f;
        f.message = word == "cmt";
        std::string err = parse_unsolicited(item.substr(word.size()), word, f);
        if (!err.empty()) return err;
        plan.faults.push_back(std::move(f));
        return {};
    }
    if (item.starts_with("delay:")) {
        ModemFault f;
        std::string err = parse_delay(item.substr(6), f);
        if (!err.empty()) return err;
        plan.faults.push_back(std::move(f));
        return {};
    }

    std::string_view body;
    ModemFault f;
    if (std::string error; !split_start(item, body, f.from, error)) return error;

    if (body == "silent") {
        f.kind = ModemFaultKind::Silent;
    } else if (body == "no-prompt") {
        f.kind = ModemFaultKind::NoPrompt;
    } else if (body == "no-download") {
        f.kind = ModemFaultKind::NoDownload;
    } else if (body == "no-echo" || body.starts_with("no-echo=")) {
        f.kind = ModemFaultKind::NoEcho;
        // "no-echo" is 7 characters long, so anything longer has its '=' at index 7 and the prefix
        // from index 8. "no-echo=" leaves an empty prefix and is refused, since an empty prefix
        // stands for the form without one.
        if (body.size() > 7) {
            f.prefix = std::string(body.substr(8));
            if (f.prefix.empty()) return "expected no-echo or no-echo=COMMAND-PREFIX";
        }
    } else if (body.starts_with("busy=")) {
        f.kind = ModemFaultKind::Busy;
        const auto mode = body.substr(5);
        if (mode == "buffer") f.busy = ModemBusyMode::Buffer;
        else if (mode == "lose") f.busy = ModemBusyMode::Lose;
        else if (mode == "abort") f.busy = ModemBusyMode::Abort;
        else return "expected busy=buffer, busy=lose or busy=abort";
    } else if (body.starts_with("error=")) {
        f.kind = ModemFaultKind::ErrorForPrefix;
        // The command prefix of this kind is kept in text, not in prefix, and describe reads it
        // from there.
        f.text = std::string(body.substr(6));
        if (f.text.empty()) return "expected error=COMMAND-PREFIX";
    } else if (body.starts_with("error#")) {
        auto n = read_whole(body.substr(6), 1);
        if (!n) return "expected error#N with N from 1";
        f.kind = ModemFaultKind::ErrorForNth;
        f.nth = *n;
    } else if (body.starts_with("slow*")) {
        auto x = read_number(body.substr(5), 0, 1e6);
        if (!x) return "expected slow*FACTOR (0 to 1e6)";
        f.kind = ModemFaultKind::SlowFactor;
        f.factor = *x;
    } else if (body.starts_with("slow+")) {
        auto ms = read_number(body.substr(5), 0, 1e9);
        if (!ms) return "expected slow+MILLISECONDS (0 to 1e9)";
        f.kind = ModemFaultKind::SlowExtra;
        f.extra = cycles_from_ms(*ms);
    } else {
        struct RateKind {
            std::string_view word;
            ModemFaultKind kind;
        };
        // None of these words is the beginning of another, so at most one can match and their
        // order does not matter.
        static constexpr RateKind kRates[] = {
            {"rx-corrupt", ModemFaultKind::CorruptRx},
            {"rx-drop", ModemFaultKind::DropRx},
            {"corrupt", ModemFaultKind::CorruptTx},
            {"drop", ModemFaultKind::DropTx},
        };
        bool matched = false;
        for (const auto& r : kRates) {
            if (!body.starts_with(r.word)) continue;
            f.kind = r.kind;
            // Once the word matches, a bad remainder is final: "drop5" is reported as a malformed
            // drop, not as an unknown kind.
            if (!parse_rate(body.substr(r.word.size()), f))
                return "expected " + std::string(r.word) + "=PROBABILITY (0 to 1) or " +
                       std::string(r.word) + "/N";
            matched = true;
            break;
        }
        if (!matched) return "unknown kind of fault";
    }
    plan.faults.push_back(std::move(f));
    return {};
}

}  // namespace

void ModemFaultPlan::merge(const ModemFaultPlan& other) {
    // Appending keeps the other plan's faults behind the existing ones, which matters where a
    // later item takes precedence over an earlier one.
    faults.insert(faults.end(), other.faults.begin(), other.faults.end());
    if (other.recover_at != kNever) recover_at = other.recover_at;
    if (other.seed != 1) seed = other.seed;
}

ModemFaultParseResult parse_modem_faults(std::string_view text) {
    ModemFaultPlan plan;
    // Stops at the first bad item and returns no plan at all, so faults already parsed from
    // earlier items are dropped with it.
    for (const ListItem& item : split_items(text, kModemFaultList))
        if (auto why = parse_item(item.text, plan); !why.empty())
            return {std::nullopt, item_error(kModemFaultList, item, why)};
    return {std::move(plan), {}};
}

std::string describe(const ModemFaultPlan& plan) {
    std::string out;
    auto add = [&](const std::string& item) {
        if (!out.empty()) out += ';';
        out += item;
    };
    for (const auto& f : plan.faults) {
        const std::string start = f.from != 0 ? "@" + format_time(f.from) : "";
        const std::string urc = f.message ? "cmt" : "urc";
        auto rate = [&](const char* word) {
            return std::string(word) + (f.nth != 0 ? "/" + std::to_string(f.nth) : "=" + format_number(f.probability)) +
                   start;
        };
        // There is no default case, so a kind added to the enum without a case here would simply
        // be absent from the text.
        switch (f.kind) {
        case ModemFaultKind::Silent: add("silent" + start); break;
        case ModemFaultKind::ErrorForPrefix: add("error=" + f.text + start); break;
        case ModemFaultKind::ErrorForNth: add("error#" + std::to_string(f.nth) + start); break;
        case ModemFaultKind::NoPrompt: add("no-prompt" + start); break;
        case ModemFaultKind::NoDownload: add("no-download" + start); break;
        case ModemFaultKind::DropTx: add(rate("drop")); break;
        case ModemFaultKind::CorruptTx: add(rate("corrupt")); break;
        case ModemFaultKind::DropRx: add(rate("rx-drop")); break;
        case ModemFaultKind::CorruptRx: add(rate("rx-corrupt")); break;
        case ModemFaultKind::SlowFactor: add("slow*" + format_number(f.factor) + start); break;
        case ModemFaultKind::SlowExtra: add("slow+" + format_number(seconds_from_cycles(f.extra) * 1e3) + start); break;
        // The time is printed even when it is 0, because the parser requires one after '@'; the
        // optional start would be left out.
        case ModemFaultKind::UrcAt: add(urc + "@" + format_time(f.from) + "=" + f.text); break;
        case ModemFaultKind::UrcAfterEcho: add(urc + "#" + std::to_string(f.nth) + "=" + f.text); break;
        case ModemFaultKind::UrcOnCommand: add(urc + ":" + f.prefix + start + "=" + f.text); break;
        case ModemFaultKind::UrcAtPrompt: add(urc + "-prompt:" + f.prefix + start + "=" + f.text); break;
        case ModemFaultKind::UrcAtEnd: add(urc + "-end:" + f.prefix + start + "=" + f.text); break;
        case ModemFaultKind::Restart: add("restart@" + format_time(f.from)); break;
        case ModemFaultKind::NoEcho: add((f.prefix.empty() ? "no-echo" : "no-echo=" + f.prefix) + start); break;
        case ModemFaultKind::Busy: add(std::string("busy=") + kBusyWords[static_cast<int>(f.busy)] + start); break;
        case ModemFaultKind::DelayNamed:
            add("delay:" + std::string(modem_delay_name(f.delay_field)) + "=" + format_delay(f.delay) + start);
            break;
        case ModemFaultKind::DelayCommand: add("delay:" + f.prefix + "=" + format_delay(f.delay) + start); break;
        }
    }
    // Plan-wide values are written only when they differ from their defaults, so a default plan
    // without faults gives an empty string.
    if (plan.recover_at != kNever) add("recover@" + format_time(plan.recover_at));
    if (plan.seed != 1) add("seed=" + std::to_string(plan.seed));
    return out;
}

std::uint64_t ModemFaultRandom::next() {
    // The state only ever grows by this odd constant, wrapping modulo 2^64, so it visits all 2^64
    // values before repeating. The shifts and multiplications below scramble a copy and never feed
    // back into the state.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Dropping 11 bits leaves 53, which a double holds exactly, and the factor is 2^-53. A raw value
// of 2^63 becomes 2^52 and then 0.5; the largest result is 1 - 2^-53, so no rounding can produce
// 1.
double ModemFaultRandom::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

}  // namespace vboard
