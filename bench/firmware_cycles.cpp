// Cycles of the Sudora image on the virtual board (own core, cycle-counted): one main-loop pass
// idle and during a wash (from one entry of main_pass to the next, the handlers in between
// included: the cycles awake, and with the sleep until the next interrupt), and
// each interrupt handler's worst observed case (entry to return, less the time of handlers that
// preempted it), with modem-like bytes arriving on UART5 at its full rate during the wash.
//
//   firmware_cycles [IMAGE.elf]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "board/stack_watch.hpp"
#include "board/sudora_board.hpp"
#include "board/handler_timing.hpp"
#include "chip/uart.hpp"
#include "parts/operator_terminal.hpp"

namespace {

// From one entry of main_pass to the next: the cycles the core was awake (the pass itself and the
// handlers that ran in between), and all cycles (the sleep until the next interrupt included).
struct Passes {
    std::vector<vboard::Cycle> awake, period;
};

Passes pass_cycles(vboard::SudoraBoard& board, int passes) {
    const std::uint32_t at = board.symbol("main_pass").address & ~1u;
    board.add_breakpoint(at);
    Passes p;
    vboard::Cycle last = 0;
    std::uint64_t slept_before = 0;
    for (int i = 0; i <= passes; ++i) {
        if (board.run_for(vboard::cycles_from_seconds(5)) != vboard::StopReason::Breakpoint) break;
        const vboard::Cycle now = board.now();
        const std::uint64_t slept = board.cpu().cycles_asleep();
        if (i > 0) {
            p.period.push_back(now - last);
            p.awake.push_back(now - last - (slept - slept_before));
        }
        last = now;
        slept_before = slept;
    }
    board.remove_breakpoint(at);
    std::sort(p.awake.begin(), p.awake.end());
    std::sort(p.period.begin(), p.period.end());
    return p;
}

void print_passes(const char* what, const Passes& p) {
    if (p.awake.empty()) {
        std::printf("%-22s no passes seen\n", what);
        return;
    }
    const auto& a = p.awake;
    const auto& t = p.period;
    std::printf("%-22s %zu passes: awake min %llu, median %llu, max %llu cycles; pass to pass (with the sleep) "
                "median %llu, max %llu\n",
                what, a.size(), static_cast<unsigned long long>(a.front()), static_cast<unsigned long long>(a[a.size() / 2]),
                static_cast<unsigned long long>(a.back()), static_cast<unsigned long long>(t[t.size() / 2]),
                static_cast<unsigned long long>(t.back()));
}

void type_line(vboard::SudoraBoard& board, const std::string& line) {
    board.terminal().type(line + "\r");
    board.run_until([&] { return board.terminal().pending() == 0; }, vboard::cycles_from_seconds(5));
    board.run_for_seconds(0.002);  // the carriage return's interrupt
    board.run_until([&] { return board.read_u32("enter_pressed") == 0; }, vboard::cycles_from_seconds(20));
    board.run_for_seconds(0.005);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string image = argc > 1 ? argv[1] : std::string(SUDORA_FIRMWARE_DIR) + "/firmware/Sudora/Sudora.elf";
    vboard::SudoraBoard board(vboard::BoardOptions{.core = "m4"});
    board.events().keep_in_memory(false);
    board.load_elf(image);

    vboard::HandlerTiming timing(board.chip().exceptions());

    board.run_until([&] { return board.read_u32("mode") != 0; }, vboard::cycles_from_seconds(30));
    board.run_for_seconds(3.0);  // the modem's start-up dialogue is over
    print_passes("main pass, idle", pass_cycles(board, 200));

    for (const char* line : {"settimer 5", "loaddt", "door close", "start"}) type_line(board, line);
    board.run_until([&] { return board.read_u32("state", 20) == 1; }, vboard::cycles_from_seconds(180));
    board.run_for_seconds(2.0);
    std::printf("run state %u, error %u\n", board.read_u32("state", 20), board.read_u32("error"));
    print_passes("main pass, washing", pass_cycles(board, 200));
    // Over about three seconds of the wash: the passes that redraw the LCD (once a second, and
    // after each button press) are the longest stretch in which the loop does nothing else.
    print_passes("main pass, 3 s of wash", pass_cycles(board, 33000));

    // Modem answers and prompts back to back on UART5, one byte a frame (1,390 cycles), for 40 s
    // of the wash, on top of what the board's modem sends: the upload chain's ticks fall inside.
    const std::string talk = "\r\nOK\r\n\r\nERROR\r\n\r\n> \r\nDOWNLOAD\r\n+HTTPACTION: 1,200,1\r\nwww.x.com.\r\n";
    const vboard::Cycle frame = 1390;
    const vboard::Cycle end = board.now() + vboard::cycles_from_seconds(40);
    std::size_t i = 0;
    const auto wall_start = std::chrono::steady_clock::now();
    const double sim_start = board.seconds();
    const std::uint64_t instr_start = board.cpu().instructions_retired();
    while (board.now() < end && !board.fault()) {
        board.chip().uart(5).receive(static_cast<std::uint8_t>(talk[i++ % talk.size()]));
        board.run_for(frame);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::printf("speed, washing with modem bytes: %.2f simulated s per wall s, %.1f M instr/s\n",
                (board.seconds() - sim_start) / wall,
                static_cast<double>(board.cpu().instructions_retired() - instr_start) / wall / 1e6);
    if (board.fault()) std::printf("fault: %s\n", board.fault()->summary().c_str());

    std::printf("\n%-8s %-20s %10s %12s\n", "number", "handler", "taken", "worst cycles");
    const auto* img = board.image();
    for (const auto& [n, w] : timing.worst_all()) {
        std::string name = "exception " + std::to_string(n);
        if (img != nullptr && n >= 16) {
            std::uint32_t vec = 0;
            board.bus().read(static_cast<std::uint32_t>(4 * n), 4, vec);
            name = board.describe(vec & ~1u);
        }
        std::printf("%-8d %-20s %10llu %12llu\n", n, name.c_str(), timing.taken(n), static_cast<unsigned long long>(w));
    }
    if (const auto hw = board.stack().high_water()) {
        std::printf("\nstack high-water mark over the whole run: %u of 512 bytes (lowest SP %#x, stack from %#x)\n", *hw,
                    board.stack().lowest_stack_pointer(), board.symbol("pui32Stack").address);
    }
    std::printf("UART5 frame time at 115,108 baud (divisor 8 + 44/64): %llu cycles\n", static_cast<unsigned long long>(frame));
    std::printf("UART5 overruns over the whole run: %llu (the feed and the board's modem share the line: some\n"
                "  can be collisions of the two senders)\n",
                static_cast<unsigned long long>(board.chip().uart(5).overruns()));
    if (img != nullptr && img->find("console_copies_dropped") != nullptr)
        std::printf("modem bytes left out of the console copy: %u\n", board.read_u32("console_copies_dropped"));
    return 0;
}
