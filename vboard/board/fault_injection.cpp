/*
 * Turns a fault list in text form into a plan, and a fault back into one line of prose.
 * parse_injected_faults cuts the text into items and hands each to parse_item, which takes off the
 * start time, splits the rest at '=' and fills one InjectedFault. The first bad item ends the
 * parse, and no partial plan is returned. Addresses and function names stay as text here, because
 * no image is at hand to look them up in.
 */
#include "board/fault_injection.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/item_list.hpp"
#include "core/sim_time.hpp"

namespace vboard {

namespace {

// The limit is cast to unsigned, so hi must not be negative: -1 would become a huge limit and the
// value might no longer fit an int.
std::optional<int> read_small(std::string_view s, int hi) {
    const auto v = read_whole(s, 0, static_cast<std::uint64_t>(hi));
    if (!v) return std::nullopt;
    return static_cast<int>(*v);
}

// Keeps empty parts, so that a missing field is seen as empty and not skipped: "a::b" gives "a",
// "" and "b". The result has at least one part, even for an empty text. The parts are views into
// the text behind s and must not outlive it.
std::vector<std::string_view> split_on(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// r13 and r15, the stack pointer and the program counter, are refused: apart from r14 the number
// may be at most 12.
std::optional<int> parse_register(std::string_view s) {
    if (s == "lr" || s == "r14") return 14;
    if (s.size() < 2 || s[0] != 'r') return std::nullopt;
    return read_small(s.substr(1), 12);
}

// One item; an empty string on success, else why it is wrong.
std::string parse_item(std::string_view item, InjectedFault& f) {
    std::string error;
    const auto started = split_start(item, error);
    if (!started) return error;
    const std::string_view body = started->body;
    // Kept apart from f.at, where no start time and a start at 0 look the same; reg-stuck must
    // refuse even the latter.
    const bool timed = started->from.has_value();
    f.at = started->from.value_or(0);
    const auto eq = body.find('=');
    if (eq == std::string_view::npos) return "expected NAME=VALUE";
    const std::string_view name = body.substr(0, eq);
    const std::string_view value = body.substr(eq + 1);
    const auto fields = split_on(value, ':');
    if (name == "flash-bit" || name == "ram-stuck") {
        const bool ram = name == "ram-stuck";
        if (fields.size() != (ram ? 3u : 2u))
            return ram ? "expected ram-stuck=WHERE:BIT:LEVEL" : "expected flash-bit=WHERE:BIT";
        if (fields[0].empty()) return "no address";
        const auto bit = read_small(fields[1], 7);
        if (!bit) return "the bit must be 0-7";
        f.kind = ram ? InjectedFaultKind::RamStuck : InjectedFaultKind::FlashBit;
        f.where = std::string(fields[0]);
        f.bit = *bit;
        if (ram) {
            const auto level = read_small(fields[2], 1);
            if (!level) return "the level must be 0 or 1";
            f.level = *level;
        }
        return {};
    }
    if (name == "reg-stuck") {
        std::string_view bits = value;
        f.where = "selftest_cpu_registers";
        // The function is cut off before the split at ':', so colons in its name do not count as
        // fields: r4:3:1/fn leaves r4:3:1 for the split.
        if (const auto slash = bits.find('/'); slash != std::string_view::npos) {
            f.where = std::string(bits.substr(slash + 1));
            bits = bits.substr(0, slash);
            if (f.where.empty()) return "no function after '/'";
        }
        const auto parts = split_on(bits, ':');
        if (parts.size() != 3) return "expected reg-stuck=RN:BIT:LEVEL[/FUNCTION]";
        const auto reg = parse_register(parts[0]);
        if (!reg) return "the register must be r0-r12 or lr";
        const auto bit = read_small(parts[1], 31);
        if (!bit) return "the bit must be 0-31";
        const auto level = read_small(parts[2], 1);
        if (!level) return "the level must be 0 or 1";
        if (timed) return "a stuck register bit has no start time (it is held whenever the function runs)";
        f.kind = InjectedFaultKind::RegisterStuck;
        f.reg = *reg;
        f.bit = *bit;
        f.level = *level;
        return {};
    }
    if (name == "clock") {
        std::string_view v = value;
        if (!v.ends_with("%")) return "expected clock=P% (e.g. clock=+5% or clock=-2.5%)";
        v.remove_suffix(1);
        // Slower than -100 % the clock would stand still or run backwards.
        const auto p = read_number(v, -100, 1000, /*plus_sign=*/true);
        if (!p || *p == -100) return "the percentage must be a number above -100 and at most 1000";
        f.kind = InjectedFaultKind::Clock;
        // One percent is 10000 ppm, so -2.5 becomes -25000. Rounding, not truncating, keeps a
        // product just below a whole number from losing 1 ppm.
        f.ppm = static_cast<std::int64_t>(std::llround(*p * 10000.0));
        return {};
    }
    if (name == "hang") {
        if (value.empty()) return "expected hang=FUNCTION";
        f.kind = InjectedFaultKind::Hang;
        f.where = std::string(value);
        return {};
    }
    return "unknown fault \"" + std::string(name) + "\" (flash-bit, ram-stuck, reg-stuck, clock, hang)";
}

}  // namespace

InjectedFaultParseResult parse_injected_faults(std::string_view text) {
    InjectedFaultPlan plan;
    for (const ListItem& item : split_items(text, kHardwareFaultList)) {
        InjectedFault f;
        if (std::string why = parse_item(item.text, f); !why.empty())
            return {std::nullopt, item_error(kHardwareFaultList, item, why)};
        plan.faults.push_back(std::move(f));
    }
    // A text that yields no items is an error, so a plan that is returned has at least one fault.
    if (plan.empty()) return {std::nullopt, "no fault given"};
    return {std::move(plan), {}};
}

std::string describe(const InjectedFault& f) {
    char when[48] = "";
    if (f.at != 0) std::snprintf(when, sizeof when, " from %.6g s", seconds_from_cycles(f.at));
    switch (f.kind) {
        case InjectedFaultKind::FlashBit:
            return "flash bit " + std::to_string(f.bit) + " of " + f.where + " flipped" + when;
        case InjectedFaultKind::RamStuck:
            return "SRAM bit " + std::to_string(f.bit) + " of " + f.where + " stuck at " + std::to_string(f.level) + when;
        case InjectedFaultKind::RegisterStuck:
            return "bit " + std::to_string(f.bit) + " of " + (f.reg == 14 ? std::string("lr") : "r" + std::to_string(f.reg)) +
                   " stuck at " + std::to_string(f.level) + " in " + f.where;
        case InjectedFaultKind::Clock: {
            char b[64];
            // Undoes the parser's scaling: -25000 ppm prints as -2.5, and the + flag shows the
            // sign of a fast clock too.
            std::snprintf(b, sizeof b, "system clock %+.4g %% against the crystal", static_cast<double>(f.ppm) / 10000.0);
            return b + std::string(when);
        }
        case InjectedFaultKind::Hang: return "the next call of " + f.where + " hangs" + when;
    }
    return "?";
}

}  // namespace vboard
