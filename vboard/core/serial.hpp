// A serial port as the parts see it: whole frames, at the cycle their stop bit ends. The UART
// model paces what the firmware sends; a part paces what it sends to the chip with
// frame_cycles(), one byte per frame time, and calls receive() when each frame completes.
#pragma once

#include <cstdint>
#include <functional>

#include "core/clock.hpp"

namespace vboard {

class SerialPort {
public:
    using TxSink = std::function<void(std::uint8_t)>;
    virtual ~SerialPort() = default;
    // The part that listens to what the chip transmits; called at the end of each frame.
    virtual void connect(TxSink sink) = 0;
    // A frame sent from outside has just completed on the receive line.
    virtual void receive(std::uint8_t byte) = 0;
    // Cycles per frame that the programmed divisor and line control give; 0 while not set up.
    virtual Cycle frame_cycles() const = 0;
};

}  // namespace vboard
