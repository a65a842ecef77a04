// Speed of the CPU cores: instructions per second on three small loops run on a bare core, and
// simulated seconds per wall-clock second on the real images on the board. Both cores in one run:
//
//   build/host/bench/cpu_bench [seconds-per-figure]
//
// The figures go into bench/README.md by hand, with the machine and the date.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/sudora_board.hpp"
#include "armv7m/nvic.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/exception_model.hpp"
#include "parts/motor_drive.hpp"
#include "workloads.hpp"

namespace {

using namespace vboard;
using namespace vboard::bench;
using Clock = std::chrono::steady_clock;

double wall_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs slices until `budget` wall seconds have passed; returns instructions per second.
double loop_speed(const std::string& core, const Program& p, double budget) {
    BareRig rig(core, p);
    const auto t0 = Clock::now();
    Cycle slice = 1'000'000;
    while (wall_since(t0) < budget) {
        if (rig.cpu->run(rig.clock.now() + slice) != StopReason::Limit) {
            std::fprintf(stderr, "%s on %s stopped early\n", p.name, core.c_str());
            return 0;
        }
        if (wall_since(t0) < budget / 20) slice *= 2;
    }
    return static_cast<double>(rig.cpu->instructions_retired()) / wall_since(t0);
}

std::filesystem::path firmware(const char* rel) { return std::filesystem::path(SUDORA_FIRMWARE_DIR) / rel; }

struct BoardFigure {
    double sim_per_wall = 0;
    double mips = 0;
    std::string note;
};

// Simulated seconds per wall second over `sim_seconds` of the image, after `prepare`.
BoardFigure board_speed(const std::string& core, const std::filesystem::path& image, double sim_seconds,
                        const std::function<void(SudoraBoard&)>& prepare = {}) {
    BoardFigure f;
    if (!std::filesystem::exists(image)) {
        f.note = "no image " + image.string();
        return f;
    }
    SudoraBoard b(BoardOptions{.core = core});
    b.load_elf(image.string());
    if (prepare) prepare(b);
    const double s0 = b.seconds();
    const std::uint64_t i0 = b.cpu().instructions_retired();
    const auto t0 = Clock::now();
    const StopReason r = b.run_for_seconds(sim_seconds);
    const double wall = wall_since(t0);
    if (r != StopReason::Limit) f.note = "stopped early" + (b.fault() ? ": " + b.fault()->summary() : std::string());
    f.sim_per_wall = (b.seconds() - s0) / wall;
    f.mips = static_cast<double>(b.cpu().instructions_retired() - i0) / wall / 1e6;
    if (b.motor().running()) f.note += f.note.empty() ? "motor running" : ", motor running";
    return f;
}


}  // namespace

int main(int argc, char** argv) {
    const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
    std::vector<std::string> cores = {"m4", "m4-interpreter", "unicorn"};
    if (const char* only = std::getenv("CPU_BENCH_CORE")) cores = {only};  // e.g. for a profile
    std::printf("%-28s", "instructions per second");
    for (const auto& c : cores) std::printf("%16s", c.c_str());
    std::printf("\n");
    const char* only_loop = std::getenv("CPU_BENCH_LOOP");
    for (const Program& p : kPrograms) {
        if (only_loop != nullptr && std::strcmp(only_loop, p.name) != 0) continue;
        std::printf("%-28s", p.name);
        for (const auto& c : cores) std::printf("%14.1f M", loop_speed(c, p, budget) / 1e6);
        std::printf("\n");
    }

    if (std::getenv("CPU_BENCH_LOOPS_ONLY") != nullptr) return 0;
    struct Image {
        const char* name;
        const char* path;
        double seconds;
        std::function<void(SudoraBoard&)> prepare;
    };
    const Image images[] = {
        {"Pexlo", "firmware/Pexlo/Pexlo.elf", 20.0, {}},
        {"Sudora idle", "firmware/Sudora/Sudora.elf", 10.0, {}},
        {"Sudora during a wash", "firmware/Sudora/Sudora.elf", 10.0, start_wash},
    };
    std::printf("\n%-28s", "simulated s per wall s");
    for (const auto& c : cores) std::printf("%16s", c.c_str());
    std::printf("\n");
    for (const Image& im : images) {
        std::printf("%-28s", im.name);
        std::string notes;
        for (const auto& c : cores) {
            // Unicorn is much slower on store-heavy code: give it a tenth of the simulated time.
            const double sim = c == "unicorn" ? im.seconds / 10 : im.seconds;
            const BoardFigure f = board_speed(c, firmware(im.path), sim, im.prepare);
            std::printf("%12.1f x   ", f.sim_per_wall);
            char b[160];
            std::snprintf(b, sizeof b, "  [%s: %.0f M instr/s%s%s]", c.c_str(), f.mips, f.note.empty() ? "" : ", ",
                          f.note.c_str());
            notes += b;
        }
        std::printf("%s\n", notes.c_str());
    }
    return 0;
}
