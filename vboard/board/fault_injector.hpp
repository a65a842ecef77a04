// Hardware faults for the self-tests to find, acted out on a running board (the plan's text form
// and its parser: board/fault_injection.hpp): a flipped flash bit, a stuck SRAM bit (held at its
// level after every store), a stuck bit of a core register while a function runs (the core steps
// through it), a system clock off by some ppm, and a function that hangs (it spins at the top of
// flash from its first instruction). Every fault is reported as a "fault_injected" event when it
// takes effect.
#pragma once

#include <cstdint>
#include <vector>

#include "board/board_instrument.hpp"
#include "board/fault_injection.hpp"
#include "core/clock.hpp"

namespace vboard {

class FaultInjector final : public BoardInstrument {
public:
    FaultInjector(Board& board, InjectedFaultPlan plan) : board_(board), plan_(std::move(plan)) {}

    // Applies a fault now, or from its start time on. Throws std::invalid_argument when it names
    // a symbol the image lacks or an address outside flash or SRAM, std::logic_error without an
    // image.
    void inject(const InjectedFault& fault);

    // The plan of the board's options takes effect anew with every image.
    void image_loaded(Board& board) override;
    void chip_reset(Board& board) override;
    std::optional<StopReason> run_instead(Board& board, Cycle until) override;
    void slice_ended(Board& board) override;
    bool claim_stop(Board& board, StopReason why) override;

private:
    struct StuckBit {
        std::uint32_t address;
        std::uint8_t mask;
        bool level;
    };
    struct StuckRegister {
        std::uint32_t start, end;  // the function's code
        int reg;
        std::uint32_t mask;
        bool level;
    };
    void apply(const InjectedFault& fault);
    std::uint32_t resolve_address(const std::string& where) const;
    void hold_stuck_bits();
    void hold_stuck_register(const StuckRegister& s);
    const StuckRegister* stuck_register_at(std::uint32_t pc) const;
    void emit(const InjectedFault& fault);

    Board& board_;
    InjectedFaultPlan plan_;
    bool due_ = false;
    bool resume_ = false;  // the core stopped for a timed fault's start: the run goes on
    std::vector<InjectedFault> due_faults_;
    std::vector<Scheduler::EventId> events_;
    std::vector<StuckBit> stuck_bits_;
    std::vector<StuckRegister> stuck_registers_;
    std::vector<std::uint32_t> hangs_;
};

}  // namespace vboard
