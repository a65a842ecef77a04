/*
 * Models a timer block that works either as one counter or as two halves, without simulating
 * single ticks. A counting half stores an anchor, a cycle and the count at that cycle; value()
 * works out the present count from it, and schedule() puts one event on the clock for the next
 * time-out. Register writes that start a half, reload it or set its count while it runs move the
 * anchor and schedule again. A time-out sets a raw status bit, and update_irq() turns raw status
 * and mask into the two interrupt levels. Unsplit, half A's state carries the whole counter.
 */
#include "chip/gp_timer.hpp"

#include <limits>

namespace vboard {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturates at kMax, which the callers read as "longer than any run"; a wrapped product would
// instead give a time-out far too early. The test of a also keeps the division from dividing by
// zero.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kMax / a) return kMax;
    return a * b;
}
}  // namespace

std::uint32_t GpTimer::base_of(Width w, int index) {
    static constexpr std::uint32_t kWide[6] = {0x40036000, 0x40037000, 0x4004C000,
                                               0x4004D000, 0x4004E000, 0x4004F000};
    if (index < 0 || index > 5) return 0;
    return w == Width::Narrow ? 0x40030000 + std::uint32_t(index) * kWindow : kWide[index];
}

// Gives timer A's interrupt number; update_irq() takes timer B's as the next one up, so the tables
// hold A's alone. The -1 for an index out of range keeps both lines from being driven.
int GpTimer::irq_a_of(Width w, int index) {
    static constexpr int kNarrow[6] = {19, 21, 23, 35, 70, 92};
    static constexpr int kWide[6] = {94, 96, 98, 100, 102, 104};
    if (index < 0 || index > 5) return -1;
    return w == Width::Narrow ? kNarrow[index] : kWide[index];
}

GpTimer::GpTimer(Width width, int index, Scheduler& clock, IrqSink& irq, ClockGate gate, EventLog* log)
    : width_(width), index_(index), irq_a_(irq_a_of(width, index)), clock_(clock), irq_sink_(irq),
      gate_(std::move(gate)), unmodelled_(base_of(width, index), log) {
    reset();
}

void GpTimer::reset() {
    // The events must be cancelled before the halves are overwritten, because their ids are lost
    // with the old contents and a stale time-out would then fire into the reset state. The
    // time-out counts are carried across the reset.
    clock_.cancel(a_.event);
    clock_.cancel(b_.event);
    const std::uint64_t ta = a_.timeouts, tb = b_.timeouts;
    a_ = Half{};
    b_ = Half{};
    a_.timeouts = ta;
    b_.timeouts = tb;
    b_.is_b = true;
    if (width_ == Width::Narrow) b_.ilr = kNarrowHalf.mask();
    a_.anchor_value = 0xFFFFFFFF;
    b_.anchor_value = width_ == Width::Narrow ? kNarrowHalf.mask() : 0xFFFFFFFF;
    cfg_ = ctl_ = imr_ = ris_ = sync_ = 0;
    // With status and mask now 0, this lowers a line that was still high.
    update_irq();
}

std::string GpTimer::name() const {
    return (width_ == Width::Narrow ? "TIMER" : "WTIMER") + std::to_string(index_);
}

std::uint64_t GpTimer::load(const Half& h) const {
    if (!split()) {
        if (width_ == Width::Narrow) return a_.ilr;
        return (std::uint64_t(b_.ilr) << 32) | a_.ilr;
    }
    return width_ == Width::Narrow ? kNarrowHalf.get(h.ilr) : h.ilr;
}

// The register holds the divisor less one: 0 counts every cycle, 9 every tenth. Unsplit, the
// prescaler has no effect.
std::uint64_t GpTimer::prescale(const Half& h) const {
    if (!split()) return 1;
    return (width_ == Width::Narrow ? (h.pr & Pr::kNarrowBits) : (h.pr & Pr::kWideBits)) + 1ull;
}

// A load of L lasts L + 1 counts, since 0 is a count too: load 999 with prescale register 9 gives
// 1000 * 10 = 10000 cycles. The largest load is caught first, as L + 1 would wrap to 0.
Cycle GpTimer::period(const Half& h) const {
    const std::uint64_t l = load(h);
    return l == kMax ? kMax : mul_sat(l + 1, prescale(h));
}

