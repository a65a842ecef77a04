/*
 * Carries out a debugger's requests on a simulated board: memory access, breakpoints, watchpoints,
 * text commands, stepping and continuing. resume() puts a stopwatch around run(), which hands a
 * step to step_one() or else runs slice after slice until classify() yields an event, the end
 * cycle is reached or an interrupt is asked for. The two sets record what was installed, so that a
 * removal can be checked, a reset can put breakpoints back and clear_debug_state() can take
 * everything out.
 */
#include "debug/board_debug_target.hpp"

#include "board/fault_injector.hpp"

#include <chrono>
#include <cstdio>

namespace vboard::debug {

namespace {
// The core runs while this lives and is halted again after it (a watchdog told to stall stands
// still while the debugger holds the core).
struct CoreRunning {
    explicit CoreRunning(Board& b) : board(b) { board.set_debug_halted(false); }
    // Runs on each way out of the scope, exceptions included, so no return path in run() or
    // step_one() can leave the board marked as running.
    ~CoreRunning() { board.set_debug_halted(true); }
    CoreRunning(const CoreRunning&) = delete;
    CoreRunning& operator=(const CoreRunning&) = delete;
    Board& board;
};
}  // namespace

bool BoardDebugTarget::read_memory(std::uint32_t addr, std::span<std::uint8_t> out) {
    return board_.bus().peek(addr, out.data(), out.size());
}

bool BoardDebugTarget::write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) {
    // Code is not patched for breakpoints (the core checks addresses), so a write to flash is
    // the user changing constants or code on purpose; the bus allows it for the debugger.
    if (!board_.bus().poke(addr, in.data(), in.size())) return false;
    // Unicorn keeps translated blocks of code it has run, so the core is told about the new bytes;
    // otherwise it could go on executing the old ones.
    board_.cpu().code_changed(addr, static_cast<std::uint32_t>(in.size()));
    return true;
}

bool BoardDebugTarget::insert_breakpoint(std::uint32_t addr) {
    // Bit 0 marks Thumb state and is no part of the address: 0x101 and 0x100 become the same
    // entry, here and in remove_breakpoint().
    addr &= ~1u;
    breakpoints_.insert(addr);
    board_.set_debugger_breakpoint(addr, true);
    return true;
}

bool BoardDebugTarget::remove_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    if (breakpoints_.erase(addr) == 0) return false;
    board_.set_debugger_breakpoint(addr, false);
    return true;
}

bool BoardDebugTarget::insert_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    // The core decides first, so a range it refuses never enters the set.
    if (!board_.cpu().add_watchpoint(addr, len, kind)) return false;
    watchpoints_.insert({addr, len, kind});
    return true;
}

bool BoardDebugTarget::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    if (watchpoints_.erase({addr, len, kind}) == 0) return false;
    board_.cpu().remove_watchpoint(addr, len, kind);
    return true;
}

void BoardDebugTarget::clear_debug_state() {
    for (auto a : breakpoints_) board_.set_debugger_breakpoint(a, false);
    for (auto& [a, l, k] : watchpoints_) board_.cpu().remove_watchpoint(a, l, k);
    breakpoints_.clear();
    watchpoints_.clear();
}

