// Random modems for the controller: RapidCheck draws a modem fault plan from the whole fault
// vocabulary (answer times up to 1.2 times each of the link's bounds, restarts and silences at any
// moment, ERROR to any command, unsolicited lines and incoming messages anywhere with any
// printable text, lost and damaged bytes both ways at low rates, missing echo, each busy
// behaviour) together with what the operator does (the wash started, typed lines, presses with
// bounce), runs the controller's image on the virtual board exactly as
//
//   sudora-vboard IMAGE --for S --check --wash-seconds W --modem-fault PLAN --script FILE
//
// runs it, and checks the run's invariants (check/run_checker.hpp). A run is drawn from its seed
// alone; a run that breaks an invariant is shrunk (RapidCheck's shrinks of the draw, kept while
// the same invariant still breaks) and given back as that command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <rapidcheck.h>

#include "check/run_checker.hpp"

namespace sudora::campaign {

// The kinds of modem fault the generator draws (bits of FaultClasses).
enum FaultClass : std::uint32_t {
    kDelays = 1u << 0,       // answer times from 0 to 1.2 times the link's bound for them
    kErrors = 1u << 1,       // ERROR to the N-th command or to a command's every line
    kSilences = 1u << 2,     // the modem says and hears nothing from a moment on
    kRestarts = 1u << 3,     // the modem restarts at a moment
    kUnsolicited = 1u << 4,  // unsolicited lines anywhere: at a time, after an echo, a prompt, an end
    kMessagesIn = 1u << 5,   // incoming messages (+CMT and a text line) at the same places
    kLineNoise = 1u << 6,    // bytes lost or damaged, both ways, at low rates
    kNoEcho = 1u << 7,       // echo missing for every line, or for one command's
    kBusy = 1u << 8,         // lines that come while a command runs: buffered, lost, or aborting it
    kSwallowed = 1u << 9,    // AT+CMGS or AT+HTTPDATA taken without a prompt or an answer
    kAllFaults = (1u << 10) - 1,
};
using FaultClasses = std::uint32_t;

// Parses "delays,errors,..." or "all" (names as the enum's, lower-case, without the k); false on
// a name it does not know.
bool parse_fault_classes(const std::string& text, FaultClasses& out);
std::string fault_class_names(FaultClasses classes);

struct GenSettings {
    FaultClasses classes = kAllFaults;
    int min_wash_seconds = 20;
    int max_wash_seconds = 120;
    int max_faults = 5;
    int max_pauses = 3;
    int max_typed_lines = 3;
};

struct Press {
    std::int64_t at_ms = 0;  // from power-up
    std::string button;      // PF0 or PF4
    int bounces = 0;
    int hold_ms = 50;
};
struct TypedLine {
    std::int64_t at_ms = 0;
    std::string text;  // ends with CR
};

// One drawn run: what sudora-vboard is given.
struct RunCase {
    int wash_seconds = 30;
    std::vector<std::string> faults;  // items of --modem-fault
    std::int64_t recover_ms = -1;     // recover@ (-1: none)
    std::vector<Press> presses;
    std::vector<TypedLine> lines;
    std::int64_t last_action_ms = 0;

    std::string plan() const;    // the --modem-fault text
    std::string script() const;  // the --script file's text
};

rc::Gen<RunCase> random_run(const GenSettings& settings);

struct RunOutcome {
    std::vector<vboard::check::Violation> violations;
    double seconds = 0;  // the run's --for
    std::string error;   // the case could not be run (a bad plan: a fault of the generator)
};

// Runs the case on the image to its end (when everything is done, or at the latest the recovery
// bound after the last fault and the wash) and checks it.
RunOutcome run_checked(const std::string& image, const RunCase& run, const vboard::check::CheckLimits& limits = {});

// The shell commands that reproduce the run: the script written by a here-document, then
// sudora-vboard. `program` and `image` as the reader will call them.
std::string reproduce_command(const std::string& program, const std::string& image, const RunCase& run,
                              double seconds, const std::string& script_name);

struct SeedResult {
    std::uint64_t seed = 0;
    RunCase run_case;     // as drawn, or shrunk when it failed
    RunOutcome outcome;   // of `run_case`
    int runs = 0;         // board runs it took, shrinking included
    bool failed() const { return !outcome.violations.empty() || !outcome.error.empty(); }
};

// Draws the run of `seed`, runs it, and shrinks it while it still breaks the invariant it broke
// first (at most `max_shrink_runs` runs).
SeedResult run_seed(const std::string& image, std::uint64_t seed, const GenSettings& settings,
                    int max_shrink_runs = 200, const vboard::check::CheckLimits& limits = {});

}  // namespace sudora::campaign
