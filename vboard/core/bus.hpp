// The system bus: flash and SRAM as plain arrays (the cores read them directly for speed; the
// translating core also through a window onto the whole address space, core/guest_memory.hpp)
// and the peripheral windows, each served by one Device. Chip models see only offsets, values and
// the clock; they know nothing of the CPU core that drives the bus.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/guest_memory.hpp"

namespace vboard {

inline constexpr std::uint32_t kFlashBase = 0x00000000;
inline constexpr std::uint32_t kFlashSize = 256 * 1024;
inline constexpr std::uint32_t kSramBase = 0x20000000;
inline constexpr std::uint32_t kSramSize = 32 * 1024;

enum class AccessResult : std::uint8_t {
    Ok,
    Unmapped,  // nothing answers at that address: a bus fault on the real chip
    Gated,     // the peripheral's clock gate is off: a bus fault on the real chip
    ReadOnly,  // a store to flash
};

// One peripheral window. Offsets are from the window's base. `size` is 1, 2 or 4; the firmware
// uses whole-word accesses, so a device may treat narrower ones as the containing word.
class Device {
public:
    virtual ~Device() = default;
    virtual std::string name() const = 0;
    virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
    // False while the device's clock gate (SYSCTL RCGCx) is off.
    virtual bool clocked() const { return true; }
    // Back to the state a chip reset leaves it in. Every device on the bus is a chip model, and
    // the board resets the chip through Bus::reset_devices(), so a model cannot be left out.
    virtual void reset() = 0;
};

struct BusFaultInfo {
    AccessResult result = AccessResult::Ok;
    std::uint32_t address = 0;
    bool write = false;
    std::string device;  // the window's device, empty when unmapped
};

class Bus {
public:
    Bus() : memory_(kFlashSize, kSramBase, kSramSize), flash_(memory_.flash()), sram_(memory_.sram()) {}
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    std::uint8_t* flash() { return flash_; }
    std::uint8_t* sram() { return sram_; }
    const std::uint8_t* flash() const { return flash_; }
    const std::uint8_t* sram() const { return sram_; }
    // Flash and SRAM at their guest addresses (GuestMemory::window), and its code pages.
    GuestMemory& guest_memory() { return memory_; }

    // Maps `device` at [base, base + size). Windows must not overlap; later maps are searched
    // after earlier ones. The bus does not own the device.
    void map(std::uint32_t base, std::uint32_t size, Device& device) {
        windows_.push_back(Window{base, size, &device});
        const auto index = static_cast<std::int16_t>(windows_.size());
        if (size == 0) return;
        const std::uint64_t end = static_cast<std::uint64_t>(base) + size;  // exclusive
        for (std::uint64_t page = base >> kPageBits; page <= (end - 1) >> kPageBits; ++page) {
            auto& table = pages_[page >> kTableBits];
            if (!table) table = std::make_unique<PageTable>();
            std::int16_t& e = (*table)[page & (kPagesPerTable - 1)];
            e = e == 0 ? index : kShared;
        }
    }

    // A chip reset: every mapped device reset once, in the order they were mapped.
    void reset_devices() {
        for (std::size_t i = 0; i < windows_.size(); ++i) {
            Device* d = windows_[i].device;
            bool seen = false;
            for (std::size_t j = 0; j < i && !seen; ++j) seen = windows_[j].device == d;
            if (!seen) d->reset();
        }
    }

    // Any-size access from a core. Memory is little-endian. On failure the value read is 0,
    // nothing is written and last_fault() says why.
    AccessResult read(std::uint32_t addr, unsigned size, std::uint32_t& value) {
        if (const std::uint8_t* p = memory(addr, size)) {
            value = load_le(p, size);
            return AccessResult::Ok;
        }
        value = 0;
        Window* w = find(addr);
        if (w == nullptr) return fail(AccessResult::Unmapped, addr, false, nullptr);
        if (!w->device->clocked()) return fail(AccessResult::Gated, addr, false, w);
        value = w->device->read(addr - w->base, size);
        return AccessResult::Ok;
    }

