// libFuzzer target: arbitrary bytes typed on the console of the controller module (compiled for
// the host, under AddressSanitizer and UndefinedBehaviorSanitizer), each carriage return followed
// by the loop's line section, as the main loop does it. Beside the sanitizers' checks on every
// access (a write past `str`, `line` or `sub_str` is caught at once), the machine must stay in
// states the controller can be in: the error code 0-6, a known programme with its time and
// timer_n, the door and run state in range, the line buffer terminated within its capacity.
//
// Three byte values are not typed but stand for what else the loop meets between lines, so that
// inputs reach every run state: 0xFF the wash running out (the countdown's last tick and the
// completion step), 0xFE a press of the pause/resume button, 0xFD a press of the abort button
// (each the button interrupt and the loop's checks after it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "controller_rig.hpp"
#include "interrupt_handlers.hpp"
#include "main.hpp"

namespace {

constexpr uint32_t kPortFMis = 0x40025000 + 0x418;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "console fuzz: broken invariant: %s\n", what);
        std::abort();
    }
}

void check_invariants(int32_t outcome) {
    require(outcome == LINE_NONE || outcome == LINE_ACCEPTED || outcome == LINE_REJECTED, "line outcome");
    require(error >= 0 && error <= 6, "error code 0-6");
    require(state.door >= 0 && state.door <= 2, "door 0-2");
    require(state.run_state >= 0 && state.run_state <= 2, "run state 0-2");
    require(state.mode >= 0 && state.mode <= 3, "programme 0-3");
    require(state.detergent == 0 || state.detergent == 1, "detergent 0/1");
    static constexpr int32_t kMinutes[] = {-1, 5, 15, 30};
    require(timer_n == kMinutes[state.mode == 0 ? 0 : state.mode] || (state.mode == 0 && timer_n == -1),
            "timer_n matches the programme");
    if (state.run_state == 0) {
        require(state.time == 0 || state.time == timer_n * 60, "idle time is the programme's");
    }
    bool terminated = false;
    for (int i = 0; i <= LINE_CAPACITY; ++i) terminated = terminated || str[i] == 0;
    require(terminated, "line buffer terminated within its capacity");
    require(sub_str[ARG_CAPACITY] == 0, "argument buffer terminated");
    if (outcome != LINE_NONE) require(enter_pressed == 0 && str[0] == 0, "a taken line is emptied");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;  // long inputs add nothing the 29-character buffer has not seen
    sudora::test::ControllerRig rig;
    // Coarse clock steps: the waits end after a few polls instead of hundreds, which is what
    // keeps a run short enough to fuzz; what the line section does is the same.
    rig.poll_step = sudora::test::kClocksPerMs;
    rig.lcd_poll_step = 4000;
    rig.start_up();
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b == 0xFF) {
            if (state.run_state == 1) {
                state.time = 0;
                Timer_main_handler();
                completion_step();
            }
            continue;
        }
        if (b == 0xFE || b == 0xFD) {
            rig.regs().preset(kPortFMis, b == 0xFE ? 0x01 : 0x10);
            Switch_handler();
            rig.regs().preset(kPortFMis, 0);
            pause_check();
            resume_check();
            abort_check();
            check_invariants(LINE_NONE);
            continue;
        }
        rig.type(std::string(1, static_cast<char>(b)));
        if (b == '\r') check_invariants(line_section());
    }
    check_invariants(line_section());
    return 0;
}
