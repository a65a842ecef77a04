// A small register file standing in for the chip when firmware modules are compiled for the host
// (SUDORA_HOST_BUILD): it keeps a 32-bit value per address (0 until written), records every read
// and write in order, and can play a scripted series of values for reads of one address (a flag
// that stays set for a few polls, say). Enough to check register sequences; it models no
// peripheral. Extra behaviour (a read that takes a byte out of a UART) goes in on_read/on_write,
// for every address or, after hook_only(), for the few addresses named there.
//
// The values of the peripheral space (0x40000000-0x400FFFFF) and of the system control space
// (0xE000E000-0xE000EFFF) are kept in flat arrays indexed by word: a fuzzer's runs make millions
// of accesses, and a tree lookup and a call through std::function for each were most of its time.
// Other or unaligned addresses are kept in a map.
//
// A test creates one RegisterFake; while it lives, the firmware's reg_read/reg_write reach it.
// This file and register_fake.cpp hold the unit tests' one definition of sudora_bus_read/write.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <vector>

namespace sudora::test {

class RegisterFake {
public:
    struct Access {
        bool write;
        uint32_t address;
        uint32_t value;
        bool operator==(const Access&) const = default;
    };

    RegisterFake();
    ~RegisterFake();
    RegisterFake(const RegisterFake&) = delete;
    RegisterFake& operator=(const RegisterFake&) = delete;

    // Stored value of a register, without recording an access.
    uint32_t value(uint32_t address) const;
    // Sets a stored value (the state "before"), without recording an access.
    void preset(uint32_t address, uint32_t value);
    // The next reads of `address` return these values in turn, then the stored value again.
    void script_reads(uint32_t address, std::vector<uint32_t> values);

    // Off: accesses are carried out but not recorded (a fuzzer's long runs).
    bool keep_log = true;
    const std::vector<Access>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    // Accesses of one address, or writes only.
    std::vector<Access> accesses_of(uint32_t address) const;
    std::vector<Access> writes() const;
    std::vector<uint32_t> written_values(uint32_t address) const;
    // Position in the log of the first write to `address` (npos when never written).
    static constexpr size_t npos = static_cast<size_t>(-1);
    size_t first_write(uint32_t address) const;
    size_t last_write(uint32_t address) const;
    // Every stored value (preset or written), for comparing the whole state after two runs.
    std::map<uint32_t, uint32_t> registers() const;

    // Optional behaviour: called after the access is recorded. on_read may change the result.
    std::function<void(uint32_t address, uint32_t& result)> on_read;
    std::function<void(uint32_t address, uint32_t value)> on_write;
    // From now on on_read and on_write are called for these addresses only (each call replaces
    // the list).
    void hook_only(std::initializer_list<uint32_t> addresses);

    uint32_t bus_read(uint32_t address);
    void bus_write(uint32_t address, uint32_t value);

private:
    // Per word of the flat arrays: whether it holds a stored value, and whether its accesses
    // call the hooks.
    static constexpr uint8_t kStored = 1;
    static constexpr uint8_t kHooked = 2;
    struct Slot {
        uint32_t* value;
        uint8_t* flags;
    };
    Slot slot(uint32_t address);
    uint32_t read_with_log_and_hooks(uint32_t address);
    void write_log_and_hooks(uint32_t address, uint32_t value);
    const uint32_t* stored(uint32_t address) const;
    bool hooked(uint32_t address) const;

    std::vector<uint32_t> peripheral_;
    std::vector<uint32_t> system_;
    std::vector<uint8_t> peripheral_flags_;
    std::vector<uint8_t> system_flags_;
    std::map<uint32_t, uint32_t> other_;
    bool hook_all_ = true;
    std::vector<uint32_t> hooked_other_;  // hooked addresses outside the flat arrays
    std::map<uint32_t, std::deque<uint32_t>> scripted_;
    std::vector<Access> log_;
};

}  // namespace sudora::test
