// Checks of the program's option values that CLI11's own do not make: each refuses a bad value
// with a message that says what is wanted, and the program exits with status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "options/program_options.hpp"

namespace vboard::app {

// The longest --for: far beyond any test or demonstration, and its cycle count fits the clock.
inline constexpr double kMaxRunSeconds = 1e9;

// A simulated duration in seconds: a finite number, at least one cycle, at most kMaxRunSeconds.
inline CLI::Validator simulated_seconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double s = 0;
            std::size_t used = 0;
            try {
                s = std::stod(text, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != text.size() || !std::isfinite(s))
                return "'" + text + "' is not a number of seconds";
            if (s < 1.0 / kCpuHz) return "'" + text + "': the run must last at least one cycle (62.5 ns)";
            if (s > kMaxRunSeconds) return "'" + text + "': at most 1e9 s (some 31 years) of simulated time";
            return {};
        },
        "SECONDS");
}

// Empty when `path` can be read as a file; otherwise why not ("is a directory", ...).
inline std::string unreadable_file(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return path + ": is a directory, not a file";
    return {};
}

// A --modem-fault value that names no item at all ("" or ";;;") is a mistake, not "no fault".
inline bool names_no_item(std::string_view spec) { return spec.find_first_not_of("; \t") == std::string_view::npos; }

// The options that only the controller's board can honour, as the command line gave them
// ("--modem-fault, --check"); empty when none was given.
inline std::string controller_only_options(const ProgramOptions& o) {
    std::string given;
    const auto add = [&](bool used, const char* name) {
        if (used) given += (given.empty() ? "" : ", ") + std::string(name);
    };
    add(!o.modem_fault_specs.empty(), "--modem-fault");
    add(!o.modem_delay_specs.empty(), "--modem-delay");
    add(o.check_run, "--check");
    return given;
}

}  // namespace vboard::app
