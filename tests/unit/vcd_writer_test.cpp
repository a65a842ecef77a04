// The value-change dump writer: header, time order, grouping and vectors, read back with the
// tests' own reader.
#include <gtest/gtest.h>

#include <sstream>

#include "../support/vcd_reader.hpp"
#include "debug/vcd_writer.hpp"

using vboard::debug::VcdWriter;
using vboard::testing::read_vcd;
using Changes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(VcdWriter, ChangesComeOutInTimeOrderWithoutRepeats) {
    std::ostringstream out;
    {
        VcdWriter w(out);
        const auto led = w.add_signal("gpio", "PF1");
        const auto irq = w.add_signal("cpu", "exception", 8, 0);
        const auto rx = w.add_signal("uart0", "rx", 1, 1);  // idle high
        w.start();
        w.change(led, 100, 1);
        w.change(rx, 40, 0);   // arrives late, belongs earlier
        w.change(irq, 100, 0x25);
        w.change(led, 150, 1);  // no change: not written
        w.change(led, 200, 0);
        w.flush(120);
        w.change(irq, 110, 0);  // older than what was written: lands at the open edge (120)
        w.finish(1000);
    }
    const std::string text = out.str();
    const auto t = read_vcd(text);
    EXPECT_EQ(t.timescale, "1ps");
    constexpr std::uint64_t ps = 62'500;
    EXPECT_EQ(t.signals.at("gpio.PF1"), (Changes{{0, 0}, {100 * ps, 1}, {200 * ps, 0}}));
    EXPECT_EQ(t.signals.at("uart0.rx"), (Changes{{0, 1}, {40 * ps, 0}}));
    EXPECT_EQ(t.signals.at("cpu.exception"), (Changes{{0, 0}, {100 * ps, 0x25}, {120 * ps, 0}}));
    EXPECT_EQ(t.last_time, 1000 * ps);
    // Simultaneous changes share one time stamp.
    EXPECT_EQ(text.find("#6250000\n"), text.rfind("#6250000\n"));
}

TEST(VcdWriter, ManySignalsGetDistinctCodes) {
    std::ostringstream out;
    VcdWriter w(out);
    std::vector<VcdWriter::SignalId> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(w.add_signal("s", "sig" + std::to_string(i)));
    w.start();
    for (int i = 0; i < 200; ++i) w.change(ids[i], static_cast<vboard::Cycle>(i + 1), 1);
    w.finish(500);
    const auto t = read_vcd(out.str());
    ASSERT_EQ(t.signals.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(t.signals.at("s.sig" + std::to_string(i)), (Changes{{0, 0}, {(i + 1) * 62'500ull, 1}})) << i;
}

TEST(VcdWriter, RejectsBadDeclarations) {
    std::ostringstream out;
    VcdWriter w(out);
    EXPECT_THROW(w.add_signal("s", "wide", 65), std::invalid_argument);
    EXPECT_THROW(w.add_signal("s", "none", 0), std::invalid_argument);
    w.add_signal("s", "a");
    // Readers that drop the scopes (libsigrok) would see two signals of one name.
    EXPECT_THROW(w.add_signal("t", "a"), std::invalid_argument);
    w.start();
    EXPECT_THROW(w.add_signal("s", "late"), std::logic_error);
}

// libsigrok's reader stops at the first vector value: a wide signal is one wire per bit, "name [i]",
// and a change writes only the bits that changed.
TEST(VcdWriter, WideSignalsAreWrittenBitByBit) {
    std::ostringstream out;
    {
        VcdWriter w(out);
        const auto n = w.add_signal("cpu", "exception", 8, 0);
        w.start();
        w.change(n, 10, 46);   // 0b00101110
        w.change(n, 20, 47);   // bit 0 only
        w.finish(30);
    }
    const std::string text = out.str();
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_NE(text.find(" exception [" + std::to_string(bit) + "] $end"), std::string::npos) << bit;
    EXPECT_EQ(text.find("\nb"), std::string::npos) << "no vector values";
    const std::string at20 = text.substr(text.find("#1250000\n"));
    EXPECT_EQ(at20.substr(0, at20.find("#1875000")), "#1250000\n1!\n") << "only bit 0 (code !) written at cycle 20";
    const auto t = read_vcd(text);
    EXPECT_EQ(t.signals.at("cpu.exception"), (Changes{{0, 0}, {10 * 62'500, 46}, {20 * 62'500, 47}}));
}
