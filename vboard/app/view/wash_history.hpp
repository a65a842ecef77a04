// The wash over time, for a plot: a point whenever something the plot draws changes (time left,
// stage, run state, motor, duty, LED colour), and marks for the moments that have no level
// (uploads, text messages, button presses). Built from the panel's view model and the events
// that fed it, so that it shows what the panel shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/event_log.hpp"
#include "view/numbered_list.hpp"
#include "view/panel_model.hpp"

namespace vboard::view {

struct HistoryPoint {
    double t = 0;
    std::optional<std::uint32_t> remaining;  // seconds of wash left
    std::string stage;                       // as the LCD says it
    std::string run;
    bool motor = false;
    double duty = 0;
    std::string led;                         // colour name
    bool same_levels(const HistoryPoint& o) const {
        return remaining == o.remaining && stage == o.stage && run == o.run && motor == o.motor &&
               duty == o.duty && led == o.led;
    }
};

struct HistoryMark {
    double t = 0;
    std::string kind;   // "upload", "sms", "button"
    std::string label;  // what a tooltip says
};

// Both lists are numbered from 0 for the whole run (see NumberedList): a reader that goes on from
// the number it saw last never reads an entry twice.
class WashHistory {
public:
    static constexpr std::size_t kMaxEntries = 100000;

    // A point at `t` when the model's levels differ from the last point.
    void sample(const PanelModel& model, double t);
    // A mark for an upload, a message or a button press or release.
    void note(const Event& e);

    const NumberedList<HistoryPoint>& points() const { return points_; }
    const NumberedList<HistoryMark>& marks() const { return marks_; }

private:
    NumberedList<HistoryPoint> points_{kMaxEntries};
    NumberedList<HistoryMark> marks_{kMaxEntries};
};

}  // namespace vboard::view
