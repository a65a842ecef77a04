/*
 * Keeps one coverage recorder for each image that can be measured, from its loading until it
 * leaves or the board's instrument is destroyed. image_loaded attaches the recorder, and write()
 * detaches it and saves its counts, doing nothing when there is none.
 */
#include "board/suite_coverage.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

#include "board/board.hpp"
#include "cpu/debug_info.hpp"
#include "cpu/lcov_tracefile.hpp"

namespace vboard {

std::unique_ptr<SuiteCoverage> SuiteCoverage::from_environment(Board& board) {
    const char* dir = std::getenv("SUDORA_COVERAGE_DIR");
    if (dir == nullptr) return nullptr;
    return std::make_unique<SuiteCoverage>(board, dir);
}

// An exception leaving a destructor would end the program, so a failed write is only printed here;
// image_leaving lets it through.
SuiteCoverage::~SuiteCoverage() {
    try {
        write();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard: coverage not written: %s\n", e.what());
    }
}

void SuiteCoverage::image_leaving(Board&) { write(); }

void SuiteCoverage::image_loaded(Board& board) {
    const debug::DebugInfo* info = board.debug_info();
    if (info == nullptr || !info->has_lines() || board.image() == nullptr) return;
    image_name_ = std::filesystem::path(board.image()->origin()).stem().string();
    recorder_ = std::make_unique<debug::CoverageRecorder>(board.bus().flash());
    // The core resets its observers with the chip, which is reset next.
    if (!board.add_observer(*recorder_)) recorder_.reset();
}

void SuiteCoverage::write() {
    if (!recorder_) return;
    // Taken out of the member first, so that a failure below cannot lead to a second attempt from
    // the destructor.
    auto recorder = std::move(recorder_);
    board_.remove_observer(*recorder);
    const debug::DebugInfo* info = board_.debug_info();
    if (info == nullptr) return;
    // The process id separates test processes, the board's address separates boards alive
    // together, and the counter separates one board's images.
    const std::string path = dir_ + "/" + image_name_ + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(reinterpret_cast<std::uintptr_t>(&board_)) + "-" +
                             std::to_string(files_++) + ".info";
    std::filesystem::create_directories(dir_);
    std::ofstream out(path);
    debug::write_lcov(out, *recorder, *info, image_name_);
    // Tested after writing, which catches a file that did not open as well as a failed write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace vboard
