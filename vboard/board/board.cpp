#include "board/board.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

#include "board/image_account.hpp"
#include "cpu/m4_core.hpp"
#include "cpu/unicorn_cpu.hpp"
#include "debug/backtrace.hpp"
#include "debug/coverage_recorder.hpp"
#include "debug/debug_info.hpp"
#include "debug/lcov_tracefile.hpp"

namespace vboard {

namespace {
constexpr std::uint32_t kStackPaint = 0xC5C5C5C5;
constexpr Cycle kRunUntilSlice = kCpuHz / 1000;  // 1 ms
// Where an injected hang spins: the last words of flash, which no image here reaches (erased
// flash), so the image's own code and its checksum stay as they were. NOP; B back to the NOP:
// a loop that is not a branch to itself, so a hung handler is not taken for a stop in a
// default handler.
constexpr std::uint32_t kHangLoop = kFlashSize - 16;
constexpr std::uint16_t kHangLoopCode[2] = {0xBF00, 0xE7FD};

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

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}
}  // namespace

std::vector<std::string> core_names() { return {"unicorn", "m4", "m4-interpreter"}; }

std::unique_ptr<Cpu> make_core(const std::string& name, Bus& bus, Scheduler& clock, ExceptionModel& exceptions) {
    if (name == "unicorn") return std::make_unique<UnicornCpu>(bus, clock, exceptions);
    if (name == "m4") return std::make_unique<M4Core>(bus, clock, exceptions);
    if (name == "m4-interpreter") {
        // Our core without its translation to host code: to cross-check a suspicious run.
        auto core = std::make_unique<M4Core>(bus, clock, exceptions);
        core->set_translation(false);
        return core;
    }
    throw std::invalid_argument("unknown core \"" + name + "\" (known: m4, m4-interpreter, unicorn)");
}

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

Board::Board(BoardOptions options) : options_(std::move(options)) {
    // A chip reset resets the devices in this order: the interrupt controller and system control
    // first, the peripherals after.
    bus_.map(kScsBase, kScsSize, nvic_);
    bus_.map(kSysctlBase, kSysctlSize, sysctl_);
    bus_.map(Watchdog::kBase0, Watchdog::kWindow, watchdog_);
    bus_.map(Hibernation::kBase, Hibernation::kWindow, hib_);
    for (int p = 0; p < kPortCount; ++p) {
        gpio_[p] = std::make_unique<Gpio>(static_cast<Port>(p), pins_, sysctl_, nvic_, &events_);
        bus_.map(gpio_base(static_cast<Port>(p)), kGpioSize, *gpio_[p]);
    }
    watchdog_.on_chip_reset([this] {
        watchdog_reset_ = true;
        cpu_->request_stop();
    });
    for (int n = 0; n < 8; ++n) {
        uarts_[n] = std::make_unique<Uart>(n, clock_, nvic_, &events_,
                                           [this, n] { return sysctl_.clocked(Gate::Uart, n); });
        bus_.map(Uart::base_of(n), Uart::kWindow, *uarts_[n]);
    }
    for (int n = 0; n < 6; ++n) {
        timers_[n] = std::make_unique<GpTimer>(GpTimer::Width::Narrow, n, clock_, nvic_,
                                               [this, n] { return sysctl_.clocked(Gate::Timer, n); });
        bus_.map(GpTimer::base_of(GpTimer::Width::Narrow, n), GpTimer::kWindow, *timers_[n]);
        wide_timers_[n] = std::make_unique<GpTimer>(GpTimer::Width::Wide, n, clock_, nvic_,
                                                    [this, n] { return sysctl_.clocked(Gate::WideTimer, n); });
        bus_.map(GpTimer::base_of(GpTimer::Width::Wide, n), GpTimer::kWindow, *wide_timers_[n]);
    }
    pwm1_ = std::make_unique<Pwm>(clock_, [this] { return sysctl_.clocked(Gate::Pwm, 1); },
                                  [this] { return sysctl_.rcc(); });
    bus_.map(Pwm::kBase1, Pwm::kWindow, *pwm1_);
    // M1PWM0 and M1PWM1 are function 5 of PD0 and PD1.
    pwm1_->on_output([this](int n, bool level) {
        gpio(Port::D).set_alternate_output(n, 5, level ? Drive::High : Drive::Low);
    });
    gpio(Port::D).set_alternate_output(0, 5, Drive::Low);
    gpio(Port::D).set_alternate_output(1, 5, Drive::Low);

    terminal_ = std::make_unique<OperatorTerminal>(*uarts_[0], clock_, &events_);
    lcd_ = std::make_unique<Hd44780Lcd>(pins_, clock_, &events_);
    seg7_ = std::make_unique<SevenSegmentDisplay>(pins_, clock_, &events_);
    motor_ = std::make_unique<MotorDrive>(pins_, clock_, &events_);
    if (options_.connect_modem) {
        cloud_ = std::make_unique<CloudService>(clock_, events_, options_.cloud.value_or(CloudConfig{}));
        ModemConfig modem_config = options_.modem;
        if (modem_config.secret.empty() && options_.cloud) modem_config.secret = options_.cloud->write_key;
        modem_ = std::make_unique<Modem>(clock_, *uarts_[5], events_, cloud_.get(), std::move(modem_config));
        modem_->set_faults(options_.modem_faults);
    }
    button_pf0_.set_bounce(options_.button_bounce);
    button_pf4_.set_bounce(options_.button_bounce);
    cpu_ = make_core(options_.core, bus_, clock_, exceptions_);
    nvic_.on_reset_request([this] { cpu_->request_stop(); });
    if (const char* dir = std::getenv("SUDORA_COVERAGE_DIR"); dir != nullptr) suite_coverage_dir_ = dir;
}

