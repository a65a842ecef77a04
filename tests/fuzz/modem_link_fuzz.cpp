// libFuzzer target: any bytes from the modem at any time, with jumps of time, against the modem
// link of the controller module compiled for the host (under AddressSanitizer and
// UndefinedBehaviorSanitizer). The rig's modem stays silent while the input plays: everything the
// link hears comes from the input. After every action the link's own invariants hold:
//  - its state is one it can be in: the operation, what it waits for and the link's status in
//    range and consistent with each other, the handshake flags 0/1 (0/2), the backlog bounded;
//  - every message asked for is accounted for once: delivered, dropped, unconfirmed, given up
//    or still waiting;
//  - an ESC goes to the modem only after a text prompt came from it;
//  - the body buffer is empty whenever no body is on its way.
// When the input ends, the modem answers as a healthy one does, and the link must be back in
// command mode with its settings applied within RECOVERY_BOUND_MS.
//
// Input bytes 0xE0-0xEF are time jumps of 2^(b-0xE0) ms, 0xF0-0xF6 the controller's calls (a
// message, the wash on, the wash over, the three upload timers, a step), 0xF7 a leap of the
// link's millisecond clock by 2^30 ms (12.4 days of a controller left idle: two of them take the
// clock's stamps past half its range, where a signed difference turns round), all others modem
// bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "controller_rig.hpp"
#include "interrupt_handlers.hpp"
#include "main.hpp"
#include "tick_clock.hpp"

namespace {

using sudora::test::kClocksPerMs;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "modem link fuzz: broken invariant: %s\n", what);
        std::abort();
    }
}

uint32_t asked;    // messages the input asked for
uint32_t prompts;  // "> " the modem side sent
uint32_t worst_recovery_ms;

void check_state(sudora::test::ControllerRig& rig) {
    const int32_t activity = modem_activity;
    const int32_t waiting = link_waiting;
    require(activity >= ACTIVITY_NONE && activity <= ACTIVITY_UPLOAD, "operation in range");
    require(waiting >= WAIT_NOTHING && waiting <= WAIT_TEXT_ECHO, "wait in range");
    require(link_state >= LINK_DOWN && link_state <= LINK_FAILED, "link status in range");
    const bool step_wait = (waiting >= WAIT_ANSWER && waiting <= WAIT_POST_GATE) || waiting == WAIT_TEXT_ECHO;
    require(step_wait == (activity != ACTIVITY_NONE), "an operation waits for its step, and only one");
    require(waiting != WAIT_POST_GATE || activity == ACTIVITY_UPLOAD, "only an upload waits to post");
    require(waiting != WAIT_PROMPT || activity == ACTIVITY_MESSAGE, "only a message waits for a prompt");
    require(waiting != WAIT_DOWNLOAD || activity == ACTIVITY_UPLOAD, "only an upload waits for DOWNLOAD");
    require(wait_for_command == 0 || wait_for_command == 1, "wait_for_command 0/1");
    require(wait_for_msg == 0 || wait_for_msg == 1, "wait_for_msg 0/1");
    require(wait_for_dld == 0 || wait_for_dld == 2, "wait_for_dld 0/2");
    require(messages_waiting >= 0 && messages_waiting <= MESSAGE_BACKLOG, "backlog bounded");
    require(messages_sent + messages_dropped + messages_unconfirmed + messages_given_up +
                    static_cast<uint32_t>(messages_waiting) ==
                asked,
            "every message accounted for once");
    require(rig.modem().escapes <= static_cast<int>(prompts) + rig.modem().prompts, "an ESC only after a prompt");
    require(str_fin[0] == 0, "the body buffer empty between bodies");
    require(activity != ACTIVITY_NONE || wait_for_command == 0, "no answer awaited without an operation");
    require(waiting != WAIT_TEXT_ECHO || activity == ACTIVITY_MESSAGE, "only a message waits for its echo");
}

void step(sudora::test::ControllerRig& rig) {
    modem_link_step();
    console_drain();
    check_state(rig);
    const uint32_t next = modem_link_next_ms();
    if (next != 0xFFFFFFFFu && next > 120000)
        std::fprintf(stderr, "modem link fuzz: next step in %u ms (operation %d, step %d, waiting %d, link %d, at %.3f s)\n", next,
                     static_cast<int>(modem_activity), static_cast<int>(link_step), static_cast<int>(link_waiting),
                     static_cast<int>(link_state), static_cast<double>(rig.now()) / (1000.0 * kClocksPerMs));
    require(next == 0xFFFFFFFFu || next <= 120000, "the next step is due within the longest wait");
}

