/*
 * Turns the panel's view model and the run's own figures into JSON values for the page.
 * state_json() builds a complete snapshot on each call and keeps nothing between calls, while
 * point_json() and mark_json() each convert one item of the history. Lists go through tail_json(),
 * which bounds their length, and the helpers printable(), typed_text() and view::visible() prepare
 * much of the text. That matters because nlohmann's dump() throws by default on a string that is
 * not valid UTF-8.
 */
#include "web/web_view.hpp"

#include <algorithm>

#include "view/controller_view.hpp"
#include "view/visible_text.hpp"

namespace vboard::web {

namespace {

using nlohmann::json;

// Converts the newest kListTail entries with `each`, oldest first. `r` needs size() and indexing
// by position. With 300 entries and a limit of 120 it starts at index 180 and ends at 299.
template <class Range, class F>
json tail_json(const Range& r, F&& each) {
    // An explicit array, so that an empty list is sent as [] and not as null.
    json out = json::array();
    const std::size_t n = r.size();
    // Compared before subtracting, because the sizes are unsigned: 5 - 120 would wrap to a huge
    // start index.
    const std::size_t from = n > kListTail ? n - kListTail : 0;
    for (std::size_t i = from; i < n; ++i) out.push_back(each(r[i]));
    return out;
}

// Text for JSON: the model keeps bytes, JSON wants UTF-8, so anything outside printable ASCII
// goes as '?' (the panel's lists hold only what the terminal could print anyway).
std::string printable(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    return r;
}

// Typed text for the list of who typed what: Enter as a return sign.
std::string typed_text(const std::string& s) {
    // '\r' is tested before printable() can turn it into '?'. The sign takes several bytes in
    // UTF-8, so the result must not pass through printable() again.
    std::string r;
    for (char c : s) r += c == '\r' ? std::string("\u23ce") : printable(std::string(1, c));
    return r;
}

// tail_json() applies the limit again, so it holds whatever number of lines tail() returns.
json lines_json(const view::TextScreen& screen) {
    return tail_json(screen.tail(kListTail), [](const std::string& s) { return printable(s); });
}

}  // namespace

json state_json(const view::PanelModel& m, const RunInfo& run) {
    json j;
    j["image"] = run.image;
    j["sim_seconds"] = run.sim_seconds;
    j["speed_ratio"] = run.speed_ratio;
    // Passed on unchanged, so the page receives a negative number while the share is unknown.
    j["busy_share"] = run.busy_share;
    j["paused"] = run.paused;
    j["fast_forward"] = run.fast_forward;
    j["stopped"] = printable(run.stopped);
    j["event_log_truncated"] = run.event_log_truncated;
    j["pending_keys"] = printable(run.pending_keys);
    j["speed"] = run.speed;
    j["goal"] = run.goal;
    j["images"] = run.images;
    // Set first, so the page finds an array even when run.inputs is null.
    j["inputs"] = json::array();
    if (run.inputs)
        j["inputs"] = tail_json(*run.inputs, [](const InputNote& n) {
            return json{{"t", n.t}, {"viewer", n.viewer}, {"what", typed_text(n.what)}};
        });

    const view::LcdView& lcd = m.lcd();
    // Two sources feed this object: `lcd` gives the outer display_on, and `mod` gives the one
    // inside "module".
    const view::LcdModuleView& mod = m.lcd_module();
    j["lcd"] = {{"line1", printable(lcd.line1)},
                {"line2", printable(lcd.line2)},
                {"cursor", {{"line", lcd.cursor_line}, {"col", lcd.cursor_col}}},
                {"display_on", lcd.display_on},
                {"module",
                 {{"seen", mod.seen},
                  {"ddram", mod.ddram},
                  {"cgram", mod.cgram},
                  {"shift", mod.shift},
                  {"address", mod.address},
                  {"two_line", mod.two_line},
                  {"display_on", mod.display_on},
                  {"cursor_on", mod.cursor_on},
                  {"blink_on", mod.blink_on}}}};
    const view::LcdStatus& st = m.status();
    j["status"] = {{"programme", printable(st.programme)}, {"door", printable(st.door)},
                   {"detergent", printable(st.detergent)}, {"run", printable(st.run)},
                   {"stage", printable(st.stage)},         {"error", printable(st.error)}};
    j["seg7"] = {{"text", m.seg7()}, {"shown", m.seg7_segments().shown}, {"faint", m.seg7_segments().faint}};
    const view::LedView& led = m.led();
    j["led"] = {{"r", led.r}, {"g", led.g}, {"b", led.b}, {"colour", led.colour}};
    const view::MotorView& mo = m.motor();
    j["motor"] = {{"running", mo.running}, {"frequency_hz", mo.frequency_hz}, {"duty", mo.duty},
                  {"pa2", mo.pa2},         {"pa3", mo.pa3}};
    // button_down() takes an index and not a pin number: 0 is PF0 and 1 is PF4.
    j["buttons"] = {{"PF0", m.button_down(0)}, {"PF4", m.button_down(1)}};
    j["console"] = lines_json(m.console());
    j["modem"] = lines_json(m.modem());
    j["messages"] = tail_json(m.messages(), [](const view::SmsEntry& s) {
        return json{{"t", s.t}, {"to", view::visible(s.to)}, {"text", view::visible(s.text)}};
    });
    j["uploads"] = tail_json(m.uploads(), [](const view::UploadEntry& u) {
        json fields = json::array();
        // Each field becomes a two-element array, because an nlohmann object would sort the names
        // and merge repeated ones.
        for (const auto& [k, v] : u.fields) fields.push_back({view::visible(k), view::visible(v)});
        return json{{"t", u.t},           {"host", printable(u.host)}, {"status", u.status},
                    {"entry", u.entry},   {"key_ok", u.key_ok},        {"fields", fields}};
    });
    j["faults"] = tail_json(m.faults(), [](const view::FaultView& f) {
        return json{{"t", f.t}, {"kind", f.kind}, {"pc", f.pc}, {"symbol", printable(f.symbol)}, {"detail", printable(f.detail)}};
    });
    const view::ControllerLine& line = m.controller_line();
    // Stays null until the line has a last entry, so the key is present either way.
    json last = nullptr;
    if (line.last)
        last = {{"t", line.last->t},
                {"text", view::visible(line.last->text)},
                {"outcome", view::outcome_text(*line.last)},
                {"dropped", view::dropped_text(*line.last)}};
    j["controller_line"] = {{"known", line.known},
                            {"holds", view::visible(line.holds)},
                            {"overflow", line.overflow},
                            {"stage", view::stage_text(line)},
                            {"last", last}};
    const view::ControllerState& cs = m.controller_state();
    // Empty unless the controller's state is known; otherwise pairs of label and value, worked out
    // from the same `st` that is sent as "status".
    json behind = json::array();
    if (cs.known)
        for (const auto& [label, value] : view::lcd_behind(st, cs)) behind.push_back({label, value});
    j["controller"] = {{"known", cs.known}, {"run", cs.run},     {"stage", cs.stage}, {"error", cs.error},
                       {"time", cs.time},   {"lcd_behind", behind}};
    const view::LinkState& link = m.link();
    j["link"] = {{"known", link.known}, {"doing", view::link_doing(link)}, {"counts", view::link_counts(link)}};
    j["overruns"] = m.overruns();
    j["lcd_violations"] = m.lcd_violations();
    return j;
}

// `remaining` is null when the point has no value, which keeps that case apart from a real 0. Both
// arms of the conditional are wrapped in json to give them one type.
json point_json(const view::HistoryPoint& p) {
    return {{"t", p.t},
            {"remaining", p.remaining ? json(*p.remaining) : json(nullptr)},
            {"stage", printable(p.stage)},
            {"run", printable(p.run)},
            {"motor", p.motor},
            {"duty", p.duty},
            {"led", p.led}};
}

json mark_json(const view::HistoryMark& m) {
    return {{"t", m.t}, {"kind", m.kind}, {"label", printable(m.label)}};
}

}  // namespace vboard::web
