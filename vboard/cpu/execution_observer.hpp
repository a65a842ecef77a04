// What a core tells a tool that watches every instruction it executes (line and branch
// coverage, the cycle profile). A core with an observer attached runs one instruction at a time
// and reports each; with none attached it runs as fast as it can and reports nothing, so the
// watching costs nothing while it is off.
//
// Cycles: every report carries the clock after the step it reports. The cycles between two
// reports belong to what the later report describes: an instruction's own cycles, a sleep that
// ended in an exception entry (reported as part of the entry's `before`), the entry's stacking,
// the return's unstacking.
#pragma once

#include <cstdint>
#include <vector>

#include "core/clock.hpp"

namespace vboard {

// Execution counts by flash halfword (address / 2) that a core may add to itself, without a
// report per instruction, for an observer that only counts: `hits` per instruction executed (a
// condition-failed one in an IT block not), `taken` per conditional branch taken and per IT
// instruction whose first instruction's condition passed.
struct InstructionCounters {
    std::uint64_t* hits;
    std::uint64_t* taken;
};

class ExecutionObserver {
public:
    virtual ~ExecutionObserver() = default;

    // An observer that only counts offers its counters: a core that can add to them from its
    // fastest way of running (translated blocks) does so for code in flash and reports only the
    // rest (instructions it steps one at a time, exceptions, idle loops it jumps over as
    // repeated(), which it then does only for loops without a branch inside). nullptr: every
    // instruction is reported.
    virtual const InstructionCounters* counters() { return nullptr; }

    // The core was reset: execution starts afresh at `pc` (a new call stack).
    virtual void reset(std::uint32_t pc, Cycle cycle) = 0;
    // The instruction at `pc` completed at `cycle`; execution goes on at `next_pc` (an EXC_RETURN
    // value when it returned from an exception: exception_return() follows). `executed` is false
    // for an instruction of an IT block whose condition failed.
    virtual void instruction(std::uint32_t pc, std::uint32_t next_pc, bool executed, Cycle cycle) = 0;
    // Exception `number` was entered: the core was ready for it at `before` (anything up to then,
    // a sleep included, belongs to what ran before) and is at the handler's first instruction,
    // `handler`, at `after`.
    virtual void exception_entry(int number, std::uint32_t handler, Cycle before, Cycle after) = 0;
    // An exception returned at `after`; execution goes on at `pc` with exception `ipsr` running
    // (0: thread mode). A tail-chain goes on straight into the next handler: `ipsr` is then an
    // exception that was not active before.
    virtual void exception_return(std::uint32_t pc, int ipsr, Cycle after) = 0;
    // The last `instructions` instructions reported (one iteration of an idle loop) ran `times`
    // times more without being reported one by one; the clock is now at `cycle`.
    virtual void repeated(unsigned instructions, std::uint64_t times, Cycle cycle) = 0;
};

// Reports to several observers in turn (coverage and profile in one run).
class ObserverFanout final : public ExecutionObserver {
public:
    void add(ExecutionObserver& o) { to_.push_back(&o); }
    void remove(ExecutionObserver& o) { std::erase(to_, &o); }
    bool empty() const { return to_.empty(); }
    std::size_t size() const { return to_.size(); }
    ExecutionObserver& only() { return *to_.front(); }

    void reset(std::uint32_t pc, Cycle cycle) override {
        for (auto* o : to_) o->reset(pc, cycle);
    }
    void instruction(std::uint32_t pc, std::uint32_t next_pc, bool executed, Cycle cycle) override {
        for (auto* o : to_) o->instruction(pc, next_pc, executed, cycle);
    }
    void exception_entry(int number, std::uint32_t handler, Cycle before, Cycle after) override {
        for (auto* o : to_) o->exception_entry(number, handler, before, after);
    }
    void exception_return(std::uint32_t pc, int ipsr, Cycle after) override {
        for (auto* o : to_) o->exception_return(pc, ipsr, after);
    }
    void repeated(unsigned instructions, std::uint64_t times, Cycle cycle) override {
        for (auto* o : to_) o->repeated(instructions, times, cycle);
    }

private:
    std::vector<ExecutionObserver*> to_;
};

}  // namespace vboard
