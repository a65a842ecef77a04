// A value-change dump (IEEE 1364 VCD) that GTKWave and libsigrok (sigrok-cli, PulseView) both
// read whole. Time is in picoseconds: one CPU cycle at 16 MHz is exactly 62 500 ps, so every cycle
// has an exact integer time stamp (sigrok-cli -I vcd:downsample=62500 gives one sample a cycle).
//
// Two limits of libsigrok's reader shape the file: it stops at the first value of a vector, so a
// signal wider than one bit is written bit by bit as wires "name [0]", "name [1]", ... (GTKWave
// shows them as name[0], ... and combines them into a vector on request); and it drops the scopes,
// so every signal name must be unique across the whole file (add_signal refuses a repeat).
//
// Changes may arrive slightly out of order (a serial frame's bit edges are known only when the
// frame completes), so they are held in a buffer ordered by time and written out once no earlier
// change can still come: flush(up_to) writes everything before `up_to`, finish() the rest.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace vboard::debug {

inline constexpr std::uint64_t kPicosecondsPerCycle = 1'000'000'000'000ull / kCpuHz;

class VcdWriter {
public:
    using SignalId = std::size_t;

    explicit VcdWriter(std::ostream& out) : out_(out) {}
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Declares a signal in `scope` (a module in GTKWave's tree) before start(). `initial` is its
    // value at time 0. Width 1 is a wire; a wider signal is one wire per bit (see above). Throws
    // std::invalid_argument for a bad width or a name already declared in any scope.
    SignalId add_signal(const std::string& scope, const std::string& name, unsigned width = 1,
                        std::uint64_t initial = 0);
    // A line of the header's comments (what the file holds), before start().
    void add_comment(const std::string& text);
    // Writes the header and the initial values.
    void start();
    // Records that `id` takes `value` at cycle `at`. A change to the value it already has at
    // that point is dropped. Before start() only the initial value is updated.
    void change(SignalId id, Cycle at, std::uint64_t value);
    // Writes all buffered changes before cycle `up_to`.
    void flush(Cycle up_to);
    // Hands what is written to the file, so that a reader of it now sees whole lines.
    void sync() { out_.flush(); }
    // Writes everything and a last time stamp at `end` so viewers show the run's full length.
    void finish(Cycle end);

    std::size_t signal_count() const { return signals_.size(); }

private:
    struct Signal {
        std::string scope, name;
        std::vector<std::string> codes;  // one per bit, bit 0 first
        unsigned width;
        std::uint64_t value;       // last value written out
        std::uint64_t latest;      // last value recorded (buffered or written)
    };
    // Writes the bits of `v` that differ from `old` (all of them when `all`).
    void write_bits(const Signal& s, std::uint64_t old, std::uint64_t v, bool all);
    static std::string code_for(std::size_t index);

    std::ostream& out_;
    std::vector<Signal> signals_;
    std::vector<std::string> comments_;
    std::size_t codes_used_ = 0;
    // cycle -> changes in arrival order
    std::multimap<Cycle, std::pair<SignalId, std::uint64_t>> pending_;
    bool started_ = false;
    bool finished_ = false;
    Cycle written_up_to_ = 0;  // nothing earlier may be added once it is written
    Cycle last_stamp_ = kNever;
};

}  // namespace vboard::debug
