// Translated blocks linked straight to each other must still see every change of code: a
// debugger's write to flash drops the links with the translations, and code in SRAM that the
// program rewrites as it runs takes effect at once. Each case runs the same bare program on a
// translated core and an interpreted one side by side and compares them at every slice.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "armv7m/nvic.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/exception_model.hpp"
#include "cpu/m4_core.hpp"

namespace {

using namespace vboard;

// A bare core (memory and an NVIC) running hand-assembled Thumb code from 0x100.
struct LinkedCodeRig {
    Bus bus;
    Scheduler clock;
    Nvic nvic;
    ExceptionModel exceptions{nvic, bus, clock};
    M4Core core{bus, clock, exceptions};

    LinkedCodeRig(bool translate, const std::vector<std::uint16_t>& flash_code,
                  const std::vector<std::uint16_t>& sram_code) {
        bus.map(kScsBase, kScsSize, nvic);
        core.set_translation(translate);
        const std::uint32_t vectors[2] = {kSramBase + kSramSize, 0x101};
        bus.poke(0, vectors, sizeof vectors);
        put(0x100, flash_code);
        put(kSramFunction, sram_code);
        core.reset();
        core.set_reg(Reg::R3, kSramFunction);
        core.set_reg(Reg::R7, kSramFunction | 1);
    }
    static constexpr std::uint32_t kSramFunction = kSramBase + 0x200;

    void put(std::uint32_t at, const std::vector<std::uint16_t>& code) {
        for (const std::uint16_t h : code) {
            bus.poke(at, &h, 2);
            at += 2;
        }
    }
};

// A device below the peripherals' space, where the translated code's accesses reach no memory:
// reads give a value made of the offset, every access is logged.
class ProbeDevice final : public Device {
public:
    std::string name() const override { return "probe"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        log.emplace_back(offset, size);
        return 0x5A000000u | offset;
    }
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
        log.emplace_back(offset, size);
        log.emplace_back(value, 0);
    }
    void reset() override {}
    std::vector<std::pair<std::uint32_t, unsigned>> log;
};
constexpr std::uint32_t kProbeBase = 0x30000000;

// The main loop calls f in flash and g in SRAM, then rewrites the immediate of g's ADDS with the
// low byte of its turn count: g adds to r6 what the previous turn stored.
const std::vector<std::uint16_t> kLoop = {
    0xF000, 0xF806,  // 100: bl 110
    0x47B8,          // 104: blx r7 (g)
    0x3501,          // 106: adds r5, #1
    0x701D,          // 108: strb r5, [r3] (g's immediate)
    0xE7F9,          // 10a: b 100
    0xBF00, 0xBF00,  // 10c: nops
    0x3401,          // 110: f: adds r4, #1
    0x4770,          // 112: bx lr
};
const std::vector<std::uint16_t> kSramG = {
    0x3600,  // adds r6, #0 (rewritten)
    0x4770,  // bx lr
};

std::string state_diff(const M4Core& a, const M4Core& b) {
    std::string d;
    for (int r = 0; r <= static_cast<int>(Reg::XPSR); ++r) {
        const auto reg = static_cast<Reg>(r);
        if (a.reg(reg) != b.reg(reg)) d += " reg" + std::to_string(r);
    }
    if (a.instructions_retired() != b.instructions_retired()) d += " instructions";
    return d;
}

void run_side_by_side(LinkedCodeRig& t, LinkedCodeRig& i, Cycle cycles, Cycle slice) {
    for (Cycle done = 0; done < cycles; done += slice) {
        t.core.run(t.clock.now() + slice);
        i.core.run(i.clock.now() + slice);
        ASSERT_EQ(t.clock.now(), i.clock.now());
        ASSERT_EQ(state_diff(t.core, i.core), "") << "at cycle " << t.clock.now();
    }
}

