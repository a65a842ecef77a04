// Flash test: the CRC-32 of the image from address 0 up to the checksum word, which the build's
// post-link step (scripts/flash_crc.py) writes into the linked image (section .flash_crc, last
// in flash). At reset the whole image at once; at run time kFlashSliceBytes per pass.
#include "crc32.hpp"
#include "selftest.hpp"
#include "selftest_parts.hpp"

// Placed last in flash by the option's linker script; the build replaces the value.
extern "C" __attribute__((section(".flash_crc"), used)) const uint32_t selftest_flash_checksum = 0xFFFFFFFFu;

namespace selftest {

namespace {

const uint8_t* image_start() { return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(0)); }
uint32_t image_size() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&selftest_flash_checksum)); }
// Read through a volatile pointer: the compiler must not fold in the value it was compiled with.
uint32_t linked_checksum() { return *static_cast<const volatile uint32_t*>(&selftest_flash_checksum); }

uint32_t slice_offset;
uint32_t slice_crc;

}  // namespace

bool flash_image_intact() {
    return crc32::finish(crc32::update(crc32::kStart, image_start(), image_size())) == linked_checksum();
}

void flash_slices_begin() {
    slice_offset = 0;
    slice_crc = crc32::kStart;
}

bool flash_slice() {
    const uint32_t size = image_size();
    uint32_t n = size - slice_offset;
    if (n > kFlashSliceBytes) n = kFlashSliceBytes;
    slice_crc = crc32::update(slice_crc, image_start() + slice_offset, n);
    slice_offset += n;
    if (slice_offset < size) return true;
    const bool intact = crc32::finish(slice_crc) == linked_checksum();
    flash_slices_begin();
    return intact;
}

}  // namespace selftest
