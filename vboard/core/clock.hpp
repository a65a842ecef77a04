// The board's one clock, in CPU cycles at 16 MHz, and the event queue every model schedules on.
//
// The CPU core advances `now()` as it executes; models schedule events (timer time-outs, UART
// frame ends, LCD busy ends, modem answers) at absolute cycles. Events at the same cycle run in
// the order they were scheduled, so a run is deterministic.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <vector>

namespace vboard {

using Cycle = std::uint64_t;
inline constexpr Cycle kNever = std::numeric_limits<Cycle>::max();
inline constexpr std::uint32_t kCpuHz = 16'000'000;

constexpr Cycle cycles_from_seconds(double s) { return static_cast<Cycle>(s * kCpuHz + 0.5); }
constexpr Cycle cycles_from_ms(double ms) { return static_cast<Cycle>(ms * (kCpuHz / 1000.0) + 0.5); }
constexpr Cycle cycles_from_us(double us) { return static_cast<Cycle>(us * (kCpuHz / 1e6) + 0.5); }
constexpr double seconds_from_cycles(Cycle c) { return static_cast<double>(c) / kCpuHz; }

class Scheduler {
public:
    using EventId = std::uint64_t;
    using Action = std::function<void()>;

    Cycle now() const { return now_; }

    // The cycle that what happens now belongs to: while an event runs, the cycle it fell due
    // (a core reaches an event at its next instruction boundary, which can be a few cycles
    // later); otherwise now(). A model's output (a PWM edge, a received frame) is hardware and is
    // timestamped with this, whatever the core's instruction boundaries.
    Cycle event_time() const { return running_at_ != kNever ? running_at_ : now_; }

    // The core sets the clock as it executes. Time never goes back.
    void set_now(Cycle c) {
        if (c > now_) now_ = c;
    }

    // Schedules `action` at absolute cycle `at` (clamped to now). Returns an id for cancel().
    EventId schedule_at(Cycle at, Action action) {
        if (at < now_) at = now_;
        const EventId id = ++last_id_;
        queue_.push(Entry{at, id, std::move(action)});
        ++changes_;
        return id;
    }
    EventId schedule_in(Cycle delay, Action action) { return schedule_at(now_ + delay, std::move(action)); }

    // Cancelling an event that already ran or was cancelled is harmless.
    void cancel(EventId id) {
        if (id != 0) {
            cancelled_.push_back(id);
            ++changes_;
        }
    }

    // Bumped by every schedule and cancel: a core that knows the next event can tell from it
    // whether a device access may have moved that event.
    std::uint64_t changes() const { return changes_; }

    // Cycle of the earliest live event, or kNever.
    Cycle next_event() {
        drop_cancelled_head();
        return queue_.empty() ? kNever : queue_.top().at;
    }

    // Runs every event due at or before now(), including events that those events schedule for
    // now(). Returns how many ran.
    int run_due() {
        int ran = 0;
        for (;;) {
            drop_cancelled_head();
            if (queue_.empty() || queue_.top().at > now_) return ran;
            Entry e = queue_.top();
            queue_.pop();
            const RunningAt running(running_at_, e.at);
            e.action();
            ++ran;
        }
    }

    // Moves the clock to `c` running every event on the way at its own cycle.
    void advance_to(Cycle c) {
        for (;;) {
            const Cycle next = next_event();
            if (next > c) break;
            set_now(next);
            run_due();
        }
        set_now(c);
    }

private:
    struct Entry {
        Cycle at;
        EventId id;
        Action action;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.at != b.at ? a.at > b.at : a.id > b.id;
        }
    };

    // Holds the due cycle of the event in progress for event_time(), also if the action throws.
    struct RunningAt {
        RunningAt(Cycle& slot, Cycle at) : slot_(slot), outer_(slot) { slot_ = at; }
        ~RunningAt() { slot_ = outer_; }
        RunningAt(const RunningAt&) = delete;
        RunningAt& operator=(const RunningAt&) = delete;
        Cycle& slot_;
        Cycle outer_;
    };

    void drop_cancelled_head() {
        while (!queue_.empty() && !cancelled_.empty()) {
            const EventId id = queue_.top().id;
            bool found = false;
            for (auto& c : cancelled_) {
                if (c == id) {
                    c = cancelled_.back();
                    cancelled_.pop_back();
                    found = true;
                    break;
                }
            }
            if (!found) return;
            queue_.pop();
        }
    }

    Cycle now_ = 0;
    Cycle running_at_ = kNever;  // due cycle of the event being run, kNever between events
    EventId last_id_ = 0;
    std::uint64_t changes_ = 0;
    std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
    std::vector<EventId> cancelled_;
};

}  // namespace vboard
