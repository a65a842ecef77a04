/*
 * Judges each button edge by two stamps, that button's last edge and its last closed sighting, and
 * passes it as a press only if both are quiet or unset.
 */
#include "button_debounce.hpp"

#include "tick_clock.hpp"
#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;

extern "C" {
volatile uint32_t button_edge_at[2];
volatile uint32_t button_closed_at[2];
volatile uint32_t button_edge_seen[2];
volatile uint32_t button_closed_seen[2];
}

namespace {

constexpr uint32_t kPin[2] = {0x01, 0x10};

// Wrap-safe: times are compared by difference.
bool quiet_since(uint32_t now, uint32_t then) { return now - then >= BUTTON_QUIET_MS; }

}  // namespace

extern "C" uint32_t button_presses(uint32_t edges, uint32_t now) {
    uint32_t presses = 0;
    for (int b = 0; b < 2; ++b) {
        if ((edges & kPin[b]) == 0) continue;
        // Nothing seen yet counts as quiet: a press right after reset acts.
        const bool edges_quiet = button_edge_seen[b] == 0 || quiet_since(now, button_edge_at[b]);
        // During a long hold the edge stamp goes stale; this one still blocks the release bounce.
        const bool contact_open = button_closed_seen[b] == 0 || quiet_since(now, button_closed_at[b]);
        if (edges_quiet && contact_open) presses |= kPin[b];
        // Refused edges are stamped too: edges at 0, 15 and 30 ms give one press.
        button_edge_at[b] = now;
        button_edge_seen[b] = 1;
    }
    return presses;
}

extern "C" void buttons_seen_closed(uint32_t closed, uint32_t now) {
    for (int b = 0; b < 2; ++b)
        if ((closed & kPin[b]) != 0) {
            // Time before flag, so an interrupt in between never pairs a set flag with an unset
            // time.
            button_closed_at[b] = now;
            button_closed_seen[b] = 1;
        }
}

extern "C" void buttons_sample_step(void) {
    const uint32_t closed = ~reg_read(gpio(GPIO_PORTF_BASE, GPIODATA)) & BUTTON_PINS;
    if (closed != 0) buttons_seen_closed(closed, tick_clock_ms());
}
