#include "board/script.hpp"
#include "core/sim_time.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace vboard {

namespace {

[[noreturn]] void fail(int line, const std::string& why) {
    throw ScriptError("script line " + std::to_string(line) + ": " + why);
}

// The board's one reader of times (core/sim_time.hpp), as the fault plans read theirs.
Cycle parse_time(const std::string& word, int line) {
    const auto c = parse_sim_time(word);
    if (!c) fail(line, "\"" + word + "\" is not a time in seconds");
    return *c;
}

std::string unescape(const std::string& s, int line) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out.push_back(s[i]);
            continue;
        }
        if (++i == s.size()) fail(line, "a backslash ends the text");
        switch (s[i]) {
            case 'r': out.push_back('\r'); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case '\\': out.push_back('\\'); break;
            case 'x': {
                if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
                    fail(line, "\\x needs two hex digits");
                out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
                i += 2;
                break;
            }
            default: fail(line, std::string("unknown escape \\") + s[i]);
        }
    }
    return out;
}

// The line without its comment: a '#' at the start or after a blank begins one, and the blanks
// before it go with it. (A '#' to type after a blank is written \x23.)
std::string without_comment(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '#' || (i > 0 && text[i - 1] != ' ' && text[i - 1] != '\t')) continue;
        const std::size_t end = text.find_last_not_of(" \t", i == 0 ? 0 : i - 1);
        return i == 0 || end == std::string::npos ? std::string() : text.substr(0, end + 1);
    }
    return text;
}

}  // namespace

std::vector<ScriptAction> parse_script(std::istream& in) {
    std::vector<ScriptAction> actions;
    std::string text;
    int line = 0;
    Cycle last = 0;
    while (std::getline(in, text)) {
        ++line;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        text = without_comment(text);
        if (text.find_first_not_of(" \t") == std::string::npos) continue;
        std::istringstream words(text);
        std::string when, verb;
        words >> when >> verb;
        if (verb.empty()) fail(line, "expected \"<time> <action> ...\"");
        ScriptAction a;
        a.line = line;
        a.at = parse_time(when, line);
        if (a.at < last) fail(line, "time goes back");
        last = a.at;
        if (verb == "press" || verb == "release") {
            std::string button, extra;
            words >> button >> extra;
            if (button != "PF0" && button != "PF4") fail(line, "the buttons are PF0 and PF4, not \"" + button + "\"");
            if (extra == "bounce") {
                // "bounce N [DURATION]"
                std::string count, duration, more;
                words >> count >> duration >> more;
                char* end = nullptr;
                const long n = std::strtol(count.c_str(), &end, 10);
                if (count.empty() || *end != '\0' || n < 0 || n > 1000) fail(line, "\"bounce\" needs a count of 0-1000");
                ContactBounce b;
                b.bounces = static_cast<int>(n);
                if (!duration.empty()) {
                    b.duration = parse_time(duration, line);
                    if (b.duration == 0 && n > 0) fail(line, "a bounce needs a duration above 0");
                }
                if (!more.empty()) fail(line, "unexpected \"" + more + "\" after the bounce");
                a.bounce = b;
            } else if (!extra.empty()) {
                fail(line, "unexpected \"" + extra + "\" after the button (only \"bounce N [DURATION]\")");
            }
            a.kind = verb == "press" ? ScriptAction::Kind::Press : ScriptAction::Kind::Release;
            a.argument = button;
        } else if (verb == "type") {
            // The text is everything after "type " as written, escapes resolved.
            const std::size_t at = text.find("type", text.find(when) + when.size());
            std::string rest = text.substr(at + 4);
            if (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.erase(0, 1);
            a.kind = ScriptAction::Kind::Type;
            a.argument = unescape(rest, line);
            if (a.argument.empty()) fail(line, "nothing to type");
        } else {
            fail(line, "unknown action \"" + verb + "\" (press, release, type)");
        }
        actions.push_back(std::move(a));
    }
    return actions;
}

}  // namespace vboard
