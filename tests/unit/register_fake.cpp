/*
 * Carries the firmware's bus calls to the one live fake, which keeps a word either in a flat array
 * with a flag byte beside it or, for other addresses, in a map. slot() makes that choice for
 * lookups, presets and hooks, while the bus calls repeat the peripheral test inline to stay fast.
 * An access settles its value first, then is logged, then reaches the hook. The constructor must
 * have run before the firmware touches a register, since the C entry points find the fake through
 * g_current.
 */
#include "register_fake.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sudora::test {
namespace {
// The fake the firmware's bus calls reach. Test code only; one fake at a time.
RegisterFake* g_current = nullptr;
}  // namespace

namespace {
constexpr uint32_t kPeripheralBase = 0x40000000;
// Counted in words, so the range checks multiply by 4 again: 0x100000 bytes make 0x40000 entries.
constexpr uint32_t kPeripheralWords = 0x100000 / 4;
constexpr uint32_t kSystemBase = 0xE000E000;
constexpr uint32_t kSystemWords = 0x1000 / 4;
}  // namespace

RegisterFake::RegisterFake()
    : peripheral_(kPeripheralWords), system_(kSystemWords), peripheral_flags_(kPeripheralWords), system_flags_(kSystemWords) {
    // A second fake would take over the bus calls of the first, and its destructor would then
    // leave the first unreachable.
    if (g_current != nullptr) {
        std::fprintf(stderr, "RegisterFake: a second fake while one is live\n");
        std::abort();
    }
    g_current = this;
}

RegisterFake::~RegisterFake() { g_current = nullptr; }

RegisterFake::Slot RegisterFake::slot(uint32_t address) {
    if ((address & 3) == 0) {
        // The subtraction is unsigned, so one comparison checks both ends: 0x20000000 wraps to
        // offset 0xE0000000 and fails, while 0x400FFFFC gives 0xFFFFC, the last index 0x3FFFF.
        if (address - kPeripheralBase < kPeripheralWords * 4) {
            const uint32_t i = (address - kPeripheralBase) / 4;
            return {&peripheral_[i], &peripheral_flags_[i]};
        }
        if (address - kSystemBase < kSystemWords * 4) {
            const uint32_t i = (address - kSystemBase) / 4;
            return {&system_[i], &system_flags_[i]};
        }
    }
    // Null pointers send the caller to the map. An unaligned address has its own entry there and
    // shares no bytes with the word around it.
    return {nullptr, nullptr};
}

const uint32_t* RegisterFake::stored(uint32_t address) const {
    Slot s = const_cast<RegisterFake*>(this)->slot(address);
    // A flat word that was never stored gives null, not a pointer to its 0, so that a stored zero
    // can be told from an untouched word.
    if (s.value != nullptr) return (*s.flags & kStored) != 0 ? s.value : nullptr;
    const auto it = other_.find(address);
    return it == other_.end() ? nullptr : &it->second;
}

bool RegisterFake::hooked(uint32_t address) const {
    if (hook_all_) return true;
    Slot s = const_cast<RegisterFake*>(this)->slot(address);
    if (s.value != nullptr) return (*s.flags & kHooked) != 0;
    return std::find(hooked_other_.begin(), hooked_other_.end(), address) != hooked_other_.end();
}

void RegisterFake::hook_only(std::initializer_list<uint32_t> addresses) {
    // Only the hook bit is cleared; kStored must survive or registers() would lose values. With an
    // empty list no address is hooked afterwards.
    for (auto& f : peripheral_flags_) f &= static_cast<uint8_t>(~kHooked);
    for (auto& f : system_flags_) f &= static_cast<uint8_t>(~kHooked);
    hooked_other_.clear();
    hook_all_ = false;
    for (const uint32_t a : addresses) {
        Slot s = slot(a);
        if (s.value != nullptr) *s.flags |= kHooked;
        else hooked_other_.push_back(a);
    }
}

uint32_t RegisterFake::value(uint32_t address) const {
    // A word never stored reads 0 in the flat arrays as well.
    const uint32_t offset = address - kPeripheralBase;
    if (offset < kPeripheralWords * 4 && (address & 3) == 0) return peripheral_[offset / 4];
    const uint32_t* v = stored(address);
    return v == nullptr ? 0 : *v;
}

void RegisterFake::preset(uint32_t address, uint32_t value) {
    Slot s = slot(address);
    if (s.value == nullptr) {
        other_[address] = value;
        return;
    }
    *s.value = value;
    *s.flags |= kStored;
}

std::map<uint32_t, uint32_t> RegisterFake::registers() const {
    // The map's keys never fall on an aligned word of the flat ranges, so the two loops add
    // entries without overwriting any.
    std::map<uint32_t, uint32_t> out = other_;
    for (uint32_t i = 0; i < kPeripheralWords; ++i)
        if ((peripheral_flags_[i] & kStored) != 0) out[kPeripheralBase + 4 * i] = peripheral_[i];
    for (uint32_t i = 0; i < kSystemWords; ++i)
        if ((system_flags_[i] & kStored) != 0) out[kSystemBase + 4 * i] = system_[i];
    return out;
}

