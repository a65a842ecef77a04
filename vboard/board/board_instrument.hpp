// The seam through which instruments (fault injection, the stack watch, the suite's coverage)
// follow a board's run and stop its core for their own ends. The board calls every instrument
// attached, in the order they were attached; a stop that an instrument claims is its own and is
// never reported to the board's user (a test, the debugger, a front panel).
#pragma once

#include <optional>

#include "core/clock.hpp"
#include "cpu/cpu.hpp"

namespace vboard {

class Board;

class BoardInstrument {
public:
    virtual ~BoardInstrument() = default;
    // The image is about to be replaced by another (its symbols and debug information are
    // still there).
    virtual void image_leaving(Board&) {}
    // An image was loaded: the chip has powered on and is about to be reset.
    virtual void image_loaded(Board&) {}
    // The chip was reset (power-on, the reset pin, the watchdog, the firmware): the core is at
    // its reset vector.
    virtual void chip_reset(Board&) {}
    // Before each slice of the core's run toward `until`: an instrument that must run the core
    // itself from here (one instruction at a time through a function) does, and says how the
    // core stopped.
    virtual std::optional<StopReason> run_instead(Board&, Cycle until) {
        (void)until;
        return std::nullopt;
    }
    // After each slice of the core's run.
    virtual void slice_ended(Board&) {}
    // The core stopped for `why` (every instrument hears of every stop). True when the stop was
    // this instrument's own (its breakpoint, its watchpoint, its stop request) and it has dealt
    // with it: unless the board's user wanted the stop too, the run goes on.
    virtual bool claim_stop(Board&, StopReason why) {
        (void)why;
        return false;
    }
};

}  // namespace vboard
