// The register offsets of a model's window that the model does not have. A read or write of one
// is reported once per offset, on standard error and as an "unmodelled" event (device, address,
// write), as QEMU logs an access to an unimplemented register: a register that the firmware
// uses and no model has shows at once instead of reading 0 in silence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

class EventLog;

class UnmodelledAccesses {
public:
    UnmodelledAccesses(std::uint32_t base, EventLog* log) : base_(base), log_(log) {}

    void note(const std::string& device, std::uint32_t offset, bool write);

private:
    std::uint32_t base_;
    EventLog* log_;
    std::vector<std::uint32_t> seen_;
};

}  // namespace vboard
