// The Cortex-M4 core on Unicorn 2.0.1 (Debian's libunicorn-dev): the reference core.
//
// Flash and SRAM are the bus's own arrays mapped into Unicorn; the peripheral space
// 0x40000000-0x400FFFFF and the private peripheral bus 0xE0000000-0xE00FFFFF are MMIO routed to
// the bus. Exceptions are ours (ExceptionModel): Unicorn only reports an exception return as
// interrupt 8 with PC 0xFFFFFFF8-ish, and we unstack.
//
// Time: one cycle per executed instruction, counted in a per-instruction hook that also stops
// the run at the next due scheduler event, so a polled flag changes at its cycle and an
// interrupt is taken at the next instruction boundary. The run is never stopped from inside an
// MMIO callback (Unicorn 2.0.1 would replay the access) nor inside an IT block (the IT state
// would be lost on restart): those only raise a flag that the next instruction boundary honours.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/cpu.hpp"
#include "cpu/exception_model.hpp"

struct uc_struct;

namespace vboard {

class UnicornCpu final : public Cpu {
public:
    UnicornCpu(Bus& bus, Scheduler& clock, ExceptionModel& exceptions);
    ~UnicornCpu() override;
    UnicornCpu(const UnicornCpu&) = delete;
    UnicornCpu& operator=(const UnicornCpu&) = delete;

    std::string name() const override { return "unicorn"; }
    void reset() override;
    StopReason run(Cycle until) override;
    void request_stop() override;
    std::optional<FaultReport> fault() const override { return fault_; }
    std::uint64_t instructions_retired() const override { return retired_; }
    std::uint64_t cycles_asleep() const override { return asleep_; }
    void code_changed(std::uint32_t addr, std::uint32_t len) override;
    void add_breakpoint(std::uint32_t addr) override;
    void remove_breakpoint(std::uint32_t addr) override;
    // Watchpoints: a memory hook over each watched range, installed only while it is set. The
    // run stops at the instruction boundary after the access (after an IT block when the
    // access was inside one). Stacking and unstacking by the exception model are not seen.
    bool add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override;
    void remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override;
    std::optional<WatchHit> watch_hit() const override { return watch_hit_; }

    std::uint32_t reg(Reg r) const override;
    void set_reg(Reg r, std::uint32_t value) override;

    // Sampled after every instruction that can lower SP (PUSH, SUB SP, STMDB/STR with SP
    // write-back, VPUSH), at every exception entry and at every stop.
    std::uint32_t lowest_stack_pointer() const override { return lowest_sp_; }
    // One instruction; an IT block runs as a whole (the core never stops inside one).
    std::optional<StopReason> step() override;

    // Called by the hooks (public for the C callbacks only).
    void on_code(std::uint32_t addr);
    void on_interrupt(std::uint32_t intno);
    std::uint64_t on_mmio_read(std::uint32_t addr, unsigned size);
    void on_mmio_write(std::uint32_t addr, unsigned size, std::uint32_t value);
    void on_invalid_memory(int type, std::uint32_t addr, int size);
    void on_watched_access(bool write, std::uint32_t addr);

private:
    void set_fault(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::string detail);
    void after_access(std::uint64_t nvic_epoch_before);
    void stop_emulation();
    bool take_exceptions();
    void sample_sp();
    // The address after the `count` instructions that start at `first`.
    std::uint32_t it_block_end(std::uint32_t first, int count) const;

    Bus& bus_;
    Scheduler& clock_;
    ExceptionModel& exceptions_;
    uc_struct* uc_ = nullptr;
    std::vector<std::uint8_t> trap_page_;
    std::vector<std::unique_ptr<std::pair<UnicornCpu*, std::uint32_t>>> regions_;

    // Run state, touched by the hooks.
    Cycle stop_at_ = 0;
    bool attention_ = false;       // stop at the next instruction boundary
    bool stopped_by_us_ = false;
    bool stop_requested_ = false;
    bool recheck_masks_ = false;   // the previous instruction may have changed PRIMASK/BASEPRI
    bool sample_sp_next_ = false;  // the previous instruction may have lowered SP
    // The conditional instructions of the IT block last entered: [it_begin_, it_end_). Unicorn
    // 2.0.1 cannot stop inside one (it runs on to the block's end) and its xPSR does not carry
    // the IT state, so exceptions and stops wait for the end of the block. Kept as an address
    // range, not a count: a condition-failed instruction in the block never reaches the hook.
    std::uint32_t it_begin_ = 0, it_end_ = 0;
    std::uint32_t last_pc_ = 0;
    std::uint32_t skip_break_at_ = 0xFFFFFFFF;
    bool exit_pending_ = false;
    std::uint32_t exc_return_ = 0;
    bool svc_pending_ = false;
    bool breakpoint_hit_ = false;
    bool sleeping_ = false;
    std::uint64_t asleep_ = 0;  // cycles spent in WFI
    std::optional<FaultReport> pending_fault_;  // raised in a callback, reported at the boundary
    std::optional<FaultReport> fault_;
    int invalid_type_ = -1;
    std::uint32_t invalid_addr_ = 0;
    std::vector<std::uint32_t> breakpoints_;
    struct Watch {
        std::uint32_t addr, len;
        WatchKind kind;
        std::size_t hook;  // Unicorn's hook handle
    };
    std::vector<Watch> watches_;
    bool watch_pending_ = false;
    std::optional<WatchHit> watch_hit_;
    std::uint64_t retired_ = 0;
    std::uint32_t lowest_sp_ = 0xFFFFFFFF;
};

}  // namespace vboard