void report() {
    if (std::getenv("MODEM_LINK_FUZZ_REPORT") != nullptr)
        std::fprintf(stderr, "modem link fuzz: longest recovery %u ms (bound %u ms)\n", worst_recovery_ms,
                     RECOVERY_BOUND_MS);
}

}  // namespace

// One controller for every input (its start-up is most of the work of one): each input starts
// from a fresh modem and a reset link.
sudora::test::ControllerRig* rig_of_all;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::atexit(report);
    rig_of_all = new sudora::test::ControllerRig;
    rig_of_all->lcd_poll_step = 4000;  // the start-up's LCD waits in a few polls
    rig_of_all->modem().silent = true;
    rig_of_all->regs().keep_log = false;
    rig_of_all->boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return -1;
    sudora::test::ControllerRig& rig = *rig_of_all;
    while (!modem_tx_idle()) console_drain();  // the last input's bytes for the modem
    rig.reset_modem();
    // What the console and the display showed for the inputs before: kept, they would grow by
    // about a kilobyte an input, to libFuzzer's memory limit within a few million inputs.
    rig.clear_console();
    rig.clear_lcd();
    rig.modem().silent = true;
    state.run_state = 0;
    modem_link_reset();
    asked = 0;
    prompts = 0;
    static const char* const kTexts[] = {"Wash Start", "Wash Pause", "Wash Resume", "Wash Aborted", "Wash Complete"};
    char last = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b >= 0xE0 && b <= 0xEF) {
            rig.advance(kClocksPerMs << (b - 0xE0));
        } else if (b == 0xF0) {
            Command_msg(recipient_command, kTexts[asked % 5]);
            ++asked;
        } else if (b == 0xF1) {
            state.run_state = 1;
            init_gprs();
        } else if (b == 0xF2) {
            state.run_state = 0;
            close_gprs();
        } else if (b == 0xF3) {
            Timer_10shandler();
        } else if (b == 0xF4) {
            Timer_0_8shandler();
        } else if (b == 0xF5) {
            Timer_1shandler();
        } else if (b == 0xF6) {
            rig.advance(kClocksPerMs / 10);
        } else if (b == 0xF7) {
            // Nothing happens meanwhile but the clock's counting: leapt at once, not ticked.
            tick_ms = tick_ms + (1u << 30);
        } else {
            if (last == '>' && b == ' ') ++prompts;
            last = static_cast<char>(b);
            rig.modem_says(std::string(1, static_cast<char>(b)));
        }
        step(rig);
    }
    // The faults end: a healthy modem from now on. The link is back in command mode with its
    // settings within the bound (a line it sent into the silence waits for its time-out first).
    rig.modem().silent = false;
    const uint64_t fault_end = rig.now();
    uint64_t back_at = 0;
    while (rig.now() - fault_end < (RECOVERY_BOUND_MS + 1000ull) * kClocksPerMs) {
        // To the link's next due time (what the modem sends meanwhile is delivered on the way),
        // but in steps of at most 50 ms so that its answers are taken as they come.
        const uint32_t next = modem_link_next_ms();
        rig.advance((next == 0 ? 1 : next > 50 ? 50 : next) * kClocksPerMs);
        step(rig);
        if (std::getenv("MODEM_LINK_FUZZ_TRACE") != nullptr)
            std::fprintf(stderr, "%8.3f s: activity %d step %d waiting %d configured %d silent %d raw %zu\n",
                         static_cast<double>(rig.now() - fault_end) / (1000.0 * kClocksPerMs), modem_activity, link_step,
                         link_waiting, modem_configured, modem_silent, rig.modem().raw.size());
        const bool normal = modem_configured == 1 && modem_silent == 0 &&
                            (link_waiting <= WAIT_POST_GATE || link_waiting == WAIT_TEXT_ECHO);
        if (normal && back_at == 0) back_at = rig.now();
        if (!normal) back_at = 0;
        if (back_at != 0 && rig.now() - back_at > 200 * kClocksPerMs) break;  // settled
    }
    require(back_at != 0, "back to normal operation within the recovery bound");
    const uint32_t took = static_cast<uint32_t>((back_at - fault_end) / kClocksPerMs);
    require(took <= RECOVERY_BOUND_MS, "recovery bound kept");
    if (took > worst_recovery_ms) worst_recovery_ms = took;
    state.run_state = 0;
    return 0;
}
