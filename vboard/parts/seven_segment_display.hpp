// The four-position multiplexed seven-segment display sharing PB0-PB7 with the LCD's data bus:
// PB0-PB6 are segments a-g and PB7 the decimal point, 1 lights; PA4, PA5, PA6 and PA7 select
// the positions 1, 10, 100 and 1000 (units to thousands place), 1 selects. Read left to right
// the display shows positions 1000, 100, 10, 1.
//
// What the eye sees is modelled by persistence over a window (20 ms): for each position the
// time each segment pattern was lit within the window. A position shows the pattern it was lit
// with for the longest time, if that time is at least a quarter of the brightest position's and at
// least 2 % of the window; everything else lit in the window (another position's ghost, the
// LCD's bytes crossing the bus) is faint. Segment duties are available as well.
//
// Text form ("seg7" event and text()): four characters, left to right, one per position: the
// digit, '-' for the dash (segment g), ' ' for a dark position, '?' for a pattern that is no
// digit; a lit decimal point adds '.' right after its position's character. So 12 min 34 s left
// reads " 12.3", and a dark display "    ".
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/pins.hpp"

namespace vboard {

struct SevenSegmentSettings {
    Cycle window = cycles_from_ms(20);
    Cycle sample = cycles_from_ms(2);  // how often the perceived text is re-evaluated
    double seen_ratio = 0.25;
    double min_duty = 0.02;
};

class SevenSegmentDisplay {
public:
    using Settings = SevenSegmentSettings;
    // Places: 0 = position 1 (PA4), 1 = position 10, 2 = position 100, 3 = position 1000 (PA7).
    static constexpr int kPlaces = 4;

    struct Perception {
        std::array<std::uint8_t, kPlaces> shown{};  // by place; 0 when dark
        std::array<std::uint8_t, kPlaces> faint{};  // segments lit in the window but not shown
        std::array<std::array<double, 8>, kPlaces> duty{};  // fraction of the window each segment was lit
        std::string text;
    };

    SevenSegmentDisplay(Pins& pins, Scheduler& clock, EventLog* log = nullptr, Settings settings = {});
    ~SevenSegmentDisplay() { clock_.cancel(eval_event_); }
    SevenSegmentDisplay(const SevenSegmentDisplay&) = delete;
    SevenSegmentDisplay& operator=(const SevenSegmentDisplay&) = delete;

    // What the eye sees now, over the window that ends now.
    Perception perceive() const;
    std::string text() const { return perceive().text; }

    // The character a seven-segment pattern (bits 0-6 = a-g) reads as.
    static char decode(std::uint8_t segments);
    static std::string text_of(const std::array<std::uint8_t, kPlaces>& shown);

private:
    struct Lit {
        Cycle start, end;
        std::uint8_t selects;  // bit n = place n
        std::uint8_t pattern;
    };

    void on_pin(PinId pin, Cycle at);
    void evaluate();
    Perception look(bool with_duty) const;  // perceive(), the duties left at 0 unless asked for
    void count_in(const Lit& l);
    void count_out(const Lit& l);

    // The time each pattern was lit at each place over all of history_, kept as entries come and
    // go, and the patterns that have entries (in no particular order): a look at the window reads
    // these sums and corrects them for the few entries that began before it.
    struct PlaceSums {
        std::array<Cycle, 256> time{};
        std::array<std::uint32_t, 256> entries{};
        std::array<std::uint8_t, 256> index{};  // of the pattern in `lit`
        std::array<std::uint8_t, 256> lit{};
        int count = 0;
    };

    Pins& pins_;
    Scheduler& clock_;
    EventLog* log_;
    Settings settings_;

    std::uint8_t selects_ = 0, pattern_ = 0;
    Cycle since_ = 0, last_change_ = 0;
    std::deque<Lit> history_;
    std::array<PlaceSums, kPlaces> sums_{};
    Scheduler::EventId eval_event_ = 0;
    std::string last_text_ = "    ";
};

}  // namespace vboard