    AccessResult write(std::uint32_t addr, unsigned size, std::uint32_t value) {
        if (in_sram(addr, size)) {
            store_le(&sram_[addr - kSramBase], size, value);
            return AccessResult::Ok;
        }
        if (in_flash(addr, size)) return fail(AccessResult::ReadOnly, addr, true, nullptr);
        Window* w = find(addr);
        if (w == nullptr) return fail(AccessResult::Unmapped, addr, true, nullptr);
        if (!w->device->clocked()) return fail(AccessResult::Gated, addr, true, w);
        w->device->write(addr - w->base, value, size);
        return AccessResult::Ok;
    }

    // Debugger and test access: memory only, no side effects on devices, flash writable.
    bool peek(std::uint32_t addr, void* out, std::size_t n) const {
        if (in_flash(addr, n)) std::memcpy(out, &flash_[addr - kFlashBase], n);
        else if (in_sram(addr, n)) std::memcpy(out, &sram_[addr - kSramBase], n);
        else return false;
        return true;
    }
    bool poke(std::uint32_t addr, const void* in, std::size_t n) {
        if (in_flash(addr, n)) std::memcpy(&flash_[addr - kFlashBase], in, n);
        else if (in_sram(addr, n)) std::memcpy(&sram_[addr - kSramBase], in, n);
        else return false;
        return true;
    }

    const BusFaultInfo& last_fault() const { return last_fault_; }

    static bool in_flash(std::uint32_t addr, std::size_t n) {
        return addr >= kFlashBase && addr - kFlashBase + n <= kFlashSize;
    }
    static bool in_sram(std::uint32_t addr, std::size_t n) {
        return addr >= kSramBase && static_cast<std::uint64_t>(addr) - kSramBase + n <= kSramSize;
    }

    // Direct pointer for flash and SRAM, nullptr for anything else.
    const std::uint8_t* memory(std::uint32_t addr, std::size_t n) const {
        if (in_flash(addr, n)) return &flash_[addr - kFlashBase];
        if (in_sram(addr, n)) return &sram_[addr - kSramBase];
        return nullptr;
    }

    Device* device_at(std::uint32_t addr) {
        Window* w = find(addr);
        return w ? w->device : nullptr;
    }

private:
    struct Window {
        std::uint32_t base;
        std::uint32_t size;
        Device* device;
    };

    // One look-up in the page table; a page that several windows share is searched.
    Window* find(std::uint32_t addr) {
        const auto& table = pages_[addr >> (kPageBits + kTableBits)];
        if (!table) return nullptr;
        const std::int16_t e = (*table)[(addr >> kPageBits) & (kPagesPerTable - 1)];
        if (e > 0) {
            Window& w = windows_[static_cast<std::size_t>(e - 1)];
            return addr - w.base < w.size ? &w : nullptr;
        }
        if (e == 0) return nullptr;
        for (auto& w : windows_)
            if (addr - w.base < w.size) return &w;
        return nullptr;
    }

    AccessResult fail(AccessResult r, std::uint32_t addr, bool write, Window* w) {
        last_fault_ = BusFaultInfo{r, addr, write, w ? w->device->name() : std::string{}};
        return r;
    }

    static std::uint32_t load_le(const std::uint8_t* p, unsigned size) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
        return v;
    }
    static void store_le(std::uint8_t* p, unsigned size, std::uint32_t v) {
        for (unsigned i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    GuestMemory memory_;
    std::uint8_t* flash_;
    std::uint8_t* sram_;
    std::vector<Window> windows_;
    // Device windows by 4 KB page: window index + 1, 0 for none, kShared when several windows
    // meet in the page. Two levels, 1 MB per table, allocated where something is mapped.
    static constexpr unsigned kPageBits = 12, kTableBits = 8, kPagesPerTable = 1u << kTableBits;
    static constexpr std::int16_t kShared = -1;
    using PageTable = std::array<std::int16_t, kPagesPerTable>;
    std::array<std::unique_ptr<PageTable>, (1u << (32 - kPageBits - kTableBits))> pages_{};
    BusFaultInfo last_fault_;
};

}  // namespace vboard
