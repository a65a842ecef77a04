/*
 * Backs the board's flash and SRAM with one block of host memory, SRAM starting on the page after
 * flash. On Linux the block is a memory file mapped once as a writable array and again, at guest
 * addresses, inside a reserved 4 GB range. Marking code and setting watches record pages in bit
 * masks, and the protect functions work out a page's access from those masks, so both uses can
 * overlap on one page. Without the window, marking and watching do nothing and the arrays alone
 * hold the memory.
 */
#include "core/guest_memory.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#define SUDORA_GUEST_WINDOW 1
#endif

namespace vboard {

namespace {
constexpr std::size_t kPage = 4096;
constexpr std::size_t kWindowBytes = (std::size_t{1} << 32) + GuestMemory::kWindowSlack;
}  // namespace

// Either the memory file with its three mappings, or two plain arrays.
struct GuestMemory::Mapping {
    std::vector<std::uint8_t> plain;
    std::uint8_t* arrays = nullptr;  // flash, then SRAM from the next page on
    std::size_t arrays_bytes = 0;
    // Stays null unless all three mappings succeeded; the destructor goes by this to decide
    // whether there is anything to unmap.
    std::uint8_t* window = nullptr;
};

GuestMemory::GuestMemory(std::uint32_t flash_bytes, std::uint32_t sram_base, std::uint32_t sram_bytes)
    : flash_bytes_(flash_bytes), sram_base_(sram_base), sram_bytes_(sram_bytes), mapping_(std::make_unique<Mapping>()) {
    // Mappings and protections cover whole pages, so sizes are rounded up: 5000 bytes become 8192.
    const auto round = [](std::size_t n) { return (n + kPage - 1) / kPage * kPage; };
    const std::size_t flash_part = round(flash_bytes), sram_part = round(sram_bytes);
#if SUDORA_GUEST_WINDOW
    Mapping& m = *mapping_;
    // A fixed mapping needs a page-aligned address, SRAM must begin past the flash pages or its
    // mapping would replace them, and each SRAM page needs its own bit in the 64-bit masks, which
    // limits the window to 256 KB of SRAM.
    const bool fits = sram_base % kPage == 0 && sram_base >= flash_part && sram_part / kPage <= 64;
    const int fd = fits ? ::memfd_create("guest-memory", MFD_CLOEXEC) : -1;
    if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(flash_part + sram_part)) == 0) {
        m.arrays_bytes = flash_part + sram_part;
        void* arrays = ::mmap(nullptr, m.arrays_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // Reserves the whole range with no access allowed. The two fixed mappings below replace
        // parts of it, and what is left keeps trapping.
        void* window = ::mmap(nullptr, kWindowBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        bool ok = arrays != MAP_FAILED && window != MAP_FAILED;
        auto* w = static_cast<std::uint8_t*>(window);
        // The short-circuit matters: if the reservation failed, `w` is not a usable address and
        // neither fixed mapping may be tried.
        ok = ok && ::mmap(w, flash_part, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
        ok = ok && ::mmap(w + sram_base, sram_part, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                          static_cast<off_t>(flash_part)) != MAP_FAILED;
        if (ok) {
            m.arrays = static_cast<std::uint8_t*>(arrays);
            m.window = w;
            flash_ = m.arrays;
            sram_ = m.arrays + flash_part;
            window_ = w;
        } else {
            if (arrays != MAP_FAILED) ::munmap(arrays, m.arrays_bytes);
            if (window != MAP_FAILED) ::munmap(window, kWindowBytes);
            m.arrays_bytes = 0;
        }
    }
    if (fd >= 0) ::close(fd);  // the mappings keep the memory
#endif
    // Also reached when a step above failed, since `window_` is set only after complete success.
    if (window_ == nullptr) {
        mapping_->plain.assign(flash_part + sram_part, 0);
        flash_ = mapping_->plain.data();
        sram_ = flash_ + flash_part;
    }
    // Written through the array, because the window's flash pages are read-only. SRAM keeps the
    // zeros it got from the new file or the vector.
    std::memset(flash_, 0xFF, flash_bytes);  // erased flash
}

GuestMemory::~GuestMemory() {
#if SUDORA_GUEST_WINDOW
    if (mapping_->window != nullptr) {
        ::munmap(mapping_->window, kWindowBytes);
        ::munmap(mapping_->arrays, mapping_->arrays_bytes);
    }
#endif
}

bool GuestMemory::in_window(const void* p) const {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return window_ != nullptr && b >= window_ && b < window_ + kWindowBytes;
}

void GuestMemory::mark_code(std::uint32_t addr, std::uint32_t n) {
    if (window_ == nullptr || n == 0) return;
    const std::uint64_t lo = std::max<std::uint64_t>(addr, sram_base_);
    const std::uint64_t hi = std::min<std::uint64_t>(static_cast<std::uint64_t>(addr) + n, std::uint64_t{sram_base_} + sram_bytes_);
    // Steps to the start of the next page, so a range that straddles a boundary marks both pages.
    // With SRAM at 0x20000000, 4 bytes at 0x20000FFE visit page 0, then 0x20001000 as page 1, and
    // stop.
    for (std::uint64_t a = lo; a < hi; a = (a / kPage + 1) * kPage) {
        const auto page = static_cast<unsigned>((a - sram_base_) / kPage);
        if ((code_pages_ >> page & 1) != 0) continue;
        code_pages_ |= std::uint64_t{1} << page;
        protect_sram_page(page);
    }
}

void GuestMemory::unmark_code() {
    if (code_pages_ == 0) return;
    const std::uint64_t pages = code_pages_;
    // Must be cleared before the loop, because protect_sram_page reads this mask. Pages with a
    // watch on them keep their restriction.
    code_pages_ = 0;
    for (unsigned page = 0; page < 64; ++page)
        if ((pages >> page & 1) != 0) protect_sram_page(page);
}

void GuestMemory::watch(std::uint32_t addr, std::uint32_t n, bool reads) {
    if (window_ == nullptr || n == 0) return;
    // Summed in 64 bits, so a range reaching the top of the address space does not wrap to a small
    // end.
    const std::uint64_t end = static_cast<std::uint64_t>(addr) + n;
    for (std::uint64_t a = addr; a < std::min<std::uint64_t>(end, flash_bytes_); a = (a / kPage + 1) * kPage) {
        const auto page = static_cast<unsigned>(a / kPage);
        if (!reads || (flash_watched_ >> page & 1) != 0) continue;  // stores to flash trap anyway
        flash_watched_ |= std::uint64_t{1} << page;
        protect_flash_page(page);
    }
    const std::uint64_t lo = std::max<std::uint64_t>(addr, sram_base_);
    const std::uint64_t hi = std::min<std::uint64_t>(end, std::uint64_t{sram_base_} + sram_bytes_);
    for (std::uint64_t a = lo; a < hi; a = (a / kPage + 1) * kPage) {
        const auto page = static_cast<unsigned>((a - sram_base_) / kPage);
        (reads ? sram_read_watched_ : sram_write_watched_) |= std::uint64_t{1} << page;
        protect_sram_page(page);
    }
}

void GuestMemory::unwatch() {
    const std::uint64_t flash = flash_watched_, sram = sram_read_watched_ | sram_write_watched_;
    // Cleared before reprotecting for the same reason as in unmark_code. Pages holding decoded
    // code go back to read-only rather than writable, as `code_pages_` is untouched.
    flash_watched_ = sram_read_watched_ = sram_write_watched_ = 0;
    for (unsigned page = 0; page < 64; ++page) {
        if ((flash >> page & 1) != 0) protect_flash_page(page);
        if ((sram >> page & 1) != 0) protect_sram_page(page);
    }
}

// A page's protection in the window from what is on it: no access while reads are watched,
// reads only while stores are watched or it holds decoded code, else reads and writes (SRAM)
// or reads (flash).
void GuestMemory::protect_sram_page(unsigned page) {
#if SUDORA_GUEST_WINDOW
    const std::uint64_t bit = std::uint64_t{1} << page;
    const int prot = (sram_read_watched_ & bit) != 0                        ? PROT_NONE
                   : ((sram_write_watched_ | code_pages_) & bit) != 0 ? PROT_READ
                                                                          : PROT_READ | PROT_WRITE;
    ::mprotect(window_ + sram_base_ + std::size_t{page} * kPage, kPage, prot);
#else
    static_cast<void>(page);
#endif
}

void GuestMemory::protect_flash_page(unsigned page) {
#if SUDORA_GUEST_WINDOW
    const int prot = (flash_watched_ >> page & 1) != 0 ? PROT_NONE : PROT_READ;
    ::mprotect(window_ + std::size_t{page} * kPage, kPage, prot);
#else
    static_cast<void>(page);
#endif
}

}  // namespace vboard
