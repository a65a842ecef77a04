#include "debug/vcd_writer.hpp"

#include <stdexcept>

namespace vboard::debug {

VcdWriter::~VcdWriter() {
    if (started_ && !finished_) {
        Cycle end = pending_.empty() ? written_up_to_ : pending_.rbegin()->first;
        finish(end);
    }
}

std::string VcdWriter::code_for(std::size_t index) {
    // Identifier codes from the printable range '!'..'~', shortest first.
    std::string code;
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
    const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
    signals_.push_back(Signal{scope, name, code_for(signals_.size()), width, initial & mask, initial & mask});
    return signals_.size() - 1;
}

void VcdWriter::start() {
    if (started_) return;
    started_ = true;
    out_ << "$date sudora-vboard $end\n"
            "$version sudora-vboard value-change dump $end\n"
            "$comment one CPU cycle (16 MHz) = 62500 ps $end\n"
            "$timescale 1ps $end\n";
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
        for (const auto& s : signals_)
            if (s.scope == sc) out_ << "$var wire " << s.width << ' ' << s.code << ' ' << s.name << " $end\n";
        out_ << "$upscope $end\n";
    }
    out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (const auto& s : signals_) write_value(s, s.value);
    out_ << "$end\n";
    last_stamp_ = 0;
}

void VcdWriter::write_value(const Signal& s, std::uint64_t v) {
    if (s.width == 1) {
        out_ << (v ? '1' : '0') << s.code << '\n';
        return;
    }
    out_ << 'b';
    bool any = false;
    for (int bit = static_cast<int>(s.width) - 1; bit >= 0; --bit) {
        const bool one = (v >> bit) & 1;
        if (one) any = true;
        if (any || bit == 0) out_ << (one ? '1' : '0');
    }
    out_ << ' ' << s.code << '\n';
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
    pending_.emplace(at, std::make_pair(id, value));
    s.latest = value;
}

void VcdWriter::flush(Cycle up_to) {
    if (!started_ || finished_) return;
    auto it = pending_.begin();
    for (; it != pending_.end() && it->first < up_to; ++it) {
        Signal& s = signals_[it->second.first];
        if (s.value == it->second.second) continue;
        if (it->first != last_stamp_) {
            out_ << '#' << it->first * kPicosecondsPerCycle << '\n';
            last_stamp_ = it->first;
        }
        s.value = it->second.second;
        write_value(s, s.value);
    }
    pending_.erase(pending_.begin(), it);
    if (up_to > written_up_to_) written_up_to_ = up_to;
}

void VcdWriter::finish(Cycle end) {
    if (!started_) start();
    if (finished_) return;
    flush(kNever);
    if (last_stamp_ == kNever || end > last_stamp_) out_ << '#' << end * kPicosecondsPerCycle << '\n';
    out_.flush();
    finished_ = true;
}

}  // namespace vboard::debug
