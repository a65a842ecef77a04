/*
 * Acts faults out on the running board from the hooks the board calls. Loading an image drops what
 * was armed for the last one and injects the plan; a fault whose time is still ahead waits as a
 * clock event that queues it and asks the core to stop, and slice_ended then applies it. A flash
 * or clock fault is a single change. The others leave a watchpoint or breakpoint behind, and the
 * work goes on in claim_stop, which answers the stops, and in run_instead, which steps through a
 * function with a stuck register.
 */
#include "board/fault_injector.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "board/board.hpp"
#include "chip/hibernation.hpp"

namespace vboard {

namespace {
// Where an injected hang spins: the last words of flash, which no image here reaches (erased
// flash), so the image's own code and its checksum stay as they were. NOP; B back to the NOP:
// a loop that is not a branch to itself, so a hung handler is not taken for a stop in a
// default handler.
constexpr std::uint32_t kHangLoop = kFlashSize - 16;
// The branch sits at kHangLoop + 2 and Thumb reads the PC 4 bytes further on, at + 6; 0xE7FD
// carries the offset -6, which lands on the NOP.
constexpr std::uint16_t kHangLoopCode[2] = {0xBF00, 0xE7FD};
}  // namespace

// Breakpoints are released before their lists are cleared, since the lists are the only record
// here of the addresses held. Faults added later through inject are not in plan_ and so do not
// return with the next image.
void FaultInjector::image_loaded(Board& board) {
    for (auto id : events_) board.clock().cancel(id);
    events_.clear();
    due_faults_.clear();
    stuck_bits_.clear();
    for (const auto& r : stuck_registers_) board.release_breakpoint(r.start, *this);
    stuck_registers_.clear();
    for (auto a : hangs_) board.release_breakpoint(a, *this);
    hangs_.clear();
    for (const auto& f : plan_.faults) inject(f);
}

void FaultInjector::chip_reset(Board&) { hold_stuck_bits(); }

void FaultInjector::inject(const InjectedFault& fault) {
    if (!board_.image()) throw std::logic_error("inject: no image loaded");
    // Check the names now, so that a bad plan fails at once, not when its time comes.
    if (fault.kind == InjectedFaultKind::FlashBit || fault.kind == InjectedFaultKind::RamStuck) {
        const std::uint32_t a = resolve_address(fault.where);
        const bool ok = fault.kind == InjectedFaultKind::FlashBit ? Bus::in_flash(a, 1) : Bus::in_sram(a, 1);
        if (!ok)
            throw std::invalid_argument("fault \"" + vboard::describe(fault) + "\": the address is not in " +
                                        (fault.kind == InjectedFaultKind::FlashBit ? "flash" : "SRAM"));
    } else if (fault.kind == InjectedFaultKind::RegisterStuck || fault.kind == InjectedFaultKind::Hang) {
        const ElfSymbol* s = board_.image()->find(fault.where);
        if (s == nullptr || s->kind != ElfSymbol::Kind::Function)
            throw std::invalid_argument("fault \"" + vboard::describe(fault) + "\": no function \"" + fault.where + "\" in the image");
    }
    if (fault.at <= board_.now() || fault.at == 0) {
        apply(fault);
        return;
    }
    // The fault is captured by copy, since the caller's object may be gone by the time the event
    // fires.
    events_.push_back(board_.clock().schedule_at(fault.at, [this, fault] {
        due_faults_.push_back(fault);
        due_ = true;
        resume_ = true;
        board_.cpu().request_stop();
    }));
}

void FaultInjector::slice_ended(Board&) {
    if (!due_) return;
    due_ = false;
    auto due = std::move(due_faults_);
    due_faults_.clear();
    for (const auto& f : due) apply(f);
}

// A leading digit decides for a number, anything else is looked up as a symbol. Base 0 lets the
// prefix pick the radix: 0x20, 32 and 040 are the same value.
std::uint32_t FaultInjector::resolve_address(const std::string& where) const {
    std::string name = where;
    std::uint32_t offset = 0;
    if (const auto plus = where.find('+'); plus != std::string::npos) {
        name = where.substr(0, plus);
        offset = static_cast<std::uint32_t>(std::stoul(where.substr(plus + 1), nullptr, 0));
    }
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])))
        return static_cast<std::uint32_t>(std::stoul(name, nullptr, 0)) + offset;
    const ElfSymbol* s = board_.image()->find(name);
    if (s == nullptr) throw std::invalid_argument("no symbol \"" + name + "\" in the image");
    // Bit 0 of a function symbol marks Thumb code and is not part of the address: 0x1235 means
    // code at 0x1234. Data keeps its bit 0, since a byte may sit at an odd address.
    return (s->address & (s->kind == ElfSymbol::Kind::Function ? ~1u : ~0u)) + offset;
}

