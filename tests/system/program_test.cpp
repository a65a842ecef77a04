// The sudora-vboard program end to end: a scripted run of Pexlo with its event log, and the
// exit status of a run that faults, of a malformed image and of a malformed script.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/program_run.hpp"
#include "board_images.hpp"

namespace {

using namespace std::chrono_literals;
using vboard::testing::ProgramRun;

std::string temp_path(const std::string& name) { return vboard::testing::scratch_file(name); }

std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = temp_path(name);
    std::ofstream(path) << text;
    return path;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(SUDORA_VBOARD_PROGRAM).empty()) GTEST_SKIP() << "no sudora-vboard program";
        if (!sudora_test::image_exists(sudora_test::kPexlo)) GTEST_SKIP() << "Pexlo not built";
    }
    int run(const std::vector<std::string>& args, std::string* err = nullptr) {
        ProgramRun p(SUDORA_VBOARD_PROGRAM, args, temp_path("stderr.txt"));
        const auto status = p.wait_exit(60s);
        if (err != nullptr) *err = p.error_output();
        return status.value_or(-1);
    }
};

TEST_F(Program, ScriptedButtonsShowInTheEventLog) {
    const std::string script = write_file("script.txt",
                                          "# hold PF4 from the lit half of the first cycle\n"
                                          "0.2 press PF4\n"
                                          "1.7 release PF4\n");
    const std::string events = temp_path("events.jsonl");
    ASSERT_EQ(run({sudora_test::image_path(sudora_test::kPexlo), "--for", "2.3", "--script", script, "--events", events}), 0);

    std::vector<std::string> colours;
    std::vector<nlohmann::json> buttons;
    std::ifstream in(events);
    double last_t = 0;
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line);  // every line is one JSON object
        ASSERT_TRUE(j.contains("t") && j.contains("cycle") && j.contains("type")) << line;
        EXPECT_GE(j["t"].get<double>(), last_t);
        last_t = j["t"].get<double>();
        if (j["type"] == "led") colours.push_back(j["colour"]);
        if (j["type"] == "button") buttons.push_back(j);
    }
    // red (chosen before the press), off, blue (PF4 held), off, red (released in the lit half
    // of the second cycle: the third cycle is red again).
    EXPECT_EQ(colours, (std::vector<std::string>{"red", "off", "blue", "off", "red"}));
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_NEAR(buttons[0]["t"].get<double>(), 0.2, 1e-6);
    EXPECT_EQ(buttons[0]["button"], "PF4");
    EXPECT_EQ(buttons[1]["pressed"], false);
}

TEST_F(Program, ExitStatusTellsFaultsAndBadInputApart) {
    std::string err;
    if (sudora_test::image_exists("tests/images/debug_probe/debug_probe.elf")) {
        // This image stores to an address where nothing answers after its third tick.
        EXPECT_EQ(run({sudora_test::image_path("tests/images/debug_probe/debug_probe.elf"), "--for", "0.5"}, &err), 1);
        EXPECT_NE(err.find("bus_fault"), std::string::npos) << err;
        // The whole backtrace follows, one frame a line, names as the source spells them.
        EXPECT_NE(err.find("backtrace, innermost first:\n  #0 0x"), std::string::npos) << err;
        EXPECT_NE(err.find("\n  #1 0x"), std::string::npos) << err;
        EXPECT_NE(err.find(" probe::relay(unsigned long)+"), std::string::npos) << err;
        EXPECT_NE(err.find(" main+"), std::string::npos) << err;
    }
    const std::string garbage = write_file("garbage.elf", std::string(200, 'x'));
    EXPECT_EQ(run({garbage, "--for", "0.1"}, &err), 2);
    EXPECT_NE(err.find("not an ELF"), std::string::npos) << err;

    const std::string script = write_file("bad.txt", "0.1 press PF9\n");
    EXPECT_EQ(run({sudora_test::image_path(sudora_test::kPexlo), "--for", "0.1", "--script", script}, &err), 2);
    EXPECT_NE(err.find("script line 1"), std::string::npos) << err;

    EXPECT_EQ(run({sudora_test::image_path(sudora_test::kPexlo), "--for", "-3"}, &err), 2);
}

// --wash-seconds works in a --for run as in the front panel: a 5-minute wash started by the
// script completes a few seconds later.
TEST_F(Program, WashSecondsCutsAWashShortInABoundedRun) {
    if (!sudora_test::image_exists(sudora_test::kSudora)) GTEST_SKIP() << "Sudora not built";
    const std::string script = write_file("wash.txt",
                                          "1 type settimer 5\\r\n"
                                          "2 type loaddt\\r\n"
                                          "3 type door close\\r\n"
                                          "4 type start\\r\n");
    const std::string events = temp_path("events.jsonl");
    std::string err;
    ASSERT_EQ(run({sudora_test::image_path(sudora_test::kSudora), "--for", "15", "--script", script, "--wash-seconds", "3",
                   "--events", events},
                  &err),
              0)
        << err;
    std::vector<std::string> texts;
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line);
        if (j["type"] == "sms") texts.push_back(j["text"]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Wash Start", "Wash Complete"})) << err;
}

}  // namespace
