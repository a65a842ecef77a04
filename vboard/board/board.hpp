// A board with a TM4C123: the chip, one clock, the pins, one event log, and what tests and
// tools need to drive it (load an image, run for simulated time, read and write globals by
// symbol, call a firmware function, get the fault that ended a run). What sits on the chip's
// pins is the concrete board's (board/sudora_board.hpp, board/pexlo_board.hpp); instruments
// follow the run through board/board_instrument.hpp and the core's execution observers.
//
// Construction wires everything; nothing is global. Models keep references to the board's
// clock, pins and event log, so a board is not movable.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/board_instrument.hpp"
#include "board/fault_injection.hpp"
#include "chip/tm4c123.hpp"
#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/pins.hpp"
#include "cpu/cores.hpp"
#include "cpu/cpu.hpp"
#include "cpu/elf_image.hpp"
#include "cpu/execution_observer.hpp"

namespace vboard {

namespace debug {
class DebugInfo;
}
class FaultInjector;
class OperatorTerminal;
class PushButton;
class StackWatch;
class SuiteCoverage;

struct BoardOptions {
    std::string core = kDefaultCore;  // core_kinds() lists the others
    // Paint the stack when main is entered, so that the stack watch can measure it.
    bool paint_stack = true;
    // Hardware faults for the self-tests to find (board/fault_injection.hpp), applied from the
    // image's load on.
    InjectedFaultPlan faults = {};
};

// The fault that ended a run, with the symbol of its PC.
struct BoardFault {
    FaultReport report;
    std::string symbol;  // e.g. "IntDefaultHandler" or "main+0x1c"
    std::string source;  // "file:line" of the PC from the image's debug information, or empty
    // The calls that led there, innermost first, exception frames included (one line each).
    std::vector<std::string> backtrace;
    std::string summary() const;
    // The summary, then the backtrace one frame a line: what a user reads when a run faults.
    std::string report_text() const;
};

struct CallResult {
    std::uint32_t r0 = 0;
    std::uint32_t r1 = 0;
    Cycle cycles = 0;  // from the call to its return
};

class Board {
public:
    explicit Board(BoardOptions options = {});
    virtual ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // --- the machinery ---
    Scheduler& clock() { return clock_; }
    Pins& pins() { return pins_; }
    EventLog& events() { return events_; }
    Tm4c123& chip() { return chip_; }
    Bus& bus() { return chip_.bus(); }
    const Bus& bus() const { return chip_.bus(); }
    Cpu& cpu() { return chip_.cpu(); }
    const BoardOptions& options() const { return options_; }

    // The push button on the chip's pin `name` ("PF0", "PF4"); throws std::invalid_argument
    // when the board has none there.
    virtual PushButton& button(const std::string& name);
    // The operator's terminal on UART0, which a script types on; nullptr when the board has none.
    virtual OperatorTerminal* console() { return nullptr; }
    // The secret the loaded image sends to a service (its write key), which no trace may show;
    // empty when the board has none.
    virtual std::string secret_key() const { return {}; }

    // --- instruments ---
    // Follows the run from now on (see board/board_instrument.hpp); it must outlive its place.
    void attach(BoardInstrument& instrument) { instruments_.push_back(&instrument); }
    void detach(BoardInstrument& instrument);
    // The board's own: hardware faults for the self-tests, and the stack's paint and overflow.
    FaultInjector& fault_injector() { return *injector_; }
    const StackWatch& stack() const { return *stack_; }
    // Tools that watch every instruction (coverage, the cycle profile): the core reports to each
    // observer added, and runs one instruction at a time while there is any. False when the core
    // cannot report (Unicorn). An observer must outlive its place here.
    bool add_observer(ExecutionObserver& observer);
    void remove_observer(ExecutionObserver& observer);
    // With SUDORA_COVERAGE_DIR set in the environment, every image that load_elf() loads on our
    // core has its coverage recorded (board/suite_coverage.hpp), for `make coverage` to merge.

    // --- image and running ---
    // Loads an ELF file into flash (and any SRAM segments), keeps its symbols and debug
    // information, and powers on. Throws ElfError on a malformed file; the board is then left
    // without an image.
    void load_elf(const std::string& path);
    void load_image(ElfImage image);
    const ElfImage* image() const { return image_ ? &*image_ : nullptr; }
    // Debug information (source lines, frame rules) of the image loaded by load_elf; nullptr
    // when the image came through load_image or its file has none.
    const debug::DebugInfo* debug_info() const { return debug_info_.get(); }

