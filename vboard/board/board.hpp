// The virtual board: the TM4C123GH6PM's models on one bus, the parts wired to its pins, one
// clock, one event log and one CPU core, plus what tests and tools need to drive it (load an
// image, run for simulated time, press buttons, read and write globals by symbol, call a
// firmware function, get the fault that ended a run).
//
// Construction wires everything; nothing is global. The board owns every model; models keep
// references to the board's scheduler, pins, event log and NVIC, so the board is not movable.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/fault_injection.hpp"
#include "chip/gp_timer.hpp"
#include "chip/gpio.hpp"
#include "chip/hibernation.hpp"
#include "armv7m/nvic.hpp"
#include "chip/pwm.hpp"
#include "chip/sysctl.hpp"
#include "chip/uart.hpp"
#include "chip/watchdog.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/pins.hpp"
#include "cpu/cpu.hpp"
#include "cpu/elf_image.hpp"
#include "cpu/exception_model.hpp"
#include "parts/hd44780_lcd.hpp"
#include "parts/cloud_service.hpp"
#include "parts/modem.hpp"
#include "parts/modem_faults.hpp"
#include "parts/motor_drive.hpp"
#include "parts/operator_terminal.hpp"
#include "parts/push_button.hpp"
#include "parts/rgb_led.hpp"
#include "parts/seven_segment_display.hpp"

namespace vboard {

namespace debug {
class DebugInfo;
class CoverageRecorder;
}

struct BoardOptions {
    std::string core = "m4";  // our own core; "unicorn" to cross-check a run
    // Paint the stack when main is entered, so stack_high_water() can measure it.
    bool paint_stack = true;
    // The modem on UART5 and the cloud service its HTTP requests reach. Unless `cloud` is given,
    // the service answers for the update host and checks the write key that the loaded image
    // itself sends (board/image_account.hpp), and the modem redacts that key in everything it
    // logs. Faults: see parts/modem_faults.hpp for the text form.
    ModemConfig modem = {};
    std::optional<CloudConfig> cloud = {};
    ModemFaultPlan modem_faults = {};
    // A bare board has nothing on UART5 (modem() and cloud() then throw std::logic_error).
    bool connect_modem = true;
    // Contact bounce of every press and release of both buttons that does not give its own.
    ContactBounce button_bounce = {};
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
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // --- the machinery ---
    Scheduler& clock() { return clock_; }
    Bus& bus() { return bus_; }
    Pins& pins() { return pins_; }
    EventLog& events() { return events_; }
    Nvic& nvic() { return nvic_; }
    Sysctl& sysctl() { return sysctl_; }
    Gpio& gpio(Port p) { return *gpio_[static_cast<int>(p)]; }
    Uart& uart(int n) { return *uarts_.at(static_cast<std::size_t>(n)); }           // 0-7
    GpTimer& timer(int n) { return *timers_.at(static_cast<std::size_t>(n)); }      // TIMER0-5
    GpTimer& wide_timer(int n) { return *wide_timers_.at(static_cast<std::size_t>(n)); }  // WTIMER0-5
    Pwm& pwm1() { return *pwm1_; }
    Watchdog& watchdog() { return watchdog_; }
    Hibernation& hibernation() { return hib_; }
    ExceptionModel& exceptions() { return exceptions_; }
    Cpu& cpu() { return *cpu_; }
    const BoardOptions& options() const { return options_; }

    // --- parts ---
    RgbLed& led() { return led_; }
    PushButton& button_pf0() { return button_pf0_; }
    PushButton& button_pf4() { return button_pf4_; }
    // "PF0" or "PF4"; throws std::invalid_argument for anything else.
    PushButton& button(const std::string& name);
    OperatorTerminal& terminal() { return *terminal_; }  // on UART0
    Hd44780Lcd& lcd() { return *lcd_; }
    SevenSegmentDisplay& seg7() { return *seg7_; }
    MotorDrive& motor() { return *motor_; }
    Modem& modem();  // on UART5
    bool has_modem() const { return modem_ != nullptr; }
    CloudService& cloud();

