#include "board/board.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "cpu/m4_core.hpp"
#include "cpu/unicorn_cpu.hpp"
#include "debug/backtrace.hpp"
#include "debug/debug_info.hpp"

namespace vboard {

namespace {
constexpr std::uint32_t kStackPaint = 0xC5C5C5C5;
constexpr Cycle kRunUntilSlice = kCpuHz / 1000;  // 1 ms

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

Board::Board(BoardOptions options) : options_(std::move(options)) {
    for (int p = 0; p < kPortCount; ++p) {
        gpio_[p] = std::make_unique<Gpio>(static_cast<Port>(p), pins_, sysctl_, nvic_, &events_);
        bus_.map(gpio_base(static_cast<Port>(p)), kGpioSize, *gpio_[p]);
    }
    bus_.map(kSysctlBase, kSysctlSize, sysctl_);
    bus_.map(kScsBase, kScsSize, nvic_);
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
        cloud_ = std::make_unique<CloudService>(clock_, events_, options_.cloud);
        ModemConfig modem_config = options_.modem;
        if (modem_config.secret.empty()) modem_config.secret = options_.cloud.write_key;
        modem_ = std::make_unique<Modem>(clock_, *uarts_[5], events_, cloud_.get(), std::move(modem_config));
        modem_->set_faults(options_.modem_faults);
    }
    cpu_ = make_core(options_.core, bus_, clock_, exceptions_);
    nvic_.on_reset_request([this] { cpu_->request_stop(); });
}

Modem& Board::modem() {
    if (!modem_) throw std::logic_error("this board has no modem on UART5");
    return *modem_;
}

CloudService& Board::cloud() {
    if (!cloud_) throw std::logic_error("this board has no modem on UART5, so no cloud service");
    return *cloud_;
}

Board::~Board() = default;

PushButton& Board::button(const std::string& name) {
    if (name == "PF0") return button_pf0_;
    if (name == "PF4") return button_pf4_;
    throw std::invalid_argument("no button \"" + name + "\" (the board has PF0 and PF4)");
}

void Board::load_elf(const std::string& path) {
    ElfImage image = ElfImage::read_file(path);
    // Missing debug information only makes fault reports less precise.
    auto info = debug::DebugInfo::open(path);
    load_image(std::move(image));
    debug_info_ = std::move(info);
}

void Board::load_image(ElfImage image) {
    image_.reset();
    debug_info_.reset();
    std::vector<std::uint8_t> erased(kFlashSize, 0xFF);
    bus_.poke(kFlashBase, erased.data(), erased.size());
    image.load_into(bus_);
    image_ = std::move(image);
    reset();
}

void Board::reset() {
    nvic_.reset();
    sysctl_.reset();
    for (auto& g : gpio_) g->reset();
    for (auto& u : uarts_) u->reset();
    for (auto& t : timers_) t->reset();
    for (auto& t : wide_timers_) t->reset();
    pwm1_->reset();
    exceptions_.clear_fault();
    fault_.reset();
    fault_emitted_ = false;
    stack_painted_ = false;
    stack_overflow_reported_ = false;
    if (main_address_ && !is_user_breakpoint(*main_address_)) cpu_->remove_breakpoint(*main_address_);
    main_address_.reset();
    if (image_ && options_.paint_stack && image_->find("pui32Stack") != nullptr) {
        if (const ElfSymbol* m = image_->find("main"); m != nullptr && m->kind == ElfSymbol::Kind::Function) {
            main_address_ = m->address;
            cpu_->add_breakpoint(m->address);
        }
    }
    cpu_->reset();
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
        const StopReason r = cpu_->run(until);
        check_stack();
        if (nvic_.reset_requested() && r != StopReason::Fault) {
            // The firmware asked for a system reset: the chip restarts, the parts keep their state.
            events_.emit("reset", {{"cause", "SYSRESETREQ"}, {"pc", cpu_->reg(Reg::PC)}});
            reset();
            if (fault_) return StopReason::Fault;
            continue;
        }
        if (r == StopReason::Fault) {
            record_fault();
            return r;
        }
        if (r == StopReason::Breakpoint && main_address_ && cpu_->reg(Reg::PC) == *main_address_) {
            // Main is reached: the reset handler has cleared the stack; paint what is below SP.
            const std::uint32_t at = *main_address_;
            main_address_.reset();
            paint_stack();
            if (is_user_breakpoint(at)) return r;
            cpu_->remove_breakpoint(at);
            continue;
        }
        return r;
    }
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
    if (!(main_address_ && *main_address_ == address)) cpu_->remove_breakpoint(address);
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
