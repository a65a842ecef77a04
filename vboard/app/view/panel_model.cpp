/*
 * Builds the panel's picture of the board from logged events. PanelModel::apply chooses a branch
 * by the event's type, then replaces a view, feeds a TextScreen, appends to a list or raises a
 * counter; a type it does not know changes nothing. LCD text also goes through the label readers,
 * which change a status field only when its whole value is visible, so the status fills up over
 * several windows. A number or flag that is missing or of the wrong JSON type is read as a
 * fallback value.
 */
#include "view/panel_model.hpp"

#include <string_view>

#include "view/visible_text.hpp"

namespace vboard::view {

// ---- TextScreen ------------------------------------------------------------------------------

void TextScreen::new_line() {
    // The row is added before the oldest are dropped, so with a limit of at least 1 lines_ is
    // never empty and lines_.back() stays valid.
    lines_.emplace_back();
    col_ = 0;
    while (lines_.size() > max_lines_) lines_.pop_front();
}

void TextScreen::put_text(const std::string& text) {
    for (char c : text) {
        // The wrap waits for the next character: at width 200 the 200th stays on its row and the
        // 201st opens a new one.
        if (col_ >= width_) new_line();
        std::string& cur = lines_.back();
        // After a carriage return new text overwrites the old in place: "abc", CR, "x" leaves
        // "xbc". The column never passes the row's end, so push_back lands exactly at col_.
        if (col_ < cur.size()) cur[col_] = c;
        else cur.push_back(c);
        ++col_;
    }
}

void TextScreen::put(std::uint8_t byte) {
    // The flag is saved before it is overwritten, so only the byte directly before a line feed
    // counts: in CR LF LF the second line feed is shown as a stored byte.
    const bool after_cr = after_cr_;
    after_cr_ = byte == '\r';
    switch (byte) {
        case '\r': col_ = 0; return;
        case '\n':
            if (!after_cr) put_text(visible_byte(byte));
            new_line();
            return;
        default: put_text(visible_byte(byte)); return;
    }
}

void TextScreen::put_line(const std::string& line) {
    // A row begun by put() is left as it is. After an earlier put_line the cursor's row is empty,
    // so no blank row comes between.
    if (!lines_.back().empty() || col_ != 0) new_line();
    lines_.back() = visible(line);  // one row however long: the pane cuts it to fit
    new_line();
}

std::vector<std::string> TextScreen::tail(std::size_t n) const {
    std::size_t count = lines_.size();
    // The cursor's line, when empty, is not worth a row of its own once the screen is full.
    const bool last_empty = lines_.back().empty();
    // With five rows, the last one empty, and n = 3, the count falls to 4 and rows 1 to 3 (from 0)
    // are returned. A lone empty row is kept.
    if (last_empty && count > 1) --count;
    const std::size_t from = count > n ? count - n : 0;
    return {lines_.begin() + static_cast<std::ptrdiff_t>(from),
            lines_.begin() + static_cast<std::ptrdiff_t>(count)};
}

// ---- Reading the status off the LCD ---------------------------------------------------------

namespace {

// Finds `label` in `text` (not as the tail of a longer word such as "TMODE:" for "MODE:") and
// returns the value after it up to a delimiter. Returns false when the label is not visible or
// the value runs off the end of the visible text.
bool labelled_value(std::string_view text, std::string_view label, std::size_t width,
                    std::string& value) {
    std::size_t pos = 0;
    while ((pos = text.find(label, pos)) != std::string_view::npos) {
        // The test for position 0 comes first, so that text[pos - 1] is not read before the start.
        const bool whole_word = pos == 0 || text[pos - 1] == ' ' || text[pos - 1] == '_';
        if (!whole_word) {
            pos += label.size();
            continue;
        }
        const std::size_t start = pos + label.size();
        // A width above 0 takes that many characters without looking for a delimiter, so the next
        // label may follow directly.
        if (width > 0) {
            // A fixed-width field: all of it must be visible.
            if (start + width > text.size()) return false;
            value = std::string(text.substr(start, width));
            return true;
        }
        std::size_t end = start;
        while (end < text.size() && text[end] != '_' && text[end] != ' ') ++end;
        // A window ending in "STATUS:Runn" is refused here, so the cut word does not replace the
        // earlier value.
        if (end == text.size()) return false;  // the value may go on past the window
        value = std::string(text.substr(start, end - start));
        return true;
    }
    return false;
}

void update(std::string_view text, std::string_view label, std::size_t width,
            const char* when_empty, std::string& field) {
    std::string v;
    if (!labelled_value(text, label, width, v)) return;
    // Both forms of a blank value end here: "DET:_" with width 1 yields "_", and "TMODE:_" with
    // width 0 yields an empty string.
    if (v == "_" || v.empty()) v = when_empty;
    field = v;
}

}  // namespace

void read_status_line1(const std::string& text, LcdStatus& s) {
    update(text, "TMODE:", 0, "none", s.programme);
    update(text, "DOOR:", 0, "-", s.door);
    update(text, "DET:", 1, "-", s.detergent);
}

void read_status_line2(const std::string& text, LcdStatus& s) {
    update(text, "STATUS:", 0, "-", s.run);
    update(text, "MODE:", 0, "none", s.stage);
    update(text, "ER:", 1, "-", s.error);
}

// ---- Events ----------------------------------------------------------------------------------

namespace {

// A value that is no string is given as its JSON text, so the number 12 becomes "12".
std::string str_field(const nlohmann::json& j, const char* key, std::string fallback = {}) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Any JSON number is converted to T, so 2.7 read as an int gives 2; true and false are not numbers
// and give the fallback.
template <class T>
T num_field(const nlohmann::json& j, const char* key, T fallback = T{}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return fallback;
    return it->get<T>();
}

bool bool_field(const nlohmann::json& j, const char* key, bool fallback = false) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

// Cuts or pads to exactly 16 characters; a missing line becomes 16 blanks.
std::string fit16(std::string s) {
    s.resize(16, ' ');
    return s;
}

}  // namespace

// Each line is read doubled. In a 40-character line, "STATUS:Idle_" starting at column 35 crosses
// the end, but in the doubled text it runs unbroken from 35 to 46.
void PanelModel::set_lcd_memory(const std::string& line1, const std::string& line2) {
    // The memory is a ring: a field may start near the end and go on at the start.
    read_status_line1(line1 + line1, status_);
    read_status_line2(line2 + line2, status_);
}

void PanelModel::apply(const Event& e) {
    const nlohmann::json& f = e.fields;
    const std::string& type = e.type;
    if (type == "lcd") {
        lcd_.seen = true;
        lcd_.line1 = fit16(str_field(f, "line1"));
        lcd_.line2 = fit16(str_field(f, "line2"));
        // An event without this field keeps the last on/off state, and one without a cursor object
        // keeps the cursor; the two text lines are replaced every time.
        lcd_.display_on = bool_field(f, "display_on", lcd_.display_on);
        if (auto c = f.find("cursor"); c != f.end() && c->is_object()) {
            lcd_.cursor_line = num_field<int>(*c, "line", 0);
            lcd_.cursor_col = num_field<int>(*c, "col", 0);
        }
        read_status_line1(lcd_.line1, status_);
        read_status_line2(lcd_.line2, status_);
    } else if (type == "seg7") {
        seg7_ = str_field(f, "text");
        // The event lists the positions left to right, as the text reads.
        auto places = [&f](const char* key, std::array<std::uint8_t, 4>& out) {
            auto it = f.find(key);
            // An array that is missing or not of four entries leaves the previous segments; a
            // single entry that is no integer becomes 0.
            if (it == f.end() || !it->is_array() || it->size() != out.size()) return;
            for (std::size_t p = 0; p < out.size(); ++p)
                out[p] = (*it)[p].is_number_integer() ? static_cast<std::uint8_t>((*it)[p].get<int>()) : 0;
        };
        places("patterns", seg7_segments_.shown);
        places("faint", seg7_segments_.faint);
    } else if (type == "led") {
        led_.seen = true;
        led_.r = bool_field(f, "r");
        led_.g = bool_field(f, "g");
        led_.b = bool_field(f, "b");
        led_.colour = str_field(f, "colour", "?");
    } else if (type == "motor") {
        motor_.seen = true;
        motor_.running = bool_field(f, "running");
        motor_.frequency_hz = num_field<double>(f, "frequency_hz");
        motor_.duty = num_field<double>(f, "duty");
        motor_.pa2 = bool_field(f, "pa2");
        motor_.pa3 = bool_field(f, "pa3");
    } else if (type == "button") {
        const bool pressed = bool_field(f, "pressed");
        const std::string which = str_field(f, "button");
        if (which == "PF0") pf0_down_ = pressed;
        else if (which == "PF4") pf4_down_ = pressed;
    } else if (type == "console_tx") {
        console_.put(static_cast<std::uint8_t>(num_field<int>(f, "byte")));
    } else if (type == "modem_rx") {
        modem_.put_line("-> " + str_field(f, "line"));
    } else if (type == "modem_tx") {
        modem_.put_line("<- " + str_field(f, "line"));
    } else if (type == "sms") {
        push_bounded(sms_, SmsEntry{e.seconds(), str_field(f, "to"), str_field(f, "text")});
    } else if (type == "upload") {
        UploadEntry u;
        u.t = e.seconds();
        u.host = str_field(f, "host");
        u.path = str_field(f, "path");
        u.status = num_field<int>(f, "status");
        u.entry = num_field<long long>(f, "entry");
        u.key_ok = bool_field(f, "key_ok");
        // The form's values may be of any JSON type; those that are not strings are kept as JSON
        // text.
        if (auto it = f.find("fields"); it != f.end() && it->is_object())
            for (auto fi = it->begin(); fi != it->end(); ++fi)
                u.fields.emplace_back(fi.key(), fi->is_string() ? fi->get<std::string>() : fi->dump());
        push_bounded(uploads_, std::move(u));
    } else if (type == "uart_overrun") {
        ++overruns_;
    } else if (type == "lcd_violation") {
        ++lcd_violations_;
    } else if (type == "fault") {
        // Faults are not held to kMaxListEntries, so the first one stays at the front however many
        // follow.
        faults_.push_back(FaultView{e.seconds(), str_field(f, "kind"),
                                    num_field<std::uint32_t>(f, "pc"), str_field(f, "symbol"),
                                    str_field(f, "detail")});
    }
}

}  // namespace vboard::view
