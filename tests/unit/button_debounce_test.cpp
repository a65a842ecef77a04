// The button debounce on its own: which edges are presses, given when each button last had an
// edge and when a pass last saw its contact closed, across the wrap of the millisecond count.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "button_debounce.hpp"

namespace {

constexpr uint32_t kMs = 1;  // the debounce counts milliseconds

struct Step {
    enum Kind { Edge, Closed } kind;
    uint32_t at_ms;
    uint32_t pins;
    uint32_t presses;  // expected for an edge
};

void forget_everything() {
    for (int b = 0; b < 2; ++b) {
        button_edge_at[b] = 0;
        button_closed_at[b] = 0;
        button_edge_seen[b] = 0;
        button_closed_seen[b] = 0;
    }
}

void play(const std::vector<Step>& steps, uint32_t base) {
    forget_everything();
    for (const Step& s : steps) {
        const uint32_t now = base + s.at_ms * kMs;
        SCOPED_TRACE(::testing::Message() << (s.kind == Step::Edge ? "edge" : "closed") << " at " << s.at_ms << " ms");
        if (s.kind == Step::Edge) EXPECT_EQ(button_presses(s.pins, now), s.presses);
        else buttons_seen_closed(s.pins, now);
    }
}

TEST(ButtonDebounce, PressesBouncesAndReleases) {
    const std::vector<Step> press_bounce_release = {
        {Step::Edge, 0, 0x01, 0x01},     // the first edge is a press at once
        {Step::Edge, 2, 0x01, 0},        // its bounces
        {Step::Edge, 4, 0x01, 0},
        {Step::Closed, 5, 0x01, 0},      // passes see it held
        {Step::Closed, 150, 0x01, 0},
        {Step::Edge, 152, 0x01, 0},      // the release's bounce, 2 ms after it was last seen closed
        {Step::Edge, 200, 0x01, 0x01},   // a new press after 48 ms open
        {Step::Edge, 201, 0x10, 0x10},   // the other button is its own
        {Step::Edge, 215, 0x11, 0},      // both at once: bounces of both
        {Step::Edge, 260, 0x11, 0x11},
    };
    play(press_bounce_release, 0);
    play(press_bounce_release, 0xFFFFFFFFu - 100 * kMs);  // the clock wraps in the middle
    play({{Step::Closed, 0, 0x10, 0}, {Step::Edge, 19, 0x10, 0}, {Step::Edge, 40, 0x10, 0x10}}, 12345);
}

}  // namespace
