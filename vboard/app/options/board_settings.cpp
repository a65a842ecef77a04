/*
 * Turns the option texts into board settings, one option after another, and stops at the first bad
 * value with a message naming its option. Values before it are already in `out` by then, so a
 * caller must drop `out` when the message is not empty, as main does by exiting.
 */
#include "options/board_settings.hpp"

#include "options/option_checks.hpp"
#include "panel/modem_options.hpp"

namespace vboard::app {

std::string read_board_settings(const ProgramOptions& o, BoardSettings& out) {
    out.board.core = o.core;
    for (const std::string& spec : o.modem_fault_specs) {
        if (names_no_item(spec))
            return "--modem-fault '" + spec + "' names no fault; give items such as 'silent', 'silent@40;recover@100' or 'slow*5'";
        const ModemFaultParseResult r = parse_modem_faults(spec);
        if (!r.plan) return "--modem-fault '" + spec + "': " + r.error;
        out.sudora.modem_faults.merge(*r.plan);
    }
    for (const std::string& spec : o.fault_texts) {
        const InjectedFaultParseResult r = parse_injected_faults(spec);
        if (!r.plan) return "--fault '" + spec + "': " + r.error;
        out.board.faults.merge(*r.plan);
    }
    if (!o.bounce_text.empty()) {
        const auto b = parse_contact_bounce(o.bounce_text);
        if (!b) return "--bounce '" + o.bounce_text + "': expected N or N:DURATION (e.g. 3:5ms)";
        out.sudora.button_bounce = *b;
    }
    // Each spec changes the same timing in place, so repeated options build on one another.
    for (const std::string& spec : o.modem_delay_specs)
        if (const std::string error = panel::apply_modem_delay(spec, out.sudora.modem.timing); !error.empty())
            return "--modem-delay: " + error;
    // Without --web, `out.web` stays empty, which is how run_image knows to serve no page.
    if (!o.web_listen.empty()) {
        std::string error;
        out.web = web::parse_listen_address(o.web_listen, error);
        if (!out.web) return "--web " + error;
    }
    return {};
}

}  // namespace vboard::app
