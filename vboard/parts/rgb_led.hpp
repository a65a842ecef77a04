// The board's RGB LED on PF1 (red), PF2 (blue), PF3 (green), active high. Emits one "led" event
// per visible change: the pins a single register write changes are settled within the same
// cycle, so the colour is taken once they are (no half-way colours).
#pragma once

#include <string>

#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/pins.hpp"

namespace vboard {

struct LedColour {
    bool r = false, g = false, b = false;
    bool operator==(const LedColour&) const = default;
    // off, red, green, blue, yellow, magenta, cyan or white
    std::string name() const;
};

class RgbLed {
public:
    RgbLed(Pins& pins, Scheduler& clock, EventLog& log);

    LedColour colour() const { return shown_; }
    // Cycle of the last change of what the LED shows.
    Cycle changed_at() const { return changed_at_; }

private:
    void settle();

    Pins& pins_;
    Scheduler& clock_;
    EventLog& log_;
    LedColour shown_{};
    Cycle changed_at_ = 0;
    bool settle_scheduled_ = false;
};

}  // namespace vboard
