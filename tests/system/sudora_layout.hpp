// Where the controller keeps what the system tests read and force: offsets into its `state`
// object, the upload timer's counter and the exception numbers of two of its handlers.
#pragma once

#include <cstdint>

namespace sudora_test::layout {

constexpr std::uint32_t kStateTime = 8;                     // machine_state.time
constexpr std::uint32_t kStateRunState = 20;                // machine_state.run_state
constexpr std::uint32_t kWtimer2Tav = 0x4004C000 + 0x050;  // the upload timer's counter
constexpr std::uint32_t kModemInput = 16 + 61;              // UART5: UART5_handler
constexpr std::uint32_t kUploadTick = 16 + 98;              // WTIMER2A: Timer_10shandler

}  // namespace sudora_test::layout
