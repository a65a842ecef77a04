// What sudora-vboard writes for a logic analyser and for the record: the value-change dump, the
// exception trace and the stack report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../support/program_run.hpp"
#include "../support/vcd_reader.hpp"
#include "board_images.hpp"

namespace {

using namespace std::chrono_literals;
using vboard::testing::ProgramRun;

using sudora_test::full_path::kProbe;
using sudora_test::full_path::kPexlo;
constexpr double kPsPerMs = 1e9;

std::vector<nlohmann::json> json_lines(const std::string& path) {
    std::vector<nlohmann::json> v;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) v.push_back(nlohmann::json::parse(l));
    return v;
}

std::string temp(const std::string& name) { return vboard::testing::scratch_file(name); }

TEST(TraceOutput, PexloDumpShowsTheRedLedTogglingEvery500Ms) {
    if (!std::filesystem::exists(kPexlo)) GTEST_SKIP() << "image not built: " << kPexlo;
    const std::string vcd = temp("pexlo.vcd");
    // The Unicorn core counts one cycle per instruction, the clock delayMs is calibrated for;
    // our own core's Cortex-M4 timings stretch the delay loop (its own tests cover that).
    ProgramRun run(SUDORA_VBOARD_PROGRAM, {kPexlo, "--core", "unicorn", "--for", "2.3", "--vcd", vcd}, temp("stderr.txt"));
    const auto status = run.wait_exit(30s);
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, 0) << run.error_output();

    const auto trace = vboard::testing::read_vcd_file(vcd);
    EXPECT_EQ(trace.timescale, "1ps");
    // The default set of signals is there.
    for (const char* s : {"pins.PB0", "pins.PB7", "pins.PA4", "pins.PA7", "pins.PD0", "pins.PF0", "pins.PF4",
                          "uart0.uart0_tx", "uart0.uart0_rx", "uart5.uart5_tx", "uart5.uart5_rx", "cpu.exception"})
        EXPECT_TRUE(trace.signals.count(s)) << s;
    EXPECT_NEAR(trace.last_time / kPsPerMs, 2300.0, 0.001);

    // Red (PF1): on at start, then off and on every 500 ms (delayMs is calibrated to about a
    // millisecond per pass; 2% covers the loop overhead). Blue and green stay dark.
    const auto& red = trace.signals.at("pins.PF1");
    ASSERT_GE(red.size(), 6u);  // the initial 0 and five edges in 2.3 s
    EXPECT_EQ(red[0], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_LT(red[1].first / kPsPerMs, 1.0);
    for (std::size_t i = 1; i < red.size(); ++i) {
        EXPECT_EQ(red[i].second, i % 2) << i;  // alternates 1, 0, 1, ...
        if (i >= 2) {
            EXPECT_NEAR((red[i].first - red[i - 1].first) / kPsPerMs, 500.0, 10.0) << i;
        }
    }
    for (const char* dark : {"pins.PF2", "pins.PF3"}) EXPECT_EQ(trace.signals.at(dark).size(), 1u) << dark;
    // The buttons' pull-ups hold PF0 and PF4 high once main has set them up.
    EXPECT_EQ(trace.signals.at("pins.PF4").back().second, 1u);
}

TEST(TraceOutput, ChosenPinsOnlyAndBadListsRefused) {
    if (!std::filesystem::exists(kPexlo)) GTEST_SKIP() << "image not built: " << kPexlo;
    const std::string vcd = temp("chosen.vcd");
    ProgramRun run(SUDORA_VBOARD_PROGRAM, {kPexlo, "--for", "0.6", "--vcd", vcd, "--vcd-pins", "PF1-PF3"}, temp("stderr.txt"));
    ASSERT_EQ(run.wait_exit(30s), 0) << run.error_output();
    const auto trace = vboard::testing::read_vcd_file(vcd);
    std::vector<std::string> names;
    for (const auto& [name, changes] : trace.signals)
        if (name.rfind("pins.", 0) == 0) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"pins.PF1", "pins.PF2", "pins.PF3"}));

    for (const char* bad : {"PF9", "PG1", "PF3-PF1", "PA1-PB2", "PF1,,PF2", "LED"}) {
        ProgramRun r(SUDORA_VBOARD_PROGRAM, {kPexlo, "--for", "0.1", "--vcd", vcd, "--vcd-pins", bad}, temp("bad.txt"));
        EXPECT_EQ(r.wait_exit(10s), 2) << bad << ": " << r.error_output();
    }
}

TEST(TraceOutput, ExceptionTraceAndStackReport) {
    if (!std::filesystem::exists(kProbe)) GTEST_SKIP() << "image not built: " << kProbe;
    const std::string exc = temp("exceptions.jsonl");
    const std::string events = temp("events.jsonl");
    const std::string vcd = temp("probe.vcd");
    ProgramRun run(SUDORA_VBOARD_PROGRAM,
                   {kProbe, "--for", "1", "--trace-exceptions", exc, "--events", events, "--vcd", vcd}, temp("stderr.txt"));
    ASSERT_EQ(run.wait_exit(30s), 1) << run.error_output();  // the probe's deliberate fault

    // Three ticks of interrupt 30: entry, return, entry, return, entry (the fault comes inside).
    const auto trace = json_lines(exc);
    ASSERT_EQ(trace.size(), 5u);
    for (std::size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i]["exception"], 46);
        EXPECT_EQ(trace[i]["irq"], 30);
        EXPECT_EQ(trace[i]["handler"], "ProbeTick_Handler");
        EXPECT_EQ(trace[i]["kind"], i % 2 == 0 ? "entry" : "return");
        // At the reset priority 0, from thread mode and back: one deep while it runs.
        EXPECT_EQ(trace[i]["priority"], 0);
        EXPECT_EQ(trace[i]["depth"], i % 2 == 0 ? 1 : 0);
        EXPECT_EQ(trace[i][i % 2 == 0 ? "preempted" : "resumes"], 0);
        if (i > 0) {
            EXPECT_GT(trace[i]["cycle"].get<std::uint64_t>(), trace[i - 1]["cycle"].get<std::uint64_t>());
        }
    }
    // The return gives back the 8-word frame (and the alignment word when one was added).
    const auto frame = trace[1]["sp"].get<std::uint32_t>() - trace[0]["sp"].get<std::uint32_t>();
    EXPECT_TRUE(frame == 32 || frame == 36) << frame;
    EXPECT_EQ(trace[0]["sp"].get<std::uint32_t>() % 8, 0u);

    // The handler's service time shows in the dump as the exception number and its own line.
    const auto dump = vboard::testing::read_vcd_file(vcd);
    const auto& number = dump.signals.at("cpu.exception");
    ASSERT_GE(number.size(), 4u);
    EXPECT_EQ(number[1].second, 46u);
    EXPECT_EQ(number[2].second, 0u);
    EXPECT_EQ(number[1].first, trace[0]["cycle"].get<std::uint64_t>() * 62'500);
    EXPECT_EQ(dump.signals.at("cpu.ProbeTick_Handler_46").size(), number.size());

    // The stack report closes the run, printed and as an event.
    const auto log = json_lines(events);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["type"], "stack");
    const auto used = log.back()["high_water_bytes"].get<int>();
    EXPECT_GT(used, 32);  // at least the exception frame
    EXPECT_LE(used, 512);
    EXPECT_NE(run.error_output().find("stack high-water mark " + std::to_string(used) + " of 512 bytes"), std::string::npos);
}

}  // namespace
