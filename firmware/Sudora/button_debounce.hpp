// Contact bounce of the two push-buttons (PF0 pause, PF4 abort). A press acts on its first
// falling edge, at once, as an unbounced press would; every further edge counts as a new press
// only once the contact has been open for BUTTON_QUIET_MS: the bounces of a press come sooner
// after its first edge, the bounces of a release sooner after the contact was last seen closed.
// "Seen closed" comes from two places: each falling edge (the button interrupt) and the pin's
// level, which every pass of the main loop reads (buttons_sample_step), so a button held down
// for a long time is known to be closed right up to its release.
//
// Time is the controller's millisecond count (tick_clock.hpp). Each piece of state has one
// writer: the interrupt writes the edge times, the loop the times it saw a contact closed.
#pragma once

#include <stdint.h>

inline constexpr uint32_t BUTTON_QUIET_MS = 20;
inline constexpr uint32_t BUTTON_PINS = 0x11;  // PF0 and PF4 in Port F's data and flags

extern "C" {

// Of the buttons in `edges` (Port F flag bits), those whose edge is a press and not a bounce.
// Called from the button interrupt with the time of the edges.
uint32_t button_presses(uint32_t edges, uint32_t now);

// Notes which buttons' contacts are closed now (`closed`: Port F bits, 1 = pin low).
void buttons_seen_closed(uint32_t closed, uint32_t now);

// One pass's look at the two pins.
void buttons_sample_step(void);

// Times (milliseconds) of each button's last edge and of the last pass that saw it closed, and
// whether there has been one since reset.
extern volatile uint32_t button_edge_at[2];
extern volatile uint32_t button_closed_at[2];
extern volatile uint32_t button_edge_seen[2];
extern volatile uint32_t button_closed_seen[2];
}
