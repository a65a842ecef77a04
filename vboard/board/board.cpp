/*
 * Drives a simulated board: loads an image into flash, runs the core for simulated time and turns
 * a core fault into a report with symbol, source line and backtrace. The run helpers and call() go
 * through run_for(), which alternates slices of the core with callbacks to the attached
 * instruments and restarts the chip when a reset is requested. Loading and both kinds of reset end
 * in reset_chip(), which clears the recorded fault. Breakpoints are kept in one list with their
 * owners, so that users and instruments can share an address. Memory access by name needs a loaded
 * image, because symbol() throws without one.
 */
#include "board/board.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "armv7m/nvic.hpp"
#include "board/fault_injector.hpp"
#include "board/stack_watch.hpp"
#include "board/suite_coverage.hpp"
#include "chip/sysctl.hpp"
#include "chip/watchdog.hpp"
#include "cpu/backtrace.hpp"
#include "cpu/debug_info.hpp"
#include "cpu/exception_model.hpp"

namespace vboard {

namespace {
constexpr Cycle kRunUntilSlice = kCpuHz / 1000;  // 1 ms

// These strings go into both the summary and the "fault" event. The switch has no default, so a
// compiler can warn when an enumerator is added without a name; a value outside the list gives
// "unknown".
const char* fault_kind_name(FaultKind k) {
    switch (k) {
        case FaultKind::None: return "none";
        case FaultKind::UndefinedInstruction: return "undefined_instruction";
        case FaultKind::InvalidState: return "invalid_state";
        case FaultKind::Unaligned: return "unaligned";
        case FaultKind::BusFault: return "bus_fault";
        case FaultKind::DivideByZero: return "divide_by_zero";
        case FaultKind::HardFault: return "hard_fault";
        case FaultKind::Lockup: return "lockup";
        case FaultKind::DefaultHandler: return "default_handler";
    }
    return "unknown";
}

// Pads to eight digits, so 0x1F becomes "0x0000001F": ten characters and a NUL, which fit the
// buffer.
std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}
}  // namespace

// Source and detail appear only when filled in, for example "bus_fault at 0x00000412 in main+0x1c
// (main.c:40), cycle ...: detail".
std::string BoardFault::summary() const {
    char cyc[64];
    std::snprintf(cyc, sizeof cyc, "cycle %llu (%.6f s)", static_cast<unsigned long long>(report.cycle),
                  seconds_from_cycles(report.cycle));
    return std::string(fault_kind_name(report.kind)) + " at " + hex(report.pc) + " in " + symbol +
           (source.empty() ? "" : " (" + source + ")") + ", " + cyc + (report.detail.empty() ? "" : ": " + report.detail);
}

std::string BoardFault::report_text() const {
    std::string text = summary();
    if (!backtrace.empty()) text += "\nbacktrace, innermost first:";
    for (std::size_t i = 0; i < backtrace.size(); ++i) text += "\n  #" + std::to_string(i) + " " + backtrace[i];
    return text;
}

// The chip takes references to the clock, pins and event log, so these members must stay declared
// before chip_. The order of the attach() calls is the order in which instruments get their
// callbacks.
Board::Board(BoardOptions options)
    : options_(std::move(options)), chip_(clock_, pins_, events_, options_.core) {
    // The stack watch looks at every slice before the injected faults act on it.
    stack_ = std::make_unique<StackWatch>(*this, options_.paint_stack);
    injector_ = std::make_unique<FaultInjector>(*this, options_.faults);
    attach(*stack_);
    attach(*injector_);
    suite_coverage_ = SuiteCoverage::from_environment(*this);
    if (suite_coverage_) attach(*suite_coverage_);
}

// Defined here because the header only forward-declares the types held by unique_ptr, and deleting
// them needs the complete types.
Board::~Board() = default;

// Detaching an instrument that is not attached changes nothing. The loops over instruments_ are
// plain range loops, so a callback must not attach or detach: that would invalidate their
// iterators.
void Board::detach(BoardInstrument& instrument) {
    instruments_.erase(std::remove(instruments_.begin(), instruments_.end(), &instrument), instruments_.end());
}

// The base board has no buttons; a concrete board overrides this for the pins it has.
PushButton& Board::button(const std::string& name) {
    throw std::invalid_argument("no button \"" + name + "\" on this board");
}

