// sudora-vboard: runs a firmware image on the virtual board.
//
//   sudora-vboard IMAGE.elf                 real time; keys 1/2 toggle the PF0/PF4 buttons, q quits
//   sudora-vboard IMAGE.elf --for 10        10 s of simulated time at full speed
//   --script FILE   scripted inputs at simulated times (see board/script.hpp, README)
//   --events FILE   JSON-lines event log ("-" for standard output)
//   --core NAME     CPU core (unicorn)
// Exit status: 0 after a clean run, 1 when the run ended on a fault, 2 on bad arguments or input.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "app/raw_terminal.hpp"
#include "board/board.hpp"
#include "board/script.hpp"

namespace {

using namespace vboard;

void schedule_script(Board& board, const std::vector<ScriptAction>& actions) {
    for (const auto& a : actions) {
        switch (a.kind) {
            case ScriptAction::Kind::Press:
                board.clock().schedule_at(a.at, [&board, name = a.argument] { board.button(name).press(); });
                break;
            case ScriptAction::Kind::Release:
                board.clock().schedule_at(a.at, [&board, name = a.argument] { board.button(name).release(); });
                break;
            case ScriptAction::Kind::Type:
                throw ScriptError("script line " + std::to_string(a.line) +
                                  ": typing on the console needs the console model, which this board lacks");
        }
    }
}

int run_bounded(Board& board, double seconds) {
    const auto wall_start = std::chrono::steady_clock::now();
    const StopReason r = board.run_for_seconds(seconds);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::fprintf(stderr, "sudora-vboard: %.3f s simulated in %.3f s wall-clock (%.1fx real time), %llu instructions\n",
                 board.seconds(), wall, wall > 0 ? board.seconds() / wall : 0.0,
                 static_cast<unsigned long long>(board.cpu().instructions_retired()));
    if (r == StopReason::Fault) {
        std::fprintf(stderr, "sudora-vboard: fault: %s\n", board.fault()->summary().c_str());
        return 1;
    }
    if (r == StopReason::Breakpoint)
        std::fprintf(stderr, "sudora-vboard: stopped at a breakpoint at %s\n", board.describe(board.cpu().reg(Reg::PC)).c_str());
    return 0;
}

int run_real_time(Board& board) {
    RawTerminal term;
    std::fprintf(stderr, "sudora-vboard: keys 1 = PF0 button, 2 = PF4 button (toggle held), q = quit\r\n");
    auto show = [&] {
        std::fprintf(stderr, "\r  %9.3f s  LED %-8s  PF0 %-8s  PF4 %-8s", board.seconds(), board.led().colour().name().c_str(),
                     board.button_pf0().pressed() ? "pressed" : "released",
                     board.button_pf4().pressed() ? "pressed" : "released");
        std::fflush(stderr);
    };
    constexpr Cycle kSlice = kCpuHz / 100;  // 10 ms
    const auto start = std::chrono::steady_clock::now();
    const Cycle start_cycle = board.now();
    for (;;) {
        while (auto key = term.poll_key()) {
            if (*key == 'q' || *key == 0x03) {
                std::fprintf(stderr, "\r\n");
                return 0;
            }
            if (*key == '1') {
                auto& b = board.button_pf0();
                b.pressed() ? b.release() : b.press();
            } else if (*key == '2') {
                auto& b = board.button_pf4();
                b.pressed() ? b.release() : b.press();
            }
        }
        const StopReason r = board.run_for(kSlice);
        show();
        if (r == StopReason::Fault) {
            std::fprintf(stderr, "\r\nsudora-vboard: fault: %s\r\n", board.fault()->summary().c_str());
            return 1;
        }
        // Pace simulated time against the wall clock.
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(seconds_from_cycles(board.now() - start_cycle)));
        std::this_thread::sleep_until(due);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs a TM4C123GH6PM firmware image on the virtual board"};
    std::string image, script_path, events_path, core = "unicorn";
    std::optional<double> seconds;
    app.add_option("image", image, "firmware image (.elf)")->required();
    app.add_option("--for", seconds, "run this many seconds of simulated time at full speed, then stop")
        ->check(CLI::PositiveNumber);
    app.add_option("--script", script_path, "scripted inputs at simulated times");
    app.add_option("--events", events_path, "write the JSON-lines event log to FILE ('-' for standard output)");
    app.add_option("--core", core, "CPU core")->check(CLI::IsMember({"unicorn", "m4"}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    try {
        Board board(BoardOptions{.core = core});
        std::ofstream events_file;
        if (!events_path.empty()) {
            if (events_path == "-") {
                board.events().attach(&std::cout);
            } else {
                events_file.open(events_path);
                if (!events_file) {
                    std::fprintf(stderr, "sudora-vboard: cannot write %s\n", events_path.c_str());
                    return 2;
                }
                board.events().attach(&events_file);
            }
        }
        board.events().keep_in_memory(false);
        board.load_elf(image);
        if (!script_path.empty()) {
            std::ifstream in(script_path);
            if (!in) {
                std::fprintf(stderr, "sudora-vboard: cannot read %s\n", script_path.c_str());
                return 2;
            }
            schedule_script(board, parse_script(in));
        }
        if (board.fault()) {
            std::fprintf(stderr, "sudora-vboard: fault: %s\n", board.fault()->summary().c_str());
            return 1;
        }
        return seconds ? run_bounded(board, *seconds) : run_real_time(board);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sudora-vboard: %s\n", e.what());
        return 2;
    }
}
