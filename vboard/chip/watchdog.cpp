#include "chip/watchdog.hpp"

#include "core/event_log.hpp"

namespace vboard {

Watchdog::Watchdog(Scheduler& clock, IrqSink& irq, EventLog* log, ClockGate gate)
    : clock_(clock), irq_(irq), log_(log), gate_(std::move(gate)), unmodelled_(kBase0, log) {
    reset();
}

void Watchdog::reset() {
    clock_.cancel(event_);
    event_ = 0;
    load_ = 0xFFFFFFFF;
    ctl_ = ris_ = test_ = 0;
    locked_ = false;
    locked_write_noted_ = false;
    anchor_ = clock_.now();
    anchor_value_ = 0xFFFFFFFF;
    update_irq();
}

std::uint32_t Watchdog::value() const {
    if (!counting()) return anchor_value_;
    const Cycle gone = clock_.now() - anchor_;
    return gone >= anchor_value_ ? 0 : anchor_value_ - static_cast<std::uint32_t>(gone);
}

void Watchdog::freeze() {
    anchor_value_ = value();
    anchor_ = clock_.now();
}

void Watchdog::reload() {
    anchor_value_ = load_;
    anchor_ = clock_.now();
    schedule();
}

Cycle Watchdog::deadline() const { return anchor_ + (anchor_value_ == 0 ? 1 : anchor_value_); }

void Watchdog::schedule() {
    if (!counting()) {
        clock_.cancel(event_);
        event_ = 0;
        return;
    }
    // A feed only moves the time-out later: the event already on the clock stays and, when it
    // comes, finds the new deadline and waits for it. Feeding thousands of times a second then
    // costs no scheduling at all. (A load of 0 times out at once and again every cycle.)
    const Cycle due = deadline();
    if (event_ != 0 && event_at_ <= due) return;
    clock_.cancel(event_);
    event_at_ = due;
    event_ = clock_.schedule_at(due, [this] { timeout(); });
}

void Watchdog::timeout() {
    event_ = 0;
    if (clock_.now() < deadline()) {
        schedule();  // fed since this event was set
        return;
    }
    ++timeouts_;
    const bool second = Ris::WDTRIS.in(ris_);
    ris_ |= Ris::WDTRIS.mask();
    update_irq();
    if (log_ != nullptr)
        log_->emit("watchdog", {{"timeout", timeouts_}, {"second", second}, {"reset", second && Ctl::RESEN.in(ctl_)}});
    if (second && Ctl::RESEN.in(ctl_)) {
        if (on_chip_reset_) on_chip_reset_();
        return;  // the board resets the chip, and this model with it
    }
    reload();
}

void Watchdog::update_irq() {
    const bool level = Ris::WDTRIS.in(ris_) && Ctl::INTEN.in(ctl_);
    if (level == line_) return;
    line_ = level;
    irq_.set_irq_level(kIrq, level);
}

void Watchdog::set_core_halted(bool halted) {
    if (halted == halted_) return;
    freeze();
    halted_ = halted;
    schedule();
}

std::uint32_t Watchdog::read(std::uint32_t offset, unsigned /*size*/) {
    switch (offset & ~3u) {
        case LOAD: return load_;
        case VALUE: return value();
        case CTL: return ctl_;
        case RIS: return ris_;
        case MIS: return Ctl::INTEN.in(ctl_) ? ris_ : 0;
        case TEST: return test_;
        case LOCK: return locked_ ? 1u : 0u;
        default: unmodelled_.note(name(), offset & ~3u, false); return 0;
    }
}

void Watchdog::write(std::uint32_t offset, std::uint32_t value, unsigned /*size*/) {
    offset &= ~3u;
    if (offset == LOCK) {
        locked_ = value != kUnlockKey;
        return;
    }
    if (locked_) {
        if (!locked_write_noted_ && log_ != nullptr)
            log_->emit("watchdog_locked_write", {{"address", kBase0 + offset}, {"value", value}});
        locked_write_noted_ = true;
        return;
    }
    switch (offset) {
        case LOAD:
            load_ = value;
            reload();
            return;
        case CTL: {
            // INTEN clears only by reset: a write may set it, never clear it.
            const bool was_running = running();
            ctl_ = (value & Ctl::kBits) | (ctl_ & Ctl::INTEN.mask());
            if (!was_running && running()) reload();
            update_irq();
            return;
        }
        case ICR:
            ris_ = 0;
            update_irq();
            reload();
            return;
        case TEST:
            freeze();
            test_ = value & Test::kBits;
            schedule();
            return;
        default: unmodelled_.note(name(), offset, true); return;
    }
}

}  // namespace vboard