Modem& Board::modem() {
    if (!modem_) throw std::logic_error("this board has no modem on UART5");
    return *modem_;
}

CloudService& Board::cloud() {
    if (!cloud_) throw std::logic_error("this board has no modem on UART5, so no cloud service");
    return *cloud_;
}

Board::~Board() {
    try {
        write_suite_coverage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard: coverage not written: %s\n", e.what());
    }
}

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
    if (observers_.empty()) return cpu_->set_observer(nullptr);
    if (observers_.size() == 1) return cpu_->set_observer(&observers_.only());
    return cpu_->set_observer(&observers_);
}

void Board::write_suite_coverage() {
    if (!suite_coverage_) return;
    auto recorder = std::move(suite_coverage_);
    remove_observer(*recorder);
    if (!debug_info_) return;
    const std::string path = suite_coverage_dir_ + "/" + suite_coverage_image_ + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                             std::to_string(suite_coverage_files_++) + ".info";
    std::filesystem::create_directories(suite_coverage_dir_);
    std::ofstream out(path);
    debug::write_lcov(out, *recorder, *debug_info_, suite_coverage_image_);
    if (!out) throw std::runtime_error("cannot write " + path);
}

PushButton& Board::button(const std::string& name) {
    if (name == "PF0") return button_pf0_;
    if (name == "PF4") return button_pf4_;
    throw std::invalid_argument("no button \"" + name + "\" (the board has PF0 and PF4)");
}

void Board::load_elf(const std::string& path) {
    ElfImage image = ElfImage::read_file(path);
    // Missing debug information only makes fault reports less precise.
    auto info = debug::DebugInfo::from_image(image);
    write_suite_coverage();
    load_image(std::move(image));
    debug_info_ = std::move(info);
    if (!suite_coverage_dir_.empty() && debug_info_ && debug_info_->has_lines()) {
        suite_coverage_image_ = std::filesystem::path(path).stem().string();
        suite_coverage_ = std::make_unique<debug::CoverageRecorder>(bus_.flash());
        if (!add_observer(*suite_coverage_)) suite_coverage_.reset();
        else suite_coverage_->reset(cpu_->reg(Reg::PC), clock_.now());
    }
}

void Board::load_image(ElfImage image) {
    image_.reset();
    debug_info_.reset();
    std::vector<std::uint8_t> erased(kFlashSize, 0xFF);
    bus_.poke(kFlashBase, erased.data(), erased.size());
    image.load_into(bus_);
    if (cloud_ && !options_.cloud) {
        ImageAccount account = read_image_account(image);
        const std::string key = account.write_key.value_or("");
        cloud_->set_account(account.update_host.value_or(""), key);
        if (options_.modem.secret.empty()) modem_->set_secret(key);
    }
    image_ = std::move(image);
    // A power-on: the reset cause is POR alone, the hibernation module starts from nothing, and
    // the injected faults of the options take effect (timed ones from their start on).
    sysctl_.power_on();
    hib_.power_on();
    for (auto id : injection_events_) clock_.cancel(id);
    injection_events_.clear();
    due_injections_.clear();
    stuck_bits_.clear();
    for (const auto& r : stuck_registers_)
        if (!is_user_breakpoint(r.start)) cpu_->remove_breakpoint(r.start);
    stuck_registers_.clear();
    for (auto a : hang_breakpoints_)
        if (!is_user_breakpoint(a)) cpu_->remove_breakpoint(a);
    hang_breakpoints_.clear();
    for (const auto& f : options_.faults.faults) inject(f);
    reset_chip();
}

