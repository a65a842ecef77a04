/*
 * Splits a text into its items and reads the numbers, times and start marks inside them. Items are
 * views into the caller's text, so that text must outlive them. The readers accept a field only if
 * all of it parses and report failure as an empty optional, leaving the caller to build the
 * message with item_error.
 */
#include "core/item_list.hpp"

#include <charconv>
#include <cmath>

#include "core/sim_time.hpp"
#include "core/text.hpp"

namespace vboard {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The item without its comment: a '#' at the start or after a blank begins one, and the blanks
// before it go with it.
std::string_view without_comment(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "a#b" is kept whole, while "a #b" is cut to "a " and the caller trims the blank.
        if (text[i] != '#' || (i > 0 && !blank(text[i - 1]))) continue;
        return text.substr(0, i);
    }
    return text;
}

}  // namespace

std::vector<ListItem> split_items(std::string_view text, const ItemListForm& form) {
    std::vector<ListItem> items;
    int number = 0;
    // `pos` passes the end only after the last item, so an empty text still makes one pass, which
    // yields nothing.
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t end = text.find(form.separator, pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view item = text.substr(pos, end - pos);
        pos = end + 1;
        // Counted before empty items are dropped: "a;;b" gives items 1 and 3.
        ++number;
        // Done first because '\r' is not a blank here; left in place, it would make an empty line
        // count as an item.
        if (form.separator == '\n' && item.ends_with('\r')) item.remove_suffix(1);
        if (form.comments) {
            // With a comment the blanks before it go too; without one a typed text's end stays.
            const std::string_view kept = without_comment(item);
            if (kept.size() != item.size()) item = trim_blanks(kept);
        }
        while (!item.empty() && blank(item.front())) item.remove_prefix(1);
        if (!form.keep_trailing_blanks) item = trim_blanks(item);
        if (!item.empty()) items.push_back({item, number});
    }
    return items;
}

std::string item_error(const ItemListForm& form, const ListItem& item, std::string_view why) {
    return "bad " + std::string(form.noun) + " " + std::to_string(item.number) + " '" + std::string(item.text) + "': " +
           std::string(why);
}

std::optional<std::uint64_t> read_whole(std::string_view s, std::uint64_t lo, std::uint64_t hi) {
    std::uint64_t v = 0;
    const auto* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v);
    // The `p != end` test refuses trailing characters such as "12x"; a value too big for 64 bits
    // sets `ec`.
    if (s.empty() || ec != std::errc{} || p != end || v < lo || v > hi) return std::nullopt;
    return v;
}

std::optional<double> read_number(std::string_view s, double lo, double hi, bool plus_sign) {
    if (plus_sign && s.starts_with('+')) s.remove_prefix(1);
    double v = 0;
    const auto* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v);
    // from_chars also accepts "inf" and "nan", and NaN would slip through both range comparisons,
    // hence the isfinite test.
    if (s.empty() || ec != std::errc{} || p != end || !std::isfinite(v) || v < lo || v > hi) return std::nullopt;
    return v;
}

std::optional<Cycle> read_time(std::string_view s) { return parse_sim_time(s); }

std::string not_a_time(std::string_view s) {
    return "'" + std::string(s) +
           "' is not a time (seconds, e.g. 12.5 or 12.5s, or milliseconds, e.g. 1500ms; at most 1e9 s)";
}

std::optional<StartedItem> split_start(std::string_view item, std::string& error) {
    // The last '@' counts, so "a@b@5s" gives the body "a@b" and a start of 5 s.
    const auto at = item.rfind('@');
    if (at == std::string_view::npos) return StartedItem{item, std::nullopt};
    const auto t = read_time(item.substr(at + 1));
    if (!t) {
        error = "after '@': " + not_a_time(item.substr(at + 1));
        return std::nullopt;
    }
    return StartedItem{item.substr(0, at), *t};
}

}  // namespace vboard
