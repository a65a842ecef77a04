/*
 * Turns the text of a script into a list of timed actions, or into one error that names the line.
 * parse_script splits the text into numbered items and gives each to read_action, which takes
 * words off the front and checks them in turn. Whatever is wrong with a line is thrown as a
 * BadLine, which does not know its line number; parse_script adds that and rethrows it as a
 * ScriptError. The actions come back in script order with times that never decrease.
 */
#include "board/script.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "core/item_list.hpp"

namespace vboard {

namespace {

// Thrown out of the reading of one line; the list's reader names the line.
struct BadLine {
    std::string why;
};

// Being noreturn, it ends the reading of the line, so callers go on as if their check had passed.
[[noreturn]] void fail(const std::string& why) { throw BadLine{why}; }

Cycle script_time(std::string_view word) {
    const auto c = read_time(word);
    if (!c) fail(not_a_time(word));
    return *c;
}

std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out.push_back(s[i]);
            continue;
        }
        // Steps onto the character after the backslash; without the test, a text ending in a
        // backslash would be read past its end.
        if (++i == s.size()) fail("a backslash ends the text");
        switch (s[i]) {
            case 'r': out.push_back('\r'); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case '\\': out.push_back('\\'); break;
            case 'x': {
                const auto hex = s.substr(i + 1, 2);
                unsigned value = 0;
                const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
                // from_chars is content with a single digit, so `\x4g` would read as 4; comparing
                // `end` shows that both characters were used. The size is tested first, for a text
                // that ends after `\x4`.
                if (hex.size() != 2 || ec != std::errc{} || end != hex.data() + 2 || hex[0] == '+' || hex[0] == '-')
                    fail("\\x needs two hex digits");
                out.push_back(static_cast<char>(value));
                // `i` stands on the 'x', so this moves it to the second digit and the loop's own
                // increment goes past it: `\x23` becomes the one character '#'.
                i += 2;
                break;
            }
            default: fail(std::string("unknown escape \\") + s[i]);
        }
    }
    return out;
}

// The next blank-separated word of `rest`, taken off it ("" at the end).
std::string_view next_word(std::string_view& rest) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    // The last word has no blank after it, and the npos then found is cut down to what is left.
    const auto end = std::min(rest.find_first_of(" \t"), rest.size());
    const auto word = rest.substr(0, end);
    // The blank that ended the word stays in `rest`. The type action counts on this: it drops
    // exactly one blank, so further blanks before the text are typed.
    rest.remove_prefix(end);
    return word;
}

ScriptAction read_action(std::string_view text) {
    std::string_view rest = text;
    const std::string_view when = next_word(rest);
    const std::string_view verb = next_word(rest);
    // Words are taken in order, so an empty verb also covers a line without a time.
    if (verb.empty()) fail("expected \"<time> <action> ...\"");
    ScriptAction a;
    a.at = script_time(when);
    if (verb == "press" || verb == "release") {
        const std::string_view button = next_word(rest);
        const std::string_view extra = next_word(rest);
        if (button != "PF0" && button != "PF4") fail("the buttons are PF0 and PF4, not \"" + std::string(button) + "\"");
        if (extra == "bounce") {
            // "bounce N [DURATION]"
            const std::string_view count = next_word(rest);
            const std::string_view duration = next_word(rest);
            const std::string_view more = next_word(rest);
            ContactBounce b;
            // A missing duration is passed on as nullopt, not as an empty text to be read as a
            // time.
            const auto given = duration.empty() ? std::nullopt : std::optional(duration);
            if (const std::string why = read_contact_bounce(count, given, b); !why.empty()) fail(why);
            if (!more.empty()) fail("unexpected \"" + std::string(more) + "\" after the bounce");
            // Set only when the line gives a bounce; left empty, the button's own bounce is used
            // when the action runs.
            a.bounce = b;
        } else if (!extra.empty()) {
            fail("unexpected \"" + std::string(extra) + "\" after the button (only \"bounce N [DURATION]\")");
        }
        a.kind = verb == "press" ? ScriptAction::Kind::Press : ScriptAction::Kind::Release;
        a.argument = std::string(button);
    } else if (verb == "type") {
        // The text is everything after "type " as written, escapes resolved.
        if (!rest.empty()) rest.remove_prefix(1);
        a.kind = ScriptAction::Kind::Type;
        a.argument = unescape(rest);
        if (a.argument.empty()) fail("nothing to type");
    } else {
        fail("unknown action \"" + std::string(verb) + "\" (press, release, type)");
    }
    return a;
}

}  // namespace

std::vector<ScriptAction> parse_script(std::istream& in) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<ScriptAction> actions;
    Cycle last = 0;
    for (const ListItem& line : split_items(text, kScriptLines)) {
        try {
            ScriptAction a = read_action(line.text);
            a.line = line.number;
            // Equal times are allowed, so two actions may share a moment: 0.5 after 0.5 passes,
            // 0.4 after 0.5 fails. The throw is inside the try, so this error gets its line number
            // too.
            if (a.at < last) fail("time goes back");
            last = a.at;
            actions.push_back(std::move(a));
        } catch (const BadLine& bad) {
            // The actions read so far are dropped with the exception, so a caller gets the whole
            // script or nothing.
            throw ScriptError(item_error(kScriptLines, line, bad.why));
        }
    }
    return actions;
}

}  // namespace vboard
