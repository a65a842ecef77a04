// What coverage and the cycle profile cost: the controller's wash on our core with no
// observer, with the coverage recorder, with the profiler and with both, in CPU seconds (the
// process's own time, steadier than the wall clock on a shared machine), best of three runs.
//
//   build/host/bench/observer_cost [SECONDS-OF-WASH]     (default 3)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cpu/coverage_recorder.hpp"
#include "debug/cycle_profiler.hpp"
#include "cpu/debug_info.hpp"
#include "workloads.hpp"

namespace {

using namespace vboard;

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Result {
    double seconds;
    std::uint64_t instructions;
};

// The wash started as the system tests start it, then `wash` seconds of it with the chosen
// observers attached; only that part is timed.
Result run(bool coverage, bool profile, double wash) {
    SudoraBoard b(BoardOptions{.core = "m4"});
    b.load_elf((std::filesystem::path(SUDORA_FIRMWARE_DIR) / "firmware/Sudora/Sudora.elf").string());
    bench::start_wash(b);
    std::unique_ptr<debug::CoverageRecorder> cov;
    std::unique_ptr<debug::CycleProfiler> prof;
    if (coverage) {
        cov = std::make_unique<debug::CoverageRecorder>(b.bus().flash());
        b.add_observer(*cov);
    }
    if (profile) {
        prof = std::make_unique<debug::CycleProfiler>(*b.debug_info(), b.bus().flash());
        b.add_observer(*prof);
    }
    const std::uint64_t before = b.cpu().instructions_retired();
    const double t0 = cpu_seconds();
    b.run_for_seconds(wash);
    const double t = cpu_seconds() - t0;
    if (cov) b.remove_observer(*cov);
    if (prof) b.remove_observer(*prof);
    return {t, b.cpu().instructions_retired() - before};
}

}  // namespace

int main(int argc, char** argv) {
    const double wash = argc > 1 ? std::strtod(argv[1], nullptr) : 3.0;
    struct Case {
        const char* name;
        bool coverage, profile;
    } cases[] = {{"no observer", false, false}, {"--coverage", true, false}, {"--profile", false, true},
                 {"--coverage --profile", true, true}};
    double base = 0;
    std::printf("Sudora during a wash, %.1f s simulated, our core (m4), best of 3 (CPU seconds)\n", wash);
    for (const Case& c : cases) {
        Result best{1e30, 0};
        for (int i = 0; i < 3; ++i) {
            const Result r = run(c.coverage, c.profile, wash);
            if (r.seconds < best.seconds) best = r;
        }
        if (!c.coverage && !c.profile) base = best.seconds;
        std::printf("  %-22s %7.3f s  %6.1f x real time  %5.2f x the time without  (%.1f M instructions)\n", c.name,
                    best.seconds, wash / best.seconds, best.seconds / base, best.instructions / 1e6);
    }
    return 0;
}
