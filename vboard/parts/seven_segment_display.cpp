/*
 * Turns raw pin changes into the text a viewer would read. Each change on the select or segment
 * pins closes a stretch of constant levels, which goes into a time-ordered history and into
 * running sums per place and pattern. A look copies those sums, trims what lies before the window,
 * adds the stretch still open and picks one pattern per place. Pin changes start a chain of
 * periodic looks that ends once the levels have held for longer than the window. history_ and
 * sums_ must change together, since a look corrects one by the other.
 */
#include "parts/seven_segment_display.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vboard {

// Takes the current levels as the start of the first stretch, so nothing before construction
// counts. No look is scheduled until a pin changes.
SevenSegmentDisplay::SevenSegmentDisplay(Pins& pins, Scheduler& clock, EventLog* log, Settings settings)
    : pins_(pins), clock_(clock), log_(log), settings_(settings) {
    selects_ = static_cast<std::uint8_t>(pins_.port_levels(Port::A) >> 4);
    pattern_ = pins_.port_levels(Port::B);
    since_ = clock_.now();
    pins_.subscribe([this](PinId p, bool, Cycle at) { on_pin(p, at); }, Pins::ports(Port::A, Port::B));
}

// Bit 7, the point, is masked off and left to text_of(), so 0x86 reads as '1'. Digits 6, 7 and 9
// are each accepted in two shapes.
char SevenSegmentDisplay::decode(std::uint8_t s) {
    switch (s & 0x7F) {
    case 0x00: return ' ';
    case 0x3F: return '0';
    case 0x06: return '1';
    case 0x5B: return '2';
    case 0x4F: return '3';
    case 0x66: return '4';
    case 0x6D: return '5';
    case 0x7D: case 0x7C: return '6';
    case 0x07: case 0x27: return '7';
    case 0x7F: return '8';
    case 0x6F: case 0x67: return '9';
    case 0x40: return '-';
    default: return '?';
    }
}

// For example {0x4F, 0xDB, 0x06, 0x00}, units first, gives " 12.3": 0xDB is 0x5B, a '2', with bit
// 7 set.
std::string SevenSegmentDisplay::text_of(const std::array<std::uint8_t, kPlaces>& shown) {
    std::string t;
    for (int place = kPlaces - 1; place >= 0; --place) {
        t += decode(shown[place]);
        if (shown[place] & 0x80) t += '.';
    }
    return t;
}

void SevenSegmentDisplay::on_pin(PinId pin, Cycle at) {
    const bool relevant = pin.port == Port::B || (pin.port == Port::A && pin.bit >= 4);
    if (!relevant) return;
    // The ending stretch belongs to the old levels, so it is recorded before they are reread.
    // Further changes within one cycle find at equal to since_ and add no entry. Dark stretches
    // are skipped, so pattern 0 never reaches the sums.
    if (at > since_ && selects_ != 0 && pattern_ != 0) {
        history_.push_back(Lit{since_, at, selects_, pattern_});
        count_in(history_.back());
    }
    selects_ = static_cast<std::uint8_t>(pins_.port_levels(Port::A) >> 4);
    pattern_ = pins_.port_levels(Port::B);
    since_ = at;
    last_change_ = at;
    const Cycle horizon = at > settings_.window ? at - settings_.window : 0;
    // An entry that straddles the horizon stays whole here; look() trims it.
    while (!history_.empty() && history_.front().end <= horizon) {
        count_out(history_.front());
        history_.pop_front();
    }
    if (eval_event_ == 0) {
        eval_event_ = clock_.schedule_in(settings_.sample, [this] {
            // Cleared first because evaluate() may store the next look's id; clearing it
            // afterwards would lose that id, and the destructor could not cancel the look.
            eval_event_ = 0;
            evaluate();
        });
    }
}

void SevenSegmentDisplay::count_in(const Lit& l) {
    for (int p = 0; p < kPlaces; ++p) {
        if (!(l.selects & (1u << p))) continue;
        PlaceSums& sums = sums_[p];
        if (sums.entries[l.pattern]++ == 0) {
            sums.index[l.pattern] = static_cast<std::uint8_t>(sums.count);  // 255 patterns at most
            sums.lit[sums.count++] = l.pattern;
        }
        sums.time[l.pattern] += l.end - l.start;
    }
}

// Must get exactly the entry count_in() got. When a pattern's last entry goes, the last slot of
// lit moves into its place, which keeps the list dense without a search.
void SevenSegmentDisplay::count_out(const Lit& l) {
    for (int p = 0; p < kPlaces; ++p) {
        if (!(l.selects & (1u << p))) continue;
        PlaceSums& sums = sums_[p];
        sums.time[l.pattern] -= l.end - l.start;
        if (--sums.entries[l.pattern] == 0) {
            const std::uint8_t last = sums.lit[--sums.count];
            sums.lit[sums.index[l.pattern]] = last;
            sums.index[last] = sums.index[l.pattern];
        }
    }
}

SevenSegmentDisplay::Perception SevenSegmentDisplay::perceive() const { return look(true); }

