// The board's event queue: events run in the order of their cycle and, at one cycle, in the
// order they were scheduled; a cancel takes out exactly its own event, whenever it comes; an
// action's captures live until it has run or was cancelled, however large they are.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/clock.hpp"

namespace vboard {
namespace {

// A reference queue: every event scheduled, in a plain list, looked through from the front.
struct ReferenceEvent {
    Cycle at;
    int name;
    bool live;
};

TEST(Scheduler, RunsInTheOrderOfCycleThenSchedulingAndCancelsExactlyItsOwnEvent) {
    for (const std::uint32_t seed : {1u, 7u, 99u, 2027u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Scheduler clock;
        std::vector<ReferenceEvent> reference;
        std::vector<Scheduler::EventId> ids;
        std::vector<int> ran;
        std::vector<int> expected;
        int next_name = 0;
        const auto schedule = [&](Cycle at) {
            const int name = next_name++;
            ids.push_back(clock.schedule_at(at, [&ran, name] { ran.push_back(name); }));
            reference.push_back({std::max(at, clock.now()), name, true});
        };
        for (int step = 0; step < 4000; ++step) {
            const std::uint32_t what = random() % 10;
            if (what < 5) {
                schedule(clock.now() + random() % 50);  // many at one cycle
            } else if (what < 7 && !ids.empty()) {
                const std::size_t k = random() % ids.size();  // maybe long gone: harmless
                clock.cancel(ids[k]);
                reference[k].live = false;
            } else {
                const Cycle to = clock.now() + random() % 40;
                clock.advance_to(to);
                // The reference: the live events due by then, by cycle, then by scheduling.
                for (;;) {
                    const ReferenceEvent* first = nullptr;
                    for (const auto& e : reference)
                        if (e.live && e.at <= to && (first == nullptr || e.at < first->at)) first = &e;
                    if (first == nullptr) break;
                    expected.push_back(first->name);
                    reference[static_cast<std::size_t>(first->name)].live = false;
                }
                ASSERT_EQ(ran, expected) << "after advancing to " << to;
            }
            const ReferenceEvent* first = nullptr;
            for (const auto& e : reference)
                if (e.live && (first == nullptr || e.at < first->at)) first = &e;
            ASSERT_EQ(clock.next_event(), first == nullptr ? kNever : first->at);
        }
        EXPECT_GT(ran.size(), 1000u);
    }
}

TEST(Scheduler, AnEventScheduledOrCancelledFromAnActionAtTheSameCycle) {
    Scheduler clock;
    std::vector<int> ran;
    Scheduler::EventId own = 0, victim = 0;
    own = clock.schedule_at(10, [&] {
        ran.push_back(1);
        clock.cancel(own);     // its own id, while it runs: nothing
        clock.cancel(victim);  // a later one at the same cycle: never runs
        clock.schedule_at(10, [&] { ran.push_back(3); });  // now: still runs in this turn
        clock.schedule_at(5, [&] { ran.push_back(4); });   // in the past: now, after it
    });
    victim = clock.schedule_at(10, [&] { ran.push_back(2); });
    clock.schedule_at(11, [&] { ran.push_back(5); });
    clock.set_now(10);
    EXPECT_EQ(clock.run_due(), 3);
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(clock.next_event(), 11u);
    clock.cancel(victim);  // cancelled already: harmless
    clock.advance_to(20);
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 4, 5}));
    EXPECT_EQ(clock.next_event(), kNever);
}

TEST(Scheduler, CapturesLiveUntilTheirEventHasRunOrWasCancelledWhateverTheirSize) {
    auto small = std::make_shared<int>(1);
    auto large = std::make_shared<int>(2);
    std::array<std::uint64_t, 16> ballast{};  // beyond the in-place room
    int sum = 0;
    {
        Scheduler clock;
        clock.schedule_at(5, [small, &sum] { sum += *small; });
        const auto big = clock.schedule_at(6, [large, ballast, &sum] { sum += *large + static_cast<int>(ballast[3]); });
        clock.schedule_at(7, [large, ballast, &sum] { sum += 10 * *large + static_cast<int>(ballast[0]); });
        clock.schedule_at(100, [small] { (void)small; });  // never reached: freed with the queue
        EXPECT_EQ(small.use_count(), 3);
        EXPECT_EQ(large.use_count(), 3);
        clock.cancel(big);
        EXPECT_EQ(large.use_count(), 2) << "a cancelled event's captures are let go at once";
        clock.advance_to(10);
        EXPECT_EQ(sum, 1 + 20);
        EXPECT_EQ(small.use_count(), 2) << "a run event's captures are let go";
        EXPECT_EQ(large.use_count(), 1);
    }
    EXPECT_EQ(small.use_count(), 1) << "the pending event's captures go with the queue";
}

}  // namespace
}  // namespace vboard
