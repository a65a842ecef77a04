// A fixed amount of the core benchmarks' work, for counting host instructions rather than
// timing them (wall-clock figures on a shared machine vary too much to judge a change by):
//
//   valgrind --tool=callgrind build/host/bench/core_work LOOP|wash [CORE] [AMOUNT]
//
// LOOP is one of cpu_bench's loops ("alu", "store", "mix"), run for AMOUNT cycles (default
// 20,000,000) on a bare core; "wash" boots the controller, starts a wash and runs AMOUNT seconds
// of it (default 1). Prints what was executed, so that the callgrind total can be divided by it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "workloads.hpp"

namespace {

using namespace vboard;
using namespace vboard::bench;

int usage() {
    std::fprintf(stderr, "usage: core_work alu|store|mix|wash [m4|unicorn] [AMOUNT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string what = argv[1];
    const std::string core = argc > 2 ? argv[2] : "m4";
    const char* amount = argc > 3 ? argv[3] : nullptr;
    const std::string loops[] = {"alu", "store", "mix"};
    for (int i = 0; i < 3; ++i) {
        if (what != loops[i]) continue;
        const Cycle cycles = amount ? std::strtoull(amount, nullptr, 10) : 20'000'000;
        BareRig rig(core, kPrograms[i]);
        rig.cpu->run(cycles);
        std::printf("%s on %s: %llu instructions in %llu cycles\n", kPrograms[i].name, core.c_str(),
                    static_cast<unsigned long long>(rig.cpu->instructions_retired()),
                    static_cast<unsigned long long>(rig.clock.now()));
        return 0;
    }
    if (what != "wash") return usage();
    const double seconds = amount ? std::strtod(amount, nullptr) : 1.0;
    SudoraBoard b(BoardOptions{.core = core});
    b.load_elf((std::filesystem::path(SUDORA_FIRMWARE_DIR) / "firmware/Sudora/Sudora.elf").string());
    start_wash(b);
    const std::uint64_t before = b.cpu().instructions_retired();
    b.run_for_seconds(seconds);
    std::printf("wash on %s: %llu instructions in %.2f s after %llu for the start\n", core.c_str(),
                static_cast<unsigned long long>(b.cpu().instructions_retired() - before), seconds,
                static_cast<unsigned long long>(before));
    return 0;
}
