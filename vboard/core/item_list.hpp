// Lists of items as the board's text inputs write them: a fault plan is items separated by ';'
// (a modem's misbehaviour, a hardware fault), a script is one item a line with '#' comments.
// One reader splits them all and one set of value readers reads their fields, so that blanks,
// empty items, numbers, times and the messages for a bad item are the same in every form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace vboard {

struct ItemListForm {
    std::string_view noun;           // what an item is called in a message: "modem fault", "script line"
    char separator = ';';
    bool comments = false;           // '#' at an item's start or after a blank begins a comment
    bool keep_trailing_blanks = false;  // a script's typed text may end in blanks
};

inline constexpr ItemListForm kModemFaultList{.noun = "modem fault"};
inline constexpr ItemListForm kHardwareFaultList{.noun = "fault"};
inline constexpr ItemListForm kScriptLines{.noun = "script line", .separator = '\n', .comments = true,
                                           .keep_trailing_blanks = true};

struct ListItem {
    std::string_view text;  // without leading blanks, its comment or (unless kept) trailing blanks
    int number = 0;         // 1-based place in the list (a script's line number), empty items counted
};

// The non-empty items of `text`, in order. A '\r' before a '\n' separator is dropped (a script
// written on Windows). A '#' to keep after a blank is written by the form's own escape.
std::vector<ListItem> split_items(std::string_view text, const ItemListForm& form);

// The message for a bad item: "bad modem fault 2 'drop=7': expected ...". It names the item as
// written and where it stands, so that one bad item in a long list is found at once.
std::string item_error(const ItemListForm& form, const ListItem& item, std::string_view why);

// --- the fields of an item -------------------------------------------------------------------------

// A whole number of decimal digits only (no sign, no blank) from `lo` to `hi`.
std::optional<std::uint64_t> read_whole(std::string_view s, std::uint64_t lo = 0, std::uint64_t hi = UINT64_MAX);

// A finite decimal number from `lo` to `hi` (no blank; a leading '+' only when `plus_sign`).
std::optional<double> read_number(std::string_view s, double lo, double hi, bool plus_sign = false);

// A simulated time: "12.5", "12.5s" or "1500ms", at most kMaxTimeSeconds (core/sim_time.hpp).
std::optional<Cycle> read_time(std::string_view s);
// Why `s` is not a time, for a message.
std::string not_a_time(std::string_view s);

// "BODY@T" split at its last '@': the body and the time from which it holds (nullopt without
// an '@'). `error` is set, and the result empty, when what follows the '@' is not a time.
struct StartedItem {
    std::string_view body;
    std::optional<Cycle> from;
};
std::optional<StartedItem> split_start(std::string_view item, std::string& error);

}  // namespace vboard