// The observer is listed first and then offered to the core. If the core refuses, it is taken out
// again and the previous arrangement is attached anew, so that the list and the core agree.
bool Board::add_observer(ExecutionObserver& observer) {
    observers_.add(observer);
    if (!attach_observers()) {
        observers_.remove(observer);
        attach_observers();
        return false;
    }
    return true;
}

void Board::remove_observer(ExecutionObserver& observer) {
    observers_.remove(observer);
    attach_observers();
}

bool Board::attach_observers() {
    // One observer is called directly (the core may then count for it), several through the
    // fan-out.
    if (observers_.empty()) return cpu().set_observer(nullptr);
    // With a single observer the core gets that object's own address, so this must run again
    // whenever the list changes, or the core would keep a pointer to a removed observer.
    if (observers_.size() == 1) return cpu().set_observer(&observers_.only());
    return cpu().set_observer(&observers_);
}

void Board::load_elf(const std::string& path) {
    ElfImage image = ElfImage::read_file(path);
    // Missing debug information only makes fault reports less precise.
    auto info = debug::DebugInfo::from_image(image);
    // The debug information has to be built before this line, since the move hands the image's
    // contents over.
    load(std::move(image), std::move(info));
}

void Board::load_image(ElfImage image) { load(std::move(image), nullptr); }

// Replaces the image in a fixed order: instruments let go of the old one while its symbols can
// still be looked up, flash is rewritten, the new image is stored, and then the chip powers on.
void Board::load(ElfImage image, std::unique_ptr<debug::DebugInfo> info) {
    if (image_)
        for (BoardInstrument* i : instruments_) i->image_leaving(*this);
    image_.reset();
    debug_info_.reset();
    // Fills the whole flash with 0xFF, the erased state, so that nothing of a longer previous
    // image survives behind a shorter new one.
    std::vector<std::uint8_t> erased(kFlashSize, 0xFF);
    bus().poke(kFlashBase, erased.data(), erased.size());
    image.load_into(bus());
    // image_ is still empty during this hook, so an override must look symbols up in its argument
    // and not through symbol().
    image_loading(image);
    image_ = std::move(image);
    debug_info_ = std::move(info);
    // A power-on: the reset cause is POR alone, the hibernation module starts from nothing, and
    // the instruments start over with the new image.
    chip_.power_on();
    // Comes after image_ and debug_info_ are set, so instruments can resolve symbols here, and
    // before reset_chip(), so they know the image when chip_reset() reaches them.
    for (BoardInstrument* i : instruments_) i->image_loaded(*this);
    // Cause 0 adds no reset cause bit to what the power-on left.
    reset_chip(0);
}

void Board::reset() { reset_chip(resc::kExternal); }

// Clears the fault and its emitted flag together, so that a fault after the restart is reported
// and sent as an event again.
void Board::reset_chip(std::uint32_t cause) {
    chip_.reset(cause);
    fault_.reset();
    fault_emitted_ = false;
    for (BoardInstrument* i : instruments_) i->chip_reset(*this);
    // The core can already be in a fault when it comes out of reset; recording it now makes
    // fault() valid before the next run.
    if (cpu().fault()) record_fault();
}

// Tells the watchdog model alone; nothing here stops the core.
void Board::set_debug_halted(bool halted) { chip_.watchdog().set_core_halted(halted); }

// The deadline is absolute and computed once, so chip restarts and stops claimed by instruments do
// not lengthen the run.
StopReason Board::run_for(Cycle cycles) {
    const Cycle until = clock_.now() + cycles;
    for (;;) {
        std::optional<StopReason> r;
        if (!fault_) {
            // An instrument may take over the run; the first one that returns a reason wins and
            // the later ones are not asked. After a fault none is asked.
            for (BoardInstrument* i : instruments_)
                if ((r = i->run_instead(*this, until))) break;
        }
        if (r) {
            // Limit before the deadline means that the instrument covered part of the time. With
            // 1000 cycles asked and Limit after 400, the loop goes on with the other 600; other
            // reasons go straight to the caller.
            if (*r != StopReason::Limit || clock_.now() >= until) {
                if (*r == StopReason::Fault) record_fault();
                return *r;
            }
            continue;
        }
        r = cpu().run(until);
        // Called before the stop reason is examined, so instruments also see the slice that ended
        // in a fault.
        for (BoardInstrument* i : instruments_) i->slice_ended(*this);
        // A fault takes precedence: a reset requested in the same slice is not carried out, and
        // the faulted state stays for inspection.
        if (*r != StopReason::Fault) {
            if (const auto request = chip_.reset_request()) {
                // The watchdog's second time-out or the firmware's SYSRESETREQ: the chip
                // restarts, the parts keep their state.
                events_.emit("reset", {{"cause", request->cause}, {"pc", cpu().reg(Reg::PC)}});
                reset_chip(request->resc_bit);
                if (fault_) return StopReason::Fault;
                continue;
            }
        }
        if (*r == StopReason::Fault) {
            record_fault();
            return *r;
        }
        // Decided before the instruments are given the stop, so nothing they do in claim_stop()
        // can change the answer.
        const bool users = *r == StopReason::Breakpoint && is_user_breakpoint(cpu().reg(Reg::PC));
        // Every instrument hears of every stop: two may have stopped the core at once.
        bool claimed = false;
        // claim_stop() stands left of the ||, because on the right it would be skipped once
        // claimed is true.
        for (BoardInstrument* i : instruments_) claimed = i->claim_stop(*this, *r) || claimed;
        // A user's breakpoint is returned even when an instrument claimed the same stop.
        if (!claimed || users) return *r;
        // An instrument's own stop: nobody else hears of it.
        if (*r != StopReason::Breakpoint && clock_.now() >= until) return StopReason::Limit;
    }
}

