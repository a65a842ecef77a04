// The value-change dump as the tools a user opens it with read it: sigrok-cli (libsigrok's VCD
// reader, its timing and UART decoders) and, where GTKWave is installed, GTKWave's own reader
// through its converter vcd2fst. The run is a short wash on each core: PD0's periods must come
// out exact to the cycle, and UART0's lines decode to what the console events say.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>


#include <nlohmann/json.hpp>

#include "../support/program_run.hpp"
#include "../support/vcd_reader.hpp"
#include "board_images.hpp"
#include "core/clock.hpp"

namespace {

using namespace std::chrono_literals;
using vboard::testing::ProgramRun;
using vboard::testing::run_command;
using vboard::testing::scratch_file;
using sudora_test::full_path::kSudora;
using vboard::cycles_from_ms;

constexpr std::uint64_t kPsPerCycle = 62'500;
constexpr double kRunSeconds = 2.5;
// One sample per CPU cycle: the dump's time base is 1 ps, a cycle 62 500 ps.
const std::string kSigrokInput = "-I vcd:downsample=62500";

bool have(const char* tool) { return run_command(std::string("command -v ") + tool).find(tool) != std::string::npos; }

// One annotation of a sigrok decoder printed with --protocol-decoder-samplenum:
// "START-END instance: text".
struct Annotation {
    std::uint64_t start, end;
    std::string text;
};

std::vector<Annotation> annotations(const std::string& output, const std::string& instance) {
    std::vector<Annotation> v;
    const std::regex line("^([0-9]+)-([0-9]+) " + instance + ": (.*)$");
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line)) v.push_back({std::stoull(m[1]), std::stoull(m[2]), m[3]});
    }
    return v;
}

// The bytes of the console events of one type, in order.
std::string console_bytes(const std::string& eventspath, const std::string& type) {
    std::string bytes;
    std::ifstream in(eventspath);
    for (std::string l; std::getline(in, l);) {
        const auto j = nlohmann::json::parse(l);
        if (j["type"] == type) bytes.push_back(static_cast<char>(j["byte"].get<int>()));
    }
    return bytes;
}

std::string decoded_bytes(const std::vector<Annotation>& a) {
    std::string bytes;
    for (const auto& x : a) bytes.push_back(static_cast<char>(std::stoi(x.text, nullptr, 16)));
    return bytes;
}

// The controller set up, a five-minute programme chosen, cut to one second of washing and started:
// the motor runs from 0.2 s until the wash completes at about 2.2 s.
// The run's files, removed with it (a dump is a few megabytes).
struct WashRun {
    std::string vcd, events, script, stderr_path, extra;
    WashRun() = default;
    WashRun(const WashRun&) = delete;
    WashRun& operator=(const WashRun&) = delete;
    ~WashRun() {
        std::error_code ignored;
        for (const std::string* p : {&vcd, &events, &script, &stderr_path, &extra})
            if (!p->empty()) std::filesystem::remove(*p, ignored);
    }
};

void run_wash(const std::string& core, WashRun& out) {
    ASSERT_TRUE(std::filesystem::exists(kSudora)) << "image not built: " << kSudora;
    out.script = scratch_file("wash.txt");
    out.stderr_path = scratch_file("stderr.txt");
    const std::string& script = out.script;
    std::ofstream(script) << "0.05 type settimer 5\\r\n0.1 type loaddt\\r\n0.15 type door close\\r\n0.2 type start\\r\n";
    out.vcd = scratch_file("wash.vcd");
    out.events = scratch_file("events.jsonl");
    ProgramRun run(SUDORA_VBOARD_PROGRAM,
                   {kSudora, "--core", core, "--for", std::to_string(kRunSeconds), "--wash-seconds", "1", "--script", script, "--vcd",
                    out.vcd, "--vcd-pins", "PD0,PF1-PF3", "--events", out.events},
                   out.stderr_path);
    const auto status = run.wait_exit(60s);
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, 0) << run.error_output();
}

class WashDump : public ::testing::TestWithParam<std::string> {};

