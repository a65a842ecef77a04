/*
 * Cuts one window out of a value-change dump: the edges of the chosen one-bit wires, and the bytes
 * on each serial line, chosen or not. The header is read first, to learn which short code stands
 * for which wire; the changes are then read in a single pass that stores wire edges at once and
 * gathers serial changes to be decoded after it. The result leaves either as JSON or as a smaller
 * dump that holds the chosen wires alone. Times are picoseconds of the run throughout, and nothing
 * is kept between calls.
 */
#include "web/trace_window.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string_view>

namespace vboard::web {

// The length test asks for at least one character between "uart" and the ending: "uart0_rx" has 8
// and passes, "uart_rx" has 7 and does not. That character is not checked to be a digit.
bool is_serial_line(const std::string& w) {
    return w.size() >= 8 && w.starts_with("uart") && (w.ends_with("_rx") || w.ends_with("_tx"));
}

namespace {

// The dump's lines, read in large blocks.
class LineReader {
public:
    explicit LineReader(std::FILE* f) : f_(f) {}
    // The view handed out points into buffer_ and lasts only until the next call, which may erase
    // or append; text that must live longer has to be copied.
    bool next(std::string_view& line) {
        for (;;) {
            const auto nl = buffer_.find('\n', pos_);
            if (nl != std::string::npos) {
                line = std::string_view(buffer_).substr(pos_, nl - pos_);
                pos_ = nl + 1;
                return true;
            }
            // Lines already handed out go, but the unfinished one at the end stays, so that a line
            // split between two blocks is joined by the append below.
            buffer_.erase(0, pos_);
            pos_ = 0;
            char block[1 << 16];
            const std::size_t n = std::fread(block, 1, sizeof block, f_);
            if (n == 0) {
                // At the end of the file, text without a final newline still counts as a line; the
                // call after it finds the buffer empty and returns false.
                if (buffer_.empty()) return false;
                line = buffer_;
                pos_ = buffer_.size();
                return true;
            }
            buffer_.append(block, n);
        }
    }

private:
    std::FILE* f_;
    std::string buffer_;
    std::size_t pos_ = 0;
};

struct Edges {
    int value = 0;
    std::vector<std::pair<std::uint64_t, int>> changes;  // every change, for a serial line
};

// 8N1 from a serial line's changes: each falling edge while idle starts a frame; the bits are
// read at their middles.
std::vector<TraceWindow::Byte> decode_serial(const std::vector<std::pair<std::uint64_t, int>>& changes, int initial,
                                             double bit_ps) {
    std::vector<TraceWindow::Byte> bytes;
    std::size_t i = 0;
    // Must be asked for rising times within a frame, since i never goes back. Past the last change
    // the line is taken to keep its last level, which is how a frame at the very end of the dump
    // gets its remaining bits.
    auto level_at = [&](std::uint64_t t) {
        // The last change at or before t (changes are in time order; i only moves forward).
        while (i + 1 < changes.size() && changes[i + 1].first <= t) ++i;
        if (changes.empty() || changes[0].first > t) return initial;
        return changes[i].second;
    };
    std::size_t scan = 0;
    while (scan < changes.size()) {
        // Only a real fall from high to low starts a frame. A change to 1, a 0 repeated after a 0,
        // and a first 0 on a line that was low from the start are passed over.
        if (changes[scan].second != 0 || (scan > 0 && changes[scan - 1].second == 0) || (scan == 0 && initial == 0)) {
            ++scan;
            continue;
        }
        const std::uint64_t start = changes[scan].first;
        i = scan;
        TraceWindow::Byte b;
        b.start_ps = start;
        // Bit 0 has its middle 1.5 bit times after the falling edge, because the start bit takes
        // the first whole one; bit 7 is read at 8.5. For 0x41 the line is high at 1.5 and 7.5,
        // which sets bits 0 and 6.
        for (int bit = 0; bit < 8; ++bit)
            if (level_at(start + static_cast<std::uint64_t>(std::llround((1.5 + bit) * bit_ps)))) b.value |= static_cast<std::uint8_t>(1 << bit);
        const std::uint64_t stop_middle = start + static_cast<std::uint64_t>(std::llround(9.5 * bit_ps));
        b.framing_error = level_at(stop_middle) == 0;
        b.end_ps = start + static_cast<std::uint64_t>(std::llround(10 * bit_ps));
        bytes.push_back(b);
        // The next frame starts with a falling edge after the middle of this one's stop bit.
        while (scan < changes.size() && changes[scan].first <= stop_middle) ++scan;
        // After a framing error the line may still be low: wait for it to go high first.
        while (scan < changes.size() && changes[scan].second == 0 && (scan == 0 || changes[scan - 1].second == 0)) ++scan;
    }
    return bytes;
}

}  // namespace

std::optional<TraceWindow> read_trace_window(const std::string& path, const TraceRequest& request, std::string& error) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) {
        error = "the dump cannot be read";
        return std::nullopt;
    }
    TraceWindow w;
    w.from_ps = request.from_ps;
    w.to_ps = request.to_ps;
    LineReader reader(f.get());
    std::string_view line;

    // The header: one-bit wires by their code.
    std::map<std::string, std::string, std::less<>> name_of;  // code -> leaf name
    bool definitions_end = false;
    while (reader.next(line)) {
        if (line.starts_with("$comment") && line.find("key") != std::string_view::npos) {
            // "$comment " is 9 characters and " $end" is 5, hence the 14: a line of 24 characters
            // leaves the 10 between them. The test for "key" makes the line at least 11 long, so
            // the start at 9 is within it.
            w.masked = std::string(line.substr(9, line.size() > 14 ? line.size() - 14 : 0));
        } else if (line.starts_with("$var ")) {
            // $var wire 1 CODE NAME [BIT] $end
            std::vector<std::string_view> words;
            for (std::size_t p = 0; p < line.size();) {
                const auto space = line.find(' ', p);
                const auto end = space == std::string_view::npos ? line.size() : space;
                if (end > p) words.push_back(line.substr(p, end - p));
                p = end + 1;
            }
            if (words.size() >= 6 && words[2] == "1") {
                std::string name(words[4]);
                if (words.size() >= 7 && words[5].starts_with("[")) name += words[5];  // "exception[3]"
                name_of.emplace(std::string(words[3]), name);
                w.available.push_back(name);
            }
        } else if (line.starts_with("$enddefinitions")) {
            definitions_end = true;
            break;
        }
    }
    if (!definitions_end) {
        error = "the file is no value-change dump (no $enddefinitions)";
        return std::nullopt;
    }
    // Checked against the header alone, so a wrong name is refused before the long part of the
    // file is read.
    for (const std::string& wire : request.wires)
        if (std::find(w.available.begin(), w.available.end(), wire) == w.available.end()) {
            error = "the dump has no wire '" + wire + "'";
            return std::nullopt;
        }

    // Which codes matter: the chosen wires and every serial line.
    struct Watched {
        int wire = -1;  // index into w.wires, or -1
        int line = -1;  // index into serial
    };
    std::map<std::string, Watched, std::less<>> watched;
    std::vector<Edges> serial;
    std::vector<std::string> serial_names;
    // Runs in the order of the codes, so w.wires follows that order and not the request's; a wire
    // requested twice appears once.
    for (const auto& [code, name] : name_of) {
        Watched x;
        if (const auto it = std::find(request.wires.begin(), request.wires.end(), name); it != request.wires.end()) {
            x.wire = static_cast<int>(w.wires.size());
            w.wires.push_back({name, 0, {}, false});
        }
        if (is_serial_line(name)) {
            x.line = static_cast<int>(serial.size());
            serial.emplace_back();
            serial_names.push_back(name);
        }
        if (x.wire >= 0 || x.line >= 0) watched.emplace(code, x);
    }
    std::vector<int> level(w.wires.size(), 0);
    // A serial line idles high, so it counts as high until the dump gives its value; starting at 0
    // would hide the first falling edge.
    std::vector<int> serial_initial(serial.size(), 1);

    const double bit_ps = 1e12 / request.baud;
    // A byte that starts just before to_ps ends 10 bit times later, so reading goes on for 12. At
    // the default baud a bit is about 8,687,493 ps, which makes this some 104 microseconds.
    const auto serial_until = request.to_ps + static_cast<std::uint64_t>(12 * bit_ps);  // the last frame's end
    std::uint64_t now = 0;
    bool in_window = false;
    bool initial_values = true;  // $dumpvars at time 0
    while (reader.next(line)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            std::uint64_t t = 0;
            std::from_chars(line.data() + 1, line.data() + line.size(), t);
            now = t;
            w.last_ps = t;
            if (!in_window && now >= request.from_ps) {
                in_window = true;
                for (std::size_t k = 0; k < w.wires.size(); ++k) w.wires[k].initial = level[k];
            }
            // The stamp that ends the reading has already gone into last_ps, so last_ps is the
            // last stamp read, which in a longer dump lies just past serial_until.
            if (now > serial_until) break;
            if (now > 0) initial_values = false;
            continue;
        }
        // A change to x or z is passed over here too, so the wire keeps its previous level.
        if (line[0] != '0' && line[0] != '1') continue;  // keywords and vectors: no one-bit wire of ours
        const int v = line[0] - '0';
        const auto it = watched.find(line.substr(1));
        if (it == watched.end()) continue;
        if (it->second.wire >= 0) {
            const auto k = static_cast<std::size_t>(it->second.wire);
            level[k] = v;
            // An edge at to_ps itself still belongs to the window. Once max_edges are stored,
            // later ones are dropped and the wire is marked as cut, so the edges kept are the
            // earliest.
            if (in_window && now <= request.to_ps && !initial_values) {
                auto& e = w.wires[k].edges;
                if (e.size() < request.max_edges) e.emplace_back(now, v);
                else w.wires[k].cut = true;
            }
        }
        if (it->second.line >= 0) {
            Edges& s = serial[static_cast<std::size_t>(it->second.line)];
            // Values given at time 0 are a starting level and not a change; stored as a change, a
            // 0 there would look like a start bit.
            if (initial_values) serial_initial[static_cast<std::size_t>(it->second.line)] = v;
            else s.changes.emplace_back(now, v);
        }
    }
    // A dump that ends before from_ps never opens the window, so its wires show the last level
    // they reached.
    if (!in_window)
        for (std::size_t k = 0; k < w.wires.size(); ++k) w.wires[k].initial = level[k];

    for (std::size_t k = 0; k < serial.size(); ++k) {
        TraceWindow::Line l;
        l.name = serial_names[k];
        // All changes from the start of the run are decoded and the bytes are picked afterwards,
        // because a decoder started at from_ps could take a data bit for a start bit. The end is
        // exclusive: a byte starting at to_ps falls to the next window.
        for (const TraceWindow::Byte& b : decode_serial(serial[k].changes, serial_initial[k], bit_ps))
            if (b.start_ps >= request.from_ps && b.start_ps < request.to_ps) l.bytes.push_back(b);
        w.lines.push_back(std::move(l));
    }
    std::sort(w.lines.begin(), w.lines.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return w;
}

