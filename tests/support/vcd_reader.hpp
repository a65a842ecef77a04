// Reads back a value-change dump for tests: every signal's changes as (picoseconds, value). A
// vector written bit by bit (wires "name [0]", "name [1]", ...) is read back as the one value
// "scope.name", with the bits that change at one time stamp as one change.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vboard::testing {

// Turns the text of a dump into a list of timed changes per signal, reading it token by token.
// Each $var declaration ties a short code to a signal name and perhaps one bit of it; later value
// lines carry just the code and are resolved through that table. Declarations and a first time
// stamp must therefore come before values, and malformed input of the kinds checked throws
// std::runtime_error.
struct VcdTrace {
    std::string timescale;
    // "scope.name" -> changes in file order, the $dumpvars value first at time 0
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> signals;
    // The last time stamp seen, even if no value changed there, so it can lie after the final
    // change of each signal.
    std::uint64_t last_time = 0;
};

inline VcdTrace read_vcd(const std::string& text) {
    VcdTrace t;
    std::istringstream in(text);
    struct Target {
        std::string name;
        int bit;  // -1: a whole value
    };
    std::map<std::string, Target> by_code;
    std::vector<std::string> scopes;
    std::string tok;
    std::uint64_t now = 0;
    bool have_time = false;
    // Most significant bit first: "101" gives 5. Unknown or floating states (x, z) throw instead
    // of passing as 0.
    auto value_of = [](const std::string& bits) {
        std::uint64_t v = 0;
        for (char c : bits) {
            if (c != '0' && c != '1') throw std::runtime_error("VCD: bad bit in " + bits);
            v = v << 1 | (c == '1');
        }
        return v;
    };
    auto record = [&](const std::string& code, std::uint64_t v) {
        auto it = by_code.find(code);
        if (it == by_code.end()) throw std::runtime_error("VCD: unknown code " + code);
        if (!have_time) throw std::runtime_error("VCD: value before any time stamp");
        auto& changes = t.signals[it->second.name];
        const int bit = it->second.bit;
        if (bit < 0) {
            changes.emplace_back(now, v);
            return;
        }
        // One bit is merged into the signal's latest value, and a second bit at the same time
        // overwrites that entry. From 5 at time 0, bit 1 rising at 100 appends (100, 7); bit 0
        // falling at 100 turns it into (100, 6).
        const std::uint64_t mask = 1ull << bit;
        const std::uint64_t old = changes.empty() ? 0 : changes.back().second;
        const std::uint64_t value = v ? old | mask : old & ~mask;
        if (!changes.empty() && changes.back().first == now) changes.back().second = value;
        else changes.emplace_back(now, value);
    };
    while (in >> tok) {
        if (tok == "$timescale") {
            in >> t.timescale;
            in >> tok;  // $end
        } else if (tok == "$scope") {
            std::string kind, name;
            in >> kind >> name >> tok;
            scopes.push_back(name);
        } else if (tok == "$upscope") {
            in >> tok;
            scopes.pop_back();
        } else if (tok == "$var") {
            std::string type, width, code, name;
            in >> type >> width >> code >> name;
            int bit = -1;
            while (in >> tok && tok != "$end") {
                if (tok.size() < 3 || tok.front() != '[' || tok.back() != ']')
                    throw std::runtime_error("VCD: unexpected " + tok + " in $var " + name);
                bit = std::stoi(tok.substr(1, tok.size() - 2));
            }
            // Just the innermost scope goes into the name, so equal names in equally named inner
            // scopes would share one entry.
            const std::string full = scopes.empty() ? name : scopes.back() + "." + name;
            by_code[code] = Target{full, bit};
            // Creates an empty list, so a declared signal that never gets a value is still found
            // in the result.
            t.signals[full];
        } else if (tok == "$date" || tok == "$version" || tok == "$comment") {
            while (in >> tok && tok != "$end") {}
        } else if (tok[0] == '#') {
            const std::uint64_t next = std::stoull(tok.substr(1));
            // Repeating the current time is accepted; going backwards would break the ascending
            // order of the lists.
            if (have_time && next < now) throw std::runtime_error("VCD: time goes back at " + tok);
            now = next;
            have_time = true;
            t.last_time = now;
        } else if (tok[0] == 'b') {
            std::string code;
            in >> code;
            // A vector's code is a separate token after the bits, whereas a scalar such as "1!"
            // has its code attached.
            record(code, value_of(tok.substr(1)));
        } else if (tok[0] == '0' || tok[0] == '1') {
            record(tok.substr(1), tok[0] == '1');
        }
    }
    return t;
}

inline VcdTrace read_vcd_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("VCD: cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return read_vcd(text.str());
}

}  // namespace vboard::testing