TEST_P(WashDump, SigrokReadsItWholeWithExactPwmPeriodsAndTheConsoleBytes) {
    if (!have("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed (scripts/bootstrap.sh installs it)";
    WashRun w;
    ASSERT_NO_FATAL_FAILURE(run_wash(GetParam(), w));
    const std::string& vcd = w.vcd;
    const std::string& events = w.events;

    // Every signal becomes a channel of its own name, and the samples reach the end of the run.
    const std::string show = run_command("sigrok-cli " + kSigrokInput + " -i " + vcd + " --show");
    for (const char* ch : {"- PD0: logic", "- uart0_tx: logic", "- uart0_rx: logic", "- uart5_tx: logic",
                           "- uart5_rx: logic", "- exception[0]: logic", "- exception[7]: logic"})
        EXPECT_NE(show.find(ch), std::string::npos) << ch << " in\n" << show;
    std::smatch count;
    ASSERT_TRUE(std::regex_search(show, count, std::regex("Logic sample count: ([0-9]+)"))) << show;
    const std::uint64_t samples = std::stoull(count[1]);
    const std::uint64_t run_cycles = static_cast<std::uint64_t>(kRunSeconds * 16e6);
    EXPECT_GE(samples, run_cycles);
    EXPECT_LT(samples, run_cycles + 100) << "the samples stop where the run stopped";

    const std::string out = run_command("sigrok-cli " + kSigrokInput + " -i " + vcd +
                                        " -P timing:data=PD0 -P uart:rx=uart0_tx:baudrate=115200"
                                        " -P uart:rx=uart0_rx:baudrate=115200 -A timing=time,uart=rx-data"
                                        " --protocol-decoder-samplenum");

    // PD0, edge to edge: high, low, high, ... The first high starts when run control enables the
    // output, a few cycles after the generator, and the last ends when the completion switches it
    // off; every whole period between is 204 us with 100 us high.
    const auto pulses = annotations(out, "timing-1");
    ASSERT_GT(pulses.size(), 18000u) << out.substr(0, 2000);  // 2 s of 4.9 kHz, two edges a period
    ASSERT_EQ(pulses.size() % 2, 1u) << "PD0 ends low, as it began";
    for (std::size_t i = 1; i + 2 < pulses.size(); i += 2) {
        ASSERT_EQ(pulses[i].start, pulses[i - 1].end);
        const std::uint64_t low = pulses[i].end - pulses[i].start;
        const std::uint64_t high = pulses[i + 1].end - pulses[i + 1].start;
        ASSERT_EQ(high, 1600u) << "high time of period " << i / 2 + 1 << " at sample " << pulses[i + 1].start;
        ASSERT_EQ(high + low, 3264u) << "period ending at sample " << pulses[i + 1].start;
    }
    // The wash completed: the motor stopped well before the end of the run.
    EXPECT_LT(pulses.back().end + cycles_from_ms(100), samples);

    // UART0: what the firmware sent and what was typed, byte for byte.
    const std::string sent = console_bytes(events, "console_tx");
    const std::string typed = console_bytes(events, "console_rx");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(typed, "settimer 5\rloaddt\rdoor close\rstart\r");
    EXPECT_EQ(decoded_bytes(annotations(out, "uart-1")), sent);
    EXPECT_EQ(decoded_bytes(annotations(out, "uart-2")), typed);
}

TEST(WashDumpGtkwave, ReadsItWhole) {
    if (!have("vcd2fst") || !have("fst2vcd")) GTEST_SKIP() << "GTKWave (vcd2fst, fst2vcd) is not installed";
    WashRun w;
    ASSERT_NO_FATAL_FAILURE(run_wash("m4", w));
    const std::string& vcd = w.vcd;
    // GTKWave's reader takes the dump into its own format; written back out, every signal has the
    // same changes at the same times.
    w.extra = scratch_file("wash.fst");
    const std::string& fst = w.extra;
    run_command("vcd2fst " + vcd + " " + fst);
    const std::string back = run_command("fst2vcd " + fst);
    const auto ours = vboard::testing::read_vcd_file(vcd);
    const auto theirs = vboard::testing::read_vcd(back);
    ASSERT_EQ(ours.signals.size(), theirs.signals.size());
    for (const auto& [name, changes] : ours.signals) {
        ASSERT_TRUE(theirs.signals.count(name)) << name;
        EXPECT_EQ(theirs.signals.at(name), changes) << name;
    }
    EXPECT_EQ(theirs.last_time, ours.last_time);
    EXPECT_GT(ours.signals.at("pins.PD0").size(), 8000u);
    EXPECT_EQ(ours.last_time % kPsPerCycle, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cores, WashDump, ::testing::Values("m4", "m4-interpreter", "unicorn"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

}  // namespace