// An empty result means that the run only used up its slice and should go on.
std::optional<gdb::StopEvent> BoardDebugTarget::classify(StopReason r) {
    using Why = gdb::StopEvent::Why;
    switch (r) {
    case StopReason::Fault: return gdb::StopEvent{Why::Fault};
    case StopReason::Breakpoint: return gdb::StopEvent{Why::Breakpoint};
    case StopReason::Watchpoint: {
        gdb::StopEvent e{Why::Watchpoint};
        if (const auto hit = board_.cpu().watch_hit()) {
            e.watch_address = hit->address;
            // Report the kind of the watchpoint that matched, as GDB set it.
            e.watch_kind = hit->write ? WatchKind::Write : WatchKind::Read;
            // The hit tells only read or write, so the kind is looked up by range: with Access set
            // on 0x20000000, length 4, a write to 0x20000002 starts as Write and is reported as
            // Access. The first match in set order wins; without one the direction stands.
            for (const auto& [a, l, k] : watchpoints_)
                if (hit->address + 0u >= a && hit->address < a + l &&
                    (k == WatchKind::Access || (k == WatchKind::Write) == hit->write)) {
                    e.watch_kind = k;
                    break;
                }
        }
        return e;
    }
    case StopReason::Requested: return gdb::StopEvent{Why::Interrupted};
    case StopReason::Limit: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> BoardDebugTarget::monitor(const std::string& command) {
    std::string c = command;
    while (!c.empty() && (c.back() == ' ' || c.back() == '\n')) c.pop_back();
    if (c == "help")
        return std::string("monitor reset   reset the chip and the core; the board stays halted at the reset vector\n"
                           "monitor time    simulated time and cycle count\n"
                           "monitor fault FAULTS   inject a hardware fault now (or at its @time), e.g. hang=main,\n"
                           "                     ram-stuck=0x20001000:3:1, clock=+8% (vboard/board/fault_injection.hpp)\n");
    if (c.rfind("fault ", 0) == 0) {
        // The whole list is parsed before anything is injected, so a syntax error leaves the board
        // as it was.
        const InjectedFaultParseResult r = parse_injected_faults(c.substr(6));
        if (!r.plan) return "fault: " + r.error + "\n";
        std::string said;
        try {
            for (const auto& f : r.plan->faults) {
                board_.fault_injector().inject(f);
                said += "injected: " + describe(f) + "\n";
            }
        } catch (const std::exception& e) {
            // Faults injected before the exception stay in the report, so their lines come ahead
            // of the error.
            return said + "fault: " + e.what() + "\n";
        }
        return said;
    }
    if (c == "reset" || c == "reset halt") {
        board_.reset();
        for (auto a : breakpoints_) board_.set_debugger_breakpoint(a, true);
        return std::string("board reset; halted at ") + board_.describe(board_.cpu().reg(Reg::PC)) + "\n";
    }
    if (c == "time") {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%.6f s simulated, cycle %llu\n", board_.seconds(),
                      static_cast<unsigned long long>(board_.now()));
        return std::string(buf);
    }
    return std::nullopt;
}

gdb::StopEvent BoardDebugTarget::step_one() {
    using Why = gdb::StopEvent::Why;
    const CoreRunning running{board_};
    if (board_.fault()) return {Why::Fault};
    if (board_.now() >= end_) return {Why::Exited};
    // One instruction: a core that steps does it exactly; otherwise the smallest slice of time
    // executes one instruction (the core completes the instruction that starts before `until`).
    std::optional<StopReason> r = board_.cpu().step();
    if (!r) r = board_.run_for(1);
    if (*r == StopReason::Fault || board_.fault()) return {Why::Fault};
    // classify() has an event for each watchpoint stop, so the dereference holds. Other reasons, a
    // breakpoint included, end as a plain step.
    if (*r == StopReason::Watchpoint) return *classify(*r);
    return {Why::Step};
}

gdb::StopEvent BoardDebugTarget::resume(bool step, const std::function<bool()>& interrupt_requested) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const gdb::StopEvent e = run(step, interrupt_requested);
    run_seconds_ += std::chrono::duration<double>(Clock::now() - start).count();
    return e;
}

gdb::StopEvent BoardDebugTarget::run(bool step, const std::function<bool()>& interrupt_requested) {
    using Why = gdb::StopEvent::Why;
    if (step) return step_one();
    if (board_.fault()) return {Why::Fault};
    const CoreRunning running{board_};
    for (;;) {
        if (board_.now() >= end_) return {Why::Exited};
        // now() is below end_ here, so the subtraction cannot wrap. With 10 cycles left the slice
        // is 10, and once they are used up the next pass reports Exited.
        const Cycle slice = std::min<Cycle>(kSlice, end_ - board_.now());
        // A breakpoint that is not ours (a BKPT in the image) is reported too: GDB shows where.
        const StopReason r = board_.run_for(slice);
        if (auto e = classify(r)) return *e;
        if (on_slice_) on_slice_();
        // Polled only after a slice, so a continue runs at least one before it can be interrupted.
        if (interrupt_requested()) return {Why::Interrupted};
    }
}

}  // namespace vboard::debug
