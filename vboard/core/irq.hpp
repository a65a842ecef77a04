// Interrupt lines from the chip models into the interrupt controller. A model holds its line
// high while its masked interrupt status is set and low once the flag is cleared; the NVIC
// model turns levels into pending state as the architecture does.
#pragma once

namespace vboard {

class IrqSink {
public:
    virtual ~IrqSink() = default;
    // `irq` is the interrupt number (0-138), not the exception number.
    virtual void set_irq_level(int irq, bool level) = 0;
};

}  // namespace vboard
