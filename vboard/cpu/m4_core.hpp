// Our own ARMv7E-M (Cortex-M4F) interpreter behind the Cpu interface.
//
// Each Thumb instruction is decoded once into an Op and cached by address: flash entries stay
// valid for the run (flash cannot change under the core), SRAM entries are dropped when a store
// hits them. Flash and SRAM are read straight from the bus arrays; anything else is one bus
// dispatch. The clock advances by the Cortex-M4 cycle counts of the executors (see
// m4_exec_int.hpp); due scheduler events run at instruction boundaries, and exceptions are taken
// and returned through the shared ExceptionModel.
//
// Blocks: a straight run of flash instructions (up to a branch or an IT instruction) is executed
// as a whole when the sum of its instructions' cycle bounds ends before the next scheduled event;
// any instruction that branches, faults or needs attention (a device access that schedules
// something, an exception pended) ends the run at once, so everything still happens at the
// instruction boundary where it happens when stepping one instruction at a time. On x86-64 hosts
// blocks are translated to host code (m4_block_translator.hpp), take IT blocks in, and run on
// into each other up to the next event; elsewhere, or with set_translation(false), they are
// interpreted.
//
// Idle loops: when the code spins in a short loop that stores nothing and only polls memory or a
// device register (a flag that only an event can change), the core jumps whole iterations up to
// the next scheduled event instead of executing them. The result is cycle-identical to spinning:
// the clock, the instruction count and the point at which an interrupt is taken are the same.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/cpu.hpp"
#include "cpu/exception_model.hpp"
#include "cpu/m4_block_translator.hpp"
#include "cpu/m4_machine.hpp"

namespace vboard {

// What the core does on a synchronous fault (bus fault, undefined instruction, unaligned
// access, invalid state): stop the run with a precise report (the board's default, as the Unicorn
// core does), or raise it through the exception model as the chip does (escalation to hard
// fault, lockup when that is impossible).
enum class FaultHandling : std::uint8_t { Stop, Architectural };

// How the clock advances: the Cortex-M4 timings (the default), or as the Unicorn core counts
// (one cycle per instruction, none for exception entry and return, none for a condition-failed
// instruction inside an IT block, which Unicorn's code hook never sees; stops and exception
// entries wait for the end of an IT block, as the Unicorn core must), so that a run on both
// cores can be compared instruction for instruction.
enum class CycleModel : std::uint8_t { CortexM4, OnePerInstruction };

class M4Core final : public Cpu {
public:
    M4Core(Bus& bus, Scheduler& clock, ExceptionModel& exceptions);

    std::string name() const override { return "m4"; }
    void reset() override;
    StopReason run(Cycle until) override;
    void request_stop() override { m_.stop = true; m_.poke(); }
    std::optional<FaultReport> fault() const override { return fault_; }
    std::uint64_t instructions_retired() const override { return retired_; }
    std::uint64_t cycles_asleep() const override { return asleep_; }
    void code_changed(std::uint32_t addr, std::uint32_t len) override;
    void add_breakpoint(std::uint32_t addr) override;
    void remove_breakpoint(std::uint32_t addr) override;
    std::optional<StopReason> step() override;
    // Data watchpoints: exact, the run stops right after the instruction that made the access.
    bool add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override;
    void remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override;
    std::optional<WatchHit> watch_hit() const override { return last_watch_hit_; }
    // With an observer the core steps one instruction at a time and reports each, blocks and
    // translations unused, unless the observer only counts and blocks are translated: then the
    // translations count (m4_block_translator.hpp) and only stepped instructions are reported.
    // An observer that only counts (coverage) is counted by the translated blocks themselves.
    bool set_observer(ExecutionObserver* observer) override;

    std::uint32_t reg(Reg r) const override;
    void set_reg(Reg r, std::uint32_t value) override;

    // Floating-point registers (S0..S31 as raw bits) and FPSCR, for tests and the debugger.
    std::uint32_t sreg(unsigned i) const { return m_.s[i & 31]; }
    void set_sreg(unsigned i, std::uint32_t v) { m_.s[i & 31] = v; }
    std::uint32_t fpscr() const { return m_.fpscr; }
    void set_fpscr(std::uint32_t v) { m_.fpscr = v; }

    // The last synchronous fault raised into the exception model (an unmapped access, an
    // undefined instruction, ...), kept so a report can name the cause when the image then stops
    // in its fault handler.
    const std::optional<FaultReport>& last_raised_fault() const { return raised_; }

    void set_fault_handling(FaultHandling h) { fault_handling_ = h; }
    void set_cycle_model(CycleModel c) { cycle_model_ = c; }