std::uint64_t GpTimer::value(const Half& h) const {
    if (!h.counting) return h.anchor_value;
    const std::uint64_t ticks = (clock_.now() - h.anchor) / prescale(h);
    if (counts_up(h)) {
        const std::uint64_t l = load(h);
        // Holds the count at its end until the time-out event has run, which may be some cycles
        // late. The min() keeps the subtraction from wrapping when the load is now below the
        // anchor value.
        return ticks >= l - std::min(l, h.anchor_value) ? l : h.anchor_value + ticks;
    }
    return ticks >= h.anchor_value ? 0 : h.anchor_value - ticks;
}

void GpTimer::schedule(Half& h) {
    clock_.cancel(h.event);
    h.event = 0;
    const std::uint64_t l = load(h);
    std::uint64_t ticks_left;
    // The extra tick is the one that leaves the final count: from 3 down, the counts 3, 2, 1, 0
    // take four ticks. An up-counter already past its load times out after one.
    if (counts_up(h)) ticks_left = (l >= h.anchor_value ? l - h.anchor_value : 0) + 1;
    else ticks_left = h.anchor_value == kMax ? kMax : h.anchor_value + 1;
    const std::uint64_t wait = mul_sat(ticks_left, prescale(h));
    if (wait == kMax || h.anchor > kMax - wait) return;  // beyond any run
    // Reckoned from the anchor, not from now, so that a late event does not shift the periods that
    // follow.
    const Cycle at = h.anchor + wait;
    h.event = clock_.schedule_at(at, [this, &h, at] { timeout(h, at); });
}

void GpTimer::start(Half& h) {
    h.counting = true;
    h.anchor = clock_.now();
    // Enabling begins a fresh period; the count left by stop() is not resumed.
    h.anchor_value = counts_up(h) ? 0 : load(h);
    schedule(h);
}

void GpTimer::stop(Half& h) {
    // The count must be taken while the half still counts as running, since value() returns the
    // old anchor value once counting is false.
    h.anchor_value = value(h);
    h.counting = false;
    clock_.cancel(h.event);
    h.event = 0;
}

void GpTimer::reload_now(Half& h) {
    h.anchor = clock_.now();
    h.anchor_value = load(h);
    schedule(h);
}

// `at` is the cycle the time-out fell due; the core may run the event a few cycles later, at its
// next instruction boundary, and the next period must not inherit that lateness.
void GpTimer::timeout(Half& h, Cycle at) {
    h.event = 0;
    ++h.timeouts;
    ris_ |= h.is_b ? INT_TBTO : INT_TATO;
    h.anchor = at;
    h.anchor_value = counts_up(h) ? 0 : load(h);
    if (one_shot(h)) {
        h.counting = false;
        // Clearing the enable bit lets software start the next shot by setting it again, because
        // the CTL write acts on a change from 0 to 1.
        ctl_ &= ~(h.is_b ? CTL_TBEN : CTL_TAEN);
    } else {
        schedule(h);
    }
    update_irq();
}

// Must follow every change of ris_ or imr_. The sink hears of a line only when its level changes,
// so an unmasked status bit holds the line high until it is cleared or masked.
void GpTimer::update_irq() {
    const std::uint32_t mis = ris_ & imr_;
    const bool a = (mis & Int::kTimerA) != 0;
    const bool b = (mis & Int::kTimerB) != 0;
    if (a != line_a_) {
        line_a_ = a;
        if (irq_a_ >= 0) irq_sink_.set_irq_level(irq_a_, a);
    }
    if (b != line_b_) {
        line_b_ = b;
        if (irq_a_ >= 0) irq_sink_.set_irq_level(irq_a_ + 1, b);
    }
}

