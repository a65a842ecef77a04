// Simulated times as the board's text inputs write them: "12.5", "12.5s" or "1500ms".
#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "core/clock.hpp"

namespace vboard {

// Seconds (optionally with "s") or milliseconds ("ms") to cycles; nullopt for anything else,
// a negative time or one beyond 1e9 s.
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
    if (s.empty() || ec != std::errc{} || p != end || !std::isfinite(v) || v < 0 || v > 1e9) return std::nullopt;
    return cycles_from_seconds(v * scale);
}

}  // namespace vboard
