/*
 * Turns level changes on three port F pins into colour events. The pin callback only schedules
 * settle() for the current cycle, and settle() then reads all three levels together.
 */
#include "parts/rgb_led.hpp"

namespace vboard {

namespace {
constexpr PinId kRed{Port::F, 1}, kBlue{Port::F, 2}, kGreen{Port::F, 3};
}

std::string LedColour::name() const {
    static constexpr const char* names[8] = {"off", "red", "green", "yellow", "blue", "magenta", "cyan", "white"};
    // Red and green lit give 1 | 2 = 3, "yellow".
    return names[(r ? 1 : 0) | (g ? 2 : 0) | (b ? 4 : 0)];
}

RgbLed::RgbLed(Pins& pins, Scheduler& clock, EventLog& log) : pins_(pins), clock_(clock), log_(log) {
    pins_.subscribe([this](PinId p, bool, Cycle) {
        if (!(p == kRed || p == kBlue || p == kGreen) || settle_scheduled_) return;
        settle_scheduled_ = true;
        clock_.schedule_at(clock_.now(), [this] { settle(); });
    }, Pins::ports(kRed.port));
}

void RgbLed::settle() {
    settle_scheduled_ = false;
    const LedColour now{pins_.level(kRed), pins_.level(kGreen), pins_.level(kBlue)};
    // Pins that changed and went back before settling leave no event.
    if (now == shown_) return;
    shown_ = now;
    changed_at_ = clock_.now();
    log_.emit("led", {{"r", now.r}, {"g", now.g}, {"b", now.b}, {"colour", now.name()}});
}

}  // namespace vboard
