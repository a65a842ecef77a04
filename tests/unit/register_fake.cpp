#include "register_fake.hpp"

#include <cstdio>
#include <cstdlib>

namespace sudora::test {
namespace {
// The fake the firmware's bus calls reach. Test code only; one fake at a time.
RegisterFake* g_current = nullptr;
}  // namespace

RegisterFake::RegisterFake() {
    if (g_current != nullptr) {
        std::fprintf(stderr, "RegisterFake: a second fake while one is live\n");
        std::abort();
    }
    g_current = this;
}

RegisterFake::~RegisterFake() { g_current = nullptr; }

uint32_t RegisterFake::value(uint32_t address) const {
    const auto it = registers_.find(address);
    return it == registers_.end() ? 0 : it->second;
}

void RegisterFake::preset(uint32_t address, uint32_t value) { registers_[address] = value; }

void RegisterFake::script_reads(uint32_t address, std::vector<uint32_t> values) {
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
    for (size_t i = log_.size(); i-- > 0;) {
        if (log_[i].write && log_[i].address == address) return i;
    }
    return npos;
}

uint32_t RegisterFake::bus_read(uint32_t address) {
    uint32_t result = value(address);
    auto it = scripted_.find(address);
    if (it != scripted_.end() && !it->second.empty()) {
        result = it->second.front();
        it->second.pop_front();
    }
    if (keep_log) log_.push_back({false, address, result});
    if (on_read) on_read(address, result);
    return result;
}

void RegisterFake::bus_write(uint32_t address, uint32_t value) {
    registers_[address] = value;
    if (keep_log) log_.push_back({true, address, value});
    if (on_write) on_write(address, value);
}

}  // namespace sudora::test

extern "C" uint32_t sudora_bus_read(uint32_t address) {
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