void Board::reset() {
    sysctl_.note_reset(resc::kExternal);
    reset_chip();
}

void Board::reset_chip() {
    bus_.reset_devices();  // every chip model, as each is mapped on the bus
    watchdog_reset_ = false;
    exceptions_.clear_fault();
    fault_.reset();
    fault_emitted_ = false;
    stack_painted_ = false;
    stack_overflow_reported_ = false;
    if (main_address_ && !is_user_breakpoint(*main_address_) && !is_injection_breakpoint(*main_address_))
        cpu_->remove_breakpoint(*main_address_);
    main_address_.reset();
    if (image_ && options_.paint_stack && image_->find("pui32Stack") != nullptr) {
        if (const ElfSymbol* m = image_->find("main"); m != nullptr && m->kind == ElfSymbol::Kind::Function) {
            main_address_ = m->address;
            cpu_->add_breakpoint(m->address);
        }
    }
    cpu_->reset();
    hold_stuck_bits();
    lowest_sp_ = cpu_->reg(Reg::MSP);
    if (cpu_->fault()) record_fault();
}

void Board::paint_stack() {
    stack_painted_ = true;
    const ElfSymbol* s = image_->find("pui32Stack");
    const std::uint32_t sp = cpu_->reg(Reg::SP);
    for (std::uint32_t a = s->address; a + 4 <= sp && a + 4 <= s->address + s->size; a += 4)
        bus_.poke(a, &kStackPaint, 4);
}

StopReason Board::run_for(Cycle cycles) {
    const Cycle until = clock_.now() + cycles;
    for (;;) {
        if (!stuck_registers_.empty() && !fault_) {
            // Inside a function whose register bit is held: step through it first.
            if (const StuckRegister* s = stuck_register_at(cpu_->reg(Reg::PC))) {
                const StopReason r = run_stuck_register(*s, until);
                if (r != StopReason::Limit || clock_.now() >= until) {
                    if (r == StopReason::Fault) record_fault();
                    return r;
                }
                continue;
            }
        }
        const StopReason r = cpu_->run(until);
        check_stack();
        if (injection_due_) apply_due_injections();
        if (watchdog_reset_ && r != StopReason::Fault) {
            // The watchdog's second time-out: the chip restarts, the parts keep their state.
            events_.emit("reset", {{"cause", "WDT0"}, {"pc", cpu_->reg(Reg::PC)}});
            sysctl_.note_reset(resc::kWatchdog0);
            reset_chip();
            if (fault_) return StopReason::Fault;
            continue;
        }
        if (nvic_.reset_requested() && r != StopReason::Fault) {
            // The firmware asked for a system reset: the chip restarts, the parts keep their state.
            events_.emit("reset", {{"cause", "SYSRESETREQ"}, {"pc", cpu_->reg(Reg::PC)}});
            sysctl_.note_reset(resc::kSoftware);
            reset_chip();
            if (fault_) return StopReason::Fault;
            continue;
        }
        if (r == StopReason::Fault) {
            record_fault();
            return r;
        }
        if (r == StopReason::Watchpoint && !stuck_bits_.empty()) {
            // A store to a word with a stuck bit: the bit shows its stuck level again at once.
            if (const auto hit = cpu_->watch_hit()) {
                const bool ours = std::any_of(stuck_bits_.begin(), stuck_bits_.end(), [&](const StuckBit& b) {
                    return hit->address <= b.address && b.address < hit->address + 8;
                });
                if (ours) {
                    hold_stuck_bits();
                    if (clock_.now() >= until) return StopReason::Limit;
                    continue;
                }
            }
        }
        if (r == StopReason::Breakpoint && main_address_ && cpu_->reg(Reg::PC) == *main_address_) {
            // Main is reached: the reset handler has cleared the stack; paint what is below SP.
            const std::uint32_t at = *main_address_;
            main_address_.reset();
            paint_stack();
            if (is_user_breakpoint(at)) return r;
            if (!is_injection_breakpoint(at)) cpu_->remove_breakpoint(at);
            continue;
        }
        if (r == StopReason::Breakpoint && !is_user_breakpoint(cpu_->reg(Reg::PC))) {
            const std::uint32_t pc = cpu_->reg(Reg::PC);
            if (const auto h = std::find(hang_breakpoints_.begin(), hang_breakpoints_.end(), pc); h != hang_breakpoints_.end()) {
                // The injected hang: from here the core spins in the loop at the top of flash.
                hang_breakpoints_.erase(h);
                if (!(main_address_ && *main_address_ == pc) && !stuck_register_at(pc)) cpu_->remove_breakpoint(pc);
                bus_.poke(kHangLoop, kHangLoopCode, sizeof kHangLoopCode);
                cpu_->code_changed(kHangLoop, sizeof kHangLoopCode);
                cpu_->set_reg(Reg::PC, kHangLoop);
                events_.emit("fault_injected", {{"kind", "hang"}, {"at", describe(pc)}, {"handler_mode", (cpu_->reg(Reg::XPSR) & 0x1FF) != 0}});
                continue;
            }
            if (stuck_register_at(pc) != nullptr) continue;  // stepped through at the loop's top
        }
        if (r == StopReason::Requested && clock_.now() < until && resume_after_injection_) {
            resume_after_injection_ = false;
            continue;
        }
        return r;
    }
}

