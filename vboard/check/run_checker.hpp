// The invariants a run of the controller keeps, whatever its modem does, checked on what the run
// left behind (run_record.hpp). Each violation names its invariant, so that a campaign can sort
// them:
//
//   press-stops-motor       a press while the motor runs stops it within 50 ms
//   completion-stops-motor  the motor stops within 1.05 s of the remaining time reaching 0
//   typed-byte-lost         no byte typed on the console is lost (no UART0 overrun)
//   fault-reported          no fault, stack overflow, reset or LCD timing violation is reported
//   message-once-in-order   every delivered message is one event's, to the recipient, at most
//                           once, in the order of the events and not before its event
//   messages-after-recovery after the modem's last fault ends, every event's message is
//                           delivered within the recovery bound (a little more per message
//                           still waiting), but for those the link counted as dropped, given
//                           up or unconfirmed
//   line-into-busy-modem    no command line (nor any byte that aborts one) reaches the modem
//                           while it still carries out a command within that command's bound
//   escape-outside-entry    no ESC reaches the modem outside message text or request data
//   body-before-download    no request data goes before the modem's DOWNLOAD has been sent (or
//                           an unsolicited DOWNLOAD line after the command: no link can tell)
//   post-without-body       no POST without a body sent since the last POST in the same HTTP
//                           session (a body damaged on the line still went; the cloud's record
//                           of it is judged below)
//   cloud-record-refused    no record reaches the cloud empty (a field missing or blank) or
//                           refused (bad key, too soon after the last one), but for a body the
//                           modem took otherwise than the chip sent it (a byte lost or changed
//                           on its way in: data entry has no echo, and the service answers 200
//                           to a refusal too, so no link can see or count it), when a later
//                           upload was accepted while the wash went on (if it went on for two
//                           ticks and an exchange after the refusal and the faults' end)
//   uploads-resume          from the link's recovery on, while a wash is on, an upload is
//                           accepted within two ticks (and a POST's exchange) of the last one
//   digits-freeze           while the wash runs the display shows three digits and changes at
//                           least every tens of seconds
//
// The controller's events (start, pause, resume, abort, completion) are read from its machine
// state as it changed: run state 0 to 1 is a start, 1 to 2 a pause, 2 to 1 a resume, a wash that
// ends with the state reset (door and detergent 0) an abort, otherwise a completion; an idle
// state that is reset within 200 ms of a press of PF4 is an abort while idle (one that was reset
// already shows nothing).
#pragma once

#include <string>
#include <vector>

#include "check/run_record.hpp"

namespace vboard::check {

// The longest a command may run, as the link bounds its wait for it: a line sent to the modem
// after that counts as a recovery, not as a line into a busy modem.
struct CommandBound {
    std::string prefix;  // of the command line that runs (case-insensitive)
    Cycle bound = 0;
};

struct CheckLimits {
    Cycle press_stop = cycles_from_ms(50);
    Cycle completion_stop = cycles_from_seconds(1.05);
    // From the end of the modem's last fault to normal operation: the longest wait the link may
    // still be in (the bearer's 85 s) run out, then the link's own recovery bound (25 s,
    // RECOVERY_BOUND_MS: the modem probed back to command mode and its settings applied).
    Cycle recovery_bound = cycles_from_seconds(85 + 25);
    Cycle per_message = cycles_from_seconds(5);  // each message still waiting then: prompt, text, delivery
    Cycle tick = cycles_from_seconds(30);
    Cycle upload_exchange = cycles_from_seconds(15);  // tick to the cloud's record
    Cycle digit_change = cycles_from_seconds(11);
    // Longest first; anything else is bounded by `default_bound`.
    std::vector<CommandBound> command_bounds = {
        {"AT+SAPBR=1", cycles_from_seconds(85)}, {"AT+CMGS", cycles_from_seconds(60)},
        {"AT+CGATT", cycles_from_seconds(10)},   {"AT+CFUN", cycles_from_seconds(10)},
    };
    Cycle default_bound = cycles_from_seconds(5);
};

struct Violation {
    std::string invariant;  // one of the names above
    Cycle cycle = 0;        // where it shows
    std::string detail;
};

// The five messages, in their words on the phone.
struct ControllerEvent {
    Cycle cycle = 0;
    std::string message;
};
// `presses`: the board's events (the button presses among them tell an abort while idle from a
// state that the console's lines brought back to all zero, "door open" after an abort).
std::vector<ControllerEvent> controller_events(const std::vector<ControllerSample>& samples,
                                               const std::vector<Event>& presses);

std::vector<Violation> check_run(const RunRecord& run, const CheckLimits& limits = {});

// "invariant at 12.345 s: detail"
std::string describe(const Violation& v);

}  // namespace vboard::check
