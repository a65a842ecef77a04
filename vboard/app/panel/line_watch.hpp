// Follows the controller as it takes each console line, to tell the operator what became of a
// line when nothing visible happened. The controller has no variable that says "no command
// matched", so this watches its writes while a line is on its way:
//
// - the carriage return arriving on UART0 (an event of the log) stops the run so that the
//   watch can begin before the controller sees the byte: the error digit and the machine state
//   are noted, and write watchpoints go on `len`, `error` and `enter_pressed`;
// - the first write of `len` is the line being taken: `str` then holds the line as taken;
// - `enter_pressed` written 0 afterwards is the line done with: an `error` written in between
//   means the line set that code (0 accepted, else refused); no write but a changed machine
//   state is an accepted "start" (the one command that leaves the error digit alone); neither
//   means that no command matched. Bytes typed after the take are dropped with the line; they
//   still stand in `str` after its end and are reported as dropped.
//
// Watchpoints make every memory access of the core take its slow path, so they are on only
// from a carriage return until its line is done with. A core without watchpoints gets no
// outcome (NotObserved), only the error digit afterwards.
//
// The watch is an instrument of the board: its stops are its own, and the board goes on past
// them without telling anyone (a debugger attached is never stopped by a typed line).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/board_instrument.hpp"
#include "view/controller_view.hpp"

namespace vboard::panel {

class LineWatch final : public BoardInstrument {
public:
    // Does nothing for an image without the controller's console variables.
    explicit LineWatch(Board& board);
    ~LineWatch() override;
    LineWatch(const LineWatch&) = delete;
    LineWatch& operator=(const LineWatch&) = delete;

    bool active() const { return addr_.has_value(); }
    // A stop of the board's run that is this watch's own: the stop before a carriage return, or
    // one of its watchpoints.
    bool claim_stop(Board& board, StopReason r) override;
    void slice_ended(Board& board) override;
    view::LineStage stage() const { return stage_; }
    const std::optional<view::TakenLine>& last() const { return last_; }

private:
    struct Addresses {
        std::uint32_t len, error, enter_pressed;
    };
    struct Shared {  // what the event log's observer, which outlives this object, may touch
        bool alive = true;
        bool armed = false;
        bool cr_seen = false;
    };

    void arm();
    void disarm();
    void on_watch_hit(std::uint32_t address);
    std::vector<std::uint8_t> state_now() const;
    std::string dropped_bytes() const;

    Board& board_;
    std::optional<Addresses> addr_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    bool watching_ = false;  // watchpoints set (false on a core that has none)
    view::LineStage stage_ = view::LineStage::Typing;
    std::vector<std::uint8_t> state_before_;
    bool error_written_ = false;
    view::TakenLine taking_;
    std::optional<view::TakenLine> last_;
};

}  // namespace vboard::panel