void Board::inject(const InjectedFault& fault) {
    if (!image_) throw std::logic_error("inject: no image loaded");
    // Check the names now, so that a bad plan fails at once, not when its time comes.
    if (fault.kind == InjectedFaultKind::FlashBit || fault.kind == InjectedFaultKind::RamStuck) {
        const std::uint32_t a = resolve_address(fault.where);
        const bool ok = fault.kind == InjectedFaultKind::FlashBit ? Bus::in_flash(a, 1) : Bus::in_sram(a, 1);
        if (!ok)
            throw std::invalid_argument("fault \"" + vboard::describe(fault) + "\": the address is not in " +
                                        (fault.kind == InjectedFaultKind::FlashBit ? "flash" : "SRAM"));
    } else if (fault.kind == InjectedFaultKind::RegisterStuck || fault.kind == InjectedFaultKind::Hang) {
        const ElfSymbol* s = image_->find(fault.where);
        if (s == nullptr || s->kind != ElfSymbol::Kind::Function)
            throw std::invalid_argument("fault \"" + vboard::describe(fault) + "\": no function \"" + fault.where + "\" in the image");
    }
    if (fault.at <= clock_.now() || fault.at == 0) {
        apply_injection(fault);
        return;
    }
    injection_events_.push_back(clock_.schedule_at(fault.at, [this, fault] {
        due_injections_.push_back(fault);
        injection_due_ = true;
        resume_after_injection_ = true;
        cpu_->request_stop();
    }));
}

void Board::apply_due_injections() {
    injection_due_ = false;
    auto due = std::move(due_injections_);
    due_injections_.clear();
    for (const auto& f : due) apply_injection(f);
}

std::uint32_t Board::resolve_address(const std::string& where) const {
    std::string name = where;
    std::uint32_t offset = 0;
    if (const auto plus = where.find('+'); plus != std::string::npos) {
        name = where.substr(0, plus);
        offset = static_cast<std::uint32_t>(std::stoul(where.substr(plus + 1), nullptr, 0));
    }
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])))
        return static_cast<std::uint32_t>(std::stoul(name, nullptr, 0)) + offset;
    const ElfSymbol* s = image_->find(name);
    if (s == nullptr) throw std::invalid_argument("no symbol \"" + name + "\" in the image");
    return (s->address & (s->kind == ElfSymbol::Kind::Function ? ~1u : ~0u)) + offset;
}

