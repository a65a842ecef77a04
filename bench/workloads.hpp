// The work the core benchmarks measure, shared by cpu_bench (timed) and core_work (a fixed
// amount of it, to count host instructions with callgrind): three hand-assembled loops on a bare
// core, and the controller's wash started the way its system tests start it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/sudora_board.hpp"
#include "armv7m/nvic.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/cores.hpp"
#include "cpu/exception_model.hpp"
#include "parts/operator_terminal.hpp"

namespace vboard::bench {

struct Program {
    const char* name;
    std::vector<std::uint16_t> code;  // at 0x100, entered there
};

// Hand-assembled Thumb loops (the comments give the instructions).
inline const Program kPrograms[] = {
    {"ALU loop", {
        0x1840,          // 100: adds r0, r0, r1
        0x4042,          // 102: eors r2, r0
        0x3301,          // 104: adds r3, #1
        0x431A,          // 106: orrs r2, r3
        0x00D4,          // 108: lsls r4, r2, #3
        0xE7F9,          // 10a: b 100
    }},
    {"store loop", {
        0xF240, 0x1100,  // 100: movw r1, #0x100
        0xF2C2, 0x0100,  // 104: movt r1, #0x2000
        0x6008,          // 108: str r0, [r1]
        0x3001,          // 10a: adds r0, #1
        0x6048,          // 10c: str r0, [r1, #4]
        0x7208,          // 10e: strb r0, [r1, #8]
        0xE7FA,          // 110: b 108
    }},
    {"call/push/pop mix", {
        0xF000, 0xF806,  // 100: bl 110
        0x3501,          // 104: adds r5, #1
        0xE7FB,          // 106: b 100
        0xBF00, 0xBF00, 0xBF00, 0xBF00,
        0xB510,          // 110: push {r4, lr}
        0x1844,          // 112: adds r4, r0, r1
        0xF000, 0xF804,  // 114: bl 120
        0xBD10,          // 118: pop {r4, pc}
        0xBF00, 0xBF00, 0xBF00,
        0xB570,          // 120: push {r4, r5, r6, lr}
        0x9C00,          // 122: ldr r4, [sp]
        0x9401,          // 124: str r4, [sp, #4]
        0xBD70,          // 126: pop {r4, r5, r6, pc}
    }},
};

// A core with memory and an interrupt controller, nothing else.
struct BareRig {
    Bus bus;
    Scheduler clock;
    Nvic nvic;
    ExceptionModel exceptions{nvic, bus, clock};
    std::unique_ptr<Cpu> cpu;

    BareRig(const std::string& core, const Program& p) {
        bus.map(kScsBase, kScsSize, nvic);
        const std::uint32_t vectors[2] = {kSramBase + kSramSize, 0x101};
        bus.poke(0, vectors, sizeof vectors);
        bus.poke(0x100, p.code.data(), p.code.size() * 2);
        cpu = make_core(core, bus, clock, exceptions);
        cpu->reset();
    }
};

inline void start_wash(SudoraBoard& b) {
    // As the controller's system tests do: boot (the modem's start-up), then the operator's
    // lines of a wash, each typed and handled.
    b.run_until([&] { return b.read_u32("mode") != 0; }, cycles_from_seconds(10));
    for (const char* line : {"settimer 5", "loaddt", "door close", "start"}) {
        b.terminal().type(std::string(line) + "\r");
        b.run_until([&] { return b.terminal().pending() == 0; }, cycles_from_seconds(20));
        b.run_for_seconds(0.002);
        b.run_until([&] { return b.read_u32("enter_pressed") == 0; }, cycles_from_seconds(20));
        b.run_for_seconds(0.005);
    }
}

}  // namespace vboard::bench
