/*
 * Buffers signal changes by cycle and turns them into a time-ordered text dump. Signals and
 * comments are collected first; start() writes them as the header, and after that neither can be
 * added. From then on change() only queues, flush() moves the queue's early part to the stream,
 * and finish() drains the rest and closes the dump to further changes. The value last written for
 * each signal decides which bits go out, while written_up_to_ marks the cycle before which nothing
 * can be inserted.
 */
#include "debug/vcd_writer.hpp"

#include <stdexcept>

namespace vboard::debug {

// A dump that was started but not finished is completed here, ending at the latest buffered change
// or, with none, where the last flush stopped. The stream must therefore outlive the writer. One
// that never started writes nothing.
VcdWriter::~VcdWriter() {
    if (started_ && !finished_) {
        Cycle end = pending_.empty() ? written_up_to_ : pending_.rbegin()->first;
        finish(end);
    }
}

std::string VcdWriter::code_for(std::size_t index) {
    // Identifier codes from the printable range '!'..'~', shortest first.
    std::string code;
    // Least significant character first. The decrement in the condition makes lengths follow on
    // without a gap: 0 gives "!", 93 gives "~", 94 gives "!!".
    do {
        code.push_back(static_cast<char>('!' + index % 94));
        index /= 94;
    } while (index-- > 0);
    return code;
}

VcdWriter::SignalId VcdWriter::add_signal(const std::string& scope, const std::string& name, unsigned width,
                                          std::uint64_t initial) {
    if (started_) throw std::logic_error("VCD signal declared after the dump started: " + name);
    if (width == 0 || width > 64) throw std::invalid_argument("VCD signal width must be 1-64: " + name);
    for (const auto& s : signals_)
        if (s.name == name)
            throw std::invalid_argument("VCD signal name \"" + name + "\" in scope " + scope +
                                        " is already used in scope " + s.scope);
    // Shifting a 64-bit value by 64 is undefined, hence the separate case; width 3 gives mask 7.
    const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
    std::vector<std::string> codes;
    for (unsigned bit = 0; bit < width; ++bit) codes.push_back(code_for(codes_used_++));
    signals_.push_back(Signal{scope, name, std::move(codes), width, initial & mask, initial & mask});
    return signals_.size() - 1;
}

void VcdWriter::add_comment(const std::string& text) {
    if (started_) throw std::logic_error("VCD comment added after the dump started");
    if (text.find("$end") != std::string::npos) throw std::invalid_argument("a VCD comment cannot hold $end");
    comments_.push_back(text);
}

void VcdWriter::start() {
    if (started_) return;
    started_ = true;
    out_ << "$date sudora-vboard $end\n"
            "$version sudora-vboard value-change dump $end\n"
            "$comment one CPU cycle (16 MHz) = 62500 ps $end\n";
    for (const auto& c : comments_) out_ << "$comment " << c << " $end\n";
    out_ << "$timescale 1ps $end\n";
    // Signals grouped by scope, scopes in order of first declaration.
    std::vector<std::string> scopes;
    for (const auto& s : signals_) {
        bool seen = false;
        for (const auto& sc : scopes) seen = seen || sc == s.scope;
        if (!seen) scopes.push_back(s.scope);
    }
    out_ << "$scope module board $end\n";
    for (const auto& sc : scopes) {
        out_ << "$scope module " << sc << " $end\n";
        for (const auto& s : signals_) {
            if (s.scope != sc) continue;
            if (s.width == 1) {
                out_ << "$var wire 1 " << s.codes[0] << ' ' << s.name << " $end\n";
                continue;
            }
            for (unsigned bit = 0; bit < s.width; ++bit)
                out_ << "$var wire 1 " << s.codes[bit] << ' ' << s.name << " [" << bit << "] $end\n";
        }
        out_ << "$upscope $end\n";
    }
    out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    // Changes made before the start are already folded into s.value, so they appear here as
    // initial values.
    for (const auto& s : signals_) write_bits(s, 0, s.value, true);
    out_ << "$end\n";
    last_stamp_ = 0;
}

// Going from 5 (101) to 6 (110) writes bits 0 and 1 and leaves bit 2 alone.
void VcdWriter::write_bits(const Signal& s, std::uint64_t old, std::uint64_t v, bool all) {
    const std::uint64_t changed = all ? ~0ull : old ^ v;
    for (unsigned bit = 0; bit < s.width; ++bit)
        if ((changed >> bit) & 1) out_ << (((v >> bit) & 1) ? '1' : '0') << s.codes[bit] << '\n';
}

void VcdWriter::change(SignalId id, Cycle at, std::uint64_t value) {
    if (id >= signals_.size() || finished_) return;
    Signal& s = signals_[id];
    const std::uint64_t mask = s.width == 64 ? ~0ull : (1ull << s.width) - 1;
    value &= mask;
    if (!started_) {
        s.value = s.latest = value;
        return;
    }
    // A change older than what is already written would break the file's time order; it lands
    // at the earliest time still open instead.
    if (at < written_up_to_) at = written_up_to_;
    // A multimap puts equal keys in insertion order, so several changes in one cycle replay as
    // they arrived and the last one stands.
    pending_.emplace(at, std::make_pair(id, value));
    s.latest = value;
}

void VcdWriter::flush(Cycle up_to) {
    if (!started_ || finished_) return;
    auto it = pending_.begin();
    for (; it != pending_.end() && it->first < up_to; ++it) {
        Signal& s = signals_[it->second.first];
        // Compared at write time, when the order is settled; a repeated value costs neither a line
        // nor a time stamp.
        if (s.value == it->second.second) continue;
        // One stamp serves all changes of a cycle: cycle 16 is written once as #1000000.
        if (it->first != last_stamp_) {
            out_ << '#' << it->first * kPicosecondsPerCycle << '\n';
            last_stamp_ = it->first;
        }
        write_bits(s, s.value, it->second.second, false);
        s.value = it->second.second;
    }
    pending_.erase(pending_.begin(), it);
    if (up_to > written_up_to_) written_up_to_ = up_to;
}

void VcdWriter::finish(Cycle end) {
    if (!started_) start();
    if (finished_) return;
    flush(kNever);
    // An end at or before the last stamp adds nothing, as time in the file may not run backwards.
    if (last_stamp_ == kNever || end > last_stamp_) out_ << '#' << end * kPicosecondsPerCycle << '\n';
    out_.flush();
    finished_ = true;
}

}  // namespace vboard::debug
