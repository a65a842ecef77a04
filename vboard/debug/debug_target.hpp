// What the GDB server needs from whatever it debugs: registers, memory, breakpoints, data
// watchpoints and a way to run. The board adapter implements it over Cpu and Bus; the unit
// tests implement it with a small fake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>

#include "cpu/core_access.hpp"
#include "cpu/cpu.hpp"

namespace vboard::gdb {

using vboard::WatchKind;

struct StopEvent {
    enum class Why : std::uint8_t {
        Step,         // one instruction done
        Breakpoint,   // stopped before an instruction with a breakpoint (or a BKPT)
        Watchpoint,   // a watched address was accessed; watch_address/watch_kind say which
        Interrupted,  // the debugger asked to stop (Ctrl-C)
        Fault,        // the core stopped on a fault it cannot continue from
        Exited,       // the run reached its end (the board's time limit)
    } why = Why::Step;
    std::uint32_t watch_address = 0;
    WatchKind watch_kind = WatchKind::Write;
};

class DebugTarget {
public:
    virtual ~DebugTarget() = default;

    virtual std::uint32_t read_reg(Reg r) = 0;
    virtual void write_reg(Reg r, std::uint32_t value) = 0;
    // Whole transfer or nothing: false when any byte lies outside readable memory.
    virtual bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) = 0;
    virtual bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) = 0;

    virtual bool insert_breakpoint(std::uint32_t addr) = 0;
    virtual bool remove_breakpoint(std::uint32_t addr) = 0;
    virtual bool insert_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) = 0;
    virtual bool remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) = 0;

    // Runs one instruction (step) or until something stops it. `interrupt_requested` is polled
    // between slices of simulated time; when it returns true the run stops with Interrupted.
    virtual StopEvent resume(bool step, const std::function<bool()>& interrupt_requested) = 0;

    // A "monitor" command typed in GDB. Returns the text to show, or nullopt when the command
    // is unknown.
    virtual std::optional<std::string> monitor(const std::string& command) {
        (void)command;
        return std::nullopt;
    }

    // The debugger went away (detach, kill or a dropped connection): forget every breakpoint
    // and watchpoint so that the board runs on undisturbed.
    virtual void clear_debug_state() = 0;
};

}  // namespace vboard::gdb
