// The program runs each image on its own board: the controller's images on the board with every
// part, Pexlo on the evaluation board alone (no modem, nothing to type on), and refuses the
// options that only the controller's board can honour for Pexlo.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "../support/program_run.hpp"
#include "board/board_choice.hpp"
#include "board_images.hpp"

namespace {

using namespace std::chrono_literals;
using vboard::BoardKind;

TEST(BoardChoice, EachImageIsToldFromItsSymbols) {
    struct Case {
        const char* image;
        BoardKind kind;
    };
    const Case cases[] = {
        {"firmware/Sudora/Sudora.elf", BoardKind::Controller},
        {"firmware/Sudora/Sudora_selftest.elf", BoardKind::Controller},
        {"firmware/Pexlo/Pexlo.elf", BoardKind::Pexlo},
        // Neither: the board with every part, as before.
        {"tests/images/debug_probe/debug_probe.elf", BoardKind::Controller},
        {"tests/images/exc_model/exc_model.elf", BoardKind::Controller},
    };
    for (const Case& c : cases) {
        // The skip returns from the whole test, so the first image that is not built also leaves
        // the images after it unchecked.
        if (!sudora_test::image_exists(c.image)) GTEST_SKIP() << c.image << " not built";
        EXPECT_EQ(vboard::board_for(vboard::ElfImage::read_file(sudora_test::image_path(c.image))), c.kind) << c.image;
    }
}

class BoardChoiceProgram : public ::testing::Test {
protected:
    // A skip here keeps the test body from running at all.
    void SetUp() override {
        if (std::string(SUDORA_VBOARD_PROGRAM).empty()) GTEST_SKIP() << "no sudora-vboard program";
        if (!sudora_test::image_exists(sudora_test::kPexlo)) GTEST_SKIP() << "Pexlo not built";
    }
    // Returns the exit status, 128 plus the signal number if a signal ended the program, or -1 if
    // it still runs after 60 s; the destructor of `p` then kills it. Each run truncates the same
    // scratch file, so `err` holds the output of this run alone.
    int run(const std::vector<std::string>& args, std::string& err) {
        vboard::testing::ProgramRun p(SUDORA_VBOARD_PROGRAM, args, vboard::testing::scratch_file("stderr.txt"));
        const auto status = p.wait_exit(60s);
        err = p.error_output();
        return status.value_or(-1);
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = vboard::testing::scratch_file(name);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path reaches the program.
        std::ofstream(path) << text;
        return path;
    }
};

TEST_F(BoardChoiceProgram, PexloRunsWithoutAModemAndRefusesTheControllersOptions) {
    const std::string pexlo = sudora_test::image_path(sudora_test::kPexlo);
    const std::string events = vboard::testing::scratch_file("events.jsonl");
    std::string err;
    ASSERT_EQ(run({pexlo, "--for", "1.5", "--events", events}, err), 0) << err;
    std::ifstream in(events);
    int leds = 0;
    for (std::string line; std::getline(in, line);) {
        // No closing quote after modem, so every event type that begins with it counts; the lcd
        // pattern below matches that exact type only.
        EXPECT_EQ(line.find("\"type\":\"modem"), std::string::npos) << "a modem on Pexlo's board: " << line;
        EXPECT_EQ(line.find("\"type\":\"lcd\""), std::string::npos) << "an LCD on Pexlo's board: " << line;
        // Adds 1 for a line with a led event, otherwise 0.
        leds += line.find("\"type\":\"led\"") != std::string::npos;
    }
    EXPECT_GE(leds, 2) << "the LED did not blink";

    struct Refused {
        std::vector<std::string> args;
        const char* said;
    };
    const Refused refused[] = {
        {{"--modem-fault", "silent"}, "--modem-fault cannot be given for it"},
        {{"--modem-delay", "simple=1s", "--check"}, "--modem-delay, --check cannot be given for it"},
        {{"--script", write("typed.txt", "0.5 press PF4\n1 type settimer 5\\r\n")}, "script line 2: this board has no console"},
    };
    for (const Refused& r : refused) {
        std::vector<std::string> args{pexlo, "--for", "1"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        // A run that times out gives -1 and so cannot pass for a refusal.
        EXPECT_EQ(run(args, err), 2) << r.said;
        EXPECT_NE(err.find(r.said), std::string::npos) << err;
    }
}

}  // namespace
