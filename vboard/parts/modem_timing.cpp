/*
 * Ties each delay's spelled name to a pointer to the ModemTiming member that holds it, so a lookup
 * by name yields a field usable on any ModemTiming object, and a field can be turned back into its
 * name.
 */
#include "parts/modem_timing.hpp"

namespace vboard {

namespace {

constexpr ModemDelayName kModemDelays[] = {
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

}  // namespace

std::span<const ModemDelayName> modem_delays() { return kModemDelays; }

// The match is exact and case-sensitive. The result points into the static table, so it stays
// valid and must not be freed.
const ModemDelayName* find_modem_delay(std::string_view name) {
    for (const auto& d : kModemDelays)
        if (d.name == name) return &d;
    return nullptr;
}

std::string_view modem_delay_name(Cycle ModemTiming::* field) {
    for (const auto& d : kModemDelays)
        if (d.field == field) return d.name;
    return {};
}

}  // namespace vboard
