// The controller against random modems: the suite's seeds, each run drawn by RapidCheck from the
// modem fault vocabulary and the operator's actions, run on the real image and checked against
// the run's invariants (check/run_checker.hpp). A seed that breaks one is shrunk and shown as the
// sudora-vboard command line that reproduces it. `make campaign` runs any number of seeds.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <unistd.h>

#include "board/script.hpp"
#include "board_images.hpp"
#include "parts/modem_faults.hpp"
#include "random_modem.hpp"

namespace sudora::campaign {
namespace {

using sudora_test::full_path::kSudora;

// The fault classes the suite's seeds draw: every one, as the campaign does (a class the link
// did not survive yet would be left out here until it does; the README's campaign section says
// which are in).
constexpr FaultClasses kSuiteClasses = kDelays | kErrors | kSilences | kRestarts | kUnsolicited | kMessagesIn |
                                       kLineNoise | kNoEcho | kBusy | kSwallowed;
static_assert(kSuiteClasses == kAllFaults);

GenSettings suite_settings() {
    GenSettings s;
    s.classes = kSuiteClasses;
    s.min_wash_seconds = 5;  // short washes: a run costs a fraction of a second
    s.max_wash_seconds = 10;
    s.max_faults = 3;
    return s;
}

std::string report(const SeedResult& r) {
    std::string out = "seed " + std::to_string(r.seed) + " (shrunk in " + std::to_string(r.runs) + " runs):\n";
    if (!r.outcome.error.empty()) out += "  " + r.outcome.error + "\n";
    for (const auto& v : r.outcome.violations) out += "  " + vboard::check::describe(v) + "\n";
    out += reproduce_command("build/host/vboard/sudora-vboard", "build/firmware/firmware/Sudora/Sudora.elf", r.run_case,
                             r.outcome.seconds, "seed" + std::to_string(r.seed) + ".script");
    return out;
}

// Four shards of seeds, so that ctest runs them side by side.
constexpr int kShards = 4;
constexpr int kSeedsPerShard = 60;

class RandomModems : public ::testing::TestWithParam<int> {};

TEST_P(RandomModems, EveryRunKeepsTheInvariants) {
    if (!std::filesystem::exists(kSudora)) GTEST_SKIP() << "image not built";
    const int shard = GetParam();
    for (int i = 0; i < kSeedsPerShard; ++i) {
        const std::uint64_t seed = static_cast<std::uint64_t>(shard * kSeedsPerShard + i + 1);
        const SeedResult r = run_seed(kSudora, seed, suite_settings(), 60);
        EXPECT_FALSE(r.failed()) << report(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomModems, ::testing::Range(0, kShards));

// Every drawn plan and script is one the program takes: the plan parses (and reads back the
// same), the script parses, its times in order.
RC_GTEST_PROP(RandomModemDraws, AreWhatTheProgramTakes, ()) {
    GenSettings settings;
    settings.classes = *rc::gen::inRange<std::uint32_t>(1, kAllFaults + 1);
    const RunCase run = *random_run(settings);
    const auto parsed = vboard::parse_modem_faults(run.plan());
    RC_ASSERT(parsed.plan.has_value());
    RC_ASSERT(vboard::parse_modem_faults(vboard::describe(*parsed.plan)).plan.has_value());
    std::istringstream script(run.script());
    const auto actions = vboard::parse_script(script);
    RC_ASSERT(actions.size() >= 4u);
    RC_ASSERT(run.wash_seconds >= settings.min_wash_seconds && run.wash_seconds <= settings.max_wash_seconds);
}

// With bytes the modem sends lost or damaged, an incoming message's header may not be read, and
// its text line then stands bare: no drawn message text is one a link reads as a final result.
RC_GTEST_PROP(RandomModemDraws, NoMessageTextReadsAsAFinalResultWhenTheModemsBytesMayBeDamaged, ()) {
    GenSettings settings;
    settings.classes = kLineNoise | kMessagesIn;
    const RunCase run = *random_run(settings);
    const auto parsed = vboard::parse_modem_faults(run.plan());
    RC_ASSERT(parsed.plan.has_value());
    bool damaged = false;
    for (const auto& f : parsed.plan->faults)
        damaged = damaged || f.kind == vboard::ModemFaultKind::DropTx || f.kind == vboard::ModemFaultKind::CorruptTx;
    RC_PRE(damaged);
    for (const auto& f : parsed.plan->faults) {
        if (!f.message) continue;
        const std::string& t = f.text;
        for (const char* whole : {"OK", "ERROR", "NO CARRIER"}) RC_ASSERT(t != whole);
        for (const char* start : {"+CME ERROR", "+CMS ERROR", "+CMGS:"}) RC_ASSERT(!t.starts_with(start));
    }
}

// The command line printed for a run is that run: sudora-vboard --check on it finds what the
// campaign's own run of it found.
TEST(RandomModemRuns, TheReproducingCommandRunsTheSameRun) {
    if (!std::filesystem::exists(kSudora) || std::string(SUDORA_VBOARD_PROGRAM).empty()) GTEST_SKIP() << "not built";
    GenSettings settings;
    settings.min_wash_seconds = 8;
    settings.max_wash_seconds = 12;
    const auto dir = std::filesystem::temp_directory_path() / ("random-modem-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (std::uint64_t seed : {3u, 19u}) {
        const SeedResult r = run_seed(kSudora, seed, settings, 0);
        const std::string script = (dir / "run.script").string();
        const std::string command =
            reproduce_command(SUDORA_VBOARD_PROGRAM, kSudora, r.run_case, r.outcome.seconds, script) + " 2>&1";
        std::string out;
        {
            std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
            ASSERT_TRUE(pipe);
            std::array<char, 512> buf{};
            while (std::fgets(buf.data(), buf.size(), pipe.get()) != nullptr) out += buf.data();
        }
        std::string expected;
        for (const auto& v : r.outcome.violations) expected += "sudora-vboard: check: " + vboard::check::describe(v) + "\n";
        std::string seen;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("sudora-vboard: check: ") && !line.ends_with("violation") && !line.ends_with("violations"))
                seen += line + "\n";
        EXPECT_EQ(seen, expected) << "seed " << seed << ":\n" << command << "\n" << out;
    }
    std::filesystem::remove_all(dir);
}

// A run that fails is shrunk to a smaller one that fails the same way: with the press bound
// made impossible to keep, the draw shrinks to no fault, no typed line beyond the start and
// one pause.
TEST(RandomModemRuns, AFailingRunShrinksToTheLeastThatStillFails) {
    if (!std::filesystem::exists(kSudora)) GTEST_SKIP() << "image not built";
    vboard::check::CheckLimits impossible;
    impossible.press_stop = 1;
    GenSettings settings = suite_settings();
    std::uint64_t seed = 1;
    SeedResult drawn;
    for (; seed < 50; ++seed) {
        drawn = run_seed(kSudora, seed, settings, 0, impossible);
        if (drawn.failed() && drawn.run_case.faults.size() >= 2 && drawn.run_case.lines.size() > 4) break;
    }
    ASSERT_LT(seed, 50u) << "no seed with faults, typed lines and a press";
    const SeedResult shrunk = run_seed(kSudora, seed, settings, 150, impossible);
    ASSERT_TRUE(shrunk.failed());
    EXPECT_EQ(shrunk.outcome.violations.front().invariant, "press-stops-motor");
    EXPECT_TRUE(shrunk.run_case.faults.empty()) << shrunk.run_case.plan();
    EXPECT_EQ(shrunk.run_case.lines.size(), 4u) << shrunk.run_case.script();
    EXPECT_LE(shrunk.run_case.presses.size(), 2u) << shrunk.run_case.script();
    EXPECT_LT(shrunk.outcome.seconds, drawn.outcome.seconds + 1);
}

}  // namespace
}  // namespace sudora::campaign