std::string window_vcd(const TraceWindow& w) {
    std::string out = "$date sudora-vboard $end\n$version sudora-vboard value-change dump, a window of the run $end\n"
                      "$comment one CPU cycle (16 MHz) = 62500 ps $end\n";
    if (!w.masked.empty()) out += "$comment " + w.masked + " $end\n";
    out += "$comment the chosen wires from " + std::to_string(w.from_ps) + " ps to " + std::to_string(w.to_ps) +
           " ps of the run $end\n$timescale 1ps $end\n$scope module board $end\n";
    auto code = [](std::size_t i) { return std::string(1, static_cast<char>('!' + i)); };
    for (std::size_t i = 0; i < w.wires.size(); ++i) {
        std::string name = w.wires[i].name;
        if (const auto bracket = name.find('['); bracket != std::string::npos) name.insert(bracket, " ");  // "exception [3]"
        out += "$var wire 1 " + code(i) + " " + name + " $end\n";
    }
    out += "$upscope $end\n$enddefinitions $end\n#" + std::to_string(w.from_ps) + "\n$dumpvars\n";
    for (std::size_t i = 0; i < w.wires.size(); ++i) out += std::to_string(w.wires[i].initial) + code(i) + "\n";
    out += "$end\n";
    // Every wire's changes, merged in time order.
    std::vector<std::pair<std::uint64_t, std::string>> changes;
    for (std::size_t i = 0; i < w.wires.size(); ++i)
        for (const auto& [t, v] : w.wires[i].edges)
            if (t > w.from_ps) changes.emplace_back(t, std::to_string(v) + code(i));
    // The sort has to be stable: two changes of one wire under the same stamp must keep their
    // order, or the wire would end at the wrong level.
    std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::uint64_t stamp = w.from_ps;
    for (const auto& [t, line] : changes) {
        if (t != stamp) out += "#" + std::to_string(t) + "\n";
        stamp = t;
        out += line + "\n";
    }
    // The closing stamp shows how far the levels hold. For a window from 100 to 500, a last_ps of
    // 300 gives 300, while one of 50 gives 100, which equals the opening stamp and is not written
    // again.
    const std::uint64_t end = std::min(w.to_ps, std::max(w.last_ps, w.from_ps));
    if (end > stamp) out += "#" + std::to_string(end) + "\n";
    return out;
}

// The nested braces decide the JSON type: a list of pairs that each begin with a string becomes an
// object, other lists an array. An edge is thus [time, level], and a byte [start, end, value,
// framing error].
nlohmann::json trace_json(const TraceWindow& w) {
    using nlohmann::json;
    json wires = json::array();
    for (const auto& x : w.wires) {
        json edges = json::array();
        for (const auto& [t, v] : x.edges) edges.push_back({t, v});
        wires.push_back({{"name", x.name}, {"initial", x.initial}, {"edges", edges}, {"cut", x.cut}});
    }
    json lines = json::array();
    for (const auto& l : w.lines) {
        json bytes = json::array();
        for (const auto& b : l.bytes) bytes.push_back({b.start_ps, b.end_ps, b.value, b.framing_error});
        lines.push_back({{"name", l.name}, {"bytes", bytes}});
    }
    return {{"from_ps", w.from_ps}, {"to_ps", w.to_ps}, {"last_ps", w.last_ps}, {"wires", wires},
            {"lines", lines},       {"available", w.available}, {"masked", w.masked}};
}

}  // namespace vboard::web
