// One debugger connection: reads packets from a Transport, answers them against a DebugTarget,
// runs the target when told to and reports why it stopped. All-stop mode, one thread.
//
// The target stays halted (simulated time stands still) while the session waits for packets;
// it runs only inside 'c', 's' and vCont. The session ends when the debugger detaches, kills
// or drops the connection; every breakpoint and watchpoint is then cleared, so the board can
// run on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug/debug_target.hpp"
#include "debug/gdb_packet.hpp"
#include "debug/gdb_transport.hpp"

namespace vboard::gdb {

enum class SessionEnd : std::uint8_t {
    Detached,      // 'D': the board runs on
    Killed,        // 'k': the user wants the run ended
    Disconnected,  // the connection dropped: treated as a detach
    TargetExited,  // the run reached its end while the debugger watched
};

class Session {
public:
    Session(Transport& transport, DebugTarget& target) : io_(transport), target_(target) {}

    // Serves until the session ends.
    SessionEnd serve();

    // One packet's answer. An empty string is GDB's "unsupported"; nullopt means no reply at
    // all (after 'k'). Only packets that resume the target touch the transport (to watch for
    // Ctrl-C). Public so that tests can drive single commands.
    std::optional<std::string> handle(std::string_view packet);
    bool ended() const { return ended_; }
    SessionEnd end_reason() const { return end_; }

private:
    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string read_register(std::string_view args);
    std::string write_register(std::string_view args);
    std::string read_memory(std::string_view args);
    std::string write_memory_hex(std::string_view args);
    std::string write_memory_binary(std::string_view args);
    std::string breakpoint(std::string_view args, bool insert);
    std::string query(std::string_view packet);
    std::optional<std::string> v_packet(std::string_view packet);
    std::optional<std::string> resume(bool step);
    std::optional<std::string> v_cont(std::string_view actions);
    std::string stop_reply(const StopEvent& e);

    void send(std::string_view payload);
    // During a run: drains the transport without waiting; true when the debugger sent 0x03 or
    // went away.
    bool poll_interrupt();

    Transport& io_;
    DebugTarget& target_;
    PacketReader reader_;
    bool ack_mode_ = true;
    bool leave_ack_mode_ = false;
    std::vector<Incoming> deferred_;  // packets that arrived while the target ran
    bool ended_ = false;
    SessionEnd end_ = SessionEnd::Disconnected;
    bool disconnected_ = false;
    std::string last_sent_;
    StopEvent last_stop_{StopEvent::Why::Breakpoint};
};

}  // namespace vboard::gdb