    // Maps another model's register window on the bus (UARTs, timers, PWM of other modules); it is
    // reset with the chip from then on.
    void map_device(std::uint32_t base, std::uint32_t size, Device& device) { bus_.map(base, size, device); }

    // --- image and running ---
    // Loads an ELF file into flash (and any SRAM segments), keeps its symbols and resets.
    // Throws ElfError on a malformed file; the board is then left without an image.
    void load_elf(const std::string& path);
    void load_image(ElfImage image);
    const ElfImage* image() const { return image_ ? &*image_ : nullptr; }
    // Debug information (source lines, frame rules) of the image loaded by load_elf; nullptr
    // when the image came through load_image or its file has none.
    const debug::DebugInfo* debug_info() const { return debug_info_.get(); }

    // An external reset (the reset pin): the chip models and the core restart, RESC adds EXT;
    // the parts keep their state (a held button stays held) and so do SRAM and the hibernation
    // module. Loading an image is a power-on instead (RESC holds POR alone).
    void reset();

    // Applies a hardware fault now, or from its start time on (see board/fault_injection.hpp).
    // Throws std::invalid_argument when it names a symbol the image lacks or an address outside
    // flash or SRAM, std::logic_error without an image.
    void inject(const InjectedFault& fault);

    // The debugger holds the core halted (the watchdog stalls if told to).
    void set_debug_halted(bool halted) { watchdog_.set_core_halted(halted); }

    // Runs `cycles` more cycles of simulated time, or until a fault, a breakpoint or a stop.
    StopReason run_for(Cycle cycles);
    StopReason run_for_seconds(double s) { return run_for(cycles_from_seconds(s)); }
    // Runs until `done()` holds (checked after every event of the log and every millisecond of
    // simulated time), at most `max_cycles`. True if the predicate held.
    bool run_until(const std::function<bool()>& done, Cycle max_cycles);
    // Runs until the core is about to execute function `name` (e.g. "main"), at most
    // `max_cycles`. True when it got there.
    bool run_to(const std::string& name, Cycle max_cycles = cycles_from_seconds(1));

    // Breakpoints of tests and tools (the board keeps its own on main for the stack paint).
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    Cycle now() const { return clock_.now(); }
    double seconds() const { return seconds_from_cycles(clock_.now()); }

    // Breakpoints a debugger set (the same as add_breakpoint/remove_breakpoint), kept apart from
    // the board's own (it stops at main once to paint the stack): a debugger's breakpoint at the
    // same address still stops the run.
    void set_debugger_breakpoint(std::uint32_t addr, bool on);

    // Tools that watch every instruction (coverage, the cycle profile): the core reports to each
    // observer added, and runs one instruction at a time while there is any. False when the core
    // cannot report (Unicorn). An observer must outlive its place here.
    bool add_observer(ExecutionObserver& observer);
    void remove_observer(ExecutionObserver& observer);

    // With SUDORA_COVERAGE_DIR set in the environment, every image that load_elf() loads on our
    // core has its coverage recorded; the lcov tracefile goes to that directory when the board
    // is destroyed or loads the next image (IMAGE-PID-N.info), for `make coverage` to merge.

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

    // --- stack ---
    // Bytes of pui32Stack used so far (from the paint laid at main's entry), or nullopt when
    // the image has no such symbol or main was not reached yet.
    std::optional<std::uint32_t> stack_high_water() const;
    // The lowest stack pointer seen; below pui32Stack means the stack overflowed.
    std::uint32_t lowest_stack_pointer() const;
    // True once the stack pointer went below pui32Stack or the stack's lowest word was written
    // (reported once as a "stack_overflow" event: the stack then overwrites what lies below).
    bool stack_overflowed() const { return stack_overflow_reported_; }

private:
    struct StuckBit {
        std::uint32_t address;
        std::uint8_t mask;
        bool level;
    };
    struct StuckRegister {
        std::uint32_t start, end;  // the function's code
        int reg;
        std::uint32_t mask;
        bool level;
    };
    void reset_chip();
    void apply_injection(const InjectedFault& fault);
    void apply_due_injections();
    std::uint32_t resolve_address(const std::string& where) const;
    void hold_stuck_bits();
    void hold_stuck_register(const StuckRegister& s);
    StopReason run_stuck_register(const StuckRegister& s, Cycle until);
    const StuckRegister* stuck_register_at(std::uint32_t pc) const;
    bool is_injection_breakpoint(std::uint32_t address) const;
    void emit_injection(const InjectedFault& fault);
    void record_fault();
    void check_stack();
    void paint_stack();
    bool is_user_breakpoint(std::uint32_t address) const;

