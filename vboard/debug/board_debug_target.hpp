// The GDB server's view of a Board: registers through the core, memory through the bus's
// debugger access (flash and SRAM, no device side effects), breakpoints and watchpoints on the
// core, and runs in slices of simulated time between which the server looks for Ctrl-C.
// Simulated time moves only inside resume(): while the debugger looks, the board stands still.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <tuple>

#include "board/board.hpp"
#include "debug/debug_target.hpp"

namespace vboard::debug {

class BoardDebugTarget : public gdb::DebugTarget {
public:
    // `end` is the cycle where the run ends (the program's --for limit); kNever for none.
    explicit BoardDebugTarget(Board& board, Cycle end = kNever) : board_(board), end_(end) {}

    // Called after every slice of a continue: the program paces real time here.
    void on_slice(std::function<void()> f) { on_slice_ = std::move(f); }

    std::uint32_t read_reg(Reg r) override { return board_.cpu().reg(r); }
    void write_reg(Reg r, std::uint32_t value) override { board_.cpu().set_reg(r, value); }
    bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override;
    bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) override;
    bool insert_breakpoint(std::uint32_t addr) override;
    bool remove_breakpoint(std::uint32_t addr) override;
    bool insert_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override;
    bool remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override;
    gdb::StopEvent resume(bool step, const std::function<bool()>& interrupt_requested) override;
    void clear_debug_state() override;
    // "reset" (the board back to reset, still halted), "time" (simulated time and cycle),
    // "help".
    std::optional<std::string> monitor(const std::string& command) override;

    // Wall-clock seconds spent running the board (inside resume()), halts not counted.
    double run_seconds() const { return run_seconds_; }

    // Simulated time per slice of a continue (1 ms): the latency of Ctrl-C in simulated time.
    static constexpr Cycle kSlice = kCpuHz / 1000;

private:
    gdb::StopEvent run(bool step, const std::function<bool()>& interrupt_requested);
    gdb::StopEvent step_one();
    std::optional<gdb::StopEvent> classify(StopReason r);

    Board& board_;
    Cycle end_;
    std::function<void()> on_slice_;
    double run_seconds_ = 0;
    std::set<std::uint32_t> breakpoints_;
    std::set<std::tuple<std::uint32_t, std::uint32_t, WatchKind>> watchpoints_;
};

}  // namespace vboard::debug
