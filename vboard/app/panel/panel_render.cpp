/*
 * Draws one picture of the panel as rows of ASCII text, with a list of coloured spans and a cursor
 * position beside them. The render function fills a character grid from fixed positions in the
 * upper half and from sizes worked out from the window in the lower half. It reads the model and
 * the frame info and changes neither, and no state outlives a call. Order matters in the drawing:
 * whatever is put later overwrites what is already in a cell, which is how box titles sit in their
 * edges and the help box covers the panes.
 */
#include "panel/panel_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "view/visible_text.hpp"

namespace vboard::panel {

namespace {

// A grid of w by h characters, blank at first. All writing ends up in put, which drops whatever
// falls outside the grid, so the callers need no bounds checks of their own.
class Canvas {
public:
    Canvas(int w, int h) : w_(w), rows_(static_cast<std::size_t>(h), std::string(static_cast<std::size_t>(w), ' ')) {}

    // Writes one row of text from (row, col), cut hard after max_len characters; a negative
    // max_len sets no limit. Text that starts left of the grid loses its head and one that runs
    // past the right edge loses its tail, and neither wraps.
    void put(int row, int col, const std::string& text, int max_len = -1) {
        if (row < 0 || row >= static_cast<int>(rows_.size())) return;
        int n = static_cast<int>(text.size());
        if (max_len >= 0) n = std::min(n, max_len);
        for (int i = 0; i < n; ++i) {
            const int c = col + i;
            if (c < 0 || c >= w_) continue;
            const auto ch = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
            // One byte fills one cell, so columns can be counted in bytes. A byte outside
            // printable ASCII becomes '.', which keeps control bytes out of the rows; a UTF-8
            // character of three bytes shows as three dots.
            rows_[static_cast<std::size_t>(row)][static_cast<std::size_t>(c)] =
                (ch >= 0x20 && ch < 0x7F) ? static_cast<char>(ch) : '.';
        }
    }

    // `text` in at most `width` columns; a text that does not fit ends with the cut marker.
    void put_fit(int row, int col, const std::string& text, int width) {
        if (width <= 0) return;
        put(row, col, view::fit(text, static_cast<std::size_t>(width)));
    }

    // A frame of '+', '-', '|' with the title in the top edge.
    void box(int row, int col, int h, int w, const std::string& title) {
        // A frame needs two rows and two columns for its edges; below that w - 2 would go negative
        // and turn into a huge string length.
        if (h < 2 || w < 2) return;
        std::string edge = "+" + std::string(static_cast<std::size_t>(w - 2), '-') + "+";
        put(row, col, edge);
        put(row + h - 1, col, edge);
        for (int r = row + 1; r < row + h - 1; ++r) {
            put(r, col, "|");
            put(r, col + w - 1, "|");
        }
        // The title starts two columns in and has w - 4 columns, so the corner and one '-' stay
        // visible on either side. With w = 18 it may fill columns 2 to 15 of the box.
        if (!title.empty()) put_fit(row, col + 2, " " + title + " ", w - 4);
    }

    // Blanks a rectangle so that something can be drawn over what is already there. The width must
    // not be negative.
    void clear(int row, int col, int h, int w) {
        for (int r = row; r < row + h; ++r) put(r, col, std::string(static_cast<std::size_t>(w), ' '));
    }

    // Moves the rows out and leaves the canvas empty, so it has to be the last call on it.
    std::vector<std::string> take() { return std::move(rows_); }

private:
    int w_;
    std::vector<std::string> rows_;
};

// Formats a single double. The format must hold exactly one floating-point conversion, and a
// result beyond 63 characters is cut.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Stands in for a value that is still empty, with a question mark.
std::string or_dash(const std::string& s) { return s.empty() ? "?" : s; }

// Fills up to n columns and never shortens: a longer text stays whole and pushes what follows it
// to the right.
std::string pad(std::string s, std::size_t n) {
    if (s.size() < n) s.append(n - s.size(), ' ');
    return s;
}

// Segments a..g as bits 0..6, the same order as the display's segment lines.
unsigned segments_of(char c) {
    // A character without a pattern here, a blank included, lights no segment but still takes up a
    // position.
    switch (c) {
        case '0': return 0x3F;
        case '1': return 0x06;
        case '2': return 0x5B;
        case '3': return 0x4F;
        case '4': return 0x66;
        case '5': return 0x6D;
        case '6': return 0x7D;
        case '7': return 0x07;
        case '8': return 0x7F;
        case '9': return 0x6F;
        case '-': return 0x40;
        case '_': return 0x08;
        default: return 0;
    }
}

}  // namespace

// Cuts to tenths instead of rounding. 3725.68 s gives 37256 tenths, so s is 3725 and the text is
// "1:02:05.6". The hours have no upper limit.
std::string format_sim_time(double seconds) {
    // Written as a negated comparison so that NaN, which fails every comparison, becomes 0 along
    // with the negative times.
    if (!(seconds >= 0)) seconds = 0;
    const auto tenths = static_cast<long long>(std::floor(seconds * 10));
    const long long s = tenths / 10;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%lld", s / 3600, (s / 60) % 60, s % 60,
                  tenths % 10);
    return buf;
}

