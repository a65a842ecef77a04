// Simulated times as the board's text inputs write them: "12.5", "12.5s" or "1500ms".
#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace vboard {

// The latest time a text input may name (some 31 years of simulated time).
inline constexpr double kMaxTimeSeconds = 1e9;

// Seconds (optionally with "s") or milliseconds ("ms") to cycles; nullopt for anything else,
// a negative time or one beyond kMaxTimeSeconds.
inline std::optional<Cycle> parse_sim_time(std::string_view s) {
    double scale = 1.0;
    if (s.ends_with("ms")) {
        s.remove_suffix(2);
        scale = 1e-3;
    } else if (s.ends_with("s")) {
        s.remove_suffix(1);
    }
    double v = 0;
    const auto* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v);
    if (s.empty() || ec != std::errc{} || p != end || !std::isfinite(v) || v < 0 || v * scale > kMaxTimeSeconds) return std::nullopt;
    return cycles_from_seconds(v * scale);
}

// The longest delay a text input may give (a modem's answer time, a command's delay): beyond a
// day it is a typo, not a modem.
inline constexpr double kMaxDelaySeconds = 86400;

struct NamedDelay {
    std::string_view name;
    Cycle delay = 0;
};

// NAME=TIME, split at the last '=' (a name may hold one: "AT+SAPBR=1,1=20s"), TIME as
// parse_sim_time() reads it and at most kMaxDelaySeconds. nullopt, with `error` saying what is
// wrong, for anything else. The one reader of --modem-delay and of the modem's delay faults.
inline std::optional<NamedDelay> parse_named_delay(std::string_view spec, std::string& error) {
    const auto eq = spec.rfind('=');
    if (eq == std::string_view::npos || eq == 0) {
        error = "expected NAME=TIME, got '" + std::string(spec) + "'";
        return std::nullopt;
    }
    const std::string_view value = spec.substr(eq + 1);
    const auto c = parse_sim_time(value);
    if (!c || *c > cycles_from_seconds(kMaxDelaySeconds)) {
        error = "'" + std::string(value) + "' is not a time of at most a day (seconds, e.g. 2.5 or 2.5s, or milliseconds, e.g. 1500ms)";
        return std::nullopt;
    }
    return NamedDelay{spec.substr(0, eq), *c};
}

}  // namespace vboard
