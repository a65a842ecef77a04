// Which board an image runs on, told from its symbols.
//
//   - The controller's image (its machine state `state` and its modem link's `messages_waiting`)
//     runs on the controller's board: terminal, LCD, seven-segment display, motor, modem, cloud.
//   - Pexlo (its busy-wait `delayMs`, none of the controller's symbols) runs on the evaluation
//     board alone: the LED and the two buttons, no modem.
//   - Any other image (the test probes, an image of one's own) runs on the controller's board,
//     whose parts it may drive or leave alone.
#pragma once

#include <cstdint>
#include <string_view>

#include "cpu/elf_image.hpp"

namespace vboard {

enum class BoardKind : std::uint8_t { Controller, Pexlo };

BoardKind board_for(const ElfImage& image);

// "the controller's board" or "Pexlo's board (the LED and the buttons, no modem)", for messages.
std::string_view describe(BoardKind kind);

}  // namespace vboard
