// The coverage and cycle-profile outputs of the sudora-vboard program for one run: attached to
// the board before it runs, written when the run ends.
//   coverage: an lcov tracefile (cpu/lcov_tracefile.hpp)
//   profile:  callgrind's format to the file named, and folded stacks to that name + ".folded"
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "board/board.hpp"
#include "cpu/coverage_recorder.hpp"
#include "debug/cycle_profiler.hpp"

namespace vboard::debug {

struct RecordingOptions {
    std::string coverage_path;
    std::string profile_path;
};

class RunRecording {
public:
    // Attaches to the board, which must have its image loaded by load_elf (with debug
    // information), and creates the output files. Throws std::runtime_error with a message for
    // the user otherwise, when a file cannot be written, or when the core cannot report its
    // instructions.
    RunRecording(Board& board, RecordingOptions options, std::string image_path);
    ~RunRecording();
    RunRecording(const RunRecording&) = delete;
    RunRecording& operator=(const RunRecording&) = delete;

    bool active() const { return coverage_ || profile_; }
    // Writes the files and says what went where on `status`. Throws std::runtime_error when a
    // file cannot be written. Once only: later calls do nothing.
    void finish(std::ostream& status);

private:
    Board& board_;
    RecordingOptions options_;
    std::string image_path_;
    std::unique_ptr<CoverageRecorder> coverage_;
    std::unique_ptr<CycleProfiler> profile_;
    bool finished_ = false;
};

}  // namespace vboard::debug
