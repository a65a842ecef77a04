// The register fake itself: the rig's and the drivers' tests read registers through it, so a
// value kept in the wrong place or a hook called for the wrong address would make them pass or
// fail for nothing.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "register_fake.hpp"

namespace sudora::test {
namespace {

// Addresses in each place the fake keeps values: both ends of the peripheral space, the system
// control space, outside both, and an unaligned one.
constexpr uint32_t kAddresses[] = {0x40000000, 0x400FFFFC, 0x4000C000, 0xE000E100, 0xE000EFFC,
                                   0x20000000, 0x400FFFFE, 0xE000F000};

TEST(RegisterFake, KeepsEveryValueWhereverItsAddressIs) {
    RegisterFake fake;
    std::map<uint32_t, uint32_t> expected;
    for (const uint32_t a : kAddresses) EXPECT_EQ(fake.value(a), 0u) << std::hex << a;
    uint32_t v = 1;
    for (const uint32_t a : kAddresses) {
        fake.bus_write(a, v);
        expected[a] = v;
        v *= 3;
    }
    fake.preset(0x40004004, 0);  // a stored zero is a stored value
    expected[0x40004004] = 0;
    for (const auto& [a, value] : expected) EXPECT_EQ(fake.bus_read(a), value) << std::hex << a;
    EXPECT_EQ(fake.registers(), expected);
    EXPECT_EQ(fake.value(0x40000004), 0u) << "a neighbour is untouched";
}

TEST(RegisterFake, CallsItsHooksForEveryAddressOrOnlyThoseNamed) {
    RegisterFake fake;
    std::vector<uint32_t> reads, writes;
    fake.on_read = [&](uint32_t a, uint32_t& r) {
        reads.push_back(a);
        r = 7;
    };
    fake.on_write = [&](uint32_t a, uint32_t) { writes.push_back(a); };
    for (const uint32_t a : kAddresses) {
        fake.bus_write(a, 1);
        EXPECT_EQ(fake.bus_read(a), 7u);
    }
    EXPECT_EQ(reads, std::vector<uint32_t>(std::begin(kAddresses), std::end(kAddresses)));
    EXPECT_EQ(writes, reads);

    reads.clear();
    writes.clear();
    fake.hook_only({0x400FFFFC, 0xE000E100, 0x20000000});
    for (const uint32_t a : kAddresses) {
        fake.bus_write(a, 2);
        EXPECT_EQ(fake.bus_read(a), a == 0x400FFFFC || a == 0xE000E100 || a == 0x20000000 ? 7u : 2u) << std::hex << a;
    }
    EXPECT_EQ(reads, (std::vector<uint32_t>{0x400FFFFC, 0xE000E100, 0x20000000}));
    EXPECT_EQ(writes, reads);
    // The log holds every access whatever the hooks.
    EXPECT_EQ(fake.accesses_of(0x4000C000).size(), 4u);
}

TEST(RegisterFake, PlaysScriptedReadsThenTheStoredValue) {
    RegisterFake fake;
    fake.preset(0x4000C018, 5);
    fake.script_reads(0x4000C018, {1, 2});
    EXPECT_EQ(fake.bus_read(0x4000C018), 1u);
    EXPECT_EQ(fake.bus_read(0x4000C018), 2u);
    EXPECT_EQ(fake.bus_read(0x4000C018), 5u);
    EXPECT_EQ(fake.bus_read(0x4000C01C), 0u);
}

}  // namespace
}  // namespace sudora::test
