// The test suite's coverage of the firmware (`make coverage`): with SUDORA_COVERAGE_DIR set in
// the environment, every image a board loads with debug information on our core has its lines
// and branches counted, and the lcov tracefile goes to that directory when the board loads the
// next image or is destroyed (IMAGE-PID-BOARD-N.info).
#pragma once

#include <memory>
#include <string>

#include "board/board_instrument.hpp"
#include "cpu/coverage_recorder.hpp"

namespace vboard {

class SuiteCoverage final : public BoardInstrument {
public:
    // nullptr when SUDORA_COVERAGE_DIR is not set.
    static std::unique_ptr<SuiteCoverage> from_environment(Board& board);
    SuiteCoverage(Board& board, std::string dir) : board_(board), dir_(std::move(dir)) {}
    ~SuiteCoverage() override;

    void image_leaving(Board& board) override;
    void image_loaded(Board& board) override;

private:
    void write();

    Board& board_;
    std::string dir_;
    std::string image_name_;
    unsigned files_ = 0;
    std::unique_ptr<debug::CoverageRecorder> recorder_;
};

}  // namespace vboard
