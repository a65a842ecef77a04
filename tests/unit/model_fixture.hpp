// Small fixture for chip and part model tests: the board clock, the pins, an event log and an
// interrupt sink that remembers every level change.
#pragma once

#include <map>
#include <vector>

#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/irq.hpp"
#include "core/pins.hpp"

namespace vboard::testing {

class RecordingIrq final : public IrqSink {
public:
    struct Change {
        int irq;
        bool level;
        Cycle at;
    };
    explicit RecordingIrq(const Scheduler& clock) : clock_(clock) {}
    void set_irq_level(int irq, bool level) override {
        levels_[irq] = level;
        changes_.push_back(Change{irq, level, clock_.now()});
    }
    bool level(int irq) const {
        const auto it = levels_.find(irq);
        return it != levels_.end() && it->second;
    }
    const std::vector<Change>& changes() const { return changes_; }

private:
    const Scheduler& clock_;
    std::map<int, bool> levels_;
    std::vector<Change> changes_;
};

struct ModelFixture {
    Scheduler clock;
    Pins pins{clock};
    EventLog log{clock};
    RecordingIrq irq{clock};

    void run_for(Cycle c) { clock.advance_to(clock.now() + c); }
    void run_to(Cycle c) { clock.advance_to(c); }
};

}  // namespace vboard::testing