// Drops the last two characters, the point and its single digit, so "1:02:05.6" becomes "1:02:05".
std::string format_list_time(double seconds) {
    std::string s = format_sim_time(seconds);
    return s.substr(0, s.size() - 2);
}

// Works in two passes: the text is first folded into positions, since a '.' belongs to the one
// before it, and each position then adds four characters to all three rows. "12.3" makes three
// positions and rows of 12 characters. An empty text gives three empty rows, so a caller can index
// 0 to 2 regardless.
std::vector<std::string> seven_segment_art(const std::string& text) {
    struct Pos {
        unsigned seg;
        bool point;
    };
    std::vector<Pos> pos;
    for (char c : text) {
        if (c == '.') {
            // A point that has no position to join, at the start or after another point, gets a
            // blank position of its own. "1..2" therefore takes three positions.
            if (!pos.empty() && !pos.back().point) pos.back().point = true;
            else pos.push_back({0, true});
        } else {
            pos.push_back({segments_of(c), false});
        }
    }
    std::vector<std::string> rows(3);
    for (const Pos& p : pos) {
        // Gives the stroke character when the segment's bit is set, else a blank. For '1' the
        // pattern 0x06 sets bits 1 and 2, which draws the two right-hand strokes, in the middle
        // and the bottom row.
        auto on = [&](int bit, char ch) { return (p.seg >> bit) & 1u ? ch : ' '; };
        rows[0] += std::string{' ', on(0, '_'), ' ', ' '};
        rows[1] += std::string{on(5, '|'), on(6, '_'), on(1, '|'), ' '};
        rows[2] += std::string{on(4, '|'), on(3, '_'), on(2, '|'), p.point ? '.' : ' '};
    }
    return rows;
}

// The number of lines sets the height of the help box, and a line has 70 columns there before it
// is cut.
std::vector<std::string> help_lines() {
    std::vector<std::string> lines = {
        "Typed keys go to the console (UART0); Enter sends CR: the line ends.",
        "Commands: settimer 5|15|30, loaddt, door open, door close, start",
        "The controller's console:",
        " - only CR ends a line; an LF is a byte of a line like any other",
        "   (picocom's default is right, picocom --omap crlf is not)",
        " - no editing: backspace and DEL are stored, a corrected line",
        "   matches nothing",
        " - an unknown command changes nothing, not even the ER digit",
        " - the ER digit keeps the outcome of the last line, through a wash",
    };
    // The explanation of the error codes comes from the view, so its wording is not kept a second
    // time here.
    for (const std::string& l : view::error_code_lines()) lines.push_back(l);
    for (const char* l : {
             "Panes show \\r \\n \\t ^H <DEL> for control bytes; $ ends a cut line",
             "F2 or Ctrl-P   press the pause/resume button (PF0)",
             "F3 or Ctrl-X   press the abort button (PF4)",
             "F4 or Ctrl-F   fast-forward on/off (as fast as the machine runs)",
             "F5 or Ctrl-B   the buttons' contacts bounce on/off",
             "F1 or Ctrl-G   this help on/off",
             "F10 or Ctrl-Q  quit (Ctrl-C too); Ctrl-L redraws the screen",
         })
        lines.emplace_back(l);
    return lines;
}