// The predicate is tested before running, so a condition that already holds succeeds even with
// max_cycles 0.
bool Board::run_until(const std::function<bool()>& done, Cycle max_cycles) {
    if (done()) return true;
    const Cycle end = clock_.now() + max_cycles;
    // Every event of the log ends the slice, so the predicate is looked at promptly.
    bool event_seen = false;
    // The lambda refers to a local variable, so it must be popped before returning. The flag
    // limits it to one stop request per slice, however many events arrive.
    events_.observe([&event_seen, this](const Event&) {
        if (!event_seen) {
            event_seen = true;
            cpu().request_stop();
        }
    });
    bool result = false;
    while (clock_.now() < end) {
        event_seen = false;
        // The last slice is cut to what is left: a limit of 2.5 ms runs as 1, 1 and 0.5 ms when no
        // event ends a slice early.
        const StopReason r = run_for(std::min(kRunUntilSlice, end - clock_.now()));
        // Checked before the stop reason, so a predicate that became true in a slice ending with a
        // fault still counts as success.
        if (done()) {
            result = true;
            break;
        }
        if (r == StopReason::Fault || r == StopReason::Breakpoint) break;
    }
    events_.pop_observer();
    return result;
}

// Borrows a user breakpoint for the run and takes it away afterwards, unless the user had one
// there already. An unknown name throws before anything is changed.
bool Board::run_to(const std::string& name, Cycle max_cycles) {
    const std::uint32_t at = symbol(name).address;
    const bool had = is_user_breakpoint(at);
    if (!had) add_breakpoint(at);
    const Cycle end = clock_.now() + max_cycles;
    bool reached = false;
    while (clock_.now() < end) {
        const StopReason r = run_for(end - clock_.now());
        if (r == StopReason::Breakpoint && cpu().reg(Reg::PC) == at) {
            reached = true;
            break;
        }
        // A requested stop is resumed within the same time limit; a fault, the limit or a
        // breakpoint elsewhere ends the attempt with false.
        if (r != StopReason::Requested) break;
    }
    if (!had) remove_breakpoint(at);
    return reached;
}

// Bit 0 marks Thumb code and is not part of the location, so 0x1235 and 0x1234 name the same
// breakpoint. A null owner stands for the user.
bool Board::is_user_breakpoint(std::uint32_t address) const {
    address &= ~1u;
    return std::any_of(breakpoints_.begin(), breakpoints_.end(),
                       [address](const HeldBreakpoint& b) { return b.address == address && b.owner == nullptr; });
}

// Keeps one entry per address and owner: holding twice needs only one release.
void Board::hold(std::uint32_t address, const BoardInstrument* owner) {
    address &= ~1u;
    const bool held = std::any_of(breakpoints_.begin(), breakpoints_.end(),
                                  [&](const HeldBreakpoint& b) { return b.address == address && b.owner == owner; });
    if (!held) breakpoints_.push_back(HeldBreakpoint{address, owner});
    cpu().add_breakpoint(address);
}

