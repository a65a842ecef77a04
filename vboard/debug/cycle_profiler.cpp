/*
 * Charges the cycles between the core's reports to an instruction address and a call-stack node,
 * and writes them out by function, by stack or in callgrind's format. instruction() and the
 * exception callbacks keep frames_ in step with the program through push(), pop() and jumped(),
 * while charge() books time to the frame on top. A frame's inclusive cost is the growth of its
 * level's counter in cum_ while it was open, so callers need no update per instruction. close()
 * turns that growth into an edge; for frames still open, the outputs apply it to a copy.
 */
#include "debug/cycle_profiler.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>

#include "cpu/core_access.hpp"
#include "cpu/thumb_flow.hpp"

namespace vboard::debug {

namespace {

std::string demangle(const std::string& name) {
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence free as the deleter; a name it rejects is
    // returned as it came.
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
    return status == 0 && d ? std::string(d.get()) : name;
}

}  // namespace

// unknown_fn_ is one past the last index: with 200 functions it is 200. Thumb instructions sit on
// even addresses, so one counter per halfword is enough.
CycleProfiler::CycleProfiler(const DebugInfo& info, const std::uint8_t* flash)
    : info_(info), flash_(flash), unknown_fn_(static_cast<std::uint32_t>(info.functions().size())),
      self_by_pc_(kFlashSize / 2), cum_(1, 0) {}

std::uint32_t CycleProfiler::function_of(std::uint32_t pc) {
    const FunctionSymbol* f = info_.function_at(pc);
    return f ? static_cast<std::uint32_t>(f - info_.functions().data()) : unknown_fn_;
}

std::string CycleProfiler::name_of(std::uint32_t fn) const {
    return fn < unknown_fn_ ? demangle(info_.functions()[fn].name) : std::string("(no symbol)");
}

std::uint32_t CycleProfiler::node_for(std::uint32_t parent, std::uint32_t fn) {
    // A node stands for a whole path, so calling the same function twice from the same stack adds
    // to one node.
    auto [it, fresh] = node_index_.emplace(std::pair{parent, fn}, static_cast<std::uint32_t>(nodes_.size()));
    if (fresh) nodes_.push_back(Node{parent, fn, 0});
    return it->second;
}

bool CycleProfiler::in_top_function(std::uint32_t pc) const { return pc >= top_lo_ && pc < top_hi_; }

void CycleProfiler::track_top() {
    const std::uint32_t fn = frames_.empty() ? unknown_fn_ : frames_.back().fn;
    if (fn < unknown_fn_) {
        const FunctionSymbol& f = info_.functions()[fn];
        top_lo_ = f.start;
        top_hi_ = f.start + std::max<std::uint32_t>(f.size, 2);
    } else {
        top_lo_ = top_hi_ = 0;
    }
}

void CycleProfiler::push(std::uint32_t fn, std::uint32_t ret, std::uint32_t site, int exception) {
    const bool root = frames_.empty() || exception != 0;
    const unsigned level = frames_.empty() ? 0 : frames_.back().level + (exception != 0 ? 1 : 0);
    if (cum_.size() <= level) cum_.resize(level + 1, 0);
    const std::uint32_t node = node_for(root ? kNone : frames_.back().node, fn);
    // cum_ is not cleared when a level is used again; entry_cum is the baseline. If level 1 stands
    // at 500 when a handler's frame opens and at 530 when it closes, the handler took 30.
    frames_.push_back(Frame{fn, ret, site, node, cum_[level], level, exception});
    track_top();
}

// f must be an element of frames_, not a copy: the loop ends at its address and the index comes
// from it.
void CycleProfiler::close(const Frame& f, std::map<EdgeKey, Edge>& edges) const {
    const std::uint64_t inclusive = cum_[f.level] - f.entry_cum;
    // A function already open further down the same stack (recursion) is counted there.
    for (const Frame& below : frames_) {
        if (&below == &f) break;
        if (below.level == f.level && below.fn == f.fn) return;
    }
    const std::size_t i = static_cast<std::size_t>(&f - frames_.data());
    const std::uint32_t caller = f.site != kNone && i > 0 ? frames_[i - 1].fn : kNone;
    Edge& e = edges[EdgeKey{caller, f.site, f.fn}];
    e.calls += 1;
    e.inclusive += inclusive;
}

void CycleProfiler::pop() {
    close(frames_.back(), edges_);
    frames_.pop_back();
    track_top();
}

void CycleProfiler::charge(std::uint64_t cycles, std::uint32_t pc) {
    if (frames_.empty()) push(function_of(pc), kNone, kNone, 0);
    total_ += cycles;
    cum_[frames_.back().level] += cycles;
    nodes_[frames_.back().node].self += cycles;
    if (pc < kFlashSize) self_by_pc_[pc >> 1] += cycles;
    else self_elsewhere_ += cycles;
}

void CycleProfiler::jumped(std::uint32_t to) {
    if (frames_.empty() || in_top_function(to)) return;
    // A return to an open frame of this exception level closes everything above it.
    const unsigned level = frames_.back().level;
    // With a frame returning to 0x104 below one returning to 0x208, a jump to 0x104 closes both.
    // The search stays within this level, so a handler's branch cannot close frames of the code it
    // interrupted.
    for (std::size_t i = frames_.size(); i-- > 0 && frames_[i].level == level;) {
        if (frames_[i].ret == to) {
            while (frames_.size() > i) pop();
            return;
        }
        if (frames_[i].exception != 0) break;
    }
    const std::uint32_t fn = function_of(to);
    if (fn == frames_.back().fn) return;
    // A tail call: the frame goes on in another function, returning where it would have.
    const Frame f = frames_.back();
    // f is a copy because pop() removes the element; closing it here leaves its cycles so far with
    // the old function.
    pop();
    if (f.exception != 0 || f.site == kNone) {
        // The first frame of a handler or of the reset stack: it stays a stack of its own.
        const unsigned keep = f.level;
        // The exception number moves to the new frame, since exception_return() pops down to the
        // frame that carries it.
        frames_.push_back(Frame{fn, f.ret, f.site, node_for(kNone, fn), cum_[keep], keep, f.exception});
        track_top();
        return;
    }
    // If a calls b with a BL at 0x100 and b jumps to c, both calls become edges of a at 0x100, and
    // c's return to 0x104 closes the frame.
    push(fn, f.ret, f.site, 0);
}

void CycleProfiler::reset(std::uint32_t pc, Cycle cycle) {
    while (!frames_.empty()) pop();
    // Cleared only after the frames are closed, because close() reads it; totals and edges from
    // before the reset stay.
    cum_.assign(1, 0);
    last_ = cycle;
    last_pc_ = pc;
    expected_ = pc;
}

void CycleProfiler::instruction(std::uint32_t pc, std::uint32_t next_pc, bool executed, Cycle cycle) {
    if (pc != expected_ && expected_ != kNone) jumped(pc);  // moved from outside (a test's call)
    const std::uint64_t cycles = cycle - last_;
    last_ = cycle;
    last_pc_ = pc;
    // Charged before the stack changes, so a call's own cycles stay with the caller.
    charge(cycles, pc);
    ring_[ring_pos_++ % kRing] = Step{pc, cycles};
    expected_ = next_pc;
    const ThumbInstr t = pc < kFlashSize ? classify_at(flash_, kFlashSize, pc) : ThumbInstr{};
    // A call skipped by its condition opens no frame. The return address follows the instruction:
    // for one at 0x100 it is 0x104 after BL and 0x102 after BLX.
    if (t.flow == ThumbFlow::Call && executed) {
        push(function_of(next_pc), pc + t.len, pc, 0);
    } else if (next_pc != pc + t.len) {
        if (is_exc_return(next_pc)) return;  // exception_return() follows
        jumped(next_pc);
    }
}

void CycleProfiler::exception_entry(int number, std::uint32_t handler, Cycle before, Cycle after) {
    // With last_ 100, before 150 and after 162, the interrupted code gets 50 and the handler 12,
    // which is why push() stands between the two charges.
    charge(before - last_, last_pc_);
    const std::uint32_t fn = function_of(handler);
    push(fn, kNone, kNone, number);
    ++entries_[fn];
    charge(after - before, handler);
    last_ = after;
    last_pc_ = handler;
    expected_ = handler;
}

void CycleProfiler::exception_return(std::uint32_t pc, int ipsr, Cycle after) {
    charge(after - last_, last_pc_);
    last_ = after;
    // Close the handler's stack: every frame down to and including its first.
    while (!frames_.empty()) {
        const bool first = frames_.back().exception != 0;
        pop();
        if (first) break;
    }
    // Returned into the exception below, or into thread mode, or tail-chained into a new one.
    int below = 0;
    for (std::size_t i = frames_.size(); i-- > 0;)
        if (frames_[i].exception != 0) {
            below = frames_[i].exception;
            break;
        }
    // Thread mode is 0. If 20 had interrupted 15, a return with ipsr 15 finds 15 still open and
    // adds nothing, while a return with 22 opens a new frame and counts an entry.
    if (ipsr != below && ipsr != 0) {
        const std::uint32_t fn = function_of(pc);
        push(fn, kNone, kNone, ipsr);
        ++entries_[fn];
    }
    last_pc_ = pc;
    expected_ = pc;
}

// Books further passes of the last few steps without replaying them: a loop of 3 one-cycle
// instructions repeated 1000 times adds 1000 to each address. If 3010 cycles went by, the other 10
// go to last_pc_. A loop longer than the ring leaves sum at 0, so all of its time goes there. The
// call stack is left as it is.
void CycleProfiler::repeated(unsigned instructions, std::uint64_t times, Cycle cycle) {
    std::uint64_t sum = 0;
    if (instructions <= kRing) {
        for (unsigned i = instructions; i > 0; --i) {
            // ring_pos_ may wrap around: 64 divides 2^32, so the slot stays right.
            const Step& s = ring_[(ring_pos_ - i) % kRing];
            charge(s.cycles * times, s.pc);
            sum += s.cycles * times;
        }
    }
    if (cycle - last_ > sum) charge(cycle - last_ - sum, last_pc_);
    last_ = cycle;
}

std::map<CycleProfiler::EdgeKey, CycleProfiler::Edge> CycleProfiler::edges_with_open_frames() const {
    std::map<EdgeKey, Edge> edges = edges_;
    for (const Frame& f : frames_) close(f, edges);
    return edges;
}

std::vector<FunctionCycles> CycleProfiler::functions() const {
    std::map<std::uint32_t, FunctionCycles> by_fn;
    for (std::uint32_t a = 0; a < kFlashSize; a += 2) {
        const std::uint64_t c = self_by_pc_[a >> 1];
        if (c == 0) continue;
        const FunctionSymbol* f = info_.function_at(a);
        const std::uint32_t fn = f ? static_cast<std::uint32_t>(f - info_.functions().data()) : unknown_fn_;
        by_fn[fn].self += c;
    }
    if (self_elsewhere_ != 0) by_fn[unknown_fn_].self += self_elsewhere_;
    for (const auto& [key, e] : edges_with_open_frames()) {
        FunctionCycles& fc = by_fn[std::get<2>(key)];
        fc.inclusive += e.inclusive;
        fc.calls += e.calls;
    }
    std::vector<FunctionCycles> out;
    for (auto& [fn, fc] : by_fn) {
        fc.name = name_of(fn);
        // A handler's frames also make edges, with no caller, so its entries appear in both
        // counts; the larger is taken, as a sum would count them twice.
        if (auto it = entries_.find(fn); it != entries_.end()) fc.calls = std::max(fc.calls, it->second);
        fc.inclusive = std::max(fc.inclusive, fc.self);
        out.push_back(fc);
    }
    std::sort(out.begin(), out.end(), [](const FunctionCycles& a, const FunctionCycles& b) {
        return a.inclusive != b.inclusive ? a.inclusive > b.inclusive : a.name < b.name;
    });
    return out;
}

void CycleProfiler::write_folded(std::ostream& out) const {
    std::vector<std::string> path;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].self == 0) continue;
        std::string line;
        // Walks from the innermost function to the root and puts each name in front, giving
        // "main;a 40" for 40 cycles spent in a under main.
        for (std::uint32_t n = static_cast<std::uint32_t>(i); n != kNone; n = nodes_[n].parent) {
            std::string name = name_of(nodes_[n].fn);
            std::replace(name.begin(), name.end(), ';', ':');  // the frame separator
            line = line.empty() ? name : name + ";" + line;
        }
        out << line << ' ' << nodes_[i].self << '\n';
    }
}

