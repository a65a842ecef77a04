#include "check/run_checker.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <string_view>

namespace vboard::check {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string at_seconds(Cycle c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", seconds_from_cycles(c));
    return buf;
}

bool reset_state(const ControllerSample& s) {
    return s.run_state == 0 && s.door == 0 && s.detergent == 0 && s.programme == 0 && s.time == 0;
}

// One invariant's checks, collecting what they find.
class Checker {
public:
    Checker(const RunRecord& run, const CheckLimits& limits) : run_(run), limits_(limits) {}

    std::vector<Violation> all() {
        motor();
        lost_and_faults();
        messages();
        modem_order();
        uploads();
        digits();
        std::stable_sort(found_.begin(), found_.end(), [](const Violation& a, const Violation& b) { return a.cycle < b.cycle; });
        return std::move(found_);
    }

private:
    void add(const char* invariant, Cycle at, std::string detail) { found_.push_back({invariant, at, std::move(detail)}); }

    bool motor_running_at(Cycle at) const {
        bool running = false;
        for (const auto& e : run_.events) {
            if (e.cycle > at) break;
            if (e.type == "motor") running = e.fields.value("running", false);
        }
        return running;
    }
    // The first motor stop after `from` (kNever: none).
    Cycle motor_stop_after(Cycle from) const {
        for (const auto& e : run_.events)
            if (e.cycle > from && e.type == "motor" && !e.fields.value("running", true)) return e.cycle;
        return kNever;
    }
    // Spans of time with the run state in `states`, as [begin, end) (end: the run's end).
    std::vector<std::pair<Cycle, Cycle>> spans(const std::function<bool(int)>& states) const {
        std::vector<std::pair<Cycle, Cycle>> out;
        bool in = false;
        Cycle begin = 0;
        for (const auto& s : run_.controller) {
            const bool now = states(s.run_state);
            if (now && !in) begin = s.cycle;
            if (!now && in) out.emplace_back(begin, s.cycle);
            in = now;
        }
        if (in) out.emplace_back(begin, run_.end);
        return out;
    }

    void motor() {
        for (const auto& e : run_.events) {
            if (e.type != "button" || !e.fields.value("pressed", false) || !motor_running_at(e.cycle)) continue;
            const Cycle stop = motor_stop_after(e.cycle);
            if (e.cycle + limits_.press_stop > run_.end) continue;  // the run ended first
            if (stop > e.cycle + limits_.press_stop)
                add("press-stops-motor", e.cycle,
                    e.fields.value("button", std::string("?")) + " pressed, the motor " +
                        (stop == kNever ? std::string("never stopped") : "stopped only at " + at_seconds(stop)));
        }
        // The time runs out: the last sample that still had time left bounds the moment from below.
        for (std::size_t i = 1; i < run_.controller.size(); ++i) {
            const auto& before = run_.controller[i - 1];
            const auto& now = run_.controller[i];
            if (!(before.run_state == 1 && before.time > 0 && now.time == 0 && (now.run_state == 1 || !reset_state(now))))
                continue;
            const Cycle out = before.cycle;
            if (out + limits_.completion_stop > run_.end) continue;
            if (motor_running_at(out + limits_.completion_stop)) {
                const Cycle stop = motor_stop_after(out + limits_.completion_stop);
                add("completion-stops-motor", out,
                    "the time ran out, the motor " +
                        (stop == kNever ? std::string("never stopped") : "stopped only at " + at_seconds(stop)));
            }
        }
    }

    void lost_and_faults() {
        for (const auto& e : run_.events) {
            if (e.type == "uart_overrun" && e.fields.value("uart", -1) == 0)
                add("typed-byte-lost", e.cycle, "a byte typed on the console was overrun on UART0");
            if (e.type == "fault" || e.type == "stack_overflow" || e.type == "reset" || e.type == "lcd_violation")
                add("fault-reported", e.cycle, e.type + ": " + e.fields.dump());
        }
        if (run_.board_fault) add("fault-reported", run_.end, "the board stopped on a fault");
    }

