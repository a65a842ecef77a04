// CRC-32 of the flash image: the common reflected CRC-32 (polynomial 0xEDB88320, start and final
// XOR 0xFFFFFFFF, as zlib and the build's post-link step compute it), four bits at a time from a
// 16-entry table (64 bytes of flash instead of the 1 KB of a byte table).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace crc32 {

inline constexpr uint32_t kStart = 0xFFFFFFFFu;

inline constexpr uint32_t kNibbleTable[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
    0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C};

// Adds `n` bytes to a running CRC (begin with kStart; finish() gives the checksum).
inline uint32_t update(uint32_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        crc = (crc >> 4) ^ kNibbleTable[crc & 0xFu];
        crc = (crc >> 4) ^ kNibbleTable[crc & 0xFu];
    }
    return crc;
}

inline constexpr uint32_t finish(uint32_t crc) { return crc ^ 0xFFFFFFFFu; }

}  // namespace crc32
