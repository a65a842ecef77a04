// The web page's rendering of the panel's view model, as JSON: the same model that the terminal
// panel draws as text, written out for the page's script to draw. Nothing here looks at the
// board itself.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "view/panel_model.hpp"
#include "view/wash_history.hpp"

namespace vboard::web {

// What one viewer did, for the page's list of who did what: typing on one line is one note.
struct InputNote {
    double t = 0;  // simulated seconds
    int viewer = 0;
    std::string what;
};

struct RunInfo {
    std::string image;
    double sim_seconds = 0;
    double speed_ratio = 0;
    double busy_share = -1;  // the core's awake share of recent cycles; negative: not known yet
    bool paused = false;
    bool fast_forward = false;
    std::string stopped;  // why the board stopped, empty while it runs
    bool event_log_truncated = false;
    std::string pending_keys;  // typed, not yet sent on the line
    const std::vector<InputNote>* inputs = nullptr;
    double speed = 1;           // simulated seconds a second out of fast-forward
    std::string goal;           // what time runs toward, empty when nothing
    std::vector<std::string> images;  // the images a page may load
};

// Lists are cut to their last `kListTail` entries: the page shows no more, and a state message
// stays small however long the run.
inline constexpr std::size_t kListTail = 120;

nlohmann::json state_json(const view::PanelModel& model, const RunInfo& run);
nlohmann::json point_json(const view::HistoryPoint& p);
nlohmann::json mark_json(const view::HistoryMark& m);

}  // namespace vboard::web