// The core's breakpoint goes only with the last holder. If the user and an instrument both hold
// 0x1000, the user's release leaves the instrument's entry and the core still stops there.
void Board::release(std::uint32_t address, const BoardInstrument* owner) {
    address &= ~1u;
    breakpoints_.erase(std::remove_if(breakpoints_.begin(), breakpoints_.end(),
                                      [&](const HeldBreakpoint& b) { return b.address == address && b.owner == owner; }),
                       breakpoints_.end());
    const bool still = std::any_of(breakpoints_.begin(), breakpoints_.end(),
                                   [address](const HeldBreakpoint& b) { return b.address == address; });
    if (!still) cpu().remove_breakpoint(address);
}

void Board::add_breakpoint(std::uint32_t address) { hold(address, nullptr); }
void Board::remove_breakpoint(std::uint32_t address) { release(address, nullptr); }
void Board::hold_breakpoint(std::uint32_t address, const BoardInstrument& owner) { hold(address, &owner); }
void Board::release_breakpoint(std::uint32_t address, const BoardInstrument& owner) { release(address, &owner); }

void Board::set_debugger_breakpoint(std::uint32_t addr, bool on) {
    if (on) add_breakpoint(addr);
    else remove_breakpoint(addr);
}

// Copies the core's fault into fault_ and emits it once per reset. Without debug information, as
// after load_image(), source and backtrace stay empty.
void Board::record_fault() {
    const auto f = cpu().fault();
    if (!f) return;
    // Running a core that has stopped on a fault comes here again; the first report is kept.
    if (fault_emitted_ && fault_) return;  // reported already; the core stays where it stopped
    BoardFault bf;
    bf.report = *f;
    bf.symbol = describe(f->pc);
    nlohmann::json frames = nlohmann::json::array();
    if (debug_info_) {
        if (const auto line = debug_info_->line_for(f->pc)) bf.source = line->text();
        // The callback gives the unwinder stack memory through peek() and returns false for an
        // address that cannot be read.
        const auto trace = debug::backtrace(*debug_info_, cpu(), [this](std::uint32_t a, std::uint32_t& v) {
            return bus().peek(a, &v, 4);
        });
        for (const auto& fr : trace) {
            bf.backtrace.push_back(fr.text());
            frames.push_back(fr.text());
        }
    }
    // Stored before the event is emitted, so an observer of "fault" already finds it through
    // fault().
    fault_ = bf;
    if (fault_emitted_) return;
    fault_emitted_ = true;
    nlohmann::json fields = {{"kind", fault_kind_name(f->kind)},
                             {"pc", f->pc},
                             {"symbol", bf.symbol},
                             {"address", f->address},
                             {"detail", f->detail}};
    if (!bf.source.empty()) fields["source"] = bf.source;
    if (!frames.empty()) fields["backtrace"] = frames;
    events_.emit("fault", fields);
}

// The reference points into the loaded image, so it must not be kept across another load.
const ElfSymbol& Board::symbol(const std::string& name) const {
    if (!image_) throw std::out_of_range("no image loaded (looking for \"" + name + "\")");
    const ElfSymbol* s = image_->find(name);
    if (s == nullptr) throw std::out_of_range("no symbol \"" + name + "\" in the image");
    return *s;
}

// Falls back to the plain address, so it also works with no image loaded.
std::string Board::describe(std::uint32_t address) const {
    return image_ ? image_->describe(address) : hex(address);
}

// The offset counts bytes: element 3 of a word array is at offset 12. The bytes are copied in
// memory order, so the value relies on a little-endian host, like the target.
std::uint32_t Board::read_u32(const std::string& name, std::uint32_t offset) const {
    std::uint32_t v = 0;
    if (!bus().peek(symbol(name).address + offset, &v, 4))
        throw std::out_of_range("\"" + name + "\" + " + std::to_string(offset) + " is not in memory");
    return v;
}

std::uint8_t Board::read_u8(const std::string& name, std::uint32_t offset) const {
    std::uint8_t v = 0;
    if (!bus().peek(symbol(name).address + offset, &v, 1))
        throw std::out_of_range("\"" + name + "\" + " + std::to_string(offset) + " is not in memory");
    return v;
}

std::vector<std::uint8_t> Board::read_bytes(const std::string& name) const {
    const ElfSymbol& s = symbol(name);
    std::vector<std::uint8_t> v(s.size);
    // An object of size zero gives an empty vector without touching the bus.
    if (!v.empty() && !bus().peek(s.address, v.data(), v.size()))
        throw std::out_of_range("\"" + name + "\" is not in memory");
    return v;
}

