// The JSON-lines event log: what the parts show and what goes wrong, each with its simulated
// time. Every event is an object with "t" (simulated seconds), "cycle", "type" and the event's
// own fields. Events are kept in memory for tests and, when a stream is attached, written one
// per line as they happen.
#pragma once

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace vboard {

struct Event {
    Cycle cycle = 0;
    std::string type;
    nlohmann::json fields;  // an object

    double seconds() const { return seconds_from_cycles(cycle); }
    nlohmann::json to_json() const { return build<nlohmann::json>(); }
    // The event as a line of the log: "t", "cycle" and "type" first, then the event's fields (in
    // name order), so that a reader sees when and what before the details.
    std::string json_line() const {
        return build<nlohmann::ordered_json>().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }

private:
    template <class Json>
    Json build() const {
        Json j = Json::object();
        char t[32];
        std::snprintf(t, sizeof t, "%.6f", seconds());
        j["t"] = std::stod(t);
        j["cycle"] = cycle;
        j["type"] = type;
        for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
        return j;
    }
};

class EventLog {
public:
    using Observer = std::function<void(const Event&)>;

    explicit EventLog(const Scheduler& clock) : clock_(clock) {}

    void emit(std::string type, nlohmann::json fields = nlohmann::json::object()) {
        Event e{clock_.now(), std::move(type), std::move(fields)};
        if (out_ != nullptr) *out_ << e.json_line() << '\n' << std::flush;
        for (auto& o : observers_) o(e);
        if (keep_) events_.push_back(std::move(e));
    }

    void attach(std::ostream* out) { out_ = out; }
    void observe(Observer o) { observers_.push_back(std::move(o)); }
    // Removes the most recently added observer (for scoped observers).
    void pop_observer() {
        if (!observers_.empty()) observers_.pop_back();
    }
    // Long interactive runs may turn off keeping events in memory.
    void keep_in_memory(bool keep) { keep_ = keep; }

    const std::vector<Event>& events() const { return events_; }
    std::vector<Event> of_type(const std::string& type) const {
        std::vector<Event> r;
        for (const auto& e : events_)
            if (e.type == type) r.push_back(e);
        return r;
    }

private:
    const Scheduler& clock_;
    std::ostream* out_ = nullptr;
    bool keep_ = true;
    std::vector<Observer> observers_;
    std::vector<Event> events_;
};

}  // namespace vboard
