// Random Thumb-2 instruction streams for the differential tests of our core against Unicorn.
// Every encoding group has a generator that draws valid encodings (UNPREDICTABLE forms are
// never produced) with random fields. Memory instructions get their base register loaded with an
// SRAM address first (MOVW/MOVT), branches jump forward over filler instructions, so a stream
// always runs from its first instruction to its end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace m4test {

inline constexpr std::uint32_t kCodeBase = 0x00001000;
inline constexpr std::uint32_t kDataBase = 0x20001000;  // random data the streams load and store
inline constexpr std::uint32_t kDataSize = 0x4000;
inline constexpr std::uint32_t kStackTop = 0x20007000;

class Stream {
public:
    std::vector<std::uint16_t> hw;
    std::uint32_t addr() const { return kCodeBase + 2 * static_cast<std::uint32_t>(hw.size()); }
    void h16(std::uint32_t v) { hw.push_back(static_cast<std::uint16_t>(v)); }
    void h32(std::uint32_t a, std::uint32_t b) { h16(a); h16(b); }
};

class ThumbGen {
public:
    explicit ThumbGen(std::uint32_t seed, bool with_fp = true);

    // Appends one randomly chosen group's instructions. `in_it` restricts to instructions that
    // may sit inside an IT block (no branches, no IT, no flag-independent hazards).
    void emit_any(Stream& s);
    // Names of all groups, and how often each was emitted.
    std::vector<std::string> group_names() const;
    const std::map<std::string, std::uint64_t>& coverage() const { return coverage_; }

    std::mt19937& rng() { return rng_; }
    std::uint32_t u32();
    std::uint32_t interesting32();
    std::uint32_t fp32();
    unsigned below(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    bool coin() { return (rng_() & 1) != 0; }
    // MOVW/MOVT of a 32-bit value into `reg`.
    void load_address(Stream& s, unsigned reg, std::uint32_t value);

private:
    struct Group {
        std::string name;
        bool it_safe;
        std::function<void(Stream&)> emit;
    };
    void add(std::string name, bool it_safe, std::function<void(Stream&)> f) {
        groups_.push_back(Group{std::move(name), it_safe, std::move(f)});
    }
    void emit_group(const Group& g, Stream& s);
    void emit_it_safe(Stream& s);
    unsigned lo() { return below(8); }
    unsigned gp() { return below(13); }  // r0..r12
    unsigned gp_except(std::initializer_list<unsigned> not_these);
    std::uint32_t data_address(unsigned align, std::uint32_t room = 64);
    void filler(Stream& s, unsigned count);

    std::mt19937 rng_;
    std::vector<Group> groups_;
    std::map<std::string, std::uint64_t> coverage_;
};

}  // namespace m4test
