// sudora-campaign: runs the controller's image against random modems, one run per seed of a
// range, and reports every seed whose run broke an invariant, shrunk, with the command line that
// reproduces it. A range of seeds is one job: `make campaign` spreads ranges over the cores (and
// GNU parallel over machines).
//
//   sudora-campaign --first-seed 1 --seeds 500 [--classes all] [--image Sudora.elf]
//
// The last line is the summary: seeds, runs (shrinking included), violating seeds, seconds,
// runs per second. Exit status 0 when no seed broke an invariant, 1 when one did, 2 on bad
// arguments.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <map>

#include "random_modem.hpp"

// Turns the options into generator settings, then takes the seeds one after another through
// run_seed, which draws a case, runs it on a simulated board and shrinks it if it fails. Each
// result comes back whole, so the loop only counts and prints, and nothing but the tallies passes
// from one seed to the next. A seed fixes its case only together with the settings, so the same
// class, wash and fault limits are needed to draw it again.
int main(int argc, char** argv) {
    using namespace sudora::campaign;
    CLI::App app{"Runs the controller against random modems and checks every run's invariants"};
    std::string image = std::string(SUDORA_FIRMWARE_DIR) + "/firmware/Sudora/Sudora.elf";
    // This and shown_image only go into the printed command; the runs here load `image`.
    std::string program = "build/host/vboard/sudora-vboard";
    std::string shown_image = "build/firmware/firmware/Sudora/Sudora.elf";
    std::uint64_t first = 1, seeds = 100;
    std::string classes_text = "all";
    int max_shrink = 200;
    GenSettings settings;
    bool show = false;
    app.add_option("--first-seed", first, "the first seed of the range");
    app.add_option("--seeds", seeds, "how many seeds from the first");
    app.add_option("--classes", classes_text,
                   "the fault classes drawn, e.g. all, or delays,errors,silences,restarts,unsolicited,messages-in,"
                   "line-noise,no-echo,busy,swallowed (none: no modem fault at all)");
    app.add_option("--image", image, "the controller's image");
    app.add_option("--program", program, "sudora-vboard as the reproducing command names it");
    app.add_option("--shown-image", shown_image, "the image as the reproducing command names it");
    app.add_option("--max-shrink", max_shrink, "board runs a failing seed may take to shrink");
    app.add_option("--min-wash", settings.min_wash_seconds, "shortest wash, seconds");
    app.add_option("--max-wash", settings.max_wash_seconds, "longest wash, seconds");
    app.add_option("--max-faults", settings.max_faults, "most fault items in one plan");
    app.add_flag("--show", show, "print every seed's plan, script length and run time");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 prints the help or the error here and gives 0 for help. Its other codes become 2,
        // since 1 means a violating seed.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    // Runs for the default "all" too, and overwrites whatever classes the settings began with.
    if (!parse_fault_classes(classes_text, settings.classes)) {
        std::fprintf(stderr, "sudora-campaign: --classes %s: unknown class (%s)\n", classes_text.c_str(),
                     fault_class_names(kAllFaults).c_str());
        return 2;
    }
    // random_run draws the wash from min up to, but not including, max + 1, so the range must not
    // be empty: 5 and 5 always gives 5.
    if (settings.min_wash_seconds < 5 || settings.max_wash_seconds < settings.min_wash_seconds) {
        std::fprintf(stderr, "sudora-campaign: --min-wash 5 or more, --max-wash at least --min-wash\n");
        return 2;
    }

    const auto start = std::chrono::steady_clock::now();
    std::uint64_t runs = 0, failing = 0;
    std::map<std::string, int> by_invariant;
    double simulated = 0;
    for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
        const SeedResult r = run_seed(image, seed, settings, max_shrink);
        runs += static_cast<std::uint64_t>(r.runs);
        simulated += r.outcome.seconds;
        // Printed after run_seed returns, so a failing seed shows its shrunk case, not the one
        // first drawn.
        if (show)
            std::printf("seed %llu: %.0f s, wash %d s, %zu presses, plan '%s'\n", static_cast<unsigned long long>(seed),
                        r.outcome.seconds, r.run_case.wash_seconds, r.run_case.presses.size(), r.run_case.plan().c_str());
        if (!r.failed()) continue;
        ++failing;
        std::printf("VIOLATION seed %llu (%d runs to shrink)\n", static_cast<unsigned long long>(seed), r.runs);
        // Set when the plan or script was refused; that run stopped before any check, so it has no
        // violations to list.
        if (!r.outcome.error.empty()) std::printf("  error: %s\n", r.outcome.error.c_str());
        for (const auto& v : r.outcome.violations) {
            std::printf("  %s\n", vboard::check::describe(v).c_str());
            // Counts violations, not seeds: a run that breaks one invariant twice adds 2.
            ++by_invariant[v.invariant];
        }
        // The script's name carries the seed, so commands pasted from several reports don't
        // overwrite each other's script.
        std::printf("  reproduce:\n%s\n\n",
                    reproduce_command(program, shown_image, r.run_case, r.outcome.seconds,
                                      "seed" + std::to_string(seed) + ".script")
                        .c_str());
        // Output to a file or pipe is buffered; flushing makes each report visible while a long
        // range is still running.
        std::fflush(stdout);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& [name, n] : by_invariant) std::printf("broken: %s %d\n", name.c_str(), n);
    // The range is printed with its last seed included: first 1 and 500 seeds give 1-500.
    std::printf("campaign: seeds %llu-%llu classes %s: %llu seeds, %llu runs, %llu violating, %.1f s, %.2f runs/s\n",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + seeds - 1),
                fault_class_names(settings.classes).c_str(), static_cast<unsigned long long>(seeds),
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(failing), wall,
                wall > 0 ? static_cast<double>(runs) / wall : 0.0);
    return failing == 0 ? 0 : 1;
}