void Board::apply_injection(const InjectedFault& f) {
    switch (f.kind) {
        case InjectedFaultKind::FlashBit: {
            const std::uint32_t a = resolve_address(f.where);
            std::uint8_t b = 0;
            bus_.peek(a, &b, 1);
            b = static_cast<std::uint8_t>(b ^ (1u << f.bit));
            bus_.poke(a, &b, 1);
            cpu_->code_changed(a, 1);
            break;
        }
        case InjectedFaultKind::RamStuck: {
            const std::uint32_t a = resolve_address(f.where);
            stuck_bits_.push_back(StuckBit{a, static_cast<std::uint8_t>(1u << f.bit), f.level != 0});
            cpu_->add_watchpoint(a, 1, WatchKind::Write);
            hold_stuck_bits();
            break;
        }
        case InjectedFaultKind::RegisterStuck: {
            const ElfSymbol& s = symbol(f.where);
            const std::uint32_t start = s.address & ~1u;
            stuck_registers_.push_back(StuckRegister{start, start + std::max<std::uint32_t>(s.size, 2), f.reg, 1u << f.bit, f.level != 0});
            cpu_->add_breakpoint(start);
            break;
        }
        case InjectedFaultKind::Clock: hib_.set_system_clock_error_ppm(f.ppm); break;
        case InjectedFaultKind::Hang: {
            const std::uint32_t a = symbol(f.where).address & ~1u;
            hang_breakpoints_.push_back(a);
            cpu_->add_breakpoint(a);
            break;
        }
    }
    emit_injection(f);
}

void Board::emit_injection(const InjectedFault& f) {
    static constexpr const char* kNames[] = {"flash-bit", "ram-stuck", "reg-stuck", "clock", "hang"};
    events_.emit("fault_injected", {{"kind", kNames[static_cast<int>(f.kind)]}, {"what", vboard::describe(f)}});
}

void Board::hold_stuck_bits() {
    for (const auto& b : stuck_bits_) {
        std::uint8_t v = 0;
        bus_.peek(b.address, &v, 1);
        v = static_cast<std::uint8_t>(b.level ? (v | b.mask) : (v & ~b.mask));
        bus_.poke(b.address, &v, 1);
    }
}

const Board::StuckRegister* Board::stuck_register_at(std::uint32_t pc) const {
    for (const auto& s : stuck_registers_)
        if (pc >= s.start && pc < s.end) return &s;
    return nullptr;
}

void Board::hold_stuck_register(const StuckRegister& s) {
    const Reg r = s.reg == 14 ? Reg::LR : static_cast<Reg>(s.reg);
    const std::uint32_t v = cpu_->reg(r);
    cpu_->set_reg(r, s.level ? (v | s.mask) : (v & ~s.mask));
}

StopReason Board::run_stuck_register(const StuckRegister& s, Cycle until) {
    // One instruction at a time while the PC is in the function, the bit held after each.
    while (clock_.now() < until) {
        const std::uint32_t pc = cpu_->reg(Reg::PC);
        if (pc < s.start || pc >= s.end) return StopReason::Limit;
        hold_stuck_register(s);
        const std::optional<StopReason> r = cpu_->step();
        if (!r) throw std::logic_error("a stuck register bit needs a core that steps; " + cpu_->name() + " does not");
        hold_stuck_register(s);
        if (*r == StopReason::Fault) return *r;
    }
    return StopReason::Limit;
}

bool Board::is_injection_breakpoint(std::uint32_t address) const {
    return std::find(hang_breakpoints_.begin(), hang_breakpoints_.end(), address) != hang_breakpoints_.end() ||
           stuck_register_at(address) != nullptr;
}

bool Board::run_until(const std::function<bool()>& done, Cycle max_cycles) {
    if (done()) return true;
    const Cycle end = clock_.now() + max_cycles;
    // Every event of the log ends the slice, so the predicate is looked at promptly.
    bool event_seen = false;
    events_.observe([&event_seen, this](const Event&) {
        if (!event_seen) {
            event_seen = true;
            cpu_->request_stop();
        }
    });
    bool result = false;
    while (clock_.now() < end) {
        event_seen = false;
        const StopReason r = run_for(std::min(kRunUntilSlice, end - clock_.now()));
        if (done()) {
            result = true;
            break;
        }
        if (r == StopReason::Fault || r == StopReason::Breakpoint) break;
    }
    events_.pop_observer();
    return result;
}

