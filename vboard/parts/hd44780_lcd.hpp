// A 16x2 character LCD module with an HD44780-compatible controller on an 8-bit bus, written
// only: D0-D7 on PB0-PB7, RS on PA6, E on PA7. It sees nothing but pin levels over time.
//
// Like the real controller it takes the byte on D0-D7 and the level of RS on each falling edge of
// E (a falling edge in 4-bit mode takes D7-D4 as one half, high half first). Power-on state: 8-bit
// bus, 1 line, display off, cursor and blink off, I/D = 1, no shift, DDRAM blank, busy for 10 ms.
//
// Display memory is 80 characters. With 2 lines it is addressed as 0x00-0x27 (line 1) and
// 0x40-0x67 (line 2), 0x27 + 1 going to 0x40 and 0x67 + 1 to 0x00. With 1 line it is a single
// line 0x00-0x4F (0x4F + 1 -> 0x00), so an address such as 0x40 is simply position 64 of that
// line, and on a two-row glass only the first row is driven.
//
// Each instruction keeps the controller busy (37 us; clear and return home 1.52 ms; settings).
// Nothing reads the busy flag on this board, so a write that arrives while busy is executed (as
// most modules do) and recorded as a timing violation. Also recorded: an E pulse shorter than
// 230 ns, data or RS changing less than 80 ns / 40 ns before the falling edge, falling edges
// closer than 500 ns, and a DDRAM address outside the valid ranges.
//
// Text as shown: DDRAM bytes 0x20-0x7E are the ASCII characters; any other glyph (CGRAM
// characters, the ROM's non-ASCII half) is shown as '?'. An "lcd" event is emitted when what the
// window shows, the cursor or the display control changes, at most once per `event_settle`
// (the state after the burst of writes of a redraw, not each step of it).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/pins.hpp"

namespace vboard {

struct LcdSettings {
    int columns = 16;
    Cycle instruction_time = cycles_from_us(37);
    Cycle clear_time = cycles_from_us(1520);  // clear display and return home
    Cycle power_up_busy = cycles_from_ms(10);
    Cycle event_settle = cycles_from_ms(5);
};

class Hd44780Lcd {
public:
    using Settings = LcdSettings;

    // One byte the controller took (an instruction when !rs), with the cycle of its E edge.
    struct Write {
        Cycle at;
        bool rs;
        std::uint8_t value;
        bool while_busy;
    };
    struct Violation {
        Cycle at;
        std::string what;
        bool rs;
        std::uint8_t value;
    };
    struct Cursor {
        int line;  // 0 or 1
        int col;   // column in the window; >= columns when the cursor is outside it
    };

    static constexpr PinId kRs{Port::A, 6};
    static constexpr PinId kE{Port::A, 7};
    static constexpr Port kDataPort = Port::B;

    Hd44780Lcd(Pins& pins, Scheduler& clock, EventLog* log = nullptr, Settings settings = {});
    ~Hd44780Lcd() { clock_.cancel(emit_event_); }
    Hd44780Lcd(const Hd44780Lcd&) = delete;
    Hd44780Lcd& operator=(const Hd44780Lcd&) = delete;

    // Power cycle: back to the power-on state, busy for the power-up time from now.
    void power_on();

    // The 80 bytes of display memory in address order: with 2 lines, [0, 40) is 0x00-0x27 and
    // [40, 80) is 0x40-0x67; with 1 line, index = address.
    const std::array<std::uint8_t, 80>& ddram() const { return ddram_; }
    // The byte at a DDRAM address as the present line mode maps it.
    std::uint8_t ddram_at(std::uint8_t address) const { return ddram_[index_of(address)]; }
    // The characters of row 0 or 1 of the window (after shifts), whether or not the display is
    // on; a row the controller does not drive (row 1 in 1-line mode) is all blanks.
    std::string window_line(int row) const;
    // What a person sees: the window, or blanks while the display is off.
    std::string shown_line(int row) const { return display_on_ ? window_line(row) : std::string(settings_.columns, ' '); }

    // The 64 bytes of character-generator memory: eight user glyphs of 8 rows, 5 low bits each.
    const std::array<std::uint8_t, 64>& cgram() const { return cgram_; }
    std::uint8_t address_counter() const { return ac_; }
    Cursor cursor() const;
    bool display_on() const { return display_on_; }
    bool cursor_on() const { return cursor_on_; }
    bool blink_on() const { return blink_on_; }
    bool two_line() const { return two_line_; }
    bool eight_bit() const { return eight_bit_; }
    bool font_5x10() const { return font_5x10_; }
    bool increment() const { return increment_; }
    bool entry_shift() const { return entry_shift_; }
    // Net display shifts to the left, modulo the line length.
    int shift() const { return shift_; }
    bool busy() const { return clock_.now() < busy_until_; }

    std::uint64_t data_writes() const { return data_writes_; }
    const std::vector<Write>& writes() const { return writes_; }
    const std::vector<Violation>& violations() const { return violations_; }
    void clear_records() {
        writes_.clear();
        violations_.clear();
    }
    // Emits a pending "lcd" event now instead of after the settle time.
    void flush_event();

private:
    void on_pin(PinId pin, bool level, Cycle at);
    void falling_edge(Cycle at);
    void execute(std::uint8_t value, bool rs, Cycle at);
    void instruction(std::uint8_t value, Cycle at, Cycle& busy_for);
    void violation(Cycle at, std::string what, bool rs, std::uint8_t value);
    int line_length() const { return two_line_ ? 40 : 80; }
    std::size_t index_of(std::uint8_t address) const;
    bool valid_address(std::uint8_t address) const;
    std::uint8_t next_address(std::uint8_t a, bool up) const;
    void shift_display(int left);
    void changed();
    void emit_if_changed();

    Pins& pins_;
    Scheduler& clock_;
    EventLog* log_;
    Settings settings_;

    std::array<std::uint8_t, 80> ddram_{};
    std::array<std::uint8_t, 64> cgram_{};
    std::uint8_t ac_ = 0;
    bool in_cgram_ = false;
    bool eight_bit_ = true, two_line_ = false, font_5x10_ = false;
    bool display_on_ = false, cursor_on_ = false, blink_on_ = false;
    bool increment_ = true, entry_shift_ = false;
    int shift_ = 0;
    bool half_pending_ = false;
    std::uint8_t high_half_ = 0;
    Cycle busy_until_ = 0;

    // Pin timing.
    bool e_level_ = false;
    Cycle e_rise_ = 0, data_change_ = 0, rs_change_ = 0, last_fall_ = kNever;

    std::uint64_t data_writes_ = 0;
    std::vector<Write> writes_;
    std::vector<Violation> violations_;

    Scheduler::EventId emit_event_ = 0;
    std::string last_event_;  // the last "lcd" event's fields, serialised
};

}  // namespace vboard
