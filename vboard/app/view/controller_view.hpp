// What the controller itself holds, read from its globals rather than from what it shows: the
// console line as it stands, what became of the last line it took, and its machine state. The
// console gives the operator no feedback but the ER digit, and the LCD shows only what was last
// drawn on it, so these say what the controller did when nothing visible happened.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vboard::view {

struct LcdStatus;

// Where the console line is: being typed, ended by its carriage return but not yet taken by the
// main loop (which is held up elsewhere), or taken and being carried out.
enum class LineStage { Typing, Ended, Taken };

// What the last line taken did. Accepted: a command ran (a "start" leaves the error digit as it
// was, every other accepted command sets it to 0), which may have changed nothing (a "door" line
// with any other argument than "open" or "close", "loaddt" a second time). Refused: the error digit was set to a code.
// NoMatch: no command matched; nothing changed, the error digit kept its value. NotObserved:
// the board could not watch the controller take the line.
enum class LineOutcome { Accepted, Refused, NoMatch, NotObserved };

struct TakenLine {
    double t = 0;         // simulated seconds when the line was done with
    std::string text;     // the bytes the controller took, as typed (blanks and control bytes kept)
    LineOutcome outcome = LineOutcome::NotObserved;
    int error = 0;        // the error digit afterwards
    bool changed = false; // the machine state changed (door, programme, time, detergent, run)
    std::string dropped;  // bytes typed while the line was carried out: the controller drops them
};

struct ControllerLine {
    bool known = false;        // the image has a console line buffer to read
    std::string holds;         // the bytes the line buffer holds now
    bool overflow = false;     // bytes were dropped for want of room: the line will be refused
    LineStage stage = LineStage::Typing;
    std::optional<TakenLine> last;
};

// The controller's machine state, as its variables hold it.
struct ControllerState {
    bool known = false;
    int door = 0;           // 0 open, 1 closed, 2 locked
    int programme = 0;      // 0 none, 1 Light (5 min), 2 Normal (15), 3 HeavY (30)
    int detergent = 0;
    int run = 0;            // 0 idle, 1 running, 2 paused
    bool complete = false;  // a finished wash not yet handled by the main loop
    int stage = 0;          // 0 none, 1 spin, 2 wash, 3 pre-wash
    int error = 0;
    int time = 0;           // seconds of wash left (the programme's time while idle)
    int presses_unacted = 0;  // button presses that changed no request (an image that counts them)
};

// "accepted", "door open", "door locked", "no detergent", "no wash time", "bad line", "busy".
std::string error_meaning(int code);
// Every error code with its meaning, for the help.
std::vector<std::string> error_code_lines();
// One line on the last line's outcome, e.g. "refused: ER 3 no detergent".
std::string outcome_text(const TakenLine& line);
// The bytes the controller dropped with the line, e.g. `dropped "\n"`; empty when none were.
std::string dropped_text(const TakenLine& line);
// What the line stage means for the operator, e.g. "ended; the controller is busy".
std::string stage_text(const ControllerLine& line);

// The modem link's state, read from its globals: the operation under way, what it waits for and
// its counters (modem_link.hpp in the firmware).
struct LinkState {
    bool known = false;
    int operation = 0;  // modem_activity: 0 none, 1 probe, 2 settings, 3 teardown, 4 bearer, 5 message, 6 upload
    int step = 0;       // link_step
    int waiting = 0;    // link_waiting
    unsigned messages_waiting = 0, messages_sent = 0, messages_dropped = 0, messages_unconfirmed = 0,
             messages_given_up = 0, uploads_posted = 0, uploads_skipped = 0, uploads_refused = 0,
             recoveries = 0, restarts = 0;
};
// "message step 1, waits for the prompt" / "idle".
std::string link_doing(const LinkState& s);
// "msgs 2 waiting 5 sent 0 dropped 0 unconfirmed 0 given up; uploads 3 posted 0 skipped
// 0 refused; 1 recovery 0 restarts".
std::string link_counts(const LinkState& s);

// The state in the words the LCD's status text uses ("Close", "Running", "HeavY", ...).
LcdStatus lcd_words(const ControllerState& s);
// The fields where the LCD (as last drawn) says something other than the controller holds:
// label and the controller's value, e.g. {"Run", "Running"}. Fields the LCD has not shown yet
// are left out.
std::vector<std::pair<std::string, std::string>> lcd_behind(const LcdStatus& lcd, const ControllerState& s);

}  // namespace vboard::view
