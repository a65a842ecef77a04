// A push-button from a pin to ground: pressed, it pulls the pin low; released, the pin is left
// to the chip's pull-up. Emits "button" events.
#pragma once

#include <string>

#include "core/event_log.hpp"
#include "core/pins.hpp"

namespace vboard {

class PushButton {
public:
    PushButton(PinId pin, Pins& pins, EventLog& log) : pin_(pin), pins_(pins), log_(log) {}

    void press() { set(true); }
    void release() { set(false); }
    bool pressed() const { return pressed_; }
    PinId pin() const { return pin_; }

private:
    void set(bool pressed) {
        if (pressed == pressed_) return;
        pressed_ = pressed;
        pins_.set_external_drive(pin_, pressed ? Drive::Low : Drive::None);
        log_.emit("button", {{"button", pin_.name()}, {"pressed", pressed}});
    }

    PinId pin_;
    Pins& pins_;
    EventLog& log_;
    bool pressed_ = false;
};

}  // namespace vboard