void RegisterFake::script_reads(uint32_t address, std::vector<uint32_t> values) {
    // New values queue behind those still waiting. The entry stays once its queue is empty, so
    // after the first call bus_read takes the slower path for every address.
    auto& queue = scripted_[address];
    queue.insert(queue.end(), values.begin(), values.end());
}

std::vector<RegisterFake::Access> RegisterFake::accesses_of(uint32_t address) const {
    std::vector<Access> out;
    for (const Access& a : log_) {
        if (a.address == address) out.push_back(a);
    }
    return out;
}

std::vector<RegisterFake::Access> RegisterFake::writes() const {
    std::vector<Access> out;
    for (const Access& a : log_) {
        if (a.write) out.push_back(a);
    }
    return out;
}

std::vector<uint32_t> RegisterFake::written_values(uint32_t address) const {
    std::vector<uint32_t> out;
    for (const Access& a : log_) {
        if (a.write && a.address == address) out.push_back(a.value);
    }
    return out;
}

size_t RegisterFake::first_write(uint32_t address) const {
    for (size_t i = 0; i < log_.size(); ++i) {
        if (log_[i].write && log_[i].address == address) return i;
    }
    return npos;
}

size_t RegisterFake::last_write(uint32_t address) const {
    // The test comes before the decrement: index 0 is still looked at, and an empty log ends at
    // once instead of wrapping.
    for (size_t i = log_.size(); i-- > 0;) {
        if (log_[i].write && log_[i].address == address) return i;
    }
    return npos;
}

// The firmware's accesses: a word of the peripheral space is read and written in place, and an
// access that is neither logged nor hooked returns at once (the fuzzers' hot path; the log entry
// and the hook calls are kept out of it, so it needs no stack frame of its own).
uint32_t RegisterFake::bus_read(uint32_t address) {
    const uint32_t offset = address - kPeripheralBase;
    // With any script present the read must go the long way, as this path would return the stored
    // value and leave the queue unused.
    if (offset < kPeripheralWords * 4 && (address & 3) == 0 && scripted_.empty()) {
        const uint32_t i = offset / 4;
        if (!keep_log && !(on_read && (hook_all_ || (peripheral_flags_[i] & kHooked) != 0))) return peripheral_[i];
    }
    return read_with_log_and_hooks(address);
}

uint32_t RegisterFake::read_with_log_and_hooks(uint32_t address) {
    uint32_t result = value(address);
    if (!scripted_.empty()) {
        // find() adds no entry for an address without a script. A scripted value replaces the
        // result only; the stored value stays as it was.
        auto it = scripted_.find(address);
        if (it != scripted_.end() && !it->second.empty()) {
            result = it->second.front();
            it->second.pop_front();
        }
    }
    // The log gets the value from before the hook: if on_read turns a 5 into 7, the log holds 5
    // and the firmware sees 7.
    if (keep_log) log_.push_back({false, address, result});
    if (on_read && hooked(address)) on_read(address, result);
    return result;
}

void RegisterFake::bus_write(uint32_t address, uint32_t value) {
    const uint32_t offset = address - kPeripheralBase;
    if (offset < kPeripheralWords * 4 && (address & 3) == 0) {
        const uint32_t i = offset / 4;
        peripheral_[i] = value;
        // Marks the word as stored and fetches its flags in one step, for the hook test below.
        const uint8_t flags = peripheral_flags_[i] |= kStored;
        if (!keep_log && !(on_write && (hook_all_ || (flags & kHooked) != 0))) return;
    } else {
        preset(address, value);
    }
    write_log_and_hooks(address, value);
}

void RegisterFake::write_log_and_hooks(uint32_t address, uint32_t value) {
    if (keep_log) log_.push_back({true, address, value});
    // The value is already stored here, so a hook may read it back or replace it with preset().
    if (on_write && hooked(address)) on_write(address, value);
}

}  // namespace sudora::test

extern "C" uint32_t sudora_bus_read(uint32_t address) {
    // The firmware's call has no way to report an error, so an access outside a fake's life ends
    // the test program.
    if (sudora::test::g_current == nullptr) {
        std::fprintf(stderr, "sudora_bus_read(0x%08x) with no RegisterFake live\n", address);
        std::abort();
    }
    return sudora::test::g_current->bus_read(address);
}

extern "C" void sudora_bus_write(uint32_t address, uint32_t value) {
    if (sudora::test::g_current == nullptr) {
        std::fprintf(stderr, "sudora_bus_write(0x%08x) with no RegisterFake live\n", address);
        std::abort();
    }
    sudora::test::g_current->bus_write(address, value);
}
