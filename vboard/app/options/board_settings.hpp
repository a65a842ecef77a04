// What the command line's values make of the board: its options, the controller board's parts,
// the web page's address. Each bad value is refused with a message that names its option.
#pragma once

#include <optional>
#include <string>

#include "board/sudora_board.hpp"
#include "options/program_options.hpp"
#include "web/web_server.hpp"

namespace vboard::app {

struct BoardSettings {
    BoardOptions board;
    SudoraOptions sudora;
    std::optional<web::ListenAddress> web;  // with --web
};

// Empty when every value is good; else the message for the first bad one ("--fault '...': ...").
std::string read_board_settings(const ProgramOptions& o, BoardSettings& out);

}  // namespace vboard::app
