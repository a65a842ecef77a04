/*
 * Reports a register offset the first time it is touched and then stays quiet: reads and writes
 * share one list, so a later access in the other direction adds nothing.
 */
#include "core/unmodelled_accesses.hpp"

#include <algorithm>
#include <cstdio>

#include "core/event_log.hpp"

namespace vboard {

void UnmodelledAccesses::note(const std::string& device, std::uint32_t offset, bool write) {
    if (std::find(seen_.begin(), seen_.end(), offset) != seen_.end()) return;
    seen_.push_back(offset);
    std::fprintf(stderr, "vboard: %s: %s at 0x%08X (offset 0x%03X), a register the model does not have\n",
                 device.c_str(), write ? "write" : "read", static_cast<unsigned>(base_ + offset), static_cast<unsigned>(offset));
    if (log_ != nullptr) log_->emit("unmodelled", {{"device", device}, {"address", base_ + offset}, {"write", write}});
}

}  // namespace vboard