    void messages() {
        const auto expected = controller_events(run_.controller, run_.events);
        std::size_t j = 0;
        std::size_t delivered_before_faults_end = 0;
        for (const auto& m : run_.messages) {
            // A text the chip abandoned with ESC went out because the ESC arrived damaged into
            // the 0x1A that sends (one bit apart): there is no other way out of a text entry, so
            // no link could keep it from going. What went out is not held against the link (a
            // damaged number or text, or a copy it sends again); the event still needs its
            // message delivered otherwise, or counted.
            if (m.abandoned) continue;
            if (m.cycle <= run_.faults_end) ++delivered_before_faults_end;
            if (!run_.recipient.empty() && m.to != run_.recipient) {
                add("message-once-in-order", m.cycle, "'" + m.text + "' delivered to " + m.to);
                continue;
            }
            std::size_t k = j;
            while (k < expected.size() && expected[k].message != m.text) ++k;
            if (k == expected.size()) {
                add("message-once-in-order", m.cycle,
                    "'" + m.text + "' delivered: a second time, out of the order of the events, or for no event");
                continue;
            }
            if (expected[k].cycle > m.cycle) {
                add("message-once-in-order", m.cycle, "'" + m.text + "' delivered before its event at " + at_seconds(expected[k].cycle));
                continue;
            }
            j = k + 1;
            ++matched_;
        }
        if (run_.faults_end == kNever || expected.empty()) return;
        const Cycle last_event = expected.back().cycle;
        const std::size_t waiting = expected.size() - std::min(expected.size(), delivered_before_faults_end);
        const Cycle deadline = std::max(run_.faults_end + limits_.recovery_bound, last_event) +
                               static_cast<Cycle>(waiting) * limits_.per_message;
        if (run_.end < deadline) return;  // the run did not last long enough to tell
        const std::size_t missing = expected.size() - matched_;
        const std::size_t excused =
            run_.counters.messages_dropped + run_.counters.messages_given_up + run_.counters.messages_unconfirmed;
        if (missing > excused) {
            std::string which;
            for (const auto& e : expected) which += (which.empty() ? "" : ", ") + e.message;
            add("messages-after-recovery", deadline,
                std::to_string(missing) + " of " + std::to_string(expected.size()) + " messages (" + which +
                    ") not delivered by " + at_seconds(deadline) + ", " + std::to_string(excused) +
                    " counted dropped, given up or unconfirmed");
        }
    }

    Cycle bound_of(const std::string& line) const {
        for (const auto& b : limits_.command_bounds)
            if (starts_with_nocase(line, b.prefix)) return b.bound;
        return limits_.default_bound;
    }

    void modem_order() {
        for (const auto& b : run_.busy_inputs) {
            if (b.cycle >= b.running_since + bound_of(b.running)) continue;  // its bound had run out
            add("line-into-busy-modem", b.cycle,
                (b.line.empty() ? std::string("a byte aborted") : "'" + b.line + "' came while the modem still carried out") +
                    " '" + b.running + "' (since " + at_seconds(b.running_since) + ")");
        }
        for (const auto& e : run_.escapes) {
            using R = Modem::RxRole;
            if (e.role == R::TextEscape || e.role == R::Data || e.role == R::Unheard) continue;
            add("escape-outside-entry", e.cycle, "an ESC in command mode");
        }
        // The first DOWNLOAD line after the command counts, an unsolicited one too: the link
        // cannot tell it from the prompt (a real modem sends none).
        for (const auto& d : run_.data_entries) {
            const Cycle download = std::min(d.prompt, d.unsolicited_download);
            if (d.first_byte != kNever && (download == kNever || d.first_byte < download))
                add("body-before-download", d.first_byte, "request data began before the DOWNLOAD of " + at_seconds(d.command));
        }
        // A POST takes the body of the data entry that ended last in its HTTP session and since the POST before.
        for (const auto& r : run_.requests) {
            if (r.action != 1) continue;
            Cycle command = kNever;
            for (const auto& c : run_.commands)
                if (c.cycle <= r.cycle && starts_with_nocase(c.line, "AT+HTTPACTION=1")) command = c.cycle;
            if (command == kNever) continue;
            Cycle session = 0;  // since the last HTTPINIT, restart or POST before this one
            for (const auto& c : run_.commands)
                if (c.cycle < command && (starts_with_nocase(c.line, "AT+HTTPINIT") || starts_with_nocase(c.line, "AT+HTTPTERM") ||
                                          starts_with_nocase(c.line, "AT+HTTPACTION")))
                    session = std::max(session, c.cycle);
            for (Cycle rs : run_.restarts)
                if (rs < command) session = std::max(session, rs);
            const bool body = std::any_of(run_.data_entries.begin(), run_.data_entries.end(), [&](const Modem::DataEntry& d) {
                return d.ended != kNever && d.ended > session && d.ended < command && d.bytes > 0;
            });
            if (!body) add("post-without-body", command, "POST with no whole body sent in its HTTP session since the last POST");
        }
    }

    static bool has_empty_field(const CloudUpdate& u) {
        for (const char* f : {"field1", "field2", "field3", "field4"}) {
            const auto it = u.fields.find(f);
            if (it == u.fields.end() || it->second.empty()) return true;
        }
        return false;
    }
    static bool accepted(const CloudUpdate& u) { return u.key_ok && u.entry != 0 && !has_empty_field(u); }

