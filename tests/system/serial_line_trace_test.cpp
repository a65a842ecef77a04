// The dump draws UART0's two lines bit by bit from the frames the UART moves: decoding the
// waveform as a receiver would gives back exactly the bytes typed and echoed. With the key to
// mask, a wash's upload on the modem line decodes with '*' for each byte of the write key, and the
// header says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "../support/vcd_reader.hpp"
#include "board/sudora_board.hpp"
#include "chip/uart.hpp"
#include "debug/signal_trace.hpp"
#include "board_images.hpp"
#include "parts/operator_terminal.hpp"
#include "sudora_settings.h"

namespace {

using Changes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
constexpr std::uint64_t kPs = vboard::debug::kPicosecondsPerCycle;

using sudora_test::full_path::kSudora;

// Level of a traced line at time `t` (ps).
int level_at(const Changes& c, std::uint64_t t) {
    int v = 1;
    for (const auto& [when, value] : c) {
        if (when > t) break;
        v = static_cast<int>(value);
    }
    return v;
}

// 8N1 frames found on a line: a falling edge from idle starts a frame; bits are sampled in the
// middle of each bit time.
std::string decode_8n1(const Changes& c, std::uint64_t bit_ps) {
    std::string out;
    std::uint64_t busy_until = 0;
    for (std::size_t i = 1; i < c.size(); ++i) {
        if (c[i].second != 0 || c[i].first < busy_until || level_at(c, c[i].first - 1) != 1) continue;
        const std::uint64_t start = c[i].first;
        unsigned byte = 0;
        for (int b = 0; b < 8; ++b) byte |= unsigned(level_at(c, start + bit_ps * (2 * b + 3) / 2)) << b;
        EXPECT_EQ(level_at(c, start + bit_ps * 19 / 2), 1) << "stop bit of frame at " << start;
        out.push_back(static_cast<char>(byte));
        busy_until = start + 10 * bit_ps;
    }
    return out;
}

TEST(SerialLineTrace, TypedAndEchoedBytesDecodeFromTheDump) {
    if (!std::filesystem::exists(kSudora)) GTEST_SKIP() << "image not built: " << kSudora;
    vboard::SudoraBoard board;
    board.load_elf(kSudora);
    std::ostringstream vcd;
    vboard::debug::SignalTrace trace(board, vcd, vboard::debug::parse_pin_list("PA0-PA1"), {0});
    board.run_for_seconds(0.05);  // the controller sets up UART0 and its receive interrupt
    const std::string typed = "ab\x55\xAA";
    board.terminal().type(typed);
    board.run_for_seconds(0.05);
    trace.finish();

    const auto t = vboard::testing::read_vcd(vcd.str());
    const auto& rx = t.signals.at("uart0.uart0_rx");
    const auto& tx = t.signals.at("uart0.uart0_tx");
    ASSERT_GT(rx.size(), 1u) << "nothing drawn on the receive line";
    // One bit time from the UART's own frame time: ten bits per 8N1 frame.
    const std::uint64_t bit_ps = board.chip().uart(0).frame_cycles() * kPs / 10;
    ASSERT_GT(bit_ps, 0u);
    EXPECT_EQ(decode_8n1(rx, bit_ps), typed);
    // The console echoes every typed byte.
    std::string echoed;
    for (const auto& e : board.events().of_type("console_tx")) echoed.push_back(static_cast<char>(e.fields.at("byte").get<int>()));
    ASSERT_FALSE(echoed.empty());
    EXPECT_EQ(decode_8n1(tx, bit_ps), echoed);
}

TEST(SerialLineTrace, AMaskedDumpHoldsNoWriteKeyOnTheModemLine) {
    vboard::SudoraBoard board;
    board.load_elf(kSudora);
    const std::string key = board.cloud().config().write_key;
    ASSERT_TRUE(key == SUDORA_WRITE_KEY);
    std::ostringstream vcd;
    vboard::debug::SignalTrace trace(board, vcd, vboard::debug::parse_pin_list("PF1"), {5}, key);
    board.run_for_seconds(3.0);  // start-up and the modem's settings
    for (const char* line : {"settimer 5\r", "loaddt\r", "door close\r", "start\r"}) {
        board.terminal().type(line);
        board.run_for_seconds(0.3);
    }
    ASSERT_TRUE(board.run_until([&] { return !board.cloud().updates().empty(); }, vboard::cycles_from_seconds(45)));
    board.run_for_seconds(0.5);
    trace.finish();
    ASSERT_TRUE(board.cloud().updates().front().key_ok);  // the real key went over the line

    const std::string text = vcd.str();
    EXPECT_NE(text.find("$comment key masked: the write key's bytes on the serial lines are replaced by '*' $end"),
              std::string::npos);
    const auto t = vboard::testing::read_vcd(text);
    const std::uint64_t bit_ps = board.chip().uart(5).frame_cycles() * kPs / 10;
    const std::string sent = decode_8n1(t.signals.at("uart5.uart5_tx"), bit_ps);
    EXPECT_NE(sent.find("AT+HTTPDATA="), std::string::npos) << "the upload is not on the traced line";
    EXPECT_NE(sent.find("api_key=" + std::string(16, '*') + "&field1="), std::string::npos);
    EXPECT_EQ(sent.find(key), std::string::npos);
    EXPECT_EQ(text.find(key), std::string::npos);
}

}  // namespace
