// Flash and SRAM of the board, and a window onto the guest's whole 4 GB address space in the
// host's, for the CPU core's translated code: there flash sits at its guest address read-only,
// SRAM at its guest address read-write, and every other address is a page no access may touch.
// A translated load or store then addresses guest memory in one host instruction; anything else
// (a device, an unmapped address, a store to flash) traps, and the core takes its slow path.
//
// The same memory is also mapped as two plain arrays (flash(), sram()), which the bus, the
// executors and the debugger read and write; pages of the window can be made read-only or
// inaccessible without touching them (mark_code: decoded code in SRAM, whose stores must drop the
// decoded instructions; watch: pages with a debugger watchpoint on them, whose accesses the
// executors must see).
//
// Where the host cannot map memory twice, flash and SRAM are plain arrays and there is no window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vboard {

class GuestMemory {
public:
    GuestMemory(std::uint32_t flash_bytes, std::uint32_t sram_base, std::uint32_t sram_bytes);
    ~GuestMemory();
    GuestMemory(const GuestMemory&) = delete;
    GuestMemory& operator=(const GuestMemory&) = delete;

    std::uint8_t* flash() { return flash_; }
    std::uint8_t* sram() { return sram_; }
    const std::uint8_t* flash() const { return flash_; }
    const std::uint8_t* sram() const { return sram_; }

    // The host address of guest address 0 in the window, or nullptr without one. The window
    // spans 4 GB and kWindowSlack bytes more, so that any 32-bit address plus a small
    // displacement stays inside it.
    const std::uint8_t* window() const { return window_; }
    static constexpr std::size_t kWindowSlack = 64 * 1024;
    // Whether a fault at host address `p` lies in the window.
    bool in_window(const void* p) const;

    // Makes the window's pages of SRAM bytes [addr, addr + n) read-only (decoded code there);
    // the plain array stays writable. Addresses outside SRAM are ignored.
    void mark_code(std::uint32_t addr, std::uint32_t n);
    // Every SRAM page writable through the window again.
    void unmark_code();
    // Makes the window's pages of flash and SRAM that hold bytes of [addr, addr + n) trap for
    // every access (`reads`: a watchpoint on reads) or for stores, until unwatch(); the plain
    // arrays stay as they are.
    void watch(std::uint32_t addr, std::uint32_t n, bool reads);
    void unwatch();

private:
    struct Mapping;
    std::uint32_t flash_bytes_, sram_base_, sram_bytes_;
    std::uint8_t* flash_ = nullptr;
    std::uint8_t* sram_ = nullptr;
    std::uint8_t* window_ = nullptr;
    std::unique_ptr<Mapping> mapping_;
    std::uint64_t code_pages_ = 0;  // SRAM pages marked read-only, by bit (64 pages at most)
    // Pages with a watchpoint on them, by bit: flash pages whose reads trap, SRAM pages whose
    // reads (and stores) trap, SRAM pages whose stores trap.
    std::uint64_t flash_watched_ = 0, sram_read_watched_ = 0, sram_write_watched_ = 0;
    void protect_sram_page(unsigned page);
    void protect_flash_page(unsigned page);
};

}  // namespace vboard
