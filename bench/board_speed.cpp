// Speed of the whole board on a real image: simulated seconds per wall-clock second and
// instructions per second, for each core.
//
//   board_speed [IMAGE.elf [SECONDS]]     default: Pexlo, 10 s of simulated time
#include <chrono>
#include <ctime>
#include <cstdio>
#include <exception>
#include <string>

#include "board/sudora_board.hpp"

int main(int argc, char** argv) {
    const std::string image = argc > 1 ? argv[1] : std::string(SUDORA_FIRMWARE_DIR) + "/firmware/Pexlo/Pexlo.elf";
    const double seconds = argc > 2 ? std::stod(argv[2]) : 10.0;
    std::printf("image %s, %.1f s simulated\n", image.c_str(), seconds);
    for (const char* core : {"unicorn", "m4"}) {
        try {
            vboard::SudoraBoard board(vboard::BoardOptions{.core = core});
            board.events().keep_in_memory(false);
            board.load_elf(image);
            const auto start = std::chrono::steady_clock::now();
            const std::clock_t cpu_start = std::clock();
            const auto r = board.run_for_seconds(seconds);
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // CPU time too: on a loaded machine the wall clock says more about the load.
            const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
            const double instr = static_cast<double>(board.cpu().instructions_retired());
            std::printf("%-8s %8.2f simulated s per wall s, %8.2f per CPU s   %8.1f M instr/s wall   (%.2f s wall, %.2f s CPU%s)\n",
                        core, board.seconds() / wall, board.seconds() / cpu, instr / wall / 1e6, wall, cpu,
                        r == vboard::StopReason::Fault ? ", stopped on a fault" : "");
            if (board.fault()) std::printf("         fault: %s\n", board.fault()->summary().c_str());
        } catch (const std::exception& e) {
            std::printf("%-8s not available: %s\n", core, e.what());
        }
    }
}
