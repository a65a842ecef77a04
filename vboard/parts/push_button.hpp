// A push-button from a pin to ground: pressed, it pulls the pin low; released, the pin is left
// to the chip's pull-up. Emits "button" events.
//
// Contact bounce: a press whose contact bounces n times closes, springs open and closes again n
// times before it settles closed; a release opens, touches again and opens again n times. The
// 2n extra changes are spread evenly over the bounce's duration after the first change, so a
// run is deterministic. A press or release during a bounce cuts the bounce short.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/item_list.hpp"
#include "core/pins.hpp"

namespace vboard {

struct ContactBounce {
    int bounces = 0;                      // extra openings (press) or closings (release)
    Cycle duration = cycles_from_ms(5);   // from the first change to the contact at rest
    bool operator==(const ContactBounce&) const = default;
};

// N bounces (0-1000) over DURATION (above 0; the default 5 ms when there is none): the one
// reader of --bounce and of a script's "bounce N [DURATION]". Empty on success, else what is wrong.
inline std::string read_contact_bounce(std::string_view count, std::optional<std::string_view> duration,
                                       ContactBounce& out) {
    const auto n = read_whole(count, 0, 1000);
    if (!n) return "a bounce needs a count of 0-1000, not '" + std::string(count) + "'";
    ContactBounce b;
    b.bounces = static_cast<int>(*n);
    if (duration) {
        const auto d = read_time(*duration);
        if (!d) return "the bounce's duration: " + not_a_time(*duration);
        if (*d == 0) return "a bounce needs a duration above 0";
        b.duration = *d;
    }
    out = b;
    return {};
}

// "N" or "N:DURATION" (e.g. "3:5ms"), as read_contact_bounce() reads them.
inline std::optional<ContactBounce> parse_contact_bounce(std::string_view s) {
    const auto colon = s.find(':');
    ContactBounce b;
    const auto duration = colon == std::string_view::npos ? std::nullopt : std::optional(s.substr(colon + 1));
    if (!read_contact_bounce(s.substr(0, colon), duration, b).empty()) return std::nullopt;
    return b;
}

class PushButton {
public:
    PushButton(PinId pin, Pins& pins, Scheduler& clock, EventLog& log)
        : pin_(pin), pins_(pins), clock_(clock), log_(log) {}
    ~PushButton() { cancel_bounce(); }
    PushButton(const PushButton&) = delete;
    PushButton& operator=(const PushButton&) = delete;

    // With the button's own bounce (set_bounce; none unless the board says so).
    void press() { set(true, bounce_); }
    void release() { set(false, bounce_); }
    void press(ContactBounce b) { set(true, b); }
    void release(ContactBounce b) { set(false, b); }
    bool pressed() const { return pressed_; }
    // The contact as the pin sees it now (differs from pressed() while it bounces).
    bool contact_closed() const { return closed_; }
    PinId pin() const { return pin_; }

    void set_bounce(ContactBounce b) { bounce_ = b; }
    const ContactBounce& bounce() const { return bounce_; }

private:
    void set(bool pressed, ContactBounce b) {
        if (pressed == pressed_) return;
        cancel_bounce();
        pressed_ = pressed;
        drive(pressed);
        if (b.bounces > 0) {
            const int changes = 2 * b.bounces;
            for (int i = 1; i <= changes; ++i) {
                // Odd changes go against the press, even ones back with it.
                const bool closed = (i % 2 == 1) ? !pressed : pressed;
                const Cycle at = clock_.now() + b.duration * static_cast<Cycle>(i) / static_cast<Cycle>(changes);
                bounce_events_.push_back(clock_.schedule_at(at, [this, closed] { drive(closed); }));
            }
        }
        nlohmann::json fields = {{"button", pin_.name()}, {"pressed", pressed}};
        if (b.bounces > 0) fields["bounces"] = b.bounces;
        log_.emit("button", fields);
    }

    void drive(bool closed) {
        closed_ = closed;
        pins_.set_external_drive(pin_, closed ? Drive::Low : Drive::None);
    }

    void cancel_bounce() {
        for (auto id : bounce_events_) clock_.cancel(id);
        bounce_events_.clear();
    }

    PinId pin_;
    Pins& pins_;
    Scheduler& clock_;
    EventLog& log_;
    bool pressed_ = false;
    bool closed_ = false;
    ContactBounce bounce_{};
    std::vector<Scheduler::EventId> bounce_events_;
};

}  // namespace vboard