// Draws from top to bottom: title, LCD, digits and state column in rows 0 to 6, then the panes,
// the bottom row and finally the help box. Spans carry screen positions of their own, so moving a
// text means moving its span too.
Frame render(const view::PanelModel& m, const FrameInfo& info) {
    Frame out;
    const int W = info.width, H = info.height;
    // The grid has at least one cell even for a zero or negative size, which keeps the conversions
    // to unsigned lengths valid.
    Canvas cv(std::max(W, 1), std::max(H, 1));
    // The layout below counts on the minimum size, so a smaller window gets this notice instead,
    // with no spans and no cursor.
    if (W < kMinWidth || H < kMinHeight) {
        cv.put(0, 0, "Terminal too small for the front panel:");
        cv.put(1, 0, "need " + std::to_string(kMinWidth) + "x" + std::to_string(kMinHeight) +
                         ", have " + std::to_string(W) + "x" + std::to_string(H) + ".");
        cv.put(2, 0, "Enlarge the window, or F10/Ctrl-Q to quit.");
        out.rows = cv.take();
        return out;
    }

    // Title row: image, simulated time, speed.
    std::string title = "Sudora virtual board";
    if (!info.image.empty()) title += "  " + info.image;
    cv.put(0, 0, title);
    std::string clock = "sim " + format_sim_time(info.sim_seconds) + "  " +
                        fmt(info.speed_ratio >= 10 ? "x%.0f" : "x%.2f", info.speed_ratio) +
                        (info.fast_forward ? " fast-forward"
                         : info.speed_ratio > 0 && info.speed_ratio < 0.9 ? " (slower than real time)"
                                                                          : " real time");
    // A negative share means there is no measurement yet, and the figure is left out.
    if (info.busy_share >= 0) clock = fmt("CPU busy %.1f%%  ", 100.0 * info.busy_share) + clock;
    // Aligned to the right edge and drawn after the title, so the clock wins where a long image
    // name would reach into it.
    cv.put(0, W - static_cast<int>(clock.size()), clock);

    // LCD: the 16x2 window as it shows now, with the cursor.
    const view::LcdView& lcd = m.lcd();
    cv.box(1, 0, 4, 18, "LCD");
    // Without output so far, or with the display switched off, the glass is drawn blank whatever
    // text the model holds.
    const bool lit = lcd.seen && lcd.display_on;
    cv.put(2, 1, lit ? lcd.line1 : std::string(16, ' '), 16);
    cv.put(3, 1, lit ? lcd.line2 : std::string(16, ' '), 16);
    out.spans.push_back({2, 1, 16, Style::LcdGlass});
    out.spans.push_back({3, 1, 16, Style::LcdGlass});
    if (lit) {
        const bool in_window = lcd.cursor_col >= 0 && lcd.cursor_col < 16 && lcd.cursor_line >= 0 &&
                               lcd.cursor_line < 2;
        if (in_window) {
            cv.put(5, 1, "cursor " + std::to_string(lcd.cursor_line + 1) + ":" + std::to_string(lcd.cursor_col + 1));
            out.cursor_row = 2 + lcd.cursor_line;
            out.cursor_col = 1 + lcd.cursor_col;
        } else {
            cv.put(5, 1, "cursor off window");
        }
    } else {
        cv.put(5, 1, lcd.seen ? "display off" : "no LCD output");
    }

    // Seven-segment display: drawn, and as text.
    cv.box(1, 19, 6, 20, "Digits");
    const auto art = seven_segment_art(m.seg7());
    // The box has its inside in columns 20 to 37, so 17 columns remain from column 21: room for
    // four positions of four columns.
    for (int i = 0; i < 3; ++i) cv.put(2 + i, 21, art[static_cast<std::size_t>(i)], 17);
    cv.put(5, 21, "reads \"" + m.seg7() + "\"", 17);

    // State column: what the LCD's status text last said. The controller may hold other values
    // already (the LCD shows only what was last drawn on it); where it does, the header says
    // what it holds.
    const int sc = 40;
    const view::LedView& led = m.led();
    // The row's items, set wide where the column has room; in 40 columns the channel letters
    // go first (the colour's name says the same), then the double blanks, so that "bouncing"
    // and the flags stay readable.
    const std::string letters = std::string(led.r ? "R" : "r") + (led.g ? "G" : "g") + (led.b ? "B" : "b");
    std::vector<std::string> items = {std::string("PF0 ") + (m.button_down(0) ? "DOWN" : "up"),
                                      std::string("PF4 ") + (m.button_down(1) ? "DOWN" : "up")};
    // These items appear while there is something to report, which leaves the row short in the
    // normal case.
    if (info.bouncing) items.push_back("bouncing");
    if (m.controller_state().presses_unacted > 0)
        items.push_back("unacted presses " + std::to_string(m.controller_state().presses_unacted));
    if (m.overruns() > 0) items.push_back("overruns " + std::to_string(m.overruns()));
    if (m.lcd_violations() > 0) items.push_back("lcd-viol " + std::to_string(m.lcd_violations()));
    auto led_row = [&](bool with_letters, const char* gap) {
        std::string row = "LED    " + pad(led.colour, 8) + (with_letters ? letters + gap : "");
        for (std::size_t i = 0; i < items.size(); ++i) row += (i == 0 ? "" : gap) + items[i];
        return row;
    };
    std::string led_text = led_row(true, "  ");
    if (static_cast<int>(led_text.size()) > W - sc) led_text = led_row(false, "  ");
    if (static_cast<int>(led_text.size()) > W - sc) led_text = led_row(false, " ");
    cv.put_fit(1, sc, led_text, W - sc);
    // The label "LED    " is seven characters wide in each variant of the row, so the colour's
    // name starts at sc + 7 whichever one was chosen.
    out.spans.push_back({1, sc + 7, static_cast<int>(led.colour.size()), Style::LedColour, led.r, led.g, led.b});
    const view::MotorView& mo = m.motor();
    std::string motor = "Motor  ";
    if (!mo.seen) motor += "-";
    else if (mo.running)
        motor += "running " + fmt("%.0f Hz", mo.frequency_hz) + " duty " + fmt("%.0f%%", mo.duty * 100);
    else motor += "stopped";
    cv.put_fit(2, sc, motor, W - sc);
    const view::LcdStatus& st = m.status();
    std::string view = "LCD view";
    // Pairs of label and value for what the controller holds differently from the LCD. An empty
    // list leaves the plain header.
    const auto behind = view::lcd_behind(st, m.controller_state());
    if (!behind.empty()) {
        std::string held;
        for (const auto& [label, value] : behind) held += (held.empty() ? "" : " ") + label + "=" + value;
        view += "; controller: " + held;
        // "LCD view; " is ten characters, so the alert colour starts at the word "controller" and
        // covers the rest, up to the window's edge.
        out.spans.push_back({3, sc + 10, std::min(W - sc - 10, static_cast<int>(view.size()) - 10), Style::Alert});
    }
    cv.put_fit(3, sc, view, W - sc);
    cv.put_fit(4, sc, "Door   " + pad(or_dash(st.door), 9) + "Programme " + or_dash(st.programme), W - sc);
    cv.put_fit(5, sc, "Run    " + pad(or_dash(st.run), 9) + "Stage     " + or_dash(st.stage), W - sc);
    cv.put_fit(6, sc, "Deterg " + pad(or_dash(st.detergent), 9) + "Error     " + or_dash(st.error), W - sc);

    // Lower half: console on the left, with the controller's line below it; messages, uploads,
    // modem dialogue on the right.
    const int top = 7;
    const int bottom = H - 1;  // the legend row
    // The left side gets 45 percent of the width: 36 of 80 columns, which leaves 44 for the right.
    const int lw = W * 9 / 20;
    const int rw = W - lw;
    const int lh = bottom - top;
    const view::ControllerLine& cl = m.controller_line();
    const view::LinkState& link = m.link();
    // Two rows of frame and four of text make 6; a known link adds two text rows. At the minimum
    // height lh is 16, so the console keeps at least 8 rows, 6 of them text.
    const int line_h = cl.known ? (link.known ? 8 : 6) : 0;
    const int console_h = lh - line_h;
    std::string ctitle = "Console UART0";
    if (!info.console_note.empty()) ctitle += " - " + info.console_note;
    cv.box(top, 0, console_h, lw, ctitle);
    {
        const auto lines = m.console().tail(static_cast<std::size_t>(console_h - 2));
        int r = top + 1;
        for (const auto& l : lines) cv.put_fit(r++, 1, l, lw - 2);
    }
    if (cl.known) {
        const int lt = top + console_h;
        const int inner = lw - 2;
        cv.box(lt, 0, line_h, lw, "Controller's line");
        cv.put_fit(lt + 1, 1, "holds \"" + view::visible(cl.holds) + "\"", inner);
        const std::string stage = view::stage_text(cl);
        if (!stage.empty()) {
            cv.put_fit(lt + 2, 1, "-> " + stage, inner);
            // The extra 3 covers the "-> " in front of the text; the span ends at the pane's inner
            // width when the text is cut.
            out.spans.push_back({lt + 2, 1, std::min(inner, 3 + static_cast<int>(stage.size())), Style::Alert});
        }
        if (cl.last) {
            const std::string outcome = view::outcome_text(*cl.last);
            std::string last = "last  \"" + view::visible(cl.last->text) + "\"";
            if (!cl.last->dropped.empty()) last += " " + view::dropped_text(*cl.last);
            cv.put_fit(lt + 3, 1, last, inner);
            cv.put_fit(lt + 4, 1, "-> " + outcome, inner);
            if (cl.last->outcome != view::LineOutcome::Accepted)
                out.spans.push_back({lt + 4, 1, std::min(inner, 3 + static_cast<int>(outcome.size())), Style::Alert});
        } else {
            cv.put_fit(lt + 3, 1, "last  (no line taken yet)", inner);
        }
        if (link.known) {
            cv.put_fit(lt + 5, 1, "link  " + view::link_doing(link), inner);
            cv.put_fit(lt + 6, 1, "      " + view::link_counts(link), inner);
        }
    }
    const int avail = lh;
    const int sms_h = std::max(4, avail / 4 + 1);
    const int up_h = std::max(4, avail / 4 + 1);
    // The modem pane takes what the other two leave, so the three fill the column exactly. With 16
    // rows they get 5, 5 and 6.
    const int modem_h = avail - sms_h - up_h;
    const int rc = lw;
    cv.box(top, rc, sms_h, rw, "Text messages (" + std::to_string(m.messages().size()) + ")");
    {
        const auto& q = m.messages();
        const std::size_t n = static_cast<std::size_t>(sms_h - 2);
        // Shows the tail of the list when it is longer than the pane. The comparison comes first
        // because the sizes are unsigned and q.size() - n would wrap around for a short list.
        const std::size_t from = q.size() > n ? q.size() - n : 0;
        int r = top + 1;
        for (std::size_t i = from; i < q.size(); ++i)
            cv.put_fit(r++, rc + 1, format_list_time(q[i].t) + " " + view::visible(q[i].text) + " to " + view::visible(q[i].to), rw - 2);
    }
    const int ut = top + sms_h;
    cv.box(ut, rc, up_h, rw, "Cloud uploads (" + std::to_string(m.uploads().size()) + ")");
    {
        const auto& q = m.uploads();
        const std::size_t n = static_cast<std::size_t>(up_h - 2);
        const std::size_t from = q.size() > n ? q.size() - n : 0;
        int r = ut + 1;
        for (std::size_t i = from; i < q.size(); ++i) {
            std::string line = format_list_time(q[i].t) + " " + std::to_string(q[i].status);
            line += " #" + std::to_string(q[i].entry);
            if (!q[i].key_ok) line += " badkey";
            for (const auto& [k, v] : q[i].fields) {
                std::string key = k;
                // Shortens the key to save columns: "field3" becomes "f3". Other keys stay as they
                // are.
                if (key.rfind("field", 0) == 0) key = "f" + key.substr(5);
                line += " " + key + "=" + view::visible(v);
            }
            cv.put_fit(r++, rc + 1, line, rw - 2);
        }
    }
    const int mt = ut + up_h;
    cv.box(mt, rc, modem_h, rw, "Modem dialogue");
    {
        const auto lines = m.modem().tail(static_cast<std::size_t>(std::max(0, modem_h - 2)));
        int r = mt + 1;
        for (const auto& l : lines) cv.put_fit(r++, rc + 1, l, rw - 2);
    }

    // Bottom row: the keys, or why the board stopped.
    if (!info.stopped.empty()) {
        // A stop outranks a recorded fault, and either one replaces the key legend. The way to
        // quit is repeated here because the legend that names it is gone.
        cv.put_fit(bottom, 0, "STOPPED: " + info.stopped + "   F10/^Q quit", W);
        out.spans.push_back({bottom, 0, W, Style::Alert});
    } else if (!m.faults().empty()) {
        const view::FaultView& f = m.faults().back();
        cv.put_fit(bottom, 0, "FAULT " + f.kind + " at " + f.symbol + " " + f.detail, W);
        out.spans.push_back({bottom, 0, W, Style::Alert});
    } else {
        cv.put(bottom, 0, "F2/^P pause-resume PF0  F3/^X abort PF4  F4/^F fast  F1/^G help  F10/^Q quit", W);
        out.spans.push_back({bottom, 0, W, Style::Dim});
    }

    if (info.help) {
        const auto lines = help_lines();
        const int hw = 74, hh = static_cast<int>(lines.size()) + 4;
        // Centred: in 80 columns the box starts at column 3. Should it be taller than the window,
        // hr goes negative and the canvas clips it.
        const int hr = (H - hh) / 2, hc = (W - hw) / 2;
        cv.clear(hr, hc, hh, hw);
        cv.box(hr, hc, hh, hw, "Help");
        for (std::size_t i = 0; i < lines.size(); ++i)
            cv.put_fit(hr + 2 + static_cast<int>(i), hc + 2, lines[i], hw - 4);
        // The LCD's cursor would otherwise blink somewhere in or behind the help text.
        out.cursor_row = out.cursor_col = -1;
    }
    out.rows = cv.take();
    return out;
}

}  // namespace vboard::panel