    BoardOptions options_;
    Scheduler clock_;
    Bus bus_;
    Pins pins_{clock_};
    EventLog events_{clock_};

    // Chip models. Each is a Device mapped on the bus, and a chip reset resets every device on
    // the bus: a model added here is reset with the chip once it is mapped (and cannot be used
    // by the firmware unless it is).
    Nvic nvic_{&events_};
    Sysctl sysctl_{&events_};
    Watchdog watchdog_{clock_, nvic_, &events_, [this] { return sysctl_.clocked(Gate::Watchdog, 0); }};
    Hibernation hib_{clock_, [this] { return sysctl_.clocked(Gate::Hibernation, 0); }};
    std::array<std::unique_ptr<Gpio>, kPortCount> gpio_;
    // Constructed in Board::Board, mapped on the bus, wired to nvic_ and to sysctl_'s gates.
    std::array<std::unique_ptr<Uart>, 8> uarts_;
    std::array<std::unique_ptr<GpTimer>, 6> timers_;
    std::array<std::unique_ptr<GpTimer>, 6> wide_timers_;
    std::unique_ptr<Pwm> pwm1_;

    // Parts.
    RgbLed led_{pins_, clock_, events_};
    PushButton button_pf0_{PinId{Port::F, 0}, pins_, clock_, events_};
    PushButton button_pf4_{PinId{Port::F, 4}, pins_, clock_, events_};
    std::unique_ptr<OperatorTerminal> terminal_;
    std::unique_ptr<Hd44780Lcd> lcd_;
    std::unique_ptr<SevenSegmentDisplay> seg7_;
    std::unique_ptr<MotorDrive> motor_;
    std::unique_ptr<CloudService> cloud_;
    std::unique_ptr<Modem> modem_;

    ExceptionModel exceptions_{nvic_, bus_, clock_};
    std::unique_ptr<Cpu> cpu_;

    std::optional<ElfImage> image_;
    std::unique_ptr<debug::DebugInfo> debug_info_;
    std::optional<BoardFault> fault_;
    bool fault_emitted_ = false;
    std::optional<std::uint32_t> main_address_;
    bool stack_painted_ = false;
    std::uint32_t lowest_sp_ = 0xFFFFFFFF;
    bool stack_overflow_reported_ = false;
    std::vector<std::uint32_t> user_breakpoints_;

    // Fault injection.
    bool watchdog_reset_ = false;
    bool injection_due_ = false;
    bool resume_after_injection_ = false;
    std::vector<InjectedFault> due_injections_;
    std::vector<Scheduler::EventId> injection_events_;
    std::vector<StuckBit> stuck_bits_;
    std::vector<StuckRegister> stuck_registers_;
    std::vector<std::uint32_t> hang_breakpoints_;
    ObserverFanout observers_;
    bool attach_observers();
    void write_suite_coverage();
    std::string suite_coverage_dir_;
    std::string suite_coverage_image_;
    unsigned suite_coverage_files_ = 0;
    std::unique_ptr<debug::CoverageRecorder> suite_coverage_;
};

// Names of the CPU cores make_core() knows, the default first.
std::vector<std::string> core_names();

// The CPU core by name ("unicorn", ...); throws std::invalid_argument for an unknown name.
std::unique_ptr<Cpu> make_core(const std::string& name, Bus& bus, Scheduler& clock, ExceptionModel& exceptions);

}  // namespace vboard
