// The board's one clock, in CPU cycles at 16 MHz, and the event queue every model schedules on.
//
// The CPU core advances `now()` as it executes; models schedule events (timer time-outs, UART
// frame ends, LCD busy ends, modem answers) at absolute cycles. Events at the same cycle run in
// the order they were scheduled, so a run is deterministic.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace vboard {

using Cycle = std::uint64_t;
inline constexpr Cycle kNever = std::numeric_limits<Cycle>::max();
inline constexpr std::uint32_t kCpuHz = 16'000'000;

constexpr Cycle cycles_from_seconds(double s) { return static_cast<Cycle>(s * kCpuHz + 0.5); }
constexpr Cycle cycles_from_ms(double ms) { return static_cast<Cycle>(ms * (kCpuHz / 1000.0) + 0.5); }
constexpr Cycle cycles_from_us(double us) { return static_cast<Cycle>(us * (kCpuHz / 1e6) + 0.5); }
constexpr double seconds_from_cycles(Cycle c) { return static_cast<double>(c) / kCpuHz; }

// An event's action, held in place: a callable of up to kInline bytes is built inside the slot
// (no allocation); a larger one is allocated once. Not movable: it lives in its slot until it has
// run or was cancelled.
class EventAction {
public:
    static constexpr std::size_t kInline = 40;  // a slot of the queue is then 64 bytes

    EventAction() = default;
    EventAction(const EventAction&) = delete;
    EventAction& operator=(const EventAction&) = delete;
    ~EventAction() { reset(); }

    template <typename F>
    void emplace(F&& f) {
        using Fn = std::decay_t<F>;
        reset();
        if constexpr (sizeof(Fn) <= kInline && alignof(Fn) <= alignof(std::max_align_t)) {
            ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(f));
            ops_ = &inline_ops<Fn>;
        } else {
            *reinterpret_cast<Fn**>(storage_) = new Fn(std::forward<F>(f));
            ops_ = &heap_ops<Fn>;
        }
    }
    void operator()() { ops_->call(storage_); }
    void reset() {
        if (ops_ != nullptr) {
            const Ops* ops = ops_;
            ops_ = nullptr;
            if (ops->destroy != nullptr) ops->destroy(storage_);
        }
    }

private:
    struct Ops {
        void (*call)(void*);
        void (*destroy)(void*);
    };
    // Most actions capture a pointer and a value or two: nothing to destroy.
    template <typename Fn>
    static constexpr Ops inline_ops{[](void* p) { (*static_cast<Fn*>(p))(); },
                                    std::is_trivially_destructible_v<Fn>
                                        ? nullptr
                                        : +[](void* p) { static_cast<Fn*>(p)->~Fn(); }};
    template <typename Fn>
    static constexpr Ops heap_ops{[](void* p) { (**static_cast<Fn**>(p))(); },
                                  [](void* p) { delete *static_cast<Fn**>(p); }};

    alignas(std::max_align_t) unsigned char storage_[kInline];
    const Ops* ops_ = nullptr;
};

class Scheduler {
public:
    using EventId = std::uint64_t;

    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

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

    // Schedules `action` (any callable taking nothing) at absolute cycle `at` (clamped to now).
    // Returns an id for cancel().
    template <typename F>
    EventId schedule_at(Cycle at, F&& action) {
        if (at < now_) at = now_;
        const std::uint64_t seq = ++last_seq_;
        const std::uint32_t slot = take_slot();
        const EventId id = (seq << kSlotBits) | slot;
        Slot& s = slots_[slot];
        s.action.emplace(std::forward<F>(action));
        s.seq = seq;
        s.at = at;
        // Its place, looked for from the back: a new event nearly always falls due soon. Its
        // sequence number is the highest yet, so it comes after every event due at the same cycle.
        if (queue_.empty() || queue_.back().at > at) {
            queue_.emplace_back(at, id);  // the next of all
        } else {
            auto it = queue_.end() - 1;
            while (it != queue_.begin() && (it - 1)->at <= at) --it;
            queue_.emplace(it, at, id);
        }
        ++changes_;
        return id;
    }
    template <typename F>
    EventId schedule_in(Cycle delay, F&& action) {
        return schedule_at(now_ + delay, std::forward<F>(action));
    }

