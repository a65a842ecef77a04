// Watches a controller's run on a board for the run checker: keeps the events the invariants
// read, samples the controller's machine state every millisecond of simulated time (kept where
// it changed), and at the end gathers the modem's and the cloud's records and the link's
// counters into a RunRecord.
//
// The samples are events on the board's clock, so a run watched is cycle for cycle the same run
// whenever it is watched the same way (the sudora-vboard option --check watches it so too).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "board/sudora_board.hpp"
#include "check/run_record.hpp"
#include "parts/modem_faults.hpp"

namespace vboard::check {

class RunWatch {
public:
    explicit RunWatch(SudoraBoard& board, Cycle period = cycles_from_ms(1));
    ~RunWatch();
    RunWatch(const RunWatch&) = delete;
    RunWatch& operator=(const RunWatch&) = delete;

    // What the run left behind up to now. `faults_end` as faults_end() gives it.
    RunRecord record(Cycle faults_end) const;
    const std::vector<ControllerSample>& samples() const { return samples_; }
    const std::vector<Event>& events() const { return events_; }

private:
    void sample();

    SudoraBoard& board_;
    Cycle period_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool controller_ = true;  // the image has the controller's machine state
    std::optional<std::uint32_t> state_address_;
    std::vector<Event> events_;
    std::vector<ControllerSample> samples_;
    Scheduler::EventId next_ = 0;
};

// When the last fault of the plan ends: its recover@ time, or, for a plan of restarts and timed
// unsolicited lines only, the last of them (a restart with its power-up lines); kNever when a
// fault lasts for good; 0 for no fault.
Cycle faults_end(const ModemFaultPlan& plan, const ModemTiming& timing);

}  // namespace vboard::check
