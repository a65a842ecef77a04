/*
 * Applies one NAME=TIME argument to the ModemTiming field that the modem_delays() table pairs with
 * that name. The field is written only after the name and the time have both passed, so a refused
 * argument leaves the timing as it was.
 */
#include "panel/modem_options.hpp"

#include <utility>

#include "core/sim_time.hpp"

namespace vboard::panel {

namespace {

// No negative delays, and nothing beyond a day: a typo, not a modem.
constexpr double kMaxDelaySeconds = 86400;

}  // namespace

std::vector<std::string> modem_delay_names() {
    std::vector<std::string> names;
    for (const ModemDelayName& n : modem_delays()) names.emplace_back(n.name);
    return names;
}

std::string apply_modem_delay(std::string_view spec, ModemTiming& timing) {
    // The split is at the first '=': "a=b=1" gives the name "a" and the value "b=1".
    const auto eq = spec.find('=');
    if (eq == std::string_view::npos) return "expected NAME=TIME, got '" + std::string(spec) + "'";
    const std::string_view name = spec.substr(0, eq);
    const std::string_view value = spec.substr(eq + 1);
    if (const ModemDelayName* n = find_modem_delay(name)) {
        const auto c = parse_sim_time(value);
        if (!c || *c > cycles_from_seconds(kMaxDelaySeconds))
            return "bad time '" + std::string(value) + "' for " + std::string(name) +
                   " (seconds, e.g. 2.5 or 2.5s, or milliseconds, e.g. 1500ms; at most a day)";
        // The table entry holds a pointer to member, so it alone decides which delay is set.
        timing.*(n->field) = *c;
        return {};
    }
    std::string known;
    for (const ModemDelayName& n : modem_delays()) known += std::string(known.empty() ? "" : ", ") + std::string(n.name);
    return "unknown modem delay '" + std::string(name) + "' (known: " + known +
           "; the answer time of one command is --modem-fault 'delay:AT+...=TIME')";
}

}  // namespace vboard::panel