    // Cancelling an event that already ran, runs now or was cancelled is harmless.
    void cancel(EventId id) {
        if (id == 0) return;
        ++changes_;
        const std::uint32_t slot = static_cast<std::uint32_t>(id & kSlotMask);
        if (slot >= slots_.size() || slots_[slot].seq != id >> kSlotBits) return;
        const Key k{slots_[slot].at, id};
        queue_.erase(std::lower_bound(queue_.begin(), queue_.end(), k, Later{}));
        free_slot(slot);
    }

    // Bumped by every schedule and cancel: a core that knows the next event can tell from it
    // whether a device access may have moved that event.
    std::uint64_t changes() const { return changes_; }

    // Cycle of the earliest live event, or kNever.
    Cycle next_event() const { return queue_.empty() ? kNever : queue_.back().at; }

    // Runs every event due at or before now(), including events that those events schedule for
    // now(). Returns how many ran.
    int run_due() {
        int ran = 0;
        for (;;) {
            if (queue_.empty() || queue_.back().at > now_) return ran;
            const Key k = queue_.back();
            queue_.pop_back();
            const std::uint32_t slot = k.slot();
            slots_[slot].seq = 0;  // running: a cancel of its id now does nothing
            const RunningAt running(running_at_, k.at);
            const Release release{*this, slot};
            slots_[slot].action();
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
    // An id is the event's sequence number (its order among events due at the same cycle) above
    // the index of the slot that holds its action.
    static constexpr unsigned kSlotBits = 24;
    static constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << kSlotBits) - 1;

    // An event in the queue: its cycle and its id. Ids grow with the sequence number (the slot
    // is below it), so among events due at the same cycle the lower id was scheduled first.
    struct Key {
        Key(Cycle a, EventId i) : at(a), id(i) {}
        Cycle at;
        EventId id;
        std::uint32_t slot() const { return static_cast<std::uint32_t>(id & kSlotMask); }
    };
    struct Later {
        bool operator()(const Key& a, const Key& b) const { return a.at != b.at ? a.at > b.at : a.id > b.id; }
    };
    struct Slot {
        std::uint64_t seq = 0;  // of the pending event it holds; 0 when free or running
        Cycle at = 0;
        EventAction action;
    };
    // A power of two, so that finding a slot in the deque's blocks takes no division.
    static_assert(sizeof(Slot) == 64);

    // Holds the due cycle of the event in progress for event_time(), also if the action throws.
    struct RunningAt {
        RunningAt(Cycle& slot, Cycle at) : slot_(slot), outer_(slot) { slot_ = at; }
        ~RunningAt() { slot_ = outer_; }
        RunningAt(const RunningAt&) = delete;
        RunningAt& operator=(const RunningAt&) = delete;
        Cycle& slot_;
        Cycle outer_;
    };
    // Frees the running event's slot once its action has returned (or thrown).
    struct Release {
        Scheduler& scheduler;
        std::uint32_t slot;
        ~Release() { scheduler.free_slot(slot); }
    };

    std::uint32_t take_slot() {
        if (!free_.empty()) {
            const std::uint32_t slot = free_.back();
            free_.pop_back();
            return slot;
        }
        if (slots_.size() > kSlotMask) throw std::length_error("Scheduler: too many pending events");
        slots_.emplace_back();  // a deque: the slots already there stay where they are
        return static_cast<std::uint32_t>(slots_.size() - 1);
    }
    void free_slot(std::uint32_t slot) {
        slots_[slot].seq = 0;
        slots_[slot].action.reset();
        free_.push_back(slot);
    }
    Cycle now_ = 0;
    Cycle running_at_ = kNever;  // due cycle of the event being run, kNever between events
    std::uint64_t last_seq_ = 0;
    std::uint64_t changes_ = 0;
    // The pending events, latest first: the next one is at the back. A board has a few dozen
    // pending at most, and nearly every new one falls due soon, near the back.
    std::vector<Key> queue_;
    std::deque<Slot> slots_;
    std::vector<std::uint32_t> free_;
};

}  // namespace vboard
