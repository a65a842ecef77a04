// Faults the modem model can be told to show, so that tests (and users, from the command line)
// can check that the controller survives a modem that misbehaves.
//
// A plan is a list of faults, each active over a window of simulated time. It can be built in
// code or parsed from a compact text form, one fault per item, items separated by ';':
//
//   silent                 no output at all from power-up on (the modem hears nothing either)
//   silent@T               the same from T on (a modem that hangs mid-wash)
//   recover@T              every fault of the plan ends at T: the modem answers again, keeping
//                          its settings (echo, text mode, bearer) but dropping the exchange that
//                          was under way when it went silent
//   error=PREFIX           "ERROR" instead of the answer to every command line that starts with
//                          PREFIX (case-insensitive, e.g. error=AT+SAPBR=1); the command is not
//                          carried out
//   error#N                "ERROR" for the N-th command line the modem receives (1-based)
//   no-prompt              AT+CMGS is swallowed: no "> " prompt, no answer at all
//   no-download            AT+HTTPDATA is swallowed: no "DOWNLOAD", no answer at all
//   drop=P | drop/N        each byte the modem sends is lost with probability P, or every N-th
//   corrupt=P | corrupt/N  each byte the modem sends has one bit flipped (probability / N-th)
//   rx-drop=..., rx-corrupt=...   the same for the bytes the modem receives from the chip
//   slow*X                 every answer delay multiplied by X
//   slow+MS                every answer delay lengthened by MS milliseconds
//   urc@T=TEXT             the unsolicited line TEXT (e.g. RING, +CMTI: "SM",1) sent at T
//   urc#N=TEXT             TEXT sent right after the echo of the N-th command, before its answer
//   seed=S                 seed of the generator behind the probabilities (default 1)
//
// Every item but recover, urc and seed may end in @T to start at T instead of at power-up.
// T is in seconds of simulated time ("12.5", "12.5s") or milliseconds ("1500ms").
// Example: --modem-fault 'silent@40;recover@100' --modem-fault 'urc#7=RING'
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace vboard {

enum class ModemFaultKind : std::uint8_t {
    Silent,
    ErrorForPrefix,
    ErrorForNth,
    NoPrompt,
    NoDownload,
    DropTx,
    CorruptTx,
    DropRx,
    CorruptRx,
    SlowFactor,
    SlowExtra,
    UrcAt,
    UrcAfterEcho,
};

struct ModemFault {
    ModemFaultKind kind = ModemFaultKind::Silent;
    Cycle from = 0;              // active from this cycle ...
    std::string text;            // command prefix (ErrorForPrefix) or unsolicited line (Urc*)
    std::uint64_t nth = 0;       // ErrorForNth / UrcAfterEcho: command number; Drop/Corrupt: every n-th
    double probability = 0.0;    // Drop/Corrupt when nth == 0
    double factor = 1.0;         // SlowFactor
    Cycle extra = 0;             // SlowExtra
};

struct ModemFaultPlan {
    std::vector<ModemFault> faults;
    Cycle recover_at = kNever;   // ... until this cycle, for every fault
    std::uint64_t seed = 1;

    bool empty() const { return faults.empty(); }
    // Appends the items of another plan (a later recover@ or seed= wins).
    void merge(const ModemFaultPlan& other);
};

struct ModemFaultParseResult {
    std::optional<ModemFaultPlan> plan;
    std::string error;  // what is wrong and where, when plan is empty
};

// Parses the text form above. Never throws; bad input gives a message naming the item.
ModemFaultParseResult parse_modem_faults(std::string_view text);

// The text form of a plan (parses back to the same plan).
std::string describe(const ModemFaultPlan& plan);

// Small deterministic generator (splitmix64): the same seed gives the same faults on every
// machine and library, unlike the distributions of <random>.
class ModemFaultRandom {
public:
    explicit ModemFaultRandom(std::uint64_t seed = 1) : state_(seed) {}
    std::uint64_t next();
    double uniform();  // [0, 1)

private:
    std::uint64_t state_;
};

}  // namespace vboard
