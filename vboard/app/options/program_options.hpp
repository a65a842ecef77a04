// The command-line options of sudora-vboard, each declared once: its name, the name of its value,
// its help text and what it sets. The parser and --help are built from these declarations, and
// a test holds the README's option table to them.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/cores.hpp"
#include "debug/debug_tools.hpp"
#include "debug/run_recording.hpp"
#include "web/request_policy.hpp"

namespace vboard::app {

// Everything the command line says, as it says it; board_settings() turns it into the board's.
struct ProgramOptions {
    std::string image;
    std::optional<double> seconds;  // --for
    std::string script_path, events_path;
    std::string core = kDefaultCore;
    std::string console = "keys";
    std::vector<std::string> modem_fault_specs, modem_delay_specs, fault_texts;
    std::string bounce_text;
    std::string web_listen;
    web::AccessOptions web_access;
    std::optional<std::uint32_t> wash_seconds;
    bool check_run = false;
    debug::DebugOptions debug;
    debug::RecordingOptions recording;
};

struct OptionDeclaration {
    std::string_view name;   // "--for"
    std::string_view value;  // the value's name after it in --help and the README ("SECONDS"); "" for a flag
    std::string_view help;
    // Adds the option to `app`, bound to its member of `o`, with the checks of its value.
    CLI::Option* (*add)(CLI::App& app, const OptionDeclaration& self, ProgramOptions& o);
    std::string_view group = {};     // a heading of its own in --help ("" for the others)
    std::string_view needs = {};     // an option without which it means nothing
    std::string_view excludes = {};  // options it cannot go with, separated by blanks
};

// Every option, in the order --help lists them (the image, a positional argument, first).
std::span<const OptionDeclaration> option_declarations();

// The parser of the whole command line, from the declarations.
void add_program_options(CLI::App& app, ProgramOptions& o);

}  // namespace vboard::app
