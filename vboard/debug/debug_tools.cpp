/*
 * Connects a Board to its optional debugging outputs: a value-change dump, a JSON trace of
 * exceptions and a GDB server. The constructor opens the files and installs one exception callback
 * that feeds both traces. Debugger sessions are served one at a time; the listener outlives them,
 * and a connection noticed between sessions is parked in waiting_fd_ until the next one is served.
 * Finishing completes the traces, drops later exceptions and prints the stack report.
 */
#include "debug/debug_tools.hpp"

#include <cstdio>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "board/stack_watch.hpp"
#include "debug/board_debug_target.hpp"
#include "debug/tcp_transport.hpp"

namespace vboard::debug {


DebugTools::DebugTools(Board& board, DebugOptions options) : board_(board), options_(std::move(options)) {
    if (!options_.vcd_path.empty()) {
        // Parsed before the dump file is opened, so a bad pin list throws without truncating an
        // existing file.
        const auto pins = parse_pin_list(options_.vcd_pins.empty() ? default_pin_list() : options_.vcd_pins);
        vcd_file_.open(options_.vcd_path);
        if (!vcd_file_) throw std::runtime_error("cannot write " + options_.vcd_path);
        // The key to mask is the one the board's cloud service checks: the loaded image's own.
        std::optional<std::string> key;
        if (options_.vcd_mask_key) key = board_.secret_key();
        vcd_ = std::make_unique<SignalTrace>(board_, vcd_file_, pins, options_.vcd_uarts, key);
    }
    if (!options_.exception_trace_path.empty()) {
        exception_file_.open(options_.exception_trace_path);
        if (!exception_file_) throw std::runtime_error("cannot write " + options_.exception_trace_path);
    }
    if (vcd_ || exception_file_.is_open())
        board_.chip().exceptions().on_trace([this](const ExceptionTrace& t) { on_exception(t); });
}

DebugTools::~DebugTools() {
    // A debugger that debugger_waiting() accepted but no session took over still belongs to this
    // object.
    if (waiting_fd_ >= 0) ::close(waiting_fd_);
    // The board may outlive us: its exception model must not call back into a dead object.
    if (vcd_ || exception_file_.is_open()) board_.chip().exceptions().on_trace({});
}

void DebugTools::on_exception(const ExceptionTrace& t) {
    if (finished_) return;
    if (vcd_) vcd_->exception(t);
    if (exception_file_.is_open()) {
        const char* kind = t.kind == ExceptionTrace::Kind::Entry    ? "entry"
                           : t.kind == ExceptionTrace::Kind::Return ? "return"
                                                                    : "tail_chain";
        // Vector entries are four bytes each from address 0, so exception 15 is read at address
        // 60. Bit 0 of an entry is the Thumb flag, not part of the handler's address, and is
        // cleared before the lookup.
        std::uint32_t vector = 0;
        board_.bus().peek(4u * static_cast<std::uint32_t>(t.number), &vector, 4);
        nlohmann::json j = {{"cycle", t.cycle},
                            {"t", seconds_from_cycles(t.cycle)},
                            {"kind", kind},
                            {"exception", t.number},
                            {"handler", board_.describe(vector & ~1u)},
                            {"priority", t.priority},
                            {"depth", t.depth},
                            {"sp", t.sp}};
        // Interrupt numbers count from FirstIrq, which itself becomes irq 0; exceptions below it
        // get no such field.
        if (t.number >= exc::FirstIrq) j["irq"] = t.number - exc::FirstIrq;
        j[t.kind == ExceptionTrace::Kind::Entry ? "preempted" : t.kind == ExceptionTrace::Kind::Return ? "resumes" : "after"] =
            t.other;
        exception_file_ << j.dump() << '\n';
    }
}

gdb::SessionEnd DebugTools::serve_debugger(Cycle end, std::function<void()> on_slice, std::ostream& status) {
    const bool first = listener_ == nullptr;
    // gdb_port must hold a value here, so gdb_requested() has to be true. The port is read back
    // from the listener because an option of 0 lets the system choose one.
    if (first) listener_ = std::make_unique<gdb::TcpListener>(*options_.gdb_port);
    const std::string port = std::to_string(listener_->port());
    // Takes the parked connection and leaves -1 behind, so the destructor cannot close it and
    // debugger_waiting() can look for another.
    int fd = std::exchange(waiting_fd_, -1);
    if (fd < 0) {
        // One write, so that a tool watching the output never sees half a port number.
        status << ("sudora-vboard: gdb server on 127.0.0.1:" + port +
                   (first ? ", halted at reset" : ", halted") + "; waiting for the debugger (target remote :" + port +
                   ")\n")
               << std::flush;
        fd = listener_->accept_one();
        if (fd < 0) throw std::runtime_error("gdb server: accept failed");
    } else {
        status << "sudora-vboard: debugger attached at " << board_.seconds() << " s simulated; the board is halted"
               << std::endl;
    }
    gdb::TcpTransport transport(fd, listener_.get(), [&status] {
        status << "sudora-vboard: refused a second debugger (one is attached)" << std::endl;
    });
    BoardDebugTarget target(board_, end);
    // The dump is flushed before the caller's hook runs, so the hook finds the settled changes
    // already written.
    target.on_slice([this, &on_slice] {
        flush();
        if (on_slice) on_slice();
    });
    gdb::Session session(transport, target);
    const gdb::SessionEnd how = session.serve();
    debugger_run_seconds_ += target.run_seconds();
    const char* what = how == gdb::SessionEnd::Detached       ? "detached"
                       : how == gdb::SessionEnd::Killed       ? "killed the run"
                       : how == gdb::SessionEnd::TargetExited ? "saw the run end"
                                                              : "disconnected";
    status << "sudora-vboard: debugger " << what << " at " << board_.seconds() << " s simulated";
    if (how == gdb::SessionEnd::Detached || how == gdb::SessionEnd::Disconnected)
        status << "; the board runs on, another may attach (target remote :" << port << ")";
    status << std::endl;
    return how;
}

bool DebugTools::debugger_waiting() {
    // A connection already parked is kept and no second one is accepted; the 0 makes the accept
    // return at once. Before the first serve_debugger() there is no listener and the answer is
    // false.
    if (waiting_fd_ < 0 && listener_ != nullptr) waiting_fd_ = listener_->accept_one(0);
    return waiting_fd_ >= 0;
}

void DebugTools::flush() {
    if (vcd_) vcd_->flush();
}

void DebugTools::finish(std::ostream& status) {
    if (finished_) return;
    finished_ = true;
    // The dump writes its last changes through vcd_file_, so this must come before the file is
    // closed.
    if (vcd_) vcd_->finish();
    if (vcd_file_.is_open()) vcd_file_.close();
    if (exception_file_.is_open()) exception_file_.close();
    status << "sudora-vboard: " << report_stack(board_) << std::endl;
}

std::string report_stack(Board& board) {
    const auto used = board.stack().high_water();
    const std::uint32_t lowest = board.stack().lowest_stack_pointer();
    const ElfSymbol* stack = board.image() != nullptr ? board.image()->find("pui32Stack") : nullptr;
    // Without an image, the symbol or a nonzero symbol size, 512 bytes are assumed.
    const std::uint32_t size = stack != nullptr && stack->size != 0 ? stack->size : 512;
    nlohmann::json fields = {{"size_bytes", size}};
    char line[200];
    if (board.stack().overflowed()) {
        // The paint below the deepest point is gone, so the mark reads the whole stack; the
        // lowest stack pointer says how far beyond it the stack went.
        const std::uint32_t below = stack != nullptr && lowest < stack->address ? stack->address - lowest : 0;
        fields["overflowed"] = true;
        // With pui32Stack at 0x20000200, 512 bytes long, and a lowest SP of 0x200001F0, below is
        // 16 and the mark becomes 528. Without the symbol, or with the SP still inside the stack,
        // below is 0 and the mark equals the size.
        fields["high_water_bytes"] = size + below;
        if (below > 0)
            std::snprintf(line, sizeof line,
                          "stack overflow: the stack went %u bytes below its %u bytes (lowest SP 0x%08x), "
                          "overwriting what lies below it",
                          below, size, lowest);
        else
            std::snprintf(line, sizeof line, "stack overflow: all %u bytes of the stack were used, its lowest word written",
                          size);
    } else if (used) {
        fields["high_water_bytes"] = *used;
        std::snprintf(line, sizeof line, "stack high-water mark %u of %u bytes", *used, size);
    } else {
        fields["high_water_bytes"] = nullptr;
        std::snprintf(line, sizeof line, "stack high-water mark unknown (main not reached)");
    }
    // All ones stands for no stack pointer recorded, and the field is then left out.
    if (lowest != 0xFFFFFFFFu) fields["lowest_sp"] = lowest;
    board.events().emit("stack", fields);
    return line;
}

}  // namespace vboard::debug
