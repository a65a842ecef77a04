/*
 * Picks the board by symbol lookup alone: the controller's pair of symbols outranks delayMs, and
 * an image with neither falls through to the controller's board.
 */
#include "board/board_choice.hpp"

namespace vboard {

BoardKind board_for(const ElfImage& image) {
    const bool controller = image.find("state") != nullptr && image.find("messages_waiting") != nullptr;
    if (!controller && image.find("delayMs") != nullptr) return BoardKind::Pexlo;
    return BoardKind::Controller;
}

std::string_view describe(BoardKind kind) {
    return kind == BoardKind::Pexlo ? "Pexlo's board (the LED and the buttons, no modem)" : "the controller's board";
}

}  // namespace vboard
