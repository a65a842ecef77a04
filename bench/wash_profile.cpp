// The cycle profile of a wash: the controller booted and a wash started as the system tests
// start it, then SECONDS of the wash, all of it profiled from reset. Writes the profile in
// callgrind's format to OUT.callgrind and as folded stacks to OUT.folded, and prints the
// functions with the most cycles (inclusive and their own).
//
//   build/host/bench/wash_profile OUT [SECONDS] [TOP]      (defaults 20 s, 15 functions)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "debug/cycle_profiler.hpp"
#include "cpu/debug_info.hpp"
#include "workloads.hpp"

int main(int argc, char** argv) {
    using namespace vboard;
    if (argc < 2) {
        std::fprintf(stderr, "usage: wash_profile OUT [SECONDS] [TOP]\n");
        return 2;
    }
    const std::string out = argv[1];
    const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 20.0;
    const std::size_t top = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 15;
    const std::string image = (std::filesystem::path(SUDORA_FIRMWARE_DIR) / "firmware/Sudora/Sudora.elf").string();
    SudoraBoard b(BoardOptions{.core = "m4"});
    b.load_elf(image);
    debug::CycleProfiler profile(*b.debug_info(), b.bus().flash());
    b.add_observer(profile);
    profile.reset(b.cpu().reg(Reg::PC), b.now());
    bench::start_wash(b);
    const double started = b.seconds();
    b.run_for_seconds(seconds);
    b.remove_observer(profile);
    std::ofstream cg(out + ".callgrind"), folded(out + ".folded");
    profile.write_callgrind(cg, "Sudora.elf, a wash");
    profile.write_folded(folded);
    if (!cg || !folded) {
        std::fprintf(stderr, "wash_profile: cannot write %s.*\n", out.c_str());
        return 1;
    }
    std::printf("Sudora: boot and the start of a wash (%.2f s), then %.1f s of the wash: %llu cycles\n", started,
                seconds, static_cast<unsigned long long>(profile.total()));
    std::printf("| function | inclusive cycles | share | own cycles | share | calls |\n|---|---|---|---|---|---|\n");
    const double total = static_cast<double>(profile.total());
    std::size_t shown = 0;
    for (const auto& f : profile.functions()) {
        if (shown++ == top) break;
        std::printf("| %s | %llu | %.1f %% | %llu | %.1f %% | %llu |\n", f.name.c_str(),
                    static_cast<unsigned long long>(f.inclusive), 100.0 * f.inclusive / total,
                    static_cast<unsigned long long>(f.self), 100.0 * f.self / total,
                    static_cast<unsigned long long>(f.calls));
    }
    return 0;
}
