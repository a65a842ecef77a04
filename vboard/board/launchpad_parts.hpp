// What the evaluation board carries beside the chip, whatever image runs on it: the RGB LED on
// PF1-PF3 and the two push buttons on PF0 and PF4, to ground.
#pragma once

#include <string>

#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/pins.hpp"
#include "parts/push_button.hpp"
#include "parts/rgb_led.hpp"

namespace vboard {

struct LaunchPadParts {
    LaunchPadParts(Pins& pins, Scheduler& clock, EventLog& events, ContactBounce bounce)
        : led(pins, clock, events), pf0(PinId{Port::F, 0}, pins, clock, events), pf4(PinId{Port::F, 4}, pins, clock, events) {
        pf0.set_bounce(bounce);
        pf4.set_bounce(bounce);
    }
    // "PF0" or "PF4"; nullptr for anything else.
    PushButton* button(const std::string& name) {
        if (name == "PF0") return &pf0;
        if (name == "PF4") return &pf4;
        return nullptr;
    }

    RgbLed led;
    PushButton pf0;
    PushButton pf4;
};

}  // namespace vboard