TEST(M4LinkedBlocks, FlashWrittenByTheDebuggerAndCodeRewrittenInSramTakeEffect) {
    LinkedCodeRig translated(true, kLoop, kSramG), interpreted(false, kLoop, kSramG);
    if (!translated.core.translating()) GTEST_SKIP() << "this host runs no translated code";
    // Slices that end anywhere in the loop's blocks.
    run_side_by_side(translated, interpreted, 200'000, 991);
    ASSERT_GT(translated.core.translation_links(), 0u) << "no block was linked to its successor";
    const std::uint32_t turns = translated.core.reg(Reg::R5);
    ASSERT_GT(turns, 1000u);
    // g added each turn's byte of the turn before: 0 + 1 + ... + (turns - 1), by bytes, give or
    // take the turn the run stopped in.
    std::uint32_t sum = 0;
    for (std::uint32_t k = 0; k < turns; ++k) sum += k & 0xFF;
    const std::uint32_t r6 = translated.core.reg(Reg::R6);
    EXPECT_TRUE(r6 == sum || r6 == sum + (turns & 0xFF)) << r6 << " against " << sum;

    // The debugger makes f add 2: the linked jumps into f's old translation must be gone.
    const std::uint16_t adds_two = 0x3402;
    const std::uint32_t r4_before = translated.core.reg(Reg::R4);
    for (LinkedCodeRig* rig : {&translated, &interpreted}) {
        rig->bus.poke(0x110, &adds_two, 2);
        rig->core.code_changed(0x110, 2);
    }
    run_side_by_side(translated, interpreted, 100'000, 997);
    const std::uint32_t more_turns = translated.core.reg(Reg::R5) - turns;
    const std::uint32_t added = translated.core.reg(Reg::R4) - r4_before;
    EXPECT_GE(added + 2, 2 * more_turns);
    EXPECT_LE(added, 2 * more_turns + 2);
}

// One instruction on given operands, translated and interpreted: the same registers, flags,
// clock and fault. Shifts by register over the amounts where ARM and x86 part ways (0, 32 and
// beyond, a byte's worth), divisions over zero, -1 and INT_MIN and the early-ending clock.
TEST(M4TranslatedInstructions, ShiftsByRegisterAndDivisionsAgreeWithTheInterpreter) {
    struct Instr {
        const char* name;
        std::uint16_t hw1, hw2;
    };
    const Instr instrs[] = {
        {"lsls.w r2, r0, r1", 0xFA10, 0xF201}, {"lsrs.w r2, r0, r1", 0xFA30, 0xF201},
        {"asrs.w r2, r0, r1", 0xFA50, 0xF201}, {"rors.w r2, r0, r1", 0xFA70, 0xF201},
        {"lsl.w r2, r0, r1", 0xFA00, 0xF201},  {"asr.w r2, r0, r1", 0xFA40, 0xF201},
        {"udiv r2, r0, r1", 0xFBB0, 0xF2F1},   {"sdiv r2, r0, r1", 0xFB90, 0xF2F1},
        {"umlal r2, r3, r0, r1", 0xFBE0, 0x2301}, {"smull r2, r3, r0, r1", 0xFB80, 0x2301},
    };
    const std::uint32_t values[] = {0, 1, 2, 7, 31, 32, 33, 63, 64, 255, 256, 0x1FF, 0x7FFFFFFF, 0x80000000,
                                    0x80000001, 0xFFFFFFFF, 0xFFFFFFFE, 0x12345678, 0xF0000000};
    for (const bool trap : {false, true}) {
        LinkedCodeRig t(true, {}, {}), i(false, {}, {});
        for (LinkedCodeRig* rig : {&t, &i}) {
            if (trap) rig->bus.write(0xE000ED14, 4, 0x10);  // CCR.DIV_0_TRP, read at reset
        }
        for (const Instr& in : instrs) {
            SCOPED_TRACE(std::string(in.name) + (trap ? " with division traps" : ""));
            for (LinkedCodeRig* rig : {&t, &i}) {
                rig->put(0x100, {in.hw1, in.hw2, 0xBE00});  // then bkpt
                rig->core.code_changed(0x100, 6);
            }
            for (const std::uint32_t n : values) {
                for (const std::uint32_t d : values) {
                    SCOPED_TRACE(std::to_string(n) + ", " + std::to_string(d));
                    for (LinkedCodeRig* rig : {&t, &i}) {
                        rig->core.reset();
                        rig->core.set_reg(Reg::R0, n);
                        rig->core.set_reg(Reg::R1, d);
                        rig->core.set_reg(Reg::R2, 0x5A5A5A5A);
                        rig->core.set_reg(Reg::R3, 0xA5A5A5A5);
                        rig->core.set_reg(Reg::XPSR, 0x21000000 | ((n ^ d) & 0xC0000000));  // C set, N Z mixed
                        rig->core.run(rig->clock.now() + 1000);
                    }
                    ASSERT_EQ(t.clock.now(), i.clock.now());
                    ASSERT_EQ(state_diff(t.core, i.core), "");
                    ASSERT_EQ(t.core.fault().has_value(), i.core.fault().has_value());
                }
            }
        }
    }
}

// Thumb code placed at addresses from 0x100 on, nops between; BL and B encoded by their target.
class Assembler {
public:
    void at(std::uint32_t a, std::initializer_list<std::uint16_t> halfwords) {
        for (const std::uint16_t h : halfwords) put(a, h), a += 2;
    }
    void bl(std::uint32_t from, std::uint32_t to) {
        const std::int32_t off = static_cast<std::int32_t>(to) - static_cast<std::int32_t>(from + 4);
        const auto imm = static_cast<std::uint32_t>(off >> 1) & 0x3FFFFF;  // S:imm10:imm11, J1 = J2 = 1
        put(from, static_cast<std::uint16_t>(0xF000 | (off < 0 ? 0x400 : 0) | (imm >> 11 & 0x3FF)));
        put(from + 2, static_cast<std::uint16_t>(0xF800 | (imm & 0x7FF)));
    }
    void b(std::uint32_t from, std::uint32_t to) {
        const std::int32_t off = static_cast<std::int32_t>(to) - static_cast<std::int32_t>(from + 4);
        put(from, static_cast<std::uint16_t>(0xE000 | (static_cast<std::uint32_t>(off >> 1) & 0x7FF)));
    }
    void bne(std::uint32_t from, std::uint32_t to) {
        const std::int32_t off = static_cast<std::int32_t>(to) - static_cast<std::int32_t>(from + 4);
        put(from, static_cast<std::uint16_t>(0xD100 | (static_cast<std::uint32_t>(off >> 1) & 0xFF)));
    }
    const std::vector<std::uint16_t>& code() const { return code_; }

private:
    void put(std::uint32_t a, std::uint16_t h) {
        const std::size_t i = (a - 0x100) / 2;
        if (code_.size() <= i) code_.resize(i + 1, 0xBF00);
        code_[i] = h;
    }
    std::vector<std::uint16_t> code_;
};

// Calls and returns, translated and interpreted side by side: returns to the caller by BX LR and
// by POP {..., pc}, nested and recursive; returns elsewhere than the call's return address, and
// calls that never return, millions of them in one run (whatever the translated code keeps to
// predict returns must not grow with them); returns whose call was in an earlier run (slices
// end anywhere); a return whose POP faults past the end of SRAM.
TEST(M4LinkedBlocks, CallsAndReturnsOfEveryShapeAgreeWithTheInterpreter) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> code;
        Cycle cycles, slice;
        bool faults = false;
    };
    Assembler shapes;
    shapes.bl(0x100, 0x140);   // f
    shapes.bl(0x104, 0x150);   // g: nested
    shapes.bl(0x108, 0x160);   // h: returns past the nop after its call
    shapes.at(0x10C, {0xBF00});
    shapes.bl(0x10E, 0x170);   // k: never returns, goes on at 0x112
    shapes.at(0x112, {0x3501, 0x2014});  // adds r5, #1; movs r0, #20
    shapes.bl(0x116, 0x180);   // r: recursive, 20 deep
    shapes.b(0x11A, 0x100);
    shapes.at(0x140, {0x3101, 0x4770});                  // f: adds r1, #1; bx lr
    shapes.at(0x150, {0xB510, 0x188C});                  // g: push {r4, lr}; adds r4, r1, r2
    shapes.bl(0x154, 0x140);
    shapes.at(0x158, {0xBD10});                          // pop {r4, pc}
    shapes.at(0x160, {0xB500, 0xBC01, 0x3002, 0x4700});  // h: push {lr}; pop {r0}; adds r0, #2; bx r0
    shapes.at(0x170, {0x3601});                          // k: adds r6, #1
    shapes.b(0x172, 0x112);
    shapes.at(0x180, {0xB501, 0x3801, 0xB108});          // r: push {r0, lr}; subs r0, #1; cbz r0, 18a
    shapes.bl(0x186, 0x180);
    shapes.at(0x18A, {0xBD01});                          // pop {r0, pc}

    Assembler endless;  // 1c0: bl 1c4; 1c4: adds r5, #1; b 1c0
    endless.bl(0x1C0, 0x1C4);
    endless.at(0x1C4, {0x3501});
    endless.b(0x1C6, 0x1C0);
    endless.b(0x100, 0x1C0);

    Assembler faulting;  // a call whose callee moves SP to the end of SRAM and returns by POP
    faulting.bl(0x100, 0x140);
    faulting.b(0x104, 0x100);
    faulting.at(0x140, {0xB510, 0x3701, 0x2F05, 0xD100, 0x46C5, 0xBD10});
    // push {r4, lr}; adds r7, #1; cmp r7, #5; bne +0 (the fifth time:) mov sp, r8; pop {r4, pc}

    const Case cases[] = {
        {"every shape, short slices", shapes.code(), 200'000, 991},
        {"every shape, long slices", shapes.code(), 2'000'000, 1'000'000},
        {"calls that never return, one long run", endless.code(), 40'000'000, 40'000'000},
        {"a return whose POP faults", faulting.code(), 10'000, 10'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedCodeRig t(true, c.code, {}), i(false, c.code, {});
        if (!t.core.translating()) GTEST_SKIP() << "this host runs no translated code";
        for (LinkedCodeRig* rig : {&t, &i}) {
            rig->core.set_reg(Reg::R7, 0);
            rig->core.set_reg(Reg::R8, kSramBase + kSramSize - 4);
        }
        run_side_by_side(t, i, c.cycles, c.slice);
        if (!c.faults) {
            EXPECT_GT(t.core.instructions_retired(), c.cycles / 10);
        }
        ASSERT_EQ(t.core.fault().has_value(), c.faults);
        ASSERT_EQ(i.core.fault().has_value(), c.faults);
        if (t.core.fault()) {
            EXPECT_EQ(t.core.fault()->address, i.core.fault()->address);
        }
    }
}

// Loops that branch back to their own start keep their most used registers in host registers
// from turn to turn. Each case runs translated and interpreted side by side, in slices that end
// anywhere in the loop: a loop left by its count, one whose register an executor loads (LDM) in
// every turn, one whose registers a device reads and writes (the executors' way), one that walks
// off the end of SRAM and faults, and one that is an idle-loop candidate until the core finds it
// computes.
TEST(M4LinkedBlocks, LoopsWithRegistersInHostRegistersAgreeWithTheInterpreter) {
    constexpr std::uint32_t kData = kSramBase + 0x2000;
    struct Case {
        const char* name;
        std::vector<std::uint16_t> body;  // from 0x100; a branch back to 0x100 follows, then BKPT
        bool conditional;                  // BNE back, else B
        std::vector<std::pair<Reg, std::uint32_t>> regs;
        bool faults = false;
    };
    const Case cases[] = {
        {"counted down", {0x1840, 0x4042, 0x3B01}, true, {{Reg::R1, 0x9E3779B9}, {Reg::R3, 20'000}}},
        // ldmia r5!, {r1, r2}; adds r2, r2, r1; eors r2, r3; adds r2, #1; adds r0, r0, r2; subs r5, #8; subs r3, #1
        {"an executor loads its register", {0xCD06, 0x1852, 0x405A, 0x3201, 0x1880, 0x3D08, 0x3B01}, true,
         {{Reg::R3, 5'000}, {Reg::R5, kData}}},
        // ldr r0, [r6, #4]; adds r2, r2, r0; str r2, [r6]; subs r3, #1
        {"a device reads and writes its registers", {0x6870, 0x1812, 0x6032, 0x3B01}, true,
         {{Reg::R3, 3'000}, {Reg::R6, kProbeBase}}},
        // ldr r0, [r4]; adds r4, #4; adds r2, r2, r0
        {"walks off the end of SRAM", {0x6820, 0x3404, 0x1812}, false, {{Reg::R4, kSramBase + kSramSize - 4000}}, true},
        // adds r0, r0, r1; eors r2, r0; adds r3, #1; orrs r2, r3; lsls r4, r2, #3
        {"an idle-loop candidate that computes", {0x1840, 0x4042, 0x3301, 0x431A, 0x00D4}, false, {{Reg::R1, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Assembler a;
        std::uint32_t at = 0x100;
        for (const std::uint16_t h : c.body) a.at(at, {h}), at += 2;
        c.conditional ? a.bne(at, 0x100) : a.b(at, 0x100);
        a.at(at + 2, {0xBE00});
        LinkedCodeRig t(true, a.code(), {}), i(false, a.code(), {});
        if (!t.core.translating()) GTEST_SKIP() << "this host runs no translated code";
        ProbeDevice t_probe, i_probe;
        t.bus.map(kProbeBase, 0x100, t_probe);
        i.bus.map(kProbeBase, 0x100, i_probe);
        for (LinkedCodeRig* rig : {&t, &i}) {
            for (std::uint32_t k = 0; k < 64; ++k) {
                const std::uint32_t v = 0x01000193u * (k + 1);
                rig->bus.poke(kData + 4 * k, &v, 4);
            }
            for (const auto& [r, v] : c.regs) rig->core.set_reg(r, v);
        }
        run_side_by_side(t, i, 300'000, 313);
        EXPECT_EQ(std::memcmp(t.bus.sram(), i.bus.sram(), kSramSize), 0) << "SRAM differs";
        EXPECT_EQ(t_probe.log, i_probe.log);
        EXPECT_GT(t.core.instructions_retired(), 1000u);
        ASSERT_EQ(t.core.fault().has_value(), c.faults);
        ASSERT_EQ(i.core.fault().has_value(), c.faults);
    }
}

// A device whose writes and reads at offset 0 each schedule an event two cycles on, which
// counts itself; a read returns how many have run. The core must look at the scheduler right
// after such an access (the event falls due before the run's limit), so that the event runs at
// its own cycle and the next read sees it, translated as interpreted.
class SchedulingDevice final : public Device {
public:
    explicit SchedulingDevice(Scheduler& clock) : clock_(clock) {}
    std::string name() const override { return "scheduling"; }
    std::uint32_t read(std::uint32_t offset, unsigned) override {
        if (offset == 0) schedule();
        return runs_;
    }
    void write(std::uint32_t, std::uint32_t, unsigned) override { schedule(); }
    void reset() override {}

private:
    void schedule() {
        clock_.schedule_at(clock_.now() + 2, [this] { ++runs_; });
    }
    Scheduler& clock_;
    std::uint32_t runs_ = 0;
};

TEST(M4TranslatedMemory, ADeviceAccessThatSchedulesAnEventIsFollowedAtOnce) {
    // Each loop stores to SRAM, so that it is no idle-loop candidate (whose back branch would
    // stop the run at every turn).
    const struct {
        const char* name;
        std::vector<std::uint16_t> body;  // looped by subs r3, #1; bne
    } cases[] = {
        {"a read", {0x6830, 0x1812, 0x602A}},   // ldr r0, [r6]; adds r2, r2, r0; str r2, [r5]
        {"a write", {0x6072, 0x68B0, 0x1812}},  // str r2, [r6, #4]; ldr r0, [r6, #8]; adds r2, r2, r0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Assembler a;
        std::uint32_t at = 0x100;
        for (const std::uint16_t h : c.body) a.at(at, {h}), at += 2;
        a.at(at, {0x3B01});
        a.bne(at + 2, 0x100);
        a.at(at + 4, {0xBE00});
        LinkedCodeRig t(true, a.code(), {}), i(false, a.code(), {});
        if (!t.core.translating()) GTEST_SKIP() << "this host runs no translated code";
        SchedulingDevice t_dev(t.clock), i_dev(i.clock);
        t.bus.map(kProbeBase, 0x100, t_dev);
        i.bus.map(kProbeBase, 0x100, i_dev);
        for (LinkedCodeRig* rig : {&t, &i}) {
            rig->core.set_reg(Reg::R3, 2'000);
            rig->core.set_reg(Reg::R5, kSramBase + 0x2000);
            rig->core.set_reg(Reg::R6, kProbeBase);
        }
        run_side_by_side(t, i, 100'000, 100'000);
        fprintf(stderr, "r2 %u %u cycles %llu\n", t.core.reg(Reg::R2), i.core.reg(Reg::R2), (unsigned long long)t.clock.now());
        EXPECT_GT(t.core.reg(Reg::R2), 0u);
        EXPECT_EQ(t.core.reg(Reg::R3), 0u);
    }
}

// Watchpoints, translated and interpreted side by side: only the pages a watchpoint covers trap
// for translated loads and stores, the rest stay inline, so every hit must still come at the
// same access: a store watched where loads of its page go on, a load watched where a store to
// its page does not hit, a word of the stack that PUSH and POP reach, a second watchpoint set
// while the first is (no translation is dropped then), and the last one taken away.
TEST(M4TranslatedMemory, WatchpointsStopAtTheSameAccessesAsInterpreted) {
    // loop: adds r0, #1; str r0, [r1]; ldr r4, [r2]; str r0, [r2, #4]; ldr r5, [r3];
    //       str r0, [r3, #8]; push {r0, r1}; pop {r6, r7}; b loop
    Assembler a;
    a.at(0x100, {0x3001, 0x6008, 0x6814, 0x6050, 0x681D, 0x6098, 0xB403, 0xBCC0});
    a.b(0x110, 0x100);
    struct Watch {
        std::uint32_t addr, len;
        WatchKind kind;
    };
    struct Case {
        const char* name;
        std::vector<Watch> first;  // set before the run
        std::vector<Watch> later;  // set after the third stop
        bool remove_all_later = false;
    };
    const Watch store_on_page1{kSramBase + 0x1104, 4, WatchKind::Write};
    const Watch load_on_page2{kSramBase + 0x2100, 4, WatchKind::Read};
    const Watch stack_word{kSramBase + kSramSize - 8, 4, WatchKind::Access};
    const Case cases[] = {
        {"a store watched, loads of its page not", {store_on_page1}, {}},
        {"a load watched, a store to its page not", {load_on_page2}, {}},
        {"a stack word", {stack_word}, {}},
        {"a second watchpoint while the first is set", {store_on_page1}, {load_on_page2}},
        {"the last watchpoint taken away", {store_on_page1, stack_word}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedCodeRig t(true, a.code(), {}), i(false, a.code(), {});
        if (!t.core.translating()) GTEST_SKIP() << "this host runs no translated code";
        for (LinkedCodeRig* rig : {&t, &i}) {
            rig->core.set_reg(Reg::R1, kSramBase + 0x100);
            rig->core.set_reg(Reg::R2, kSramBase + 0x1100);
            rig->core.set_reg(Reg::R3, kSramBase + 0x2100);
            rig->core.run(rig->clock.now() + 3'000);  // translated at first without watchpoints
            for (const Watch& w : c.first) ASSERT_TRUE(rig->core.add_watchpoint(w.addr, w.len, w.kind));
        }
        unsigned stops = 0;
        for (int k = 0; k < 40; ++k) {
            const StopReason rt = t.core.run(t.clock.now() + 997);
            const StopReason ri = i.core.run(i.clock.now() + 997);
            ASSERT_EQ(rt, ri) << "at run " << k;
            ASSERT_EQ(t.clock.now(), i.clock.now()) << "at run " << k;
            ASSERT_EQ(state_diff(t.core, i.core), "") << "at run " << k;
            if (rt != StopReason::Watchpoint) continue;
            ASSERT_TRUE(t.core.watch_hit() && i.core.watch_hit());
            EXPECT_EQ(t.core.watch_hit()->pc, i.core.watch_hit()->pc);
            EXPECT_EQ(t.core.watch_hit()->address, i.core.watch_hit()->address);
            EXPECT_EQ(t.core.watch_hit()->write, i.core.watch_hit()->write);
            if (++stops != 3) continue;
            for (LinkedCodeRig* rig : {&t, &i}) {
                for (const Watch& w : c.later) ASSERT_TRUE(rig->core.add_watchpoint(w.addr, w.len, w.kind));
                if (c.remove_all_later)
                    for (const Watch& w : c.first) rig->core.remove_watchpoint(w.addr, w.len, w.kind);
            }
        }
        EXPECT_GE(stops, 3u);
        EXPECT_EQ(std::memcmp(t.bus.sram(), i.bus.sram(), kSramSize), 0) << "SRAM differs";
    }
}

// One load or store run over a list of addresses from the same place in the code, translated and
// interpreted: the same registers, clock, fault, SRAM and device accesses. The addresses mix
// plain SRAM and flash with what the translated code's one-instruction access cannot do itself
// (a device below the peripherals, unaligned words, words across the end of SRAM or flash, lists
// half outside SRAM, stores to flash): such a place must go on right after it once went to the
// executor, and what faults must fault with what was written before the fault.
TEST(M4TranslatedMemory, AccessesThatReachNoPlainMemoryAgreeWithTheInterpreter) {
    constexpr std::uint32_t kTable = kSramBase + 0x1000;  // the addresses, in SRAM
    constexpr std::uint32_t kData = kSramBase + 0x2000;
    constexpr std::uint32_t kEnd = kSramBase + kSramSize;
    struct Case {
        const char* name;
        std::vector<std::uint16_t> instr;  // with r0 the address
        std::vector<std::uint32_t> addresses;
        bool trap_unaligned = false;
    };
    const std::uint16_t mov_sp_r0 = 0x4685;
    const Case cases[] = {
        {"ldr r2, [r0]", {0x6802}, {kData, 0x104, kProbeBase + 8, kData + 4, kProbeBase, kData + 1, 0x103, kData + 8}},
        {"ldr r2, [r0] past flash", {0x6802}, {kData, 0x3FFFC, 0x3FFFE}},
        {"ldr r2, [r0] past SRAM", {0x6802}, {kData, kEnd - 4, kEnd - 2}},
        {"ldr r2, [r0] unmapped", {0x6802}, {kData, kProbeBase, 0x1FFFFFFC}},
        {"ldr r2, [r0] unaligned, trapped", {0x6802}, {kData, kProbeBase, kData + 2}, true},
        {"str r1, [r0]", {0x6001}, {kData, kProbeBase + 4, kData + 8, kProbeBase, kData + 3, kData + 12}},
        {"str r1, [r0] to flash", {0x6001}, {kData, kProbeBase, 0x200}},
        {"str r1, [r0] past SRAM", {0x6001}, {kData, kEnd - 4, kEnd - 1}},
        {"ldrh r2, [r0, #2]", {0x8842}, {kData, 0x100, kProbeBase, kData + 1, kData}},
        {"strb r1, [r0, #1]", {0x7041}, {kData, kProbeBase, kData + 5, kEnd - 2, kEnd - 1}},
        {"ldrsh r2, [r0, r6]", {0x5F82}, {kData, kProbeBase, kData + 1, kEnd - 3}},
        {"ldrd r2, r3, [r0]", {0xE9D0, 0x2300}, {kData, 0x108, kProbeBase, kData + 8, kEnd - 4}},
        {"strd r1, r2, [r0] past SRAM", {0xE9C0, 0x1200}, {kData, kProbeBase, kData + 8, kEnd - 4}},
        {"strd r1, r2, [r0] unaligned", {0xE9C0, 0x1200}, {kData, kData + 2}},
        {"push {r1, r2, lr}", {mov_sp_r0, 0xB506}, {kData, kProbeBase + 16, kData + 32, kSramBase + 8}},
        {"push {r1, r2} across the start of SRAM", {mov_sp_r0, 0xB406}, {kData, kSramBase + 4}},
        {"pop {r2, r3}", {mov_sp_r0, 0xBC0C}, {kData, 0x100, kProbeBase, kData + 8, kEnd - 4}},
        {"pop {r1, r2, r3} across the end of flash", {mov_sp_r0, 0xBC0E}, {kData, 0x3FFF8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // loop: ldr r0, [r5], #4; the instruction; subs r4, #1; bne loop; bkpt
        std::vector<std::uint16_t> code = {0xF855, 0x0B04};
        code.insert(code.end(), c.instr.begin(), c.instr.end());
        code.push_back(0x3C01);
        const auto back = static_cast<std::uint16_t>(0xD100 | ((0x100 - (0x100 + 2 * code.size() + 4)) / 2 & 0xFF));
        code.push_back(back);
        code.push_back(0xBE00);
        LinkedCodeRig t(true, code, {}), i(false, code, {});
        if (!t.core.translating()) GTEST_SKIP() << "this host runs no translated code";
        ProbeDevice t_probe, i_probe;
        t.bus.map(kProbeBase, 0x100, t_probe);
        i.bus.map(kProbeBase, 0x100, i_probe);
        for (LinkedCodeRig* rig : {&t, &i}) {
            if (c.trap_unaligned) rig->bus.write(0xE000ED14, 4, 0x8);  // CCR.UNALIGN_TRP, read at reset
            for (std::uint32_t k = 0; k < c.addresses.size(); ++k) rig->bus.poke(kTable + 4 * k, &c.addresses[k], 4);
            for (std::uint32_t k = 0; k < 64; ++k) {
                const std::uint32_t v = 0xC0DE0000u | k;
                rig->bus.poke(kData + 4 * k, &v, 4);
                rig->bus.poke(kEnd - 4 * (k + 1), &v, 4);
                rig->bus.poke(kSramBase + 4 * k, &v, 4);
            }
            rig->core.reset();
            rig->core.set_reg(Reg::R1, 0x11223344);
            rig->core.set_reg(Reg::R2, 0x55667788);
            rig->core.set_reg(Reg::R4, static_cast<std::uint32_t>(c.addresses.size()));
            rig->core.set_reg(Reg::R5, kTable);
            rig->core.set_reg(Reg::R6, 2);
            rig->core.run(rig->clock.now() + 10'000);
        }
        EXPECT_EQ(t.clock.now(), i.clock.now());
        EXPECT_EQ(state_diff(t.core, i.core), "");
        ASSERT_EQ(t.core.fault().has_value(), i.core.fault().has_value());
        if (t.core.fault()) {
            EXPECT_EQ(t.core.fault()->kind, i.core.fault()->kind);
            EXPECT_EQ(t.core.fault()->address, i.core.fault()->address);
        }
        EXPECT_EQ(std::memcmp(t.bus.sram(), i.bus.sram(), kSramSize), 0) << "SRAM differs";
        EXPECT_EQ(t_probe.log, i_probe.log);
        // Every address was reached (the last one may fault).
        EXPECT_GE(t.core.instructions_retired(), 4 * (c.addresses.size() - 1));
    }
}

}  // namespace
