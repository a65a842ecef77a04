/*
 * Models the display controller from pin edges alone. on_pin() time-stamps changes and schedules
 * falling_edge(), which checks the timing, assembles a byte from one or two bus reads and hands it
 * to execute(); that writes memory or calls instruction(). Both paths work on the same address
 * counter, shift and mode flags, from which window_line() and cursor() derive the visible state.
 * State changes go through changed(), which gathers a burst of writes into one "lcd" event. Timing
 * violations are recorded but do not stop a byte from being taken.
 */
#include "parts/hd44780_lcd.hpp"

#include <nlohmann/json.hpp>

namespace vboard {

namespace {
// Minimum write timings of the controller, in nanoseconds.
constexpr double kEnableHighNs = 230, kEnableCycleNs = 500, kDataSetupNs = 80, kRsSetupNs = 40;
// One cycle at 16 MHz is 62.5 ns, so E must stay high for 4 cycles (250 ns) to meet the 230 ns
// limit; 3 cycles give 187.5 ns.
constexpr double ns_of(Cycle c) { return static_cast<double>(c) * 1e9 / kCpuHz; }

char glyph(std::uint8_t b) { return b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '?'; }
}  // namespace

Hd44780Lcd::Hd44780Lcd(Pins& pins, Scheduler& clock, EventLog* log, Settings settings)
    : pins_(pins), clock_(clock), log_(log), settings_(settings) {
    // Starts from the pin's actual level, so that an E already high at construction has its first
    // fall recognised.
    e_level_ = pins_.level(kE);
    pins_.subscribe([this](PinId p, bool level, Cycle at) { on_pin(p, level, at); },
                    Pins::ports(kDataPort, kRs.port, kE.port));
    power_on();
}

// Resets the controller's state only; the tracked E level, the edge times and the recorded writes
// and violations are kept.
void Hd44780Lcd::power_on() {
    ddram_.fill(0x20);
    cgram_.fill(0);
    ac_ = 0;
    in_cgram_ = false;
    eight_bit_ = true;
    two_line_ = false;
    font_5x10_ = false;
    display_on_ = cursor_on_ = blink_on_ = false;
    increment_ = true;
    entry_shift_ = false;
    shift_ = 0;
    half_pending_ = false;
    busy_until_ = clock_.now() + settings_.power_up_busy;
    changed();
}

void Hd44780Lcd::on_pin(PinId pin, bool level, Cycle at) {
    if (pin.port == kDataPort) {
        data_change_ = at;
        return;
    }
    if (pin == kRs) {
        rs_change_ = at;
        return;
    }
    if (!(pin == kE)) return;
    // Only a high-to-low change counts as a falling edge; a low report while E was already low is
    // ignored.
    const bool was = e_level_;
    e_level_ = level;
    if (level) {
        e_rise_ = at;
    } else if (was) {
        // Take the bus once the store that moved E has settled every pin it drives: RS or data
        // changing in the same instant as E must not depend on the order pins are updated in.
        clock_.schedule_at(at, [this, at] { falling_edge(at); });
    }
}

void Hd44780Lcd::falling_edge(Cycle at) {
    const std::uint8_t bus = pins_.port_levels(kDataPort);
    const bool rs = pins_.level(kRs);
    if (ns_of(at - e_rise_) < kEnableHighNs) violation(at, "E high for less than 230 ns", rs, bus);
    // kNever means there is no earlier falling edge to measure from.
    if (last_fall_ != kNever && ns_of(at - last_fall_) < kEnableCycleNs)
        violation(at, "E cycle shorter than 500 ns", rs, bus);
    if (ns_of(at - data_change_) < kDataSetupNs) violation(at, "data changed less than 80 ns before E fell", rs, bus);
    if (ns_of(at - rs_change_) < kRsSetupNs) violation(at, "RS changed less than 40 ns before E fell", rs, bus);
    last_fall_ = at;

    if (eight_bit_) {
        execute(bus, rs, at);
        return;
    }
    const std::uint8_t half = bus >> 4;  // 4-bit bus: D7-D4, high half first
    if (!half_pending_) {
        half_pending_ = true;
        high_half_ = half;
        return;
    }
    half_pending_ = false;
    // Halves 0x4 and 0x1 give 0x41. RS is taken from the second edge; its level at the first is
    // not kept.
    execute(static_cast<std::uint8_t>((high_half_ << 4) | half), rs, at);
}

void Hd44780Lcd::execute(std::uint8_t value, bool rs, Cycle at) {
    const bool while_busy = at < busy_until_;
    writes_.push_back(Write{at, rs, value, while_busy});
    if (while_busy) {
        const double us = static_cast<double>(busy_until_ - at) * 1e6 / kCpuHz;
        violation(at, "write while busy (" + std::to_string(static_cast<long>(us + 0.5)) + " us left)", rs, value);
    }
    // The usual duration; instruction() raises it through the reference for clear and return home.
    Cycle busy_for = settings_.instruction_time;
    if (rs) {
        if (in_cgram_) {
            cgram_[ac_ & 0x3F] = value;
            // The mask wraps the 64-byte address both ways: 63 + 1 gives 0, and 0 - 1 gives 63.
            ac_ = static_cast<std::uint8_t>((ac_ + (increment_ ? 1 : -1)) & 0x3F);
        } else {
            ddram_[index_of(ac_)] = value;
            ++data_writes_;
            ac_ = next_address(ac_, increment_);
            // The window moves along with the address, so the cursor keeps its column while the
            // text slides.
            if (entry_shift_) shift_display(increment_ ? 1 : -1);
        }
    } else {
        instruction(value, at, busy_for);
    }
    // Busy time is counted from this write and replaces what was left of the previous one.
    busy_until_ = at + busy_for;
    changed();
}

void Hd44780Lcd::instruction(std::uint8_t v, Cycle at, Cycle& busy_for) {
    // The highest set bit selects the instruction and the bits below it are operands, so the tests
    // must run from high to low. 0x38 is a function set with 8-bit bus and 2 lines; 0xC0 sets
    // address 0x40. A zero byte changes nothing.
    if (v & 0x80) {  // set DDRAM address
        ac_ = v & 0x7F;
        in_cgram_ = false;
        // The address is kept even when out of range; index_of() folds it into the array when it
        // is used.
        if (!valid_address(ac_)) violation(at, "DDRAM address out of range", false, v);
    } else if (v & 0x40) {  // set CGRAM address
        ac_ = v & 0x3F;
        in_cgram_ = true;
    } else if (v & 0x20) {  // function set
        eight_bit_ = (v & 0x10) != 0;
        two_line_ = (v & 0x08) != 0;
        font_5x10_ = (v & 0x04) != 0;
        // After a switch to the 4-bit bus, the next half taken is a high one.
        half_pending_ = false;
        // The line length may have changed between 80 and 40: a shift of 50 becomes 10. Address
        // 0x30, valid with one line, falls in the gap between two lines and is reset to 0.
        shift_ %= line_length();
        if (!valid_address(ac_)) ac_ = 0;
    } else if (v & 0x10) {  // cursor or display shift
        const bool right = (v & 0x04) != 0;
        // shift_ counts steps to the left, so a shift to the right is negative.
        if (v & 0x08) shift_display(right ? -1 : 1);
        else ac_ = next_address(ac_, right);
    } else if (v & 0x08) {  // display on/off control
        display_on_ = (v & 0x04) != 0;
        cursor_on_ = (v & 0x02) != 0;
        blink_on_ = (v & 0x01) != 0;
    } else if (v & 0x04) {  // entry mode set
        increment_ = (v & 0x02) != 0;
        entry_shift_ = (v & 0x01) != 0;
    } else if (v & 0x02) {  // return home
        ac_ = 0;
        in_cgram_ = false;
        shift_ = 0;
        busy_for = settings_.clear_time;
    } else if (v & 0x01) {  // clear display
        ddram_.fill(0x20);
        ac_ = 0;
        in_cgram_ = false;
        shift_ = 0;
        // Clear also restores incrementing, but leaves entry_shift_ as it was.
        increment_ = true;
        busy_for = settings_.clear_time;
    }
}

void Hd44780Lcd::violation(Cycle at, std::string what, bool rs, std::uint8_t value) {
    // The log entry comes first because `what` is moved into the record afterwards. Violations are
    // recorded even without a log.
    if (log_) log_->emit("lcd_violation", {{"what", what}, {"rs", rs}, {"byte", value}});
    violations_.push_back(Violation{at, std::move(what), rs, value});
}

bool Hd44780Lcd::valid_address(std::uint8_t a) const {
    if (!two_line_) return a < 0x50;
    return (a & 0x3F) < 40 && a < 0x68;
}

std::size_t Hd44780Lcd::index_of(std::uint8_t a) const {
    if (!two_line_) return a % 80;
    // With two lines, 0x43 maps to 40 + 3 = 43. The modulo keeps addresses in the gap inside the
    // array: 0x30 maps to 48 % 40 = 8.
    return (a >= 0x40 ? 40 : 0) + (a & 0x3F) % 40;
}

std::uint8_t Hd44780Lcd::next_address(std::uint8_t a, bool up) const {
    if (!two_line_) return static_cast<std::uint8_t>(up ? (a >= 0x4F ? 0 : a + 1) : (a == 0 ? 0x4F : a - 1));
    if (up) {
        if (a == 0x27) return 0x40;
        if (a >= 0x67) return 0x00;
        return static_cast<std::uint8_t>(a + 1);
    }
    if (a == 0x40) return 0x27;
    if (a == 0x00) return 0x67;
    return static_cast<std::uint8_t>(a - 1);
}

void Hd44780Lcd::shift_display(int left) {
    const int n = line_length();
    // In C++ the remainder of a negative number is negative, hence the added n: from 0, one step
    // right on a 40-character line gives 39.
    shift_ = ((shift_ + left) % n + n) % n;
}

std::string Hd44780Lcd::window_line(int row) const {
    std::string s(settings_.columns, ' ');
    if (row != 0 && !two_line_) return s;
    const int n = line_length();
    for (int col = 0; col < settings_.columns; ++col) {
        // The window wraps around the line: with shift 30 and 40 characters, column 12 shows
        // position 2.
        const int pos = (shift_ + col) % n;
        s[col] = glyph(ddram_[(row == 1 ? 40 : 0) + pos]);
    }
    return s;
}

Hd44780Lcd::Cursor Hd44780Lcd::cursor() const {
    const int n = line_length();
    const int line = two_line_ && ac_ >= 0x40 ? 1 : 0;
    const int pos = static_cast<int>(index_of(ac_)) - line * 40;
    // Position 0 with shift 5 on a 40-character line gives column 35, which is outside a 16-column
    // window.
    return Cursor{line, ((pos - shift_) % n + n) % n};
}

void Hd44780Lcd::changed() {
    // A pending event is not postponed by later changes, so steady writing cannot hold it back; it
    // reports the state at the time it fires.
    if (emit_event_ != 0) return;
    emit_event_ = clock_.schedule_in(settings_.event_settle, [this] {
        emit_event_ = 0;
        emit_if_changed();
    });
}

void Hd44780Lcd::flush_event() {
    clock_.cancel(emit_event_);
    emit_event_ = 0;
    emit_if_changed();
}

void Hd44780Lcd::emit_if_changed() {
    const Cursor c = cursor();
    // The lines are given even while the display is off; display_on tells whether they can be
    // seen.
    nlohmann::json fields = {{"line1", window_line(0)},
                             {"line2", window_line(1)},
                             {"cursor", {{"line", c.line}, {"col", c.col}, {"shown", cursor_on_}, {"blink", blink_on_}}},
                             {"display_on", display_on_},
                             {"two_line", two_line_}};
    std::string key = fields.dump();
    // last_event_ starts empty, which no serialised object equals, so the first state is reported.
    // Later, a burst that ends in the state last reported emits nothing.
    if (key == last_event_) return;
    last_event_ = std::move(key);
    if (log_) log_->emit("lcd", std::move(fields));
}

}  // namespace vboard
