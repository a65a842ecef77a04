/*
 * Turns the panel's model and events into the points and marks of a plot. Sampling may be as
 * frequent as the caller likes, since unchanged levels store nothing; events of other types leave
 * no mark.
 */
#include "view/wash_history.hpp"

namespace vboard::view {

namespace {

std::string text_of(const nlohmann::json& f, const char* key) {
    auto it = f.find(key);
    if (it == f.end()) return {};
    // A field that is not a string is written as JSON, so the number 3 gives "3".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

void WashHistory::sample(const PanelModel& model, double t) {
    HistoryPoint p;
    p.t = t;
    if (model.controller_state().known) p.remaining = static_cast<std::uint32_t>(model.controller_state().time);
    p.stage = model.status().stage;
    p.run = model.status().run;
    p.motor = model.motor().running;
    // A stopped motor counts as duty 0, so a duty changed while it stands still adds no point.
    p.duty = model.motor().running ? model.motor().duty : 0.0;
    p.led = model.led().colour;
    // The time is not compared: a level holds from its point to the next.
    if (!points_.empty() && points_.back().same_levels(p)) return;
    points_.push(std::move(p));
}

void WashHistory::note(const Event& e) {
    const nlohmann::json& f = e.fields;
    HistoryMark m;
    m.t = e.seconds();
    if (e.type == "upload") {
        m.kind = "upload";
        m.label = "upload " + text_of(f, "status") + " #" + text_of(f, "entry");
    } else if (e.type == "sms") {
        m.kind = "sms";
        m.label = text_of(f, "text");
    } else if (e.type == "button") {
        auto it = f.find("pressed");
        const bool pressed = it != f.end() && it->is_boolean() && it->get<bool>();
        m.kind = "button";
        m.label = text_of(f, "button") + (pressed ? " pressed" : " released");
    } else {
        return;
    }
    marks_.push(std::move(m));
}

}  // namespace vboard::view
