// A window of the run's value-change dump for the page's logic analyser: the chosen wires'
// levels over the window, and the bytes on the serial lines decoded from the same dump (8 data
// bits, no parity, one stop bit, idle high, least significant bit first, sampled at the middle
// of each bit as a logic analyser's decoder does). The whole file is read, so a byte that began
// before the window never shows as a false one, and the result is what a tool reading the dump
// would find.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vboard::web {

struct TraceRequest {
    std::uint64_t from_ps = 0, to_ps = 0;
    std::vector<std::string> wires;  // leaf names as the dump has them ("PD0", "exception[3]")
    double baud = 115108;            // the UARTs' 16 MHz / (16 x (8 + 44/64))
    std::size_t max_edges = 50000;   // per wire; more and the wire is cut (and says so)
};

struct TraceWindow {
    struct Wire {
        std::string name;
        int initial = 0;  // at from_ps
        std::vector<std::pair<std::uint64_t, int>> edges;
        bool cut = false;
    };
    struct Byte {
        std::uint64_t start_ps = 0;  // the start bit's falling edge
        std::uint64_t end_ps = 0;    // the end of the stop bit
        std::uint8_t value = 0;
        bool framing_error = false;  // the stop bit was low
    };
    struct Line {
        std::string name;  // "uart0_tx", ...
        std::vector<Byte> bytes;
    };
    std::uint64_t from_ps = 0, to_ps = 0, last_ps = 0;  // last_ps: the dump's last time stamp
    std::vector<Wire> wires;
    std::vector<Line> lines;
    std::vector<std::string> available;  // every one-bit wire of the dump
    std::string masked;                  // the header's comment on the key, if any
};

// Nullopt, with `error`, when the file cannot be read or is no value-change dump, or the request
// names a wire the dump lacks.
std::optional<TraceWindow> read_trace_window(const std::string& path, const TraceRequest& request, std::string& error);

// Serial-line names of the dump: the wires named uartN_rx / uartN_tx.
bool is_serial_line(const std::string& wire);

nlohmann::json trace_json(const TraceWindow& w);

// The window as a value-change dump of its own: the chosen wires, their values at its start and
// their changes in it, at the run's own times. Nothing of the serial lines but what was chosen.
std::string window_vcd(const TraceWindow& w);

}  // namespace vboard::web
