/*
 * Lists the modem's delays and sets one from a NAME=TIME text, both from the table modem_delays().
 */
#include "panel/modem_options.hpp"

#include <utility>

#include "core/sim_time.hpp"

namespace vboard::panel {

std::vector<std::string> modem_delay_names() {
    std::vector<std::string> names;
    for (const ModemDelayName& n : modem_delays()) names.emplace_back(n.name);
    return names;
}

// Returns an empty text on success, otherwise the reason, with `timing` left unchanged.
std::string apply_modem_delay(std::string_view spec, ModemTiming& timing) {
    std::string error;
    const auto named = parse_named_delay(spec, error);
    if (!named) return error;
    const std::string_view name = named->name;
    if (const ModemDelayName* n = find_modem_delay(name)) {
        // The table entry holds a pointer to member, which selects the field to set.
        timing.*(n->field) = named->delay;
        return {};
    }
    std::string known;
    for (const ModemDelayName& n : modem_delays()) known += std::string(known.empty() ? "" : ", ") + std::string(n.name);
    return "unknown modem delay '" + std::string(name) + "' (known: " + known +
           "; the answer time of one command is --modem-fault 'delay:AT+...=TIME')";
}

}  // namespace vboard::panel