SevenSegmentDisplay::Perception SevenSegmentDisplay::look(bool with_duty) const {
    const Cycle now = clock_.now();
    const Cycle from = now > settings_.window ? now - settings_.window : 0;
    // Time lit by pattern, per place, within the window: the sums over the history, less what
    // of its first entries lies before the window, plus the pattern lit now. Nothing here
    // allocates (the digits are looked at every few milliseconds).
    struct Tally {
        // Slots from count on are left unset and must not be read.
        std::array<std::uint8_t, 257> pattern;
        std::array<Cycle, 257> time;
        int count = 0;
    };
    std::array<Tally, kPlaces> by_pattern;
    for (int p = 0; p < kPlaces; ++p) {
        const PlaceSums& sums = sums_[p];
        Tally& tally = by_pattern[p];
        tally.count = sums.count;
        for (int i = 0; i < sums.count; ++i) {
            tally.pattern[i] = sums.lit[i];
            tally.time[i] = sums.time[sums.lit[i]];
        }
    }
    for (const Lit& l : history_) {
        if (l.start >= from) break;  // in order of time: the rest lies in the window
        // With from at 1000, an entry 900-1200 loses 100 and one at 700-900 loses all its 200.
        // Such wholly old entries can remain because only on_pin() prunes.
        const Cycle before = std::min(l.end, from) - l.start;
        for (int p = 0; p < kPlaces; ++p)
            if (l.selects & (1u << p)) by_pattern[p].time[sums_[p].index[l.pattern]] -= before;
    }
    if (selects_ != 0 && pattern_ != 0) {
        const Cycle s = std::max(since_, from);
        for (int p = 0; p < kPlaces && now > s; ++p) {
            if (!(selects_ & (1u << p))) continue;
            Tally& tally = by_pattern[p];
            // Without entries the pattern's index is stale, so the open stretch needs a slot of
            // its own.
            if (sums_[p].entries[pattern_] != 0) {
                tally.time[sums_[p].index[pattern_]] += now - s;
            } else {
                tally.pattern[tally.count] = pattern_;
                tally.time[tally.count++] = now - s;
            }
        }
    }
    // The segments lit at all in the window, and (when asked for) each one's time: the times of
    // the patterns it is part of.
    std::array<std::uint8_t, kPlaces> lit{};
    std::array<std::array<Cycle, 8>, kPlaces> seg;
    for (int p = 0; p < kPlaces; ++p) {
        const Tally& tally = by_pattern[p];
        for (int i = 0; i < tally.count; ++i)
            if (tally.time[i] > 0) lit[p] = static_cast<std::uint8_t>(lit[p] | tally.pattern[i]);
        if (!with_duty) continue;
        seg[p] = {};
        for (int i = 0; i < tally.count; ++i)
            for (int b = 0; b < 8; ++b)
                if (tally.pattern[i] & (1u << b)) seg[p][b] += tally.time[i];
    }

    Perception r;
    std::array<Cycle, kPlaces> best_time{};
    std::array<std::uint8_t, kPlaces> best{};
    Cycle brightest = 0;
    for (int p = 0; p < kPlaces; ++p) {
        // The longest lit; of equally long ones the lowest pattern.
        const Tally& tally = by_pattern[p];
        for (int i = 0; i < tally.count; ++i) {
            const Cycle t = tally.time[i];
            // Slot order depends on earlier removals, so the tie rule keeps the result independent
            // of it.
            if (t > best_time[p] || (t == best_time[p] && t > 0 && tally.pattern[i] < best[p])) {
                best_time[p] = t;
                best[p] = tally.pattern[i];
            }
        }
        brightest = std::max(brightest, best_time[p]);
    }
    const double window = static_cast<double>(settings_.window);
    for (int p = 0; p < kPlaces; ++p) {
        const double t = static_cast<double>(best_time[p]);
        // With the default settings and a brightest time of 5 ms, a place needs 1.25 ms; the 0.4
        // ms floor decides only when the brightest is below 1.6 ms.
        const bool seen = best_time[p] > 0 && t >= settings_.seen_ratio * static_cast<double>(brightest) &&
                          t >= settings_.min_duty * window;
        r.shown[p] = seen ? best[p] : 0;
        // Segments shared with the shown pattern drop out: 0x06 shown and 0x5F lit leaves 0x59.
        r.faint[p] = static_cast<std::uint8_t>(lit[p] & ~r.shown[p]);
        if (with_duty)
            for (int b = 0; b < 8; ++b) r.duty[p][b] = static_cast<double>(seg[p][b]) / window;
    }
    r.text = text_of(r.shown);
    return r;
}

void SevenSegmentDisplay::evaluate() {
    const Perception p = look(false);  // the duties are not needed here
    // Only a change of text is logged; a change in the faint segments alone is not.
    if (p.text != last_text_) {
        last_text_ = p.text;
        if (log_) {
            nlohmann::json shown = nlohmann::json::array(), faint = nlohmann::json::array();
            for (int place = kPlaces - 1; place >= 0; --place) {
                shown.push_back(p.shown[place]);
                faint.push_back(p.faint[place]);
            }
            log_->emit("seg7", {{"text", p.text}, {"patterns", shown}, {"faint", faint}});
        }
    }
    // Keep looking while the window still holds changes; a steady picture needs no more looks.
    if (clock_.now() - last_change_ <= settings_.window) {
        eval_event_ = clock_.schedule_in(settings_.sample, [this] {
            eval_event_ = 0;
            evaluate();
        });
    }
}

}  // namespace vboard
