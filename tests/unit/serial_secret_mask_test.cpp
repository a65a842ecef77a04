// The trace's mask of the write key on a serial line: each whole copy of the secret comes out as
// '*' bytes with its framing and timing, everything else unchanged and in order, a frame held
// only while it may still begin a copy.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debug/serial_secret_mask.hpp"

namespace vboard::debug {
namespace {

LineFrame frame_of(char c, Cycle start, bool parity = false) {
    LineFrame f;
    f.data = static_cast<std::uint8_t>(c);
    f.start = start;
    f.cycles = 1390;
    f.has_parity = parity;
    f.parity_bit = parity && (__builtin_popcount(f.data) & 1) != 0;  // even parity
    return f;
}

struct MaskCase {
    const char* name;
    std::string secret, line, expected;
    std::size_t copies;
};

TEST(SerialSecretMask, ReplacesEveryWholeCopyAndNothingElse) {
    const std::vector<MaskCase> cases = {
        {"one copy in a body", "KEY1", "api_key=KEY1&field1=1", "api_key=****&field1=1", 1},
        {"two copies", "AB", "xABxxAB", "x**xx**", 2},
        {"a copy after a false start", "AAB", "AAAB!", "A***!", 1},
        {"a prefix left at the end", "KEY1", "xxKEY", "xxKEY", 0},
        {"no secret", "", "api_key=KEY1", "api_key=KEY1", 0},
        {"a near miss", "KEY1", "KEY2KEY", "KEY2KEY", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialSecretMask mask(c.secret);
        std::vector<LineFrame> out;
        for (std::size_t i = 0; i < c.line.size(); ++i) {
            for (const auto& f : mask.take(frame_of(c.line[i], 1390 * i))) out.push_back(f);
            // What is held back starts at a frame not yet given out.
            if (const auto held = mask.held_since()) {
                EXPECT_EQ(*held, 1390 * out.size());
            }
        }
        for (const auto& f : mask.drain()) out.push_back(f);
        EXPECT_FALSE(mask.held_since());
        std::string got;
        for (std::size_t i = 0; i < out.size(); ++i) {
            got.push_back(static_cast<char>(out[i].data));
            EXPECT_EQ(out[i].start, 1390 * i);  // order and timing kept
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(mask.copies_masked(), c.copies);
    }
}

TEST(SerialSecretMask, AMaskedByteKeepsItsParityRight) {
    SerialSecretMask mask("K");  // 'K' 0x4B has four bits set, '*' 0x2A three
    const auto out = mask.take(frame_of('K', 0, true));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, '*');
    EXPECT_TRUE(out[0].parity_bit);  // even parity over three ones
    EXPECT_EQ(out[0].bit_count(), 11u);
}

}  // namespace
}  // namespace vboard::debug
