// What the front panel knows about the board, built only from the event log's events (and
// nothing else), so that it can be filled and checked in a unit test without a terminal or a
// running image. The renderer turns it into text; the terminal front end only blits that text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/event_log.hpp"
#include "view/controller_view.hpp"

namespace vboard::view {

// A small terminal for the console and the modem dialogue: printable bytes advance the cursor,
// CR returns to column 0 and LF starts a new line, as on a terminal. Every other byte is shown
// as the panel shows control bytes (a backspace as "^H", not acted on: the controller stores it
// in its line), and so is a line feed that no carriage return came before ("\n", then the new
// line), which is a byte the controller stored, not the end of one of its lines. Keeps the last
// `max_lines` lines.
class TextScreen {
public:
    explicit TextScreen(std::size_t max_lines = 400, std::size_t width = 200)
        : max_lines_(max_lines), width_(width) {
        lines_.emplace_back();
    }

    void put(std::uint8_t byte);
    void put_line(const std::string& line);  // a whole line, then a new line
    const std::deque<std::string>& lines() const { return lines_; }
    // The last `n` lines; an empty last line (the cursor's line) counts.
    std::vector<std::string> tail(std::size_t n) const;

private:
    void new_line();
    void put_text(const std::string& text);

    std::size_t max_lines_;
    std::size_t width_;
    std::size_t col_ = 0;
    bool after_cr_ = false;
    std::deque<std::string> lines_;
};

// The wash state as the LCD shows it: each field is the last complete value the scrolling
// window showed, or empty while it has not been seen yet.
struct LcdStatus {
    std::string programme;  // "Light", "Normal", "HeavY", "none"
    std::string door;       // "Open", "Close"
    std::string detergent;  // "0", "1"
    std::string run;        // "Idle", "Running", "Paused", "Complete"
    std::string stage;      // "Prewash", "Wash", "Spin", "none"
    std::string error;      // "0".."7"
};

// Reads the labelled fields out of one LCD line as the window shows it (any part of the
// 40-character line, possibly wrapped). A field counts only when its label and its whole value
// are visible; a value ends at '_', ' ' or the label of the next field. Fields not seen keep
// their previous value in `status`.
void read_status_line1(const std::string& text, LcdStatus& status);
void read_status_line2(const std::string& text, LcdStatus& status);

struct LcdView {
    bool seen = false;
    std::string line1 = std::string(16, ' ');
    std::string line2 = std::string(16, ' ');
    int cursor_line = 0;
    int cursor_col = 0;
    bool display_on = false;
};

// The LCD module's own memory and modes, read from the module when the board can: what a drawing
// of the glass needs beyond the window's text (the glyph codes, the user glyphs, the shift and
// where the cursor is).
struct LcdModuleView {
    bool seen = false;
    std::array<std::uint8_t, 80> ddram{};  // two lines: [0, 40) is line 1, [40, 80) line 2
    std::array<std::uint8_t, 64> cgram{};  // user glyphs 0-7, eight rows of five bits each
    int shift = 0;                         // net shifts of the window to the left
    int address = 0;                       // the address counter, where the cursor stands
    bool two_line = false, display_on = false, cursor_on = false, blink_on = false;
};

// The seven-segment display as the eye sees it, by position from the left (1000, 100, 10, 1):
// the segments seen lit (bits 0-6 a-g, bit 7 the point) and those lit too briefly to read.
struct Seg7Segments {
    std::array<std::uint8_t, 4> shown{};
    std::array<std::uint8_t, 4> faint{};
};

struct LedView {
    bool seen = false;
    bool r = false, g = false, b = false;
    std::string colour = "off";
};

struct MotorView {
    bool seen = false;
    bool running = false;
    double frequency_hz = 0;
    double duty = 0;
    bool pa2 = false, pa3 = false;
};

struct SmsEntry {
    double t = 0;
    std::string to;
    std::string text;
};

struct UploadEntry {
    double t = 0;
    std::string host;
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;  // in field order
    int status = 0;
    long long entry = 0;
    bool key_ok = false;
};

struct FaultView {
    double t = 0;
    std::string kind;
    std::uint32_t pc = 0;
    std::string symbol;
    std::string detail;
};

class PanelModel {
public:
    static constexpr std::size_t kMaxListEntries = 200;

    void apply(const Event& e);
    // The whole of both lines of the LCD's display memory (40 characters each), when the board
    // can read it: the status fields are then known at once instead of when the scrolling
    // window passes them.
    void set_lcd_memory(const std::string& line1, const std::string& line2);
    // What the controller holds, read from its variables by the board (once a frame).
    void set_controller(ControllerLine line, const ControllerState& state) {
        line_ = std::move(line);
        controller_ = state;
    }

    const LcdView& lcd() const { return lcd_; }
    const LcdStatus& status() const { return status_; }
    const ControllerLine& controller_line() const { return line_; }
    const ControllerState& controller_state() const { return controller_; }
    // The modem link's state, read from its globals by the board (once a frame).
    void set_link(const LinkState& link) { link_ = link; }
    const LinkState& link() const { return link_; }
    const std::string& seg7() const { return seg7_; }
    const Seg7Segments& seg7_segments() const { return seg7_segments_; }
    // The module's memory, for renderings that draw the glyphs (set by the board, as above).
    void set_lcd_module(const LcdModuleView& module) { lcd_module_ = module; }
    const LcdModuleView& lcd_module() const { return lcd_module_; }
    const LedView& led() const { return led_; }
    const MotorView& motor() const { return motor_; }
    const std::deque<SmsEntry>& messages() const { return sms_; }
    const std::deque<UploadEntry>& uploads() const { return uploads_; }
    const TextScreen& console() const { return console_; }
    const TextScreen& modem() const { return modem_; }
    const std::vector<FaultView>& faults() const { return faults_; }
    bool button_down(int which) const { return which == 0 ? pf0_down_ : pf4_down_; }
    int overruns() const { return overruns_; }
    int lcd_violations() const { return lcd_violations_; }

private:
    template <class T>
    static void push_bounded(std::deque<T>& q, T v) {
        q.push_back(std::move(v));
        while (q.size() > kMaxListEntries) q.pop_front();
    }

    LcdView lcd_;
    LcdStatus status_;
    ControllerLine line_;
    ControllerState controller_;
    LinkState link_;
    std::string seg7_;
    Seg7Segments seg7_segments_;
    LcdModuleView lcd_module_;
    LedView led_;
    MotorView motor_;
    std::deque<SmsEntry> sms_;
    std::deque<UploadEntry> uploads_;
    TextScreen console_;
    TextScreen modem_{400, 200};
    std::vector<FaultView> faults_;
    bool pf0_down_ = false;
    bool pf4_down_ = false;
    int overruns_ = 0;
    int lcd_violations_ = 0;
};

}  // namespace vboard::view