// Ends at the first NUL or at the object's end, so a char[4] filled with "ABCD" gives four
// characters.
std::string Board::read_string(const std::string& name) const {
    const auto bytes = read_bytes(name);
    std::string s;
    for (auto b : bytes) {
        if (b == 0) break;
        s.push_back(static_cast<char>(b));
    }
    return s;
}

void Board::write_u32(const std::string& name, std::uint32_t value, std::uint32_t offset) {
    if (!bus().poke(symbol(name).address + offset, &value, 4))
        throw std::out_of_range("\"" + name + "\" + " + std::to_string(offset) + " is not in memory");
}

void Board::write_u8(const std::string& name, std::uint8_t value, std::uint32_t offset) {
    if (!bus().poke(symbol(name).address + offset, &value, 1))
        throw std::out_of_range("\"" + name + "\" + " + std::to_string(offset) + " is not in memory");
}
// Runs a firmware function by setting up registers as for a normal call, with a breakpoint at the
// return address. The argument, symbol and fault checks come first, so a rejected call leaves the
// core untouched.
CallResult Board::call(const std::string& name, std::initializer_list<std::uint32_t> args, Cycle max_cycles) {
    if (args.size() > 4) throw std::invalid_argument("call(): at most four arguments");
    const ElfSymbol& fn = symbol(name);
    if (fn.kind != ElfSymbol::Kind::Function) throw std::invalid_argument("\"" + name + "\" is not a function");
    if (fault_) throw std::runtime_error("call(" + name + "): the board has stopped on a fault: " + fault_->summary());

    // The order matters: saved[13] is read below as SP and saved[16] as xPSR.
    constexpr Reg saved_regs[] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R4, Reg::R5, Reg::R6, Reg::R7,
                                  Reg::R8, Reg::R9, Reg::R10, Reg::R11, Reg::R12, Reg::SP, Reg::LR, Reg::PC,
                                  Reg::XPSR};
    std::uint32_t saved[std::size(saved_regs)];
    for (std::size_t i = 0; i < std::size(saved_regs); ++i) saved[i] = cpu().reg(saved_regs[i]);

    Reg arg_regs[] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3};
    std::size_t i = 0;
    for (std::uint32_t a : args) cpu().set_reg(arg_regs[i++], a);
    // A fresh, 8-byte aligned frame below whatever the interrupted code uses.
    cpu().set_reg(Reg::SP, (saved[13] - 64u) & ~7u);
    // Bit 0 keeps the core in Thumb state on return; the breakpoint and the PC comparisons use the
    // address without it.
    cpu().set_reg(Reg::LR, kCallReturnAddress | 1u);
    // The board may have stopped inside an IT block: the function starts outside it (Thumb state,
    // no IT bits, the exception number kept). The saved xPSR brings the block back afterwards.
    cpu().set_reg(Reg::XPSR, (saved[16] & 0x1FFu) | (1u << 24));
    cpu().set_reg(Reg::PC, fn.address);
    // Set on the core directly and not through hold(), so it is not in breakpoints_ and does not
    // count as a user's breakpoint.
    cpu().add_breakpoint(kCallReturnAddress);

    const Cycle start = clock_.now();
    const Cycle end = start + max_cycles;
    // Starting from Limit makes a call with max_cycles 0 end in the "did not return" error.
    StopReason r = StopReason::Limit;
    while (clock_.now() < end) {
        r = run_for(end - clock_.now());
        if (r == StopReason::Fault) break;
        if (r == StopReason::Breakpoint && cpu().reg(Reg::PC) == kCallReturnAddress) break;
        if (r == StopReason::Breakpoint) break;  // someone else's breakpoint: give up the call
    }
    // Removed before the checks that throw, so a failed call leaves no breakpoint at the return
    // address.
    cpu().remove_breakpoint(kCallReturnAddress);
    if (r == StopReason::Fault) throw std::runtime_error("call(" + name + ") faulted: " + fault_->summary());
    if (!(r == StopReason::Breakpoint && cpu().reg(Reg::PC) == kCallReturnAddress))
        throw std::runtime_error("call(" + name + ") did not return within " + std::to_string(max_cycles) + " cycles");
    // R0 and R1 must be read before the next line overwrites them with the saved values.
    CallResult result{cpu().reg(Reg::R0), cpu().reg(Reg::R1), clock_.now() - start};
    // Registers alone are put back; memory the function wrote and the simulated time it took
    // remain.
    for (std::size_t k = 0; k < std::size(saved_regs); ++k) cpu().set_reg(saved_regs[k], saved[k]);
    return result;
}

}  // namespace vboard