    // Idle-loop skipping is on by default; tests switch it off to compare against spinning.
    void set_idle_skip(bool on) { idle_skip_ = on; }
    // Blocks are translated to host code by default where the host allows it; off, they are
    // interpreted (tests compare the two).
    // `code_bytes`: the room for translations; when it is full they are dropped and made anew.
    void set_translation(bool on, std::size_t code_bytes = m4::BlockTranslator::kDefaultCodeBytes);
    bool translating() const { return translator_ != nullptr; }
    // How often the room for translations ran full and was started afresh.
    std::uint64_t translation_refills() const { return translation_refills_; }
    // Bytes of host code in the room for translations now.
    std::size_t translated_code_bytes() const { return translator_ ? translator_->code_bytes() : 0; }
    // How many jumps between translated blocks were linked straight to their successor.
    std::uint64_t translation_links() const { return translator_ ? translator_->links_made() : 0; }
    std::uint64_t idle_cycles_skipped() const { return idle_skipped_; }

private:
    m4::Op& fetch(std::uint32_t pc);
    void decode_at(std::uint32_t pc, m4::Op& op);
    // Handles everything that is not plain execution at an instruction boundary. Returns a stop
    // reason to leave run(), or nullopt to go on.
    std::optional<StopReason> boundary(Cycle until);
    bool take_exception_if_any();
    bool take_pending_exception();  // when the exception model's attention() is true
    void sync_clock();
    void refresh_scb();
    bool is_breakpoint(std::uint32_t addr) const;
    bool try_skip_idle(Cycle until);
    void classify_loop(std::uint32_t head, std::uint32_t branch, m4::Op& bop);
    // Straight runs of flash instructions, executed without a look at the clock in between.
    using Block = m4::BlockEntry;
    void build_block(std::uint32_t pc, Block& b);
    [[gnu::noinline]] std::uint32_t run_blocks(std::uint32_t pc);
    void clear_blocks();
    void protect_watched();
    template <bool UNIT, bool OBSERVED>
    StopReason run_loop(Cycle until);

    Bus& bus_;
    Scheduler& clock_;
    ExceptionModel& exc_;
    m4::Machine m_;
    std::vector<m4::Op> flash_ops_;
    std::vector<m4::Op> sram_ops_;
    std::vector<Block> flash_blocks_;  // by flash address / 2, like flash_ops_
    // Translates blocks to host code; null where the host cannot run translations (or
    // set_translation(false)), and blocks are then interpreted.
    std::unique_ptr<m4::BlockTranslator> translator_;
    std::uint64_t translation_refills_ = 0;
    m4::Op undecodable_{};
    m4::Op breakpoint_op_{};
    std::vector<std::uint32_t> breakpoints_;
    std::optional<FaultReport> fault_;
    std::optional<FaultReport> raised_;
    std::optional<WatchHit> last_watch_hit_;
    std::uint64_t retired_ = 0;
    std::uint32_t decoded_lo_ = 0, decoded_hi_ = kFlashSize - 2;  // flash addresses decoded so far
    std::uint32_t resume_at_ = 0xFFFFFFFF;  // step over a breakpoint at the PC we resume from
    bool idle_skip_ = true;
    FaultHandling fault_handling_ = FaultHandling::Stop;
    CycleModel cycle_model_ = CycleModel::CortexM4;
    std::uint64_t idle_skipped_ = 0;
    std::uint64_t asleep_ = 0;  // cycles slept in WFI or WFE (not counted in idle_skipped_)
    // Idle-loop detection: the backward branch target seen last and how often in a row.
    std::uint32_t loop_head_ = 0xFFFFFFFF;
    std::uint64_t loop_mark_retired_ = 0;
    Cycle loop_mark_cycle_ = 0;
    std::uint32_t loop_r_[15]{};
    std::uint32_t loop_flags_ = 0;
    unsigned loop_failures_ = 0;
    std::uint64_t events_run_ = 0;        // how often due events ran (bumped per batch)
    std::uint64_t loop_mark_events_ = 0;
    bool loop_snapshot_ok_ = false;
    ExecutionObserver* observer_ = nullptr;
    const InstructionCounters* counters_ = nullptr;  // the observer's, while translations count
    void use_counters();
    void count_exit(const m4::Op& o);
    // While counting: which loops have no branch before their back branch (2) or have one (1),
    // by the back branch's flash address / 2; 0 not looked at yet.
    std::vector<std::uint8_t> loop_shape_;
};

}  // namespace vboard