bool Board::run_to(const std::string& name, Cycle max_cycles) {
    const std::uint32_t at = symbol(name).address;
    const bool had = is_user_breakpoint(at);
    if (!had) add_breakpoint(at);
    const Cycle end = clock_.now() + max_cycles;
    bool reached = false;
    while (clock_.now() < end) {
        const StopReason r = run_for(end - clock_.now());
        if (r == StopReason::Breakpoint && cpu_->reg(Reg::PC) == at) {
            reached = true;
            break;
        }
        if (r != StopReason::Requested) break;
    }
    if (!had) remove_breakpoint(at);
    return reached;
}

bool Board::is_user_breakpoint(std::uint32_t address) const {
    return std::find(user_breakpoints_.begin(), user_breakpoints_.end(), address & ~1u) != user_breakpoints_.end();
}

void Board::set_debugger_breakpoint(std::uint32_t addr, bool on) {
    if (on) add_breakpoint(addr);
    else remove_breakpoint(addr);
}

void Board::add_breakpoint(std::uint32_t address) {
    address &= ~1u;
    if (!is_user_breakpoint(address)) user_breakpoints_.push_back(address);
    cpu_->add_breakpoint(address);
}

void Board::remove_breakpoint(std::uint32_t address) {
    address &= ~1u;
    user_breakpoints_.erase(std::remove(user_breakpoints_.begin(), user_breakpoints_.end(), address),
                            user_breakpoints_.end());
    if (!(main_address_ && *main_address_ == address) && !is_injection_breakpoint(address)) cpu_->remove_breakpoint(address);
}

void Board::check_stack() {
    lowest_sp_ = std::min({lowest_sp_, cpu_->reg(Reg::MSP), cpu_->lowest_stack_pointer()});
    if (stack_overflow_reported_ || !image_) return;
    const ElfSymbol* s = image_->find("pui32Stack");
    if (s == nullptr) return;
    // Two signs: a stack pointer below the array (from cores that track it), or the paint gone
    // from the array's lowest word (the whole stack was used, whatever the core).
    std::uint32_t bottom = kStackPaint;
    if (stack_painted_) bus_.peek(s->address, &bottom, 4);
    const bool below = lowest_sp_ < s->address;
    if (!below && bottom == kStackPaint) return;
    stack_overflow_reported_ = true;
    nlohmann::json fields = {{"stack_start", s->address},
                             {"pc", cpu_->reg(Reg::PC)},
                             {"symbol", describe(cpu_->reg(Reg::PC))},
                             {"evidence", below ? "stack pointer below the stack" : "the stack's lowest word was written"}};
    if (below) {
        fields["sp"] = lowest_sp_;
        fields["below_by"] = s->address - lowest_sp_;
    }
    events_.emit("stack_overflow", fields);
}

void Board::record_fault() {
    const auto f = cpu_->fault();
    if (!f) return;
    if (fault_emitted_ && fault_) return;  // reported already; the core stays where it stopped
    BoardFault bf;
    bf.report = *f;
    bf.symbol = describe(f->pc);
    nlohmann::json frames = nlohmann::json::array();
    if (debug_info_) {
        if (const auto line = debug_info_->line_for(f->pc)) bf.source = line->text();
        const auto trace = debug::backtrace(*debug_info_, *cpu_, [this](std::uint32_t a, std::uint32_t& v) {
            return bus_.peek(a, &v, 4);
        });
        for (const auto& fr : trace) {
            bf.backtrace.push_back(fr.text());
            frames.push_back(fr.text());
        }
    }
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

const ElfSymbol& Board::symbol(const std::string& name) const {
    if (!image_) throw std::out_of_range("no image loaded (looking for \"" + name + "\")");
    const ElfSymbol* s = image_->find(name);
    if (s == nullptr) throw std::out_of_range("no symbol \"" + name + "\" in the image");
    return *s;
}

std::string Board::describe(std::uint32_t address) const {
    return image_ ? image_->describe(address) : hex(address);
}

std::uint32_t Board::read_u32(const std::string& name, std::uint32_t offset) const {
    std::uint32_t v = 0;
    if (!bus_.peek(symbol(name).address + offset, &v, 4))
        throw std::out_of_range("\"" + name + "\" + " + std::to_string(offset) + " is not in memory");
    return v;
}

std::uint8_t Board::read_u8(const std::string& name, std::uint32_t offset) const {
    std::uint8_t v = 0;
    if (!bus_.peek(symbol(name).address + offset, &v, 1))
        throw std::out_of_range("\"" + name + "\" + " + std::to_string(offset) + " is not in memory");
    return v;
}

std::vector<std::uint8_t> Board::read_bytes(const std::string& name) const {
    const ElfSymbol& s = symbol(name);
    std::vector<std::uint8_t> v(s.size);
    if (!v.empty() && !bus_.peek(s.address, v.data(), v.size()))
        throw std::out_of_range("\"" + name + "\" is not in memory");
    return v;
}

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
    if (!bus_.poke(symbol(name).address + offset, &value, 4))
        throw std::out_of_range("\"" + name + "\" + " + std::to_string(offset) + " is not in memory");
}

