// The firmware's CRC-32 of the flash image (four bits at a time) against the standard check
// value, and a slice-by-slice run against the whole at once, as the run-time test computes it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crc32.hpp"

namespace {

TEST(FlashCrc32, CheckValueAndSlicesAgreeWithTheWhole) {
    const char* check = "123456789";
    EXPECT_EQ(crc32::finish(crc32::update(crc32::kStart, reinterpret_cast<const uint8_t*>(check), 9)), 0xCBF43926u);
    EXPECT_EQ(crc32::finish(crc32::update(crc32::kStart, nullptr, 0)), 0u);

    std::vector<uint8_t> image(1000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 3));
    const uint32_t whole = crc32::update(crc32::kStart, image.data(), image.size());
    for (std::size_t slice : {1u, 32u, 999u}) {
        uint32_t crc = crc32::kStart;
        for (std::size_t at = 0; at < image.size(); at += slice)
            crc = crc32::update(crc, image.data() + at, std::min(slice, image.size() - at));
        EXPECT_EQ(crc, whole) << slice;
    }
    image[500] ^= 0x10;
    EXPECT_NE(crc32::update(crc32::kStart, image.data(), image.size()), whole) << "one flipped bit";
}

}  // namespace