void FaultInjector::apply(const InjectedFault& f) {
    Cpu& cpu = board_.cpu();
    switch (f.kind) {
        case InjectedFaultKind::FlashBit: {
            const std::uint32_t a = resolve_address(f.where);
            std::uint8_t b = 0;
            board_.bus().peek(a, &b, 1);
            b = static_cast<std::uint8_t>(b ^ (1u << f.bit));
            board_.bus().poke(a, &b, 1);
            cpu.code_changed(a, 1);
            break;
        }
        case InjectedFaultKind::RamStuck: {
            const std::uint32_t a = resolve_address(f.where);
            stuck_bits_.push_back(StuckBit{a, static_cast<std::uint8_t>(1u << f.bit), f.level != 0});
            cpu.add_watchpoint(a, 1, WatchKind::Write);
            // The new bit is already in the list, so this forces it now and it reads as stuck
            // before the first store.
            hold_stuck_bits();
            break;
        }
        case InjectedFaultKind::RegisterStuck: {
            const ElfSymbol& s = board_.symbol(f.where);
            const std::uint32_t start = s.address & ~1u;
            // A symbol of size 0 would give an empty range that no PC matches; the minimum of 2
            // covers one halfword instruction.
            stuck_registers_.push_back(StuckRegister{start, start + std::max<std::uint32_t>(s.size, 2), f.reg, 1u << f.bit, f.level != 0});
            board_.hold_breakpoint(start, *this);
            break;
        }
        case InjectedFaultKind::Clock: board_.chip().hibernation().set_system_clock_error_ppm(f.ppm); break;
        case InjectedFaultKind::Hang: {
            const std::uint32_t a = board_.symbol(f.where).address & ~1u;
            hangs_.push_back(a);
            board_.hold_breakpoint(a, *this);
            break;
        }
    }
    emit(f);
}

void FaultInjector::emit(const InjectedFault& f) {
    // Indexed by the enum's value: the order must match InjectedFaultKind, and a new kind needs
    // its name here.
    static constexpr const char* kNames[] = {"flash-bit", "ram-stuck", "reg-stuck", "clock", "hang"};
    board_.events().emit("fault_injected", {{"kind", kNames[static_cast<int>(f.kind)]}, {"what", vboard::describe(f)}});
}

void FaultInjector::hold_stuck_bits() {
    for (const auto& b : stuck_bits_) {
        std::uint8_t v = 0;
        board_.bus().peek(b.address, &v, 1);
        v = static_cast<std::uint8_t>(b.level ? (v | b.mask) : (v & ~b.mask));
        board_.bus().poke(b.address, &v, 1);
    }
}

const FaultInjector::StuckRegister* FaultInjector::stuck_register_at(std::uint32_t pc) const {
    for (const auto& s : stuck_registers_)
        if (pc >= s.start && pc < s.end) return &s;
    return nullptr;
}

void FaultInjector::hold_stuck_register(const StuckRegister& s) {
    Cpu& cpu = board_.cpu();
    const Reg r = s.reg == 14 ? Reg::LR : static_cast<Reg>(s.reg);
    const std::uint32_t v = cpu.reg(r);
    cpu.set_reg(r, s.level ? (v | s.mask) : (v & ~s.mask));
}

std::optional<StopReason> FaultInjector::run_instead(Board& board, Cycle until) {
    if (stuck_registers_.empty()) return std::nullopt;
    const StuckRegister* s = stuck_register_at(board.cpu().reg(Reg::PC));
    if (s == nullptr) return std::nullopt;
    // Inside a function whose register bit is held: one instruction at a time while the PC is in
    // it, the bit held after each.
    Cpu& cpu = board.cpu();
    while (board.now() < until) {
        const std::uint32_t pc = cpu.reg(Reg::PC);
        if (pc < s->start || pc >= s->end) return StopReason::Limit;
        // Held before the step so that the first instruction already reads the stuck level, and
        // again after it so that a value just written, even by the instruction that leaves the
        // function, shows the bit.
        hold_stuck_register(*s);
        const std::optional<StopReason> r = cpu.step();
        if (!r) throw std::logic_error("a stuck register bit needs a core that steps; " + cpu.name() + " does not");
        hold_stuck_register(*s);
        if (*r == StopReason::Fault) return *r;
    }
    return StopReason::Limit;
}

bool FaultInjector::claim_stop(Board& board, StopReason why) {
    Cpu& cpu = board.cpu();
    if (why == StopReason::Watchpoint && !stuck_bits_.empty()) {
        // A store to a word with a stuck bit: the bit shows its stuck level again at once.
        const auto hit = cpu.watch_hit();
        if (!hit) return false;
        // A store may start below the stuck byte and still cover it, so 8 bytes from the hit are
        // taken as written: a hit at 0x20001000 matches a bit at 0x20001003, one at 0x20001004
        // does not.
        const bool ours = std::any_of(stuck_bits_.begin(), stuck_bits_.end(), [&](const StuckBit& b) {
            return hit->address <= b.address && b.address < hit->address + 8;
        });
        if (ours) hold_stuck_bits();
        return ours;
    }
    if (why == StopReason::Breakpoint) {
        const std::uint32_t pc = cpu.reg(Reg::PC);
        if (const auto h = std::find(hangs_.begin(), hangs_.end(), pc); h != hangs_.end()) {
            // The injected hang: from here the core spins in the loop at the top of flash.
            hangs_.erase(h);
            // A stuck register bit in the same function needs this breakpoint too, so it stays
            // held then.
            if (!stuck_register_at(pc)) board.release_breakpoint(pc, *this);
            board.bus().poke(kHangLoop, kHangLoopCode, sizeof kHangLoopCode);
            cpu.code_changed(kHangLoop, sizeof kHangLoopCode);
            cpu.set_reg(Reg::PC, kHangLoop);
            // The low nine bits of xPSR are the number of the active exception, 0 in thread mode.
            board.events().emit("fault_injected", {{"kind", "hang"},
                                                   {"at", board.describe(pc)},
                                                   {"handler_mode", (cpu.reg(Reg::XPSR) & 0x1FF) != 0}});
            return true;
        }
        return stuck_register_at(pc) != nullptr;  // stepped through at the run's next turn
    }
    if (why == StopReason::Requested && resume_) {
        // Cleared at once, so that a later stop request by someone else is not claimed.
        resume_ = false;
        return true;
    }
    return false;
}

}  // namespace vboard
