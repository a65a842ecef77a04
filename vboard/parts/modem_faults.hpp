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
//                          was under way when it went silent (a restart@ after T still comes)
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
//   urc:PREFIX=TEXT        TEXT sent right after the echo of the next command line that starts
//                          with PREFIX (once; e.g. urc:AT+SAPBR=1=+CPIN: READY)
//   urc-prompt:PREFIX=TEXT TEXT sent right after the prompt of the next command that starts with
//                          PREFIX and has one: after "> " (AT+CMGS, inside the message text
//                          entry) or after "DOWNLOAD" (AT+HTTPDATA, while the data is awaited)
//   urc-end:PREFIX=TEXT    TEXT sent right after the end of the message text (its 0x1A or ESC)
//                          or of the request data of the next command that starts with PREFIX
//                          and takes them: before "+CMGS: mr" and OK, or before the data's OK
//   cmt@T=TEXT, cmt#N=TEXT, cmt:PREFIX=TEXT, cmt-prompt:PREFIX=TEXT, cmt-end:PREFIX=TEXT
//                          the same places for an incoming message: the line
//                          +CMT: "+15550100002","","26/12/18,10:00:00+00" followed by the text
//                          line TEXT (which may be anything printable, e.g. "OK" or ">")
//   restart@T              the modem restarts at T: what is on its way out is cut off, the
//                          exchange under way is dropped (a message text entry or request data
//                          input abandoned, a running command unanswered), its settings are back
//                          at power-up (echo on, text mode off, verbose errors as at power-up),
//                          not attached, no bearer (its profile forgotten), no HTTP service; the
//                          power-up lines follow (RDY ... SMS Ready, at the power-up delays from
//                          T). A restart also ends every silence under way at T
//   no-echo                command lines are answered but not echoed while echo is on; nor is
//                          message text
//   no-echo=PREFIX         the same for the command lines that start with PREFIX (and the message
//                          text of an AT+CMGS line that does); with the per-byte echo style the
//                          bytes of such a line are not echoed from where the line so far starts
//                          with PREFIX
//   busy=buffer|lose|abort what the modem does with a command line that arrives while it still
//                          carries out one (from its CR, or a message's 0x1A, to its final
//                          answer). buffer (the default, and what a plan without busy= does):
//                          the line waits and is carried out after the answer, up to 8 lines
//                          (more are lost). lose: the line is discarded, unechoed and unanswered.
//                          abort: as V.250 lets a modem abort a command on any character, every
//                          command is taken as abortable: a byte received 125 ms or more after
//                          the command's CR (or 0x1A) ends it at once with "ERROR" and without
//                          its effect (a bearer not opened, a message not delivered); that byte
//                          is discarded and the following ones start a new line. Bytes inside
//                          the 125 ms are ignored, as V.250 says
//   delay:NAME=TIME        from then on the delay NAME of ModemTiming (the names of --modem-delay:
//                          simple, attach, bearer_open, sms_prompt, sms_delivery, ...) is TIME
//   delay:PREFIX=TIME      the first answer to a command line that starts with PREFIX (which
//                          starts with AT) comes TIME after its CR: its final result, or its
//                          prompt for AT+CMGS ("> ") and AT+HTTPDATA ("DOWNLOAD"). The time from
//                          a message's 0x1A to its +CMGS and OK is delay:sms_delivery=TIME
//   seed=S                 seed of the generator behind the probabilities (default 1)
//
// Every item but recover, restart, the timed and numbered urc and cmt and seed may end in @T to
// start at T instead of at power-up (the prefixed urc and cmt items put it after the PREFIX:
// urc:AT+CMGS@60=RING). T and TIME are in seconds of simulated time ("12.5", "12.5s")
// or milliseconds ("1500ms").
// A PREFIX is matched case-insensitively against the start of the command line; PREFIX and TEXT
// of the prefixed urc and cmt items are split at the last '=' (so TEXT holds no '='), TEXT holds
// no ';' and no control character (blanks at the ends of an item are trimmed). Several delay
// items for the same command: the longest matching PREFIX wins, then the later item; slow*X and
// slow+MS apply on top of any delay.
// Example: --modem-fault 'silent@40;recover@100' --modem-fault 'urc#7=RING'
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "parts/modem_timing.hpp"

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
    UrcOnCommand,   // after the echo of the next command line starting with `prefix`
    UrcAtPrompt,    // after the prompt of the next such command
    UrcAtEnd,       // after the end of its message text or request data
    Restart,
    NoEcho,
    Busy,
    DelayNamed,     // `delay_field` becomes `delay`
    DelayCommand,   // the first answer to a line starting with `prefix` comes `delay` after it
};

// What the modem does with a command line that arrives while it still carries out one.
enum class ModemBusyMode : std::uint8_t { Buffer, Lose, Abort };

struct ModemFault {
    ModemFaultKind kind = ModemFaultKind::Silent;
    Cycle from = 0;              // active from this cycle ...
    std::string text;            // command prefix (ErrorForPrefix) or unsolicited line (Urc*)
    std::uint64_t nth = 0;       // ErrorForNth / UrcAfterEcho: command number; Drop/Corrupt: every n-th
    double probability = 0.0;    // Drop/Corrupt when nth == 0
    double factor = 1.0;         // SlowFactor
    Cycle extra = 0;             // SlowExtra
    std::string prefix;          // command prefix of UrcOnCommand, UrcAtPrompt, UrcAtEnd, NoEcho, DelayCommand
    bool message = false;        // Urc*: an incoming message (+CMT line and `text` as its text line)
    ModemBusyMode busy = ModemBusyMode::Buffer;   // Busy
    Cycle ModemTiming::* delay_field = nullptr;   // DelayNamed
    Cycle delay = 0;                              // DelayNamed, DelayCommand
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
