// Two controller images side by side on this one board binary and its own core ("m4"): how much
// of the time the CPU is awake during a wash, how fast the board runs that wash, what a pass costs
// awake, how soon a pause press stops the motor, the worst handler, and the stack.
//
//   sleep_compare BEFORE.elf AFTER.elf [WASH-SECONDS]
//
// bench/baseline_firmware.sh builds BEFORE from an earlier revision. Cycle figures are exact
// (the core is cycle-counted and deterministic); only the wall-clock speeds depend on the host.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/handler_timing.hpp"
#include "board/stack_watch.hpp"
#include "board/sudora_board.hpp"
#include "parts/motor_drive.hpp"
#include "parts/operator_terminal.hpp"

namespace {

using vboard::Cycle;

struct Figures {
    std::vector<Cycle> idle_pass;  // awake cycles from one entry of main_pass to the next
    std::vector<Cycle> pass_alone;  // main_pass's entry to the entry of sleep_until_work
    double wash_seconds = 0, wash_wall = 0, wash_cpu = 0, wash_busy = 0;
    std::vector<Cycle> press_to_stop;
    Cycle worst_handler = 0;
    std::string worst_handler_name;
    unsigned stack_high_water = 0;
};

// This thread's CPU time: on a shared machine it leaves out the time other programs had the core.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Awake cycles between consecutive entries of main_pass (whatever ran in between, handlers
// included, less the time asleep).
std::vector<Cycle> awake_passes(vboard::SudoraBoard& board, int passes) {
    const std::uint32_t at = board.symbol("main_pass").address & ~1u;
    board.add_breakpoint(at);
    std::vector<Cycle> d;
    Cycle last = 0;
    std::uint64_t asleep = 0;
    for (int i = 0; i <= passes; ++i) {
        if (board.run_for(vboard::cycles_from_seconds(5)) != vboard::StopReason::Breakpoint) break;
        const Cycle now = board.now();
        const std::uint64_t slept = board.cpu().cycles_asleep();
        if (i > 0) d.push_back(now - last - (slept - asleep));
        last = now;
        asleep = slept;
    }
    board.remove_breakpoint(at);
    std::sort(d.begin(), d.end());
    return d;
}

// Cycles from an entry of main_pass to the next entry of sleep_until_work (an image that sleeps).
std::vector<Cycle> pass_to_sleep(vboard::SudoraBoard& board, int passes) {
    std::vector<Cycle> d;
    const vboard::ElfSymbol* sleep = board.image()->find("sleep_until_work");
    if (sleep == nullptr) return d;
    const std::uint32_t pass = board.symbol("main_pass").address & ~1u;
    const std::uint32_t rest = sleep->address & ~1u;
    board.add_breakpoint(pass);
    board.add_breakpoint(rest);
    Cycle began = 0;
    bool in_pass = false;
    while (static_cast<int>(d.size()) < passes) {
        if (board.run_for(vboard::cycles_from_seconds(5)) != vboard::StopReason::Breakpoint) break;
        const std::uint32_t pc = board.cpu().reg(vboard::Reg::PC);
        if (pc == pass) {
            began = board.now();
            in_pass = true;
        } else if (pc == rest && in_pass) {
            d.push_back(board.now() - began);
            in_pass = false;
        }
    }
    board.remove_breakpoint(pass);
    board.remove_breakpoint(rest);
    std::sort(d.begin(), d.end());
    return d;
}

void type_line(vboard::SudoraBoard& board, const std::string& line) {
    board.terminal().type(line + "\r");
    board.run_until([&] { return board.terminal().pending() == 0; }, vboard::cycles_from_seconds(5));
    board.run_for_seconds(0.002);
    board.run_until([&] { return board.read_u32("enter_pressed") == 0; }, vboard::cycles_from_seconds(20));
    board.run_for_seconds(0.005);
}

Figures measure(const std::string& image, double wash_seconds) {
    Figures f;
    vboard::SudoraBoard board(vboard::BoardOptions{.core = "m4"});
    board.load_elf(image);
    vboard::HandlerTiming timing(board.chip().exceptions());

    board.run_until([&] { return board.read_u32("mode") != 0; }, vboard::cycles_from_seconds(30));
    board.run_for_seconds(3.0);  // the modem's start-up dialogue is over
    f.idle_pass = awake_passes(board, 300);
    f.pass_alone = pass_to_sleep(board, 300);

    for (const char* line : {"settimer 30", "loaddt", "door close", "start"}) type_line(board, line);
    board.run_for_seconds(2.0);
    board.events().keep_in_memory(false);
    const Cycle from = board.now();
    const std::uint64_t asleep_from = board.cpu().cycles_asleep();
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    board.run_for(vboard::cycles_from_seconds(wash_seconds));
    f.wash_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    f.wash_cpu = thread_cpu_seconds() - cpu_start;
    f.wash_seconds = vboard::seconds_from_cycles(board.now() - from);
    f.wash_busy = 1.0 - static_cast<double>(board.cpu().cycles_asleep() - asleep_from) /
                            static_cast<double>(board.now() - from);

    // Pause presses at 37 phases spread over a second (against the digit, scroll and countdown
    // ticks and the LCD redraws), each followed by the resume once the motor has stopped.
    for (int k = 0; k < 37; ++k) {
        board.run_for(vboard::cycles_from_ms(1000 + 27 * k) + 1237 * static_cast<Cycle>(k));
        if (!board.motor().running()) break;
        const Cycle pressed = board.now();
        board.button("PF0").press();
        if (!board.run_until([&] { return !board.motor().running(); }, vboard::cycles_from_seconds(1))) break;
        f.press_to_stop.push_back(board.now() - pressed);
        board.run_for_seconds(0.1);
        board.button("PF0").release();
        board.run_for_seconds(1.0);
        board.button("PF0").press();
        board.run_for_seconds(0.1);
        board.button("PF0").release();
        board.run_until([&] { return board.motor().running(); }, vboard::cycles_from_seconds(2));
    }
    std::sort(f.press_to_stop.begin(), f.press_to_stop.end());

    for (const auto& [n, w] : timing.worst_all()) {
        if (w <= f.worst_handler) continue;
        f.worst_handler = w;
        std::uint32_t vec = 0;
        board.bus().read(static_cast<std::uint32_t>(4 * n), 4, vec);
        f.worst_handler_name = board.describe(vec & ~1u);
    }
    if (const auto hw = board.stack().high_water()) f.stack_high_water = *hw;
    return f;
}

unsigned long long at(const std::vector<Cycle>& v, double q) {
    return v.empty() ? 0 : static_cast<unsigned long long>(v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sleep_compare BEFORE.elf AFTER.elf [WASH-SECONDS]\n");
        return 2;
    }
    const double wash = argc > 3 ? std::atof(argv[3]) : 120.0;
    const Figures before = measure(argv[1], wash);
    const Figures after = measure(argv[2], wash);
    const auto row = [](const char* what, const std::string& b, const std::string& a) {
        std::printf("| %s | %s | %s |\n", what, b.c_str(), a.c_str());
    };
    const auto fmt = [](const char* f, double v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, f, v);
        return std::string(buf);
    };
    const auto passes = [](const Figures& f) {
        return std::to_string(at(f.idle_pass, 0)) + " / " + std::to_string(at(f.idle_pass, 0.5)) + " / " +
               std::to_string(at(f.idle_pass, 1));
    };
    const auto stops = [](const Figures& f) {
        return std::to_string(f.press_to_stop.size()) + " presses: median " +
               std::to_string(at(f.press_to_stop, 0.5) / 16) + " us, worst " +
               std::to_string(at(f.press_to_stop, 1) / 16) + " us";
    };
    std::printf("| Figure | before | after |\n|---|---|---|\n");
    row("CPU busy during the wash (awake cycles / all cycles)", fmt("%.2f %%", 100 * before.wash_busy),
        fmt("%.2f %%", 100 * after.wash_busy));
    row("wash: simulated seconds", fmt("%.0f s", before.wash_seconds), fmt("%.0f s", after.wash_seconds));
    row("wash: wall-clock seconds", fmt("%.3f s", before.wash_wall), fmt("%.3f s", after.wash_wall));
    row("wash: x real time", fmt("%.1f x", before.wash_seconds / before.wash_wall),
        fmt("%.1f x", after.wash_seconds / after.wash_wall));
    row("wash: after against before", "1.0", fmt("%.1f x", before.wash_wall / after.wash_wall));
    row("wash: CPU seconds (this thread's)", fmt("%.3f s", before.wash_cpu), fmt("%.3f s", after.wash_cpu));
    row("wash: after against before, by CPU seconds", "1.0", fmt("%.1f x", before.wash_cpu / after.wash_cpu));
    row("idle pass, awake cycles from one pass to the next, the waking tick included (min / median / max of 300)",
        passes(before), passes(after));
    const auto alone = [&](const Figures& f) {
        return f.pass_alone.empty() ? std::string("(does not sleep)")
                                    : std::to_string(at(f.pass_alone, 0)) + " / " + std::to_string(at(f.pass_alone, 0.5)) +
                                          " / " + std::to_string(at(f.pass_alone, 1));
    };
    row("idle pass alone: main_pass to sleep_until_work (min / median / max of 300)", alone(before), alone(after));
    row("pause press to motor stop", stops(before), stops(after));
    row("worst handler (own cycles)", std::to_string(before.worst_handler) + " " + before.worst_handler_name,
        std::to_string(after.worst_handler) + " " + after.worst_handler_name);
    row("stack high-water mark (bytes of 512)", std::to_string(before.stack_high_water),
        std::to_string(after.stack_high_water));
    return 0;
}
