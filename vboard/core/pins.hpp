// Pin levels between the chip models and the parts wired to the board.
//
// The GPIO model drives a pin when it is a digital output (or an alternate function such as
// the PWM output); a part may drive it from outside (a button pulling to ground). What a pin
// reads is: the chip's drive if it drives, else the external drive, else the pull-up/down, else
// low. Parts see only levels over time: they subscribe to changes and get the cycle of each, the
// due cycle of the model event that made it (a PWM edge) or the core's cycle for a register write.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace vboard {

enum class Port : std::uint8_t { A, B, C, D, E, F };
inline constexpr int kPortCount = 6;
inline constexpr int kPinsPerPort = 8;

struct PinId {
    Port port;
    std::uint8_t bit;  // 0-7
    std::string name() const { return std::string("P") + char('A' + int(port)) + char('0' + bit); }
    bool operator==(const PinId&) const = default;
};

enum class Drive : std::uint8_t { None, Low, High };

class Pins {
public:
    using Listener = std::function<void(PinId, bool level, Cycle at)>;

    explicit Pins(const Scheduler& clock) : clock_(clock) {}

    bool level(PinId p) const { return at(p).level; }

    // Byte of the eight levels of one port, bit n = pin n.
    std::uint8_t port_levels(Port port) const { return levels_[int(port)]; }

    // The chip's side: output driver (None when the pin is an input) and pull resistor. `by` is
    // the listener's owner that makes the change (the port's GPIO model): it is not called back.
    void set_chip_drive(PinId p, Drive d, const void* by = nullptr) { at(p).chip = d; update(p, by); }
    void set_pull(PinId p, Drive pull, const void* by = nullptr) { at(p).pull = pull; update(p, by); }
    // The outside world's side (a part).
    void set_external_drive(PinId p, Drive d) { at(p).external = d; update(p); }

    // A set of ports for subscribe(): ports(Port::A, Port::B).
    template <typename... P>
    static constexpr std::uint8_t ports(P... p) {
        return static_cast<std::uint8_t>(((1u << int(p)) | ... | 0u));
    }
    static constexpr std::uint8_t kAllPorts = 0xFF;

    // Called on every level change of a pin of one of `of_ports` (every pin by default). A model
    // names the ports it looks at, so that a change elsewhere (a PWM edge, a port written on every
    // main-loop pass) does not call it. `owner` names who subscribes, for set_chip_drive's `by`.
    void subscribe(Listener l, std::uint8_t of_ports = kAllPorts, const void* owner = nullptr) {
        listeners_.push_back(Subscriber{std::move(l), owner});
        for (int port = 0; port < kPortCount; ++port)
            if (of_ports & (1u << port)) by_port_[port].push_back(listeners_.size() - 1);
    }

private:
    struct State {
        Drive chip = Drive::None;
        Drive external = Drive::None;
        Drive pull = Drive::None;
        bool level = false;
    };

    State& at(PinId p) { return pins_[int(p.port)][p.bit]; }
    const State& at(PinId p) const { return pins_[int(p.port)][p.bit]; }

    void update(PinId p, const void* by = nullptr) {
        State& s = at(p);
        const Drive d = s.chip != Drive::None ? s.chip : s.external != Drive::None ? s.external : s.pull;
        const bool level = d == Drive::High;
        if (level == s.level) return;
        s.level = level;
        levels_[int(p.port)] = static_cast<std::uint8_t>(levels_[int(p.port)] ^ (1u << p.bit));
        for (const std::size_t l : by_port_[int(p.port)]) {
            const Subscriber& s = listeners_[l];
            if (by == nullptr || s.owner != by) s.listener(p, level, clock_.event_time());
        }
    }

    const Scheduler& clock_;
    std::array<std::array<State, kPinsPerPort>, kPortCount> pins_{};
    std::array<std::uint8_t, kPortCount> levels_{};  // each port's levels, bit n = pin n
    struct Subscriber {
        Listener listener;
        const void* owner;
    };
    std::vector<Subscriber> listeners_;  // in the order they subscribed
    // The listeners of each port, in that order: a pin change calls only its port's.
    std::array<std::vector<std::size_t>, kPortCount> by_port_;
};

}  // namespace vboard
