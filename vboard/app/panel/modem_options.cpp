#include "panel/modem_options.hpp"

#include <charconv>
#include <cmath>
#include <utility>

namespace vboard::panel {

namespace {

struct Named {
    const char* name;
    Cycle ModemTiming::* field;
};

constexpr Named kDelays[] = {
    {"simple", &ModemTiming::simple},
    {"cfun", &ModemTiming::cfun},
    {"attach", &ModemTiming::attach},
    {"detach", &ModemTiming::detach},
    {"bearer_open", &ModemTiming::bearer_open},
    {"bearer_close", &ModemTiming::bearer_close},
    {"http_init", &ModemTiming::http_init},
    {"sms_prompt", &ModemTiming::sms_prompt},
    {"sms_delivery", &ModemTiming::sms_delivery},
    {"download_prompt", &ModemTiming::download_prompt},
    {"data_done", &ModemTiming::data_done},
    {"action_report", &ModemTiming::action_report},
    {"rdy", &ModemTiming::rdy},
    {"sim_ready", &ModemTiming::sim_ready},
    {"call_ready", &ModemTiming::call_ready},
};

// Seconds ("2.5", "2.5s") or milliseconds ("1500ms") to cycles; false on anything else.
bool parse_time(std::string_view t, Cycle& out) {
    double scale = 1.0;
    if (t.size() > 2 && t.substr(t.size() - 2) == "ms") {
        scale = 1e-3;
        t.remove_suffix(2);
    } else if (t.size() > 1 && t.back() == 's') {
        t.remove_suffix(1);
    }
    if (t.empty()) return false;
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc{} || end != t.data() + t.size()) return false;
    const double seconds = v * scale;
    // No negative delays, and nothing beyond a day: a typo, not a modem.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 86400) return false;
    out = cycles_from_seconds(seconds);
    return true;
}

}  // namespace

std::vector<std::string> modem_delay_names() {
    std::vector<std::string> names;
    for (const Named& n : kDelays) names.emplace_back(n.name);
    return names;
}

std::string apply_modem_delay(std::string_view spec, ModemTiming& timing) {
    const auto eq = spec.find('=');
    if (eq == std::string_view::npos) return "expected NAME=TIME, got '" + std::string(spec) + "'";
    const std::string_view name = spec.substr(0, eq);
    const std::string_view value = spec.substr(eq + 1);
    for (const Named& n : kDelays) {
        if (name != n.name) continue;
        Cycle c = 0;
        if (!parse_time(value, c))
            return "bad time '" + std::string(value) + "' for " + std::string(name) +
                   " (seconds, e.g. 2.5 or 2.5s, or milliseconds, e.g. 1500ms; at most a day)";
        timing.*(n.field) = c;
        return {};
    }
    std::string known;
    for (const Named& n : kDelays) known += std::string(known.empty() ? "" : ", ") + n.name;
    return "unknown modem delay '" + std::string(name) + "' (known: " + known + ")";
}

}  // namespace vboard::panel