void CycleProfiler::write_callgrind(std::ostream& out, const std::string& command) const {
    out << "# callgrind format\nversion: 1\ncreator: sudora-vboard\ncmd: " << command
        << "\npositions: line\nevents: Cycles\nsummary: " << total_ << "\n\n";
    std::map<std::string, unsigned> file_ids, fn_ids;
    // The format's name compression: the first use writes "(1) main.c", later ones just "(1)".
    // Files and functions are numbered separately.
    auto file_ref = [&](const std::string& f) {
        auto [it, fresh] = file_ids.emplace(f, static_cast<unsigned>(file_ids.size() + 1));
        return "(" + std::to_string(it->second) + ")" + (fresh ? " " + f : "");
    };
    auto fn_ref = [&](const std::string& n) {
        auto [it, fresh] = fn_ids.emplace(n, static_cast<unsigned>(fn_ids.size() + 1));
        return "(" + std::to_string(it->second) + ")" + (fresh ? " " + n : "");
    };
    auto place = [&](std::uint32_t pc) {
        const auto l = info_.line_for(pc);
        return l ? std::pair{l->file, l->line} : std::pair{std::string("???"), 0};
    };

    // Self cost by function, then by file and line.
    std::map<std::uint32_t, std::map<std::pair<std::string, int>, std::uint64_t>> self;
    for (std::uint32_t a = 0; a < kFlashSize; a += 2) {
        const std::uint64_t c = self_by_pc_[a >> 1];
        if (c == 0) continue;
        const FunctionSymbol* f = info_.function_at(a);
        const std::uint32_t fn = f ? static_cast<std::uint32_t>(f - info_.functions().data()) : unknown_fn_;
        self[fn][place(a)] += c;
    }
    if (self_elsewhere_ != 0) self[unknown_fn_][{"???", 0}] += self_elsewhere_;
    std::map<std::uint32_t, std::vector<std::pair<EdgeKey, Edge>>> calls;
    // Edges without a caller have no function to be listed under.
    for (const auto& [key, e] : edges_with_open_frames())
        if (std::get<0>(key) != kNone) calls[std::get<0>(key)].emplace_back(key, e);
    std::vector<std::uint32_t> fns;
    for (const auto& [fn, lines] : self) fns.push_back(fn);
    for (const auto& [fn, list] : calls)
        if (!self.count(fn)) fns.push_back(fn);

    auto function_place = [&](std::uint32_t fn) {
        const auto home = fn < unknown_fn_ ? info_.function_home(info_.functions()[fn]) : std::nullopt;
        return home ? std::pair{home->file, home->line} : std::pair{std::string("???"), 0};
    };
    for (std::uint32_t fn : fns) {
        const auto home = function_place(fn);
        out << "fl=" << file_ref(home.first) << "\nfn=" << fn_ref(name_of(fn)) << '\n';
        std::string current = home.first;
        // Line numbers count in the file last named, so a change of file has to be written before
        // the next cost line.
        auto in_file = [&](const std::string& f) {
            if (f != current) {
                out << "fi=" << file_ref(f) << '\n';
                current = f;
            }
        };
        if (auto it = self.find(fn); it != self.end())
            for (const auto& [where, c] : it->second) {
                in_file(where.first);
                out << where.second << ' ' << c << '\n';
            }
        if (auto it = calls.find(fn); it != calls.end())
            for (const auto& [key, e] : it->second) {
                const std::uint32_t callee = std::get<2>(key);
                const auto site = place(std::get<1>(key));
                const auto target = function_place(callee);
                in_file(site.first);
                // The second number in calls= is the callee's line; the cost line after it starts
                // with the line of the call site.
                out << "cfi=" << file_ref(target.first) << "\ncfn=" << fn_ref(name_of(callee)) << "\ncalls=" << e.calls
                    << ' ' << target.second << '\n'
                    << site.second << ' ' << e.inclusive << '\n';
            }
        out << '\n';
    }
    // charge() adds to total_ and to a self counter together, so this matches the sum of the self
    // costs.
    out << "totals: " << total_ << '\n';
}

}  // namespace vboard::debug