    // A body damaged on its way into the modem (a byte lost or changed there, where data entry
    // has no echo) may be refused: no link can see the damage, nor count the refusal, since the
    // service answers 200 either way and its reply is never fetched. It is excused when the modem
    // took that body otherwise than the chip sent it and a later upload was accepted, unless the
    // wash ended within two ticks and an exchange of this refusal or of the end of the modem's
    // faults, whichever is later (while they last, the next bodies may be damaged or blocked
    // too). Empty when excused, otherwise why not.
    std::string damaged_body_excuse(const CloudUpdate& u) const {
        const Modem::HttpRequest* request = nullptr;
        for (const auto& r : run_.requests)
            if (r.cycle == u.cycle && r.action == 1) request = &r;
        if (request == nullptr || request->data_entry < 0 ||
            static_cast<std::size_t>(request->data_entry) >= run_.data_entries.size() ||
            !run_.data_entries[static_cast<std::size_t>(request->data_entry)].damaged)
            return "its body reached the modem as it was sent";
        if (run_.faults_end == kNever) return {};  // no end of the faults to resume after
        const Cycle within = 2 * limits_.tick + limits_.upload_exchange;
        const Cycle from = std::max(u.cycle, run_.faults_end);
        for (const auto& [begin, end] : spans([](int s) { return s == 1 || s == 2; })) {
            if (u.cycle < begin || u.cycle > end || end < from + within) continue;
            const bool resumed = std::any_of(run_.updates.begin(), run_.updates.end(),
                                             [&](const CloudUpdate& v) { return v.cycle > u.cycle && accepted(v); });
            if (!resumed) return "its body was damaged on its way into the modem, but no later upload was accepted";
        }
        return {};
    }

    void uploads() {
        for (const auto& u : run_.updates) {
            if (accepted(u)) continue;
            const std::string why = damaged_body_excuse(u);
            if (why.empty()) continue;
            add("cloud-record-refused", u.cycle,
                std::string(has_empty_field(u) ? "a field empty or missing" : "") + (!u.key_ok ? " bad key" : "") +
                    (u.entry == 0 ? " refused (entry 0)" : "") + " (" + why + ")");
        }
        // The link's recovery: the first OK to a command that came after the last fault ended.
        if (run_.faults_end == kNever) return;
        Cycle first_command = kNever;
        for (const auto& c : run_.commands)
            if (c.cycle >= run_.faults_end) {
                first_command = c.cycle;
                break;
            }
        Cycle recovery = kNever;
        for (const auto& e : run_.events)
            if (e.cycle > first_command && e.type == "modem_tx" && e.fields.value("line", std::string()) == "OK" &&
                !e.fields.value("echo", false)) {
                recovery = e.cycle;
                break;
            }
        if (recovery == kNever) return;
        const Cycle within = 2 * limits_.tick + limits_.upload_exchange;
        for (const auto& [begin, end] : spans([](int s) { return s == 1 || s == 2; })) {
            Cycle since = std::max(begin, recovery);
            if (since >= end) continue;
            for (const auto& u : run_.updates) {
                if (u.cycle <= since || u.entry == 0) continue;
                if (u.cycle > end) break;
                if (u.cycle - since > within) break;
                since = u.cycle;
            }
            if (since + within <= end)
                add("uploads-resume", since, "no upload accepted in the " + at_seconds(within) + " after this, while the wash went on");
        }
    }

    void digits() {
        for (const auto& [begin, end] : spans([](int s) { return s == 1; })) {
            Cycle last = begin;
            for (const auto& e : run_.events) {
                if (e.type != "seg7" || e.cycle < begin || e.cycle >= end) continue;
                const std::string text = e.fields.value("text", std::string());
                if (std::count_if(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) != 3)
                    add("digits-freeze", e.cycle, "the display showed '" + text + "' while the wash ran");
                if (e.cycle - last > limits_.digit_change)
                    add("digits-freeze", last, "the display stood still until " + at_seconds(e.cycle));
                last = e.cycle;
            }
            if (end - last > limits_.digit_change && end != run_.end)
                add("digits-freeze", last, "the display stood still until " + at_seconds(end));
        }
    }

    const RunRecord& run_;
    const CheckLimits& limits_;
    std::vector<Violation> found_;
    std::size_t matched_ = 0;
};

}  // namespace

std::vector<ControllerEvent> controller_events(const std::vector<ControllerSample>& samples,
                                               const std::vector<Event>& presses) {
    const auto abort_pressed_before = [&](Cycle at) {
        return std::any_of(presses.begin(), presses.end(), [&](const Event& e) {
            return e.type == "button" && e.fields.value("pressed", false) && e.fields.value("button", std::string()) == "PF4" &&
                   e.cycle <= at && at - e.cycle <= cycles_from_ms(200);
        });
    };
    std::vector<ControllerEvent> out;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const auto& a = samples[i - 1];
        const auto& b = samples[i];
        if (a.run_state == 0 && b.run_state == 1) out.push_back({b.cycle, "Wash Start"});
        else if (a.run_state == 1 && b.run_state == 2) out.push_back({b.cycle, "Wash Pause"});
        else if (a.run_state == 2 && b.run_state == 1) out.push_back({b.cycle, "Wash Resume"});
        else if (a.run_state != 0 && b.run_state == 0) out.push_back({b.cycle, reset_state(b) ? "Wash Aborted" : "Wash Complete"});
        else if (a.run_state == 0 && b.run_state == 0 && !reset_state(a) && reset_state(b) && abort_pressed_before(b.cycle))
            out.push_back({b.cycle, "Wash Aborted"});
    }
    return out;
}

std::vector<Violation> check_run(const RunRecord& run, const CheckLimits& limits) { return Checker(run, limits).all(); }

std::string describe(const Violation& v) { return v.invariant + " at " + at_seconds(v.cycle) + ": " + v.detail; }

}  // namespace vboard::check
