// A serial port without a chip behind it, for testing the parts wired to one: it records what
// the part sends towards the chip (with the cycle each frame ended) and lets a test send bytes
// to the part paced at the line rate, as the chip's transmitter would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/serial.hpp"

namespace vboard::testing {

class FakeSerialPort : public SerialPort {
public:
    struct Frame {
        Cycle cycle;
        std::uint8_t byte;
    };

    explicit FakeSerialPort(Scheduler& clock, Cycle frame = 1390) : clock_(clock), frame_(frame) {}

    void connect(TxSink sink) override { sink_ = std::move(sink); }
    void receive(std::uint8_t byte) override { received_.push_back({clock_.now(), byte}); }
    Cycle frame_cycles() const override { return frame_; }

    // The chip transmits `bytes`, one per frame time after whatever it is still sending.
    void chip_sends(std::string_view bytes) {
        for (char c : bytes) {
            tx_free_ = std::max(tx_free_, clock_.now()) + frame_;
            clock_.schedule_at(tx_free_, [this, b = static_cast<std::uint8_t>(c)] {
                if (sink_) sink_(b);
            });
        }
    }

    // Everything the part has sent so far, as text.
    std::string text() const {
        std::string s;
        for (const auto& f : received_) s += static_cast<char>(f.byte);
        return s;
    }
    // Takes what arrived since the last call.
    std::string take() {
        std::string s = text().substr(taken_);
        taken_ = received_.size();
        return s;
    }
    const std::vector<Frame>& frames() const { return received_; }
    // Cycle at which the first byte of `needle` arrived, or kNever.
    Cycle cycle_of(std::string_view needle) const {
        const auto at = text().find(needle);
        return at == std::string::npos ? kNever : received_[at].cycle;
    }

private:
    Scheduler& clock_;
    Cycle frame_;
    TxSink sink_;
    Cycle tx_free_ = 0;
    std::vector<Frame> received_;
    std::size_t taken_ = 0;
};

}  // namespace vboard::testing
