// The debugging aids of the sudora-vboard program, wired to one Board: the GDB server, the
// value-change dump, the exception trace, and the stack report at the end of a run.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "cpu/exception_model.hpp"
#include "debug/gdb_session.hpp"
#include "debug/signal_trace.hpp"
#include "debug/tcp_transport.hpp"

namespace vboard::debug {

struct DebugOptions {
    std::optional<std::uint16_t> gdb_port;  // 0: any free port (printed)
    std::string vcd_path;
    std::string vcd_pins;                   // empty: default_pin_list()
    std::vector<int> vcd_uarts = {0, 5};    // UARTs whose lines the dump draws
    bool vcd_mask_key = false;              // the write key's bytes drawn as '*' on those lines
    std::string exception_trace_path;       // JSON lines, one per entry, return, tail-chain
};

class DebugTools {
public:
    // Opens the files and attaches the traces. Throws std::runtime_error (a file cannot be
    // written) or std::invalid_argument (a bad pin list) with a message for the user.
    DebugTools(Board& board, DebugOptions options);
    ~DebugTools();
    DebugTools(const DebugTools&) = delete;
    DebugTools& operator=(const DebugTools&) = delete;

    bool gdb_requested() const { return options_.gdb_port.has_value(); }
    // The first call listens on 127.0.0.1 and says where on `status`; the port stays open for
    // the rest of the run, so a debugger can attach again after one has detached or died.
    // Serves the debugger that debugger_waiting() found, or else waits for one; the board
    // stays halted until the debugger continues. Returns when it detaches, disconnects, kills
    // the run or the run reaches `end`. `on_slice` runs between slices of a continue. A second
    // debugger that connects meanwhile is refused at once.
    gdb::SessionEnd serve_debugger(Cycle end, std::function<void()> on_slice, std::ostream& status);
    // Between debugger sessions, while the board runs: true when a debugger has connected
    // (it is served by the next serve_debugger()). Does not wait.
    bool debugger_waiting();
    // Wall-clock seconds the board has run while debuggers were attached (halts not counted).
    double debugger_run_seconds() const { return debugger_run_seconds_; }

    // Writes out trace data that is final (call now and then in long runs).
    void flush();
    // Completes the dump and the trace, and reports the stack high-water mark on `status` and
    // as a "stack" event. Idempotent.
    void finish(std::ostream& status);

private:
    void on_exception(const ExceptionTrace& t);

    Board& board_;
    DebugOptions options_;
    std::ofstream vcd_file_;
    std::unique_ptr<SignalTrace> vcd_;
    std::ofstream exception_file_;
    std::unique_ptr<gdb::TcpListener> listener_;
    int waiting_fd_ = -1;  // a debugger that connected while the board ran
    double debugger_run_seconds_ = 0;
    bool finished_ = false;
};

// The stack report: bytes of the 512-byte stack used at the deepest point, and the lowest SP;
// after an overflow, how far below the stack it went instead (the paint cannot tell).
// Emits a "stack" event and returns the line printed for the user.
std::string report_stack(Board& board);

}  // namespace vboard::debug
