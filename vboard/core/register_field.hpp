// A field of a 32-bit peripheral register, declared by where it lies (bits [lsb, lsb + width)),
// as Renode's models declare theirs: a model reads and writes its registers through named
// fields instead of bare masks and shifts, and the bits software may write are the union of
// the fields it declares.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace vboard {

struct RegisterField {
    unsigned lsb = 0;
    unsigned width = 1;

    constexpr std::uint32_t mask() const { return (width >= 32 ? ~0u : ((1u << width) - 1u)) << lsb; }
    constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> lsb; }
    constexpr bool in(std::uint32_t reg) const { return (reg & mask()) != 0; }
    constexpr std::uint32_t value(std::uint32_t v) const { return (v << lsb) & mask(); }
};

// The bits of a register that its fields cover: what a write may change.
constexpr std::uint32_t field_bits(std::initializer_list<RegisterField> fields) {
    std::uint32_t bits = 0;
    for (const RegisterField& f : fields) bits |= f.mask();
    return bits;
}

}  // namespace vboard
