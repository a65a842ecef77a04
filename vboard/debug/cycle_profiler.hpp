// Where a run's cycles went, by function and call stack, counted in the core's own cycles.
//
// The profiler follows the call stack from what the core reports: BL and BLX open a frame for
// the function they reach; a branch to the return address of an open frame closes it (and any
// above it); a branch into another function that is no return is a tail call (the frame changes
// function). An exception entry opens a stack of its own: a handler's cycles, its entry and its
// return included, are its own and none of its interrupted caller's, and a handler has no
// caller. Cycles between two reports (a sleep until an interrupt) belong to what was running.
//
// Outputs: callgrind's format (self cost by source line, calls with their inclusive cost),
// which callgrind_annotate and KCachegrind read, and folded stacks ("a;b;c 123" per stack, the
// input of flame-graph renderers), handlers as stacks of their own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/bus.hpp"
#include "cpu/execution_observer.hpp"
#include "cpu/debug_info.hpp"

namespace vboard::debug {

struct FunctionCycles {
    std::string name;       // demangled
    std::uint64_t self = 0;
    std::uint64_t inclusive = 0;  // self and callees, counted once per function on the stack
    std::uint64_t calls = 0;      // times called (or entered, for a handler)
};

class CycleProfiler final : public ExecutionObserver {
public:
    // `info` and `flash` must outlive the profiler.
    CycleProfiler(const DebugInfo& info, const std::uint8_t* flash);

    void reset(std::uint32_t pc, Cycle cycle) override;
    void instruction(std::uint32_t pc, std::uint32_t next_pc, bool executed, Cycle cycle) override;
    void exception_entry(int number, std::uint32_t handler, Cycle before, Cycle after) override;
    void exception_return(std::uint32_t pc, int ipsr, Cycle after) override;
    void repeated(unsigned instructions, std::uint64_t times, Cycle cycle) override;

    // Every cycle counted so far (the sum of all self costs).
    std::uint64_t total() const { return total_; }
    // Per function, with frames still open counted up to now; by inclusive cycles, largest first.
    std::vector<FunctionCycles> functions() const;
    // Folded stacks: one line per call stack with cycles of its own, "outer;inner cycles".
    void write_folded(std::ostream& out) const;
    // callgrind's format; `command` goes on the cmd: line.
    void write_callgrind(std::ostream& out, const std::string& command) const;

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    struct Frame {
        std::uint32_t fn;         // index into the function table
        std::uint32_t ret;        // return address (kNone for a handler or the reset stack)
        std::uint32_t site;       // the calling instruction (kNone without a caller)
        std::uint32_t node;       // its call stack in nodes_
        std::uint64_t entry_cum;  // cum_[level] when it was opened
        unsigned level;           // exception nesting: 0 thread mode
        int exception;            // exception number of a handler's first frame, else 0
    };
    struct Node {
        std::uint32_t parent;
        std::uint32_t fn;
        std::uint64_t self;
    };
    struct Edge {
        std::uint64_t calls = 0;
        std::uint64_t inclusive = 0;
    };
    using EdgeKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // caller, site, callee

    std::uint32_t function_of(std::uint32_t pc);
    std::uint32_t node_for(std::uint32_t parent, std::uint32_t fn);
    void charge(std::uint64_t cycles, std::uint32_t pc);
    void push(std::uint32_t fn, std::uint32_t ret, std::uint32_t site, int exception);
    void pop();
    void close(const Frame& f, std::map<EdgeKey, Edge>& edges) const;
    void jumped(std::uint32_t to);
    bool in_top_function(std::uint32_t pc) const;
    void track_top();  // the top frame's function range, after the stack changed
    std::string name_of(std::uint32_t fn) const;
    std::map<EdgeKey, Edge> edges_with_open_frames() const;

    const DebugInfo& info_;
    const std::uint8_t* flash_;
    std::uint32_t unknown_fn_;  // the function table's entry for code outside every symbol
    std::vector<std::uint64_t> self_by_pc_;  // by flash halfword
    std::uint64_t self_elsewhere_ = 0;       // code outside flash
    std::vector<Frame> frames_;
    std::vector<std::uint64_t> cum_;  // cycles counted at each exception level
    std::vector<Node> nodes_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> node_index_;
    std::map<EdgeKey, Edge> edges_;
    std::map<std::uint32_t, std::uint64_t> entries_;  // handler function: times entered
    std::uint64_t total_ = 0;
    Cycle last_ = 0;
    std::uint32_t last_pc_ = 0;
    std::uint32_t expected_ = kNone;  // where execution should go on: anything else came from outside
    // Top frame's function range, for the common case of a branch inside it.
    std::uint32_t top_lo_ = 0, top_hi_ = 0;
    struct Step {
        std::uint32_t pc;
        std::uint64_t cycles;
    };
    static constexpr unsigned kRing = 64;
    std::array<Step, kRing> ring_{};
    unsigned ring_pos_ = 0;
};

}  // namespace vboard::debug
