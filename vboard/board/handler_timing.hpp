// Cycles each exception handler spends on its own, from the exception model's trace: from entry
// to return (or tail-chain), less the time of the handlers that preempted it. Keeps the worst
// case and the count per exception number. It takes over the model's one trace callback for its
// lifetime.
#pragma once

#include <algorithm>
#include <map>
#include <vector>

#include "core/clock.hpp"
#include "cpu/exception_model.hpp"

namespace vboard {

class HandlerTiming {
public:
    explicit HandlerTiming(ExceptionModel& model) : model_(model) {
        model_.on_trace([this](const ExceptionTrace& t) { on_trace(t); });
    }
    ~HandlerTiming() { model_.on_trace({}); }
    HandlerTiming(const HandlerTiming&) = delete;
    HandlerTiming& operator=(const HandlerTiming&) = delete;

    // Worst own cycles of exception `number` (16 + IRQ for interrupts), 0 if never taken.
    Cycle worst(int number) const {
        const auto it = worst_.find(number);
        return it == worst_.end() ? 0 : it->second;
    }
    unsigned long long taken(int number) const {
        const auto it = taken_.find(number);
        return it == taken_.end() ? 0 : it->second;
    }
    const std::map<int, Cycle>& worst_all() const { return worst_; }
    // Forgets what was measured (a handler that is running stays open).
    void clear() {
        worst_.clear();
        taken_.clear();
    }

private:
    struct Open {
        int number;
        Cycle entry;
        Cycle nested = 0;
    };

    void close(Cycle at) {
        const Open o = open_.back();
        open_.pop_back();
        const Cycle own = at - o.entry - o.nested;
        worst_[o.number] = std::max(worst_[o.number], own);
        ++taken_[o.number];
        if (!open_.empty()) open_.back().nested += at - o.entry;
    }
    void on_trace(const ExceptionTrace& t) {
        using K = ExceptionTrace::Kind;
        if (t.kind == K::Entry) {
            open_.push_back({t.number, t.cycle});
        } else if (!open_.empty()) {
            close(t.cycle);
            if (t.kind == K::TailChain) open_.push_back({t.number, t.cycle});
        }
    }

    ExceptionModel& model_;
    std::vector<Open> open_;
    std::map<int, Cycle> worst_;
    std::map<int, unsigned long long> taken_;
};

}  // namespace vboard