void Board::write_u8(const std::string& name, std::uint8_t value, std::uint32_t offset) {
    if (!bus_.poke(symbol(name).address + offset, &value, 1))
        throw std::out_of_range("\"" + name + "\" + " + std::to_string(offset) + " is not in memory");
}

CallResult Board::call(const std::string& name, std::initializer_list<std::uint32_t> args, Cycle max_cycles) {
    if (args.size() > 4) throw std::invalid_argument("call(): at most four arguments");
    const ElfSymbol& fn = symbol(name);
    if (fn.kind != ElfSymbol::Kind::Function) throw std::invalid_argument("\"" + name + "\" is not a function");
    if (fault_) throw std::runtime_error("call(" + name + "): the board has stopped on a fault: " + fault_->summary());

    constexpr Reg saved_regs[] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R4, Reg::R5, Reg::R6, Reg::R7,
                                  Reg::R8, Reg::R9, Reg::R10, Reg::R11, Reg::R12, Reg::SP, Reg::LR, Reg::PC,
                                  Reg::XPSR};
    std::uint32_t saved[std::size(saved_regs)];
    for (std::size_t i = 0; i < std::size(saved_regs); ++i) saved[i] = cpu_->reg(saved_regs[i]);

    Reg arg_regs[] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3};
    std::size_t i = 0;
    for (std::uint32_t a : args) cpu_->set_reg(arg_regs[i++], a);
    // A fresh, 8-byte aligned frame below whatever the interrupted code uses.
    cpu_->set_reg(Reg::SP, (saved[13] - 64u) & ~7u);
    cpu_->set_reg(Reg::LR, kCallReturnAddress | 1u);
    // The board may have stopped inside an IT block: the function starts outside it (Thumb state,
    // no IT bits, the exception number kept). The saved xPSR brings the block back afterwards.
    cpu_->set_reg(Reg::XPSR, (saved[16] & 0x1FFu) | (1u << 24));
    cpu_->set_reg(Reg::PC, fn.address);
    cpu_->add_breakpoint(kCallReturnAddress);

    const Cycle start = clock_.now();
    const Cycle end = start + max_cycles;
    StopReason r = StopReason::Limit;
    while (clock_.now() < end) {
        r = run_for(end - clock_.now());
        if (r == StopReason::Fault) break;
        if (r == StopReason::Breakpoint && cpu_->reg(Reg::PC) == kCallReturnAddress) break;
        if (r == StopReason::Breakpoint) break;  // someone else's breakpoint: give up the call
    }
    cpu_->remove_breakpoint(kCallReturnAddress);
    if (r == StopReason::Fault) throw std::runtime_error("call(" + name + ") faulted: " + fault_->summary());
    if (!(r == StopReason::Breakpoint && cpu_->reg(Reg::PC) == kCallReturnAddress))
        throw std::runtime_error("call(" + name + ") did not return within " + std::to_string(max_cycles) + " cycles");
    CallResult result{cpu_->reg(Reg::R0), cpu_->reg(Reg::R1), clock_.now() - start};
    for (std::size_t k = 0; k < std::size(saved_regs); ++k) cpu_->set_reg(saved_regs[k], saved[k]);
    return result;
}

std::optional<std::uint32_t> Board::stack_high_water() const {
    if (!image_ || !stack_painted_) return std::nullopt;
    const ElfSymbol* s = image_->find("pui32Stack");
    if (s == nullptr) return std::nullopt;
    std::uint32_t a = s->address;
    const std::uint32_t end = s->address + s->size;
    for (; a + 4 <= end; a += 4) {
        std::uint32_t w = 0;
        bus_.peek(a, &w, 4);
        if (w != kStackPaint) break;
    }
    return end - a;
}

std::uint32_t Board::lowest_stack_pointer() const { return lowest_sp_; }

}  // namespace vboard
