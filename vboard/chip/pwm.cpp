#include "chip/pwm.hpp"

#include "chip/sysctl.hpp"

#include <algorithm>

namespace vboard {

namespace {
// An action field's value at bit 0, once shifted down (every action field is 2 bits).
constexpr std::uint32_t kActionBits = Pwm::Gen::ACTZERO.mask();
}  // namespace

Pwm::Pwm(Scheduler& clock, ClockGate gate, RccSource rcc)
    : clock_(clock), gate_(std::move(gate)), rcc_(std::move(rcc)) {}

Pwm::~Pwm() { clock_.cancel(event_); }

void Pwm::reset() {
    clock_.cancel(event_);
    event_ = 0;
    regs_.fill(0);
    ctl0_ = load_w_ = cmpa_w_ = cmpb_w_ = gena_ = genb_ = 0;
    load_ = cmpa_ = cmpb_ = 0;
    running_ = false;
    frozen_count_ = 0;
    points_.clear();
    points_valid_ = false;
    acting_ = 0;
    gen_level_[0] = gen_level_[1] = false;
    update_pins();
}

std::uint32_t Pwm::divider() const {
    if (!rcc_) return 1;
    return rcc::pwm_clock_divisor(rcc_());
}

std::uint32_t Pwm::period_clocks() const {
    // LOAD 0 would make an up/down period of zero clocks, so it is held at 1; this also keeps the
    // modulo in count_now() from dividing by zero.
    if (up_down()) return std::max<std::uint32_t>(2 * load_, 1);
    return load_ + 1;
}

std::uint32_t Pwm::count_now() const {
    if (!running_) return frozen_count_;
    const std::uint32_t t = static_cast<std::uint32_t>((clock_.now() - period_start_) / div_) % period_clocks();
    // The second half of an up/down period mirrors the first: with LOAD 100, t = 170 reads 200 -
    // 170 = 30.
    if (up_down()) return t <= load_ ? t : 2 * load_ - t;
    return load_ - t;
}

void Pwm::start() {
    running_ = true;
    begin_period(clock_.now());
}

void Pwm::stop() {
    // The count must be taken while running_ is still true, since count_now() returns
    // frozen_count_ afterwards.
    frozen_count_ = count_now();
    running_ = false;
    clock_.cancel(event_);
    event_ = 0;
}

// The counter reloads at `start`: pending LOAD/CMP writes take effect, the divider is sampled,
// and the points of this period where something happens are worked out. Periods follow on from
// the cycle they fall due, not from when the core got round to running the event.
void Pwm::begin_period(Cycle start) {
    period_start_ = start;
    load_ = load_w_;
    cmpa_ = cmpa_w_;
    cmpb_ = cmpb_w_;
    div_ = divider();

    // The points of the period in order of time, the events of one point merged (six at most).
    // A period begins every few hundred cycles, nearly always with the counts of the last.
    const PointsMadeFrom made_from{load_, cmpa_, cmpb_, up_down()};
    if (!(points_valid_ && made_from == points_made_from_)) make_points();
    points_made_from_ = made_from;
    points_valid_ = true;

    std::size_t next = 0;
    if (!points_.empty() && points_.front().t == 0) {
        apply(points_.front());
        next = 1;
    }
    schedule_point(next);
}

void Pwm::make_points() {
    points_.clear();
    const auto at = [this](std::uint32_t t, std::uint8_t events) {
        const auto it = std::lower_bound(points_.begin(), points_.end(), t,
                                         [](const Point& p, std::uint32_t v) { return p.t < v; });
        if (it != points_.end() && it->t == t) it->events |= events;
        else points_.insert(it, Point{t, events});
    };
    const std::uint32_t l = load_;
    if (up_down()) {
        at(0, kZero);
        at(l, kLoad);
        const auto cmp = [&](std::uint32_t c, std::uint8_t up, std::uint8_t down) {
            if (c > l) return;
            at(c, up);
            if (c < l && c > 0) at(2 * l - c, down);
        };
        cmp(cmpa_, kCmpAUp, kCmpADown);
        cmp(cmpb_, kCmpBUp, kCmpBDown);
    } else {
        at(0, kLoad);
        at(l, kZero);
        if (cmpa_ <= l) at(l - cmpa_, kCmpADown);
        if (cmpb_ <= l) at(l - cmpb_, kCmpBDown);
    }
    resolve_actions();
}

void Pwm::resolve_actions() {
    // Highest precedence first; the first event present with an action decides. Each action
    // field's place as a plain shift.
    static constexpr struct { std::uint8_t bit; unsigned shift; } kOrder[] = {
        {kZero, Gen::ACTZERO.lsb},    {kLoad, Gen::ACTLOAD.lsb},      {kCmpADown, Gen::ACTCMPAD.lsb},
        {kCmpAUp, Gen::ACTCMPAU.lsb}, {kCmpBDown, Gen::ACTCMPBD.lsb}, {kCmpBUp, Gen::ACTCMPBU.lsb}};
    const std::uint32_t gen[2] = {gena_, genb_};
    acting_ = 0;
    for (const auto& o : kOrder)
        if ((((gena_ | genb_) >> o.shift) & kActionBits) != 0) acting_ = static_cast<std::uint8_t>(acting_ | o.bit);
    for (Point& p : points_) {
        for (int n = 0; n < 2; ++n) {
            p.action[n] = 0;
            for (const auto& o : kOrder) {
                if (!(p.events & o.bit)) continue;
                const std::uint32_t action = (gen[n] >> o.shift) & kActionBits;
                if (action == 0) continue;
                p.action[n] = static_cast<std::uint8_t>(action);
                break;
            }
        }
    }
}

void Pwm::schedule_from(std::uint32_t t) {
    const auto it = std::find_if(points_.begin(), points_.end(), [t](const Point& p) { return p.t >= t; });
    schedule_point(static_cast<std::size_t>(it - points_.begin()));
}

void Pwm::schedule_point(std::size_t i) {
    clock_.cancel(event_);
    // A point whose events have no action in either generator changes nothing: passed over.
    while (i < points_.size() && (points_[i].events & acting_) == 0) ++i;
    if (i < points_.size() && points_[i].t < period_clocks()) {
        event_ = clock_.schedule_at(period_start_ + Cycle(points_[i].t) * div_, [this, i] {
            event_ = 0;
            apply(points_[i]);
            schedule_point(i + 1);
        });
    } else {
        const Cycle next = period_start_ + Cycle(period_clocks()) * div_;
        event_ = clock_.schedule_at(next, [this, next] {
            event_ = 0;
            begin_period(next);
        });
    }
}

void Pwm::apply(const Point& p) {
    for (int n = 0; n < 2; ++n) {
        const std::uint8_t action = p.action[n];
        if (action == 0) continue;
        if (action == 1) gen_level_[n] = !gen_level_[n];
        else gen_level_[n] = action == 3;
    }
    update_pins();
}

void Pwm::update_pins() {
    // Outputs 0 and 1 (M1PWM0, M1PWM1): PWMnEN and PWMnINV are bit n.
    static_assert(Outputs::PWM0.lsb == 0 && Outputs::PWM1.lsb == 1);
    const std::uint32_t enable = reg(ENABLE), invert = reg(INVERT);
    for (int n = 0; n < 2; ++n) {
        const bool level = (((enable >> n) & 1) ? gen_level_[n] : false) != bool((invert >> n) & 1);
        if (level == out_[n]) continue;
        out_[n] = level;
        for (auto& l : listeners_) l(n, level);
    }
}

std::uint32_t Pwm::read(std::uint32_t offset, unsigned) {
    switch (offset) {
    case GEN0 + G_CTL: return ctl0_;
    case GEN0 + G_LOAD: return load_w_;
    case GEN0 + G_COUNT: return count_now();
    case GEN0 + G_CMPA: return cmpa_w_;
    case GEN0 + G_CMPB: return cmpb_w_;
    case GEN0 + G_GENA: return gena_;
    case GEN0 + G_GENB: return genb_;
    default: return offset < kWindow ? reg(offset & ~3u) : 0;
    }
}

void Pwm::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    switch (offset) {
    case SYNC: break;  // self-clearing
    case ENABLE: reg(ENABLE) = value & Outputs::kBits; update_pins(); break;
    case INVERT: reg(INVERT) = value & Outputs::kBits; update_pins(); break;
    case GEN0 + G_CTL: {
        const bool was = GenCtl::ENABLE.in(ctl0_);
        ctl0_ = value & GenCtl::kBits;
        if (!was && GenCtl::ENABLE.in(ctl0_)) start();
        else if (was && !GenCtl::ENABLE.in(ctl0_)) stop();
        break;
    }
    case GEN0 + G_LOAD:
        load_w_ = kCounterValue.get(value);
        if (!running_) load_ = load_w_;
        break;
    case GEN0 + G_COUNT: break;  // read-only
    case GEN0 + G_CMPA:
        cmpa_w_ = kCounterValue.get(value);
        if (!running_) cmpa_ = cmpa_w_;
        break;
    case GEN0 + G_CMPB:
        cmpb_w_ = kCounterValue.get(value);
        if (!running_) cmpb_ = cmpb_w_;
        break;
    case GEN0 + G_GENA:
    case GEN0 + G_GENB: {
        std::uint32_t& gen = offset == GEN0 + G_GENA ? gena_ : genb_;
        if (gen == (value & Gen::kBits)) break;
        gen = value & Gen::kBits;
        resolve_actions();
        // The points passed over as doing nothing may do something now: the next is looked for
        // again among those still to come.
        if (running_) schedule_from(static_cast<std::uint32_t>((clock_.now() - period_start_) / div_) + 1);
        break;
    }
    default:
        if (offset < kWindow) reg(offset & ~3u) = value;
        break;
    }
}

}  // namespace vboard