    // An external reset (the reset pin): the chip's models and the core restart, RESC adds EXT;
    // the parts keep their state (a held button stays held) and so do SRAM and the hibernation
    // module. Loading an image is a power-on instead (RESC holds POR alone).
    void reset();

    // The debugger holds the core halted (the watchdog stalls if told to).
    void set_debug_halted(bool halted);

    // Runs `cycles` more cycles of simulated time, or until a fault, a breakpoint or a stop.
    StopReason run_for(Cycle cycles);
    StopReason run_for_seconds(double s) { return run_for(cycles_from_seconds(s)); }
    // Runs until `done()` holds (checked after every event of the log and every millisecond of
    // simulated time), at most `max_cycles`. True if the predicate held.
    bool run_until(const std::function<bool()>& done, Cycle max_cycles);
    // Runs until the core is about to execute function `name` (e.g. "main"), at most
    // `max_cycles`. True when it got there.
    bool run_to(const std::string& name, Cycle max_cycles = cycles_from_seconds(1));

    // Breakpoints of tests and tools. An instrument's breakpoint at the same address is kept
    // apart: the core stops there while either wants it, and the user hears of the stop when
    // the user's breakpoint is there.
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    // A debugger's breakpoints: the same as add_breakpoint/remove_breakpoint.
    void set_debugger_breakpoint(std::uint32_t addr, bool on);
    // An instrument's own breakpoint (see above).
    void hold_breakpoint(std::uint32_t address, const BoardInstrument& owner);
    void release_breakpoint(std::uint32_t address, const BoardInstrument& owner);

    Cycle now() const { return clock_.now(); }
    // The share of the cycles since the board started in which the core was awake, not asleep
    // in WFI (1 for an image that never sleeps).
    double busy_share() {
        const Cycle n = now();
        return n == 0 ? 1.0 : 1.0 - static_cast<double>(cpu().cycles_asleep()) / static_cast<double>(n);
    }
    double seconds() const { return seconds_from_cycles(clock_.now()); }

    // The fault that ended the last run, if any (also emitted once as a "fault" event).
    const std::optional<BoardFault>& fault() const { return fault_; }

    // --- symbols ---
    const ElfSymbol& symbol(const std::string& name) const;  // throws std::out_of_range
    std::string describe(std::uint32_t address) const;
    std::uint32_t read_u32(const std::string& name, std::uint32_t offset = 0) const;
    std::uint8_t read_u8(const std::string& name, std::uint32_t offset = 0) const;
    std::vector<std::uint8_t> read_bytes(const std::string& name) const;  // the whole object
    std::string read_string(const std::string& name) const;             // up to its NUL
    void write_u32(const std::string& name, std::uint32_t value, std::uint32_t offset = 0);
    void write_u8(const std::string& name, std::uint8_t value, std::uint32_t offset = 0);

    // Calls firmware function `name` with up to four word arguments, from the core's present
    // state, and restores the core's registers afterwards. Throws std::runtime_error when the
    // function faults or does not return within `max_cycles`; the core is then left where it
    // stopped (a fault report, or the function still running).
    CallResult call(const std::string& name, std::initializer_list<std::uint32_t> args = {},
                    Cycle max_cycles = cycles_from_seconds(10));

protected:
    // A new image is in flash, before the power-on: what the concrete board's parts take from
    // it.
    virtual void image_loading(const ElfImage& image) { (void)image; }

private:
    struct HeldBreakpoint {
        std::uint32_t address;
        const BoardInstrument* owner;  // nullptr: the board's user
    };
    void load(ElfImage image, std::unique_ptr<debug::DebugInfo> info);
    void reset_chip(std::uint32_t cause);
    void record_fault();
    bool attach_observers();
    bool is_user_breakpoint(std::uint32_t address) const;
    void hold(std::uint32_t address, const BoardInstrument* owner);
    void release(std::uint32_t address, const BoardInstrument* owner);

    BoardOptions options_;
    Scheduler clock_;
    Pins pins_{clock_};
    EventLog events_{clock_};
    Tm4c123 chip_;

    std::optional<ElfImage> image_;
    std::unique_ptr<debug::DebugInfo> debug_info_;
    std::optional<BoardFault> fault_;
    bool fault_emitted_ = false;
    std::vector<HeldBreakpoint> breakpoints_;
    ObserverFanout observers_;
    std::vector<BoardInstrument*> instruments_;
    std::unique_ptr<StackWatch> stack_;
    std::unique_ptr<FaultInjector> injector_;
    std::unique_ptr<SuiteCoverage> suite_coverage_;
};

}  // namespace vboard