std::uint32_t GpTimer::read(std::uint32_t offset, unsigned) {
    const bool narrow = width_ == Width::Narrow;
    switch (offset) {
    case CFG: return cfg_;
    case TAMR: return a_.mr;
    case TBMR: return b_.mr;
    case CTL: return ctl_;
    case SYNC: return sync_;
    case IMR: return imr_;
    case RIS: return ris_;
    case MIS: return ris_ & imr_;
    case TAILR: return split() && narrow ? kNarrowHalf.get(a_.ilr) : a_.ilr;
    case TBILR: return narrow ? kNarrowHalf.get(b_.ilr) : b_.ilr;
    case TAMATCHR: return a_.matchr;
    case TBMATCHR: return b_.matchr;
    case TAPR: return a_.pr;
    case TBPR: return b_.pr;
    case TAPMR: return a_.pmr;
    case TBPMR: return b_.pmr;
    case TAR:
    case TAV: return static_cast<std::uint32_t>(value(a_));
    case TBR:
    case TBV:
        if (split()) return static_cast<std::uint32_t>(value(b_));
        // Unsplit, timer B's registers show the upper part of A's counter: bits 16 and up when
        // narrow, the upper word when wide.
        return static_cast<std::uint32_t>(value(a_) >> (narrow ? 16 : 32));
    case PP: return narrow ? 0 : 1;
    case ICR: return 0;  // write-only
    default: unmodelled_.note(name(), offset, false); return 0;
    }
}

void GpTimer::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    const bool narrow = width_ == Width::Narrow;
    const std::uint32_t pr_mask = narrow ? Pr::kNarrowBits : Pr::kWideBits;
    switch (offset) {
    case CFG: cfg_ = value & Cfg::kBits; break;
    case TAMR: a_.mr = value & Mr::kBits; break;
    case TBMR: b_.mr = value & Mr::kBits; break;
    case CTL: {
        // The old value is kept to find the edges: writing CTL again with an enable bit already
        // set does not restart that half.
        const std::uint32_t old = ctl_;
        ctl_ = value & Ctl::kBits;
        if (!(old & CTL_TAEN) && (ctl_ & CTL_TAEN)) start(a_);
        else if ((old & CTL_TAEN) && !(ctl_ & CTL_TAEN)) stop(a_);
        // Timer B counts only in the split configuration.
        if (!(old & CTL_TBEN) && (ctl_ & CTL_TBEN) && split()) start(b_);
        else if ((old & CTL_TBEN) && !(ctl_ & CTL_TBEN) && b_.counting) stop(b_);
        break;
    }
    case SYNC: sync_ = value; break;  // kept; synchronised starts are not modelled
    case IMR: imr_ = value & Int::kBits; update_irq(); break;
    // Writing a 1 clears that status bit; zeros leave theirs alone.
    case ICR: ris_ &= ~(value & Int::kBits); update_irq(); break;
    case TAILR:
        a_.ilr = value;
        // TnILD defers a new interval load to the next time-out.
        if (a_.counting && !Mr::TnILD.in(a_.mr) && !counts_up(a_)) reload_now(a_);
        break;
    case TBILR: {
        b_.ilr = narrow ? kNarrowHalf.get(value) : value;
        Half& h = split() ? b_ : a_;  // unsplit, TBILR is the upper part of A's load
        if (h.counting && !Mr::TnILD.in(h.mr) && !counts_up(h)) reload_now(h);
        break;
    }
    case TAMATCHR: a_.matchr = value; break;
    case TBMATCHR: b_.matchr = value; break;
    case TAPR: a_.pr = value & pr_mask; break;
    case TBPR: b_.pr = value & pr_mask; break;
    case TAPMR: a_.pmr = value & pr_mask; break;
    case TBPMR: b_.pmr = value & pr_mask; break;
    case TAV:
    case TBV: {
        Half& h = (offset == TBV && split()) ? b_ : a_;
        std::uint64_t v = value;
        if (!split() && !narrow) {  // the two words of the 64-bit counter
            // A write replaces one word and keeps the other as it stands now: with the counter at
            // 0x100000005, writing 2 to TBV gives 0x200000005.
            const std::uint64_t cur = this->value(a_);
            v = offset == TAV ? (cur & 0xFFFFFFFF00000000ull) | value
                              : (cur & 0xFFFFFFFFull) | (std::uint64_t(value) << 32);
        } else if (split() && narrow) {
            v = kNarrowHalf.get(value);
        }
        // A running half goes on from the new value at once, so its time-out has to move too. On a
        // stopped one the value can be read back until the next start replaces it.
        if (h.counting) {
            h.anchor = clock_.now();
            h.anchor_value = v;
            schedule(h);
        } else {
            h.anchor_value = v;
        }
        break;
    }
    default: unmodelled_.note(name(), offset, true); break;
    }
}

}  // namespace vboard
