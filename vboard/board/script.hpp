// Scripted inputs for a run: one action per line at a simulated time.
//
//   # comment                     blank lines and comments are ignored; a comment may also end
//                                 a line: '#' after a blank (type a '#' there as \x23)
//   0.5   press PF4               hold a button (PF0 or PF4)
//   1.75  release PF4
//   3     press PF0 bounce 3      the contact bounces 3 times (over the button's own duration,
//   3.2   release PF0 bounce 2 8ms  or over the one given: see parts/push_button.hpp)
//   2     type settimer 5\r       text typed on the console (escapes: \r \n \t \\ \xHH)
//
// Times are seconds of simulated time from reset (a suffix "ms" gives milliseconds) and must not
// go back. A malformed line is rejected with its line number; nothing of the script runs then.
#pragma once

#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "parts/push_button.hpp"

namespace vboard {

class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ScriptAction {
    enum class Kind : std::uint8_t { Press, Release, Type };
    Cycle at = 0;
    Kind kind = Kind::Press;
    std::string argument;  // the button name, or the text to type (escapes resolved)
    int line = 0;
    // Press and release: the contact bounce of this action, when the line gives one.
    std::optional<ContactBounce> bounce;
};

std::vector<ScriptAction> parse_script(std::istream& in);

}  // namespace vboard
