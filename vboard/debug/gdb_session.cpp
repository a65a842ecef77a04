/*
 * Answers a debugger's packets by reading, changing and running the target. serve() takes items
 * from the reader, passes each packet to handle() and sends the string that comes back; the
 * handlers mostly just parse, act and return that string. Resuming nests inside handle(): while
 * the target runs, it calls poll_interrupt(), which reads the same transport and sets aside
 * whatever is not an interrupt or an ack. Handlers end the session by setting ended_ and end_, and
 * serve() leaves its loops only after the pending reply has gone out.
 */
#include "debug/gdb_session.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "debug/target_description.hpp"

namespace vboard::gdb {

namespace {

// Errors as GDB's convention has them: "E" and an errno-like number.
constexpr const char* kErrArgs = "E16";   // EINVAL
constexpr const char* kErrFault = "E14";  // EFAULT
// Large reads are answered in part; GDB asks again for the rest.
constexpr std::size_t kMaxRead = 0x1000;

// substr() clamps to the length of s, so a string shorter than the prefix compares unequal and
// does not throw.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "addr,len" (and what follows a ':' or ';' is returned in `rest`).
struct AddrLen {
    // After parsing, addr fits in 32 bits and addr + len is at most 0x100000000. That sum and a
    // full-range len need the 64-bit type.
    std::uint64_t addr;
    std::uint64_t len;
    // A view into the parsed packet, valid only as long as the packet text is.
    std::string_view rest;
};
// Both numbers are hex. With ':' as terminator, "20000000,2:beef" gives addr 0x20000000, len 2 and
// rest "beef"; without a terminator everything after the comma is the length and rest is empty.
std::optional<AddrLen> parse_addr_len(std::string_view s, char terminator) {
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto end = s.find(terminator, comma + 1);
    const std::string_view len_text = s.substr(comma + 1, end == std::string_view::npos ? end : end - comma - 1);
    const auto addr = parse_hex_number(s.substr(0, comma));
    const auto len = parse_hex_number(len_text);
    if (!addr || !len) return std::nullopt;
    // Subtracting from the limit avoids overflow in addr + len, and is valid because addr has been
    // checked first. At 0xFFFFFFF0 a length of 0x10 passes and 0x11 fails.
    if (*addr > 0xFFFFFFFFull || *len > 0x100000000ull - *addr) return std::nullopt;
    return AddrLen{*addr, *len, end == std::string_view::npos ? std::string_view{} : s.substr(end + 1)};
}

}  // namespace

SessionEnd Session::serve() {
    std::array<std::uint8_t, 4096> buf{};
    while (!ended_) {
        const int n = io_.read(buf.data(), buf.size(), -1);
        if (n < 0) {
            ended_ = true;
            end_ = SessionEnd::Disconnected;
            break;
        }
        reader_.feed(buf.data(), static_cast<std::size_t>(n));
        // One read can hold several packets, so all are handled before reading again. Testing
        // ended_ here keeps packets queued behind a detach or kill from being carried out.
        while (!ended_) {
            std::optional<Incoming> item;
            // Deferred items were taken out of the reader during a run, so they are older than
            // anything it holds now and must go first.
            if (!deferred_.empty()) {
                item = std::move(deferred_.front());
                deferred_.erase(deferred_.begin());
            } else {
                item = reader_.next();
            }
            if (!item) break;
            switch (item->kind) {
            case Incoming::Kind::Packet: {
                // The ack goes out before the packet is handled, since a continue may not return
                // for a long time and the debugger would otherwise take the packet for lost.
                if (ack_mode_ && !io_.write("+")) disconnected_ = true;
                auto reply = handle(item->payload);
                if (reply && !disconnected_) send(*reply);
                if (leave_ack_mode_) {
                    ack_mode_ = false;
                    leave_ack_mode_ = false;
                }
                break;
            }
            case Incoming::Kind::BadPacket:
                if (ack_mode_) io_.write("-");
                break;
            case Incoming::Kind::Nak:
                // Resends the stored frame without handling the command again, so a repeated reply
                // cannot step the target twice. Before the first reply there is nothing to resend.
                if (!last_sent_.empty()) io_.write(last_sent_);
                break;
            case Incoming::Kind::Ack:
            case Incoming::Kind::Interrupt:  // nothing runs: nothing to stop
                break;
            }
            // A failed write only sets disconnected_; it becomes the end reason here. A reason
            // already set stands, so a detach whose OK could not be delivered still counts as
            // Detached.
            if (disconnected_ && !ended_) {
                ended_ = true;
                end_ = SessionEnd::Disconnected;
            }
        }
    }
    // Every way out of the loops passes through here, a dropped connection included.
    target_.clear_debug_state();
    return end_;
}

void Session::send(std::string_view payload) {
    // Stored before writing, so that a later '-' can be answered with the same bytes.
    last_sent_ = frame(payload);
    if (!io_.write(last_sent_)) disconnected_ = true;
}

// Called again and again by the running target through the callback in resume(). A lost connection
// also counts as a reason to stop, and resume() tells the two apart by disconnected_.
bool Session::poll_interrupt() {
    if (disconnected_) return true;
    std::array<std::uint8_t, 512> buf{};
    // Reads on until nothing is pending, so input longer than the buffer is taken in a single
    // poll.
    for (;;) {
        const int n = io_.read(buf.data(), buf.size(), 0);
        if (n < 0) {
            disconnected_ = true;
            return true;
        }
        if (n == 0) break;
        reader_.feed(buf.data(), static_cast<std::size_t>(n));
    }
    // In all-stop mode the debugger sends nothing but 0x03 (and acks) while the target runs;
    // anything else waits in the reader until the stop has been reported.
    bool stop = false;
    // The queue is emptied even after an interrupt has been found, so several 0x03 bytes in one
    // poll cause one stop. Bad packets and '-' are deferred too, because serve() is the one to
    // answer them.
    while (auto item = reader_.next()) {
        if (item->kind == Incoming::Kind::Interrupt) stop = true;
        else if (item->kind != Incoming::Kind::Ack) deferred_.push_back(std::move(*item));
    }
    return stop;
}

std::optional<std::string> Session::handle(std::string_view p) {
    // Keeps p[0] and substr(1) valid below; an empty payload is answered as unsupported.
    if (p.empty()) return std::string{};
    const std::string_view args = p.substr(1);
    switch (p[0]) {
    // Before the first run last_stop_ is a breakpoint stop, so a debugger that has just attached
    // sees the target halted with "S05".
    case '?': return stop_reply(last_stop_);
    case 'g': return read_registers();
    case 'G': return write_registers(args);
    case 'p': return read_register(args);
    case 'P': return write_register(args);
    case 'm': return read_memory(args);
    case 'M': return write_memory_hex(args);
    case 'X': return write_memory_binary(args);
    case 'Z': return breakpoint(args, true);
    case 'z': return breakpoint(args, false);
    case 'c':
    case 's':
    case 'C':
    case 'S': {
        // c [addr], s [addr], C sig[;addr], S sig[;addr]: signals mean nothing to this target.
        std::string_view a = args;
        if (p[0] == 'C' || p[0] == 'S') {
            const auto semi = a.find(';');
            // The address follows the signal: "C05;20000100" leaves "20000100". With no ';' the
            // view is empty and the target resumes at its current PC.
            a = semi == std::string_view::npos ? std::string_view{} : a.substr(semi + 1);
        }
        if (!a.empty()) {
            const auto addr = parse_hex_number(a);
            if (!addr || *addr > 0xFFFFFFFFull) return std::string(kErrArgs);
            target_.write_reg(Reg::PC, static_cast<std::uint32_t>(*addr));
        }
        return resume(p[0] == 's' || p[0] == 'S');
    }
    case 'D':
        // Ending the session does not suppress the reply: serve() sends this OK before it tests
        // ended_ again.
        ended_ = true;
        end_ = SessionEnd::Detached;
        return std::string("OK");
    case 'k':
        ended_ = true;
        end_ = SessionEnd::Killed;
        return std::nullopt;
    case 'H': return std::string("OK");  // one thread: every thread selection is that one
    case 'T': return args == "1" ? std::string("OK") : std::string("E01");
    case 'q':
    case 'Q': return query(p);
    case 'v': return v_packet(p);
    default: return std::string{};
    }
}

// Registers follow one another in kRegisterOrder, eight digits each in target byte order.
// write_registers() reads the same layout back.
std::string Session::read_registers() {
    std::string out;
    out.reserve(kRegisterOrder.size() * 8);
    for (Reg r : kRegisterOrder) out += register_hex(target_.read_reg(r));
    return out;
}

std::string Session::write_registers(std::string_view hex) {
    // A list shorter than kRegisterOrder is accepted and changes only the registers it covers. All
    // values are parsed before the first write, so a bad digit leaves every register as it was.
    if (hex.size() % 8 != 0 || hex.size() / 8 > kRegisterOrder.size()) return kErrArgs;
    std::vector<std::uint32_t> values;
    for (std::size_t i = 0; i < hex.size() / 8; ++i) {
        const auto v = parse_register_hex(hex.substr(8 * i, 8));
        if (!v) return kErrArgs;
        values.push_back(*v);
    }
    // SP (13) follows MSP/PSP by the mode: write the banked ones first so an explicit SP wins.
    for (std::size_t i = 0; i < values.size(); ++i)
        if (kRegisterOrder[i] != Reg::SP) target_.write_reg(kRegisterOrder[i], values[i]);
    // Index 13 exists only when at least 14 values came.
    if (values.size() > 13) target_.write_reg(Reg::SP, values[13]);
    return "OK";
}

std::string Session::read_register(std::string_view args) {
    const auto n = parse_hex_number(args);
    if (!n) return kErrArgs;
    const auto r = register_for_number(*n);
    if (!r) return kErrArgs;
    return register_hex(target_.read_reg(*r));
}

std::string Session::write_register(std::string_view args) {
    const auto eq = args.find('=');
    if (eq == std::string_view::npos) return kErrArgs;
    // The two sides differ in format: the number is plain hex, the value is in target byte order.
    // "d=10000020" means register 13 and value 0x20000010.
    const auto n = parse_hex_number(args.substr(0, eq));
    const auto v = parse_register_hex(args.substr(eq + 1));
    if (!n || !v) return kErrArgs;
    const auto r = register_for_number(*n);
    if (!r) return kErrArgs;
    target_.write_reg(*r, *v);
    return "OK";
}

std::string Session::read_memory(std::string_view args) {
    // This packet has no data part, so the ':' is normally absent and the length runs to the end
    // of the text.
    const auto al = parse_addr_len(args, ':');
    if (!al) return kErrArgs;
    // The cap also bounds the allocation, since len may be as large as 4 GiB. A request for 0x2000
    // bytes gets the first 0x1000, sent as 8192 hex digits.
    std::vector<std::uint8_t> buf(std::min<std::uint64_t>(al->len, kMaxRead));
    if (buf.empty()) return "";
    if (target_.read_memory(static_cast<std::uint32_t>(al->addr), buf)) return to_hex(buf.data(), buf.size());
    // Memory may end inside the range (the top of SRAM): give what is readable, as GDB allows.
    std::size_t good = 0;
    // Retries byte by byte up to the first failure. If 16 bytes are asked for and only 4 are
    // readable, the reply has 8 digits, and the debugger learns the readable length from that. The
    // address cannot wrap, because parse_addr_len() has bounded the range.
    std::uint8_t b = 0;
    while (good < buf.size() &&
           target_.read_memory(static_cast<std::uint32_t>(al->addr + good), std::span<std::uint8_t>(&b, 1)))
        buf[good++] = b;
    if (good == 0) return kErrFault;
    return to_hex(buf.data(), good);
}

std::string Session::write_memory_hex(std::string_view args) {
    const auto al = parse_addr_len(args, ':');
    // Two digits are needed per byte, and a mismatch is refused before anything is decoded or
    // written. Doubling cannot overflow, as len is at most 0x100000000.
    if (!al || al->rest.size() != 2 * al->len) return kErrArgs;
    const auto bytes = from_hex(al->rest);
    if (!bytes) return kErrArgs;
    if (bytes->empty()) return "OK";
    return target_.write_memory(static_cast<std::uint32_t>(al->addr), *bytes) ? "OK" : kErrFault;
}

std::string Session::write_memory_binary(std::string_view args) {
    // The first ':' ends the header, whose numbers are hex and hold none. Later ':' bytes belong
    // to the data and stay untouched.
    const auto colon = args.find(':');
    if (colon == std::string_view::npos) return kErrArgs;
    const auto al = parse_addr_len(args.substr(0, colon), ':');
    if (!al) return kErrArgs;
    const auto data = unescape_binary(args.substr(colon + 1));
    // The length counts bytes after unescaping, so the pair '}' 0x03 counts as one byte.
    if (!data || data->size() != al->len) return kErrArgs;
    if (data->empty()) return "OK";  // GDB probes X support with a zero-length write
    const std::vector<std::uint8_t> bytes(data->begin(), data->end());
    return target_.write_memory(static_cast<std::uint32_t>(al->addr), bytes) ? "OK" : kErrFault;
}

std::string Session::breakpoint(std::string_view args, bool insert) {
    // type,addr,kind[;conditions]; conditions and commands are not supported and ignored.
    if (args.size() < 2 || args[1] != ',') return kErrArgs;
    const char type = args[0];
    const auto semi = args.find(';');
    // Anything from the first ';' on is cut off before parsing: "0,8000100,2;..." leaves
    // "8000100,2".
    const auto al = parse_addr_len(args.substr(2, semi == std::string_view::npos ? semi : semi - 2), ';');
    if (!al) return kErrArgs;
    const auto addr = static_cast<std::uint32_t>(al->addr);
    // For types 0 and 1 this is the breakpoint kind, which the calls below do not take; for types
    // 2 to 4 it is the number of bytes watched.
    const auto len = static_cast<std::uint32_t>(al->len);
    bool ok = false;
    switch (type) {
    case '0':
    case '1':  // software and hardware breakpoints are the same here: the core checks addresses
        ok = insert ? target_.insert_breakpoint(addr) : target_.remove_breakpoint(addr);
        break;
    case '2':
    case '3':
    case '4': {
        if (len == 0) return kErrArgs;
        const WatchKind k = type == '2' ? WatchKind::Write : type == '3' ? WatchKind::Read : WatchKind::Access;
        // Removal passes the same address, length and kind as insertion.
        ok = insert ? target_.insert_watchpoint(addr, len, k) : target_.remove_watchpoint(addr, len, k);
        break;
    }
    // An empty reply says the type is not supported, whereas E01 says that a supported request
    // failed.
    default: return "";
    }
    return ok ? "OK" : "E01";
}

std::string Session::query(std::string_view p) {
    // PacketSize is in hex: 0x4000 is 16384 bytes, well within the reader's default limit of 64
    // KiB and enough for the 8192 digits of the largest memory reply.
    if (starts_with(p, "qSupported"))
        return "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+;vContSupported+";
    if (p == "QStartNoAckMode") {
        // The OK still goes out in ack mode; from then on neither side sends '+'.
        leave_ack_mode_ = true;
        return "OK";
    }
    if (starts_with(p, "qXfer:features:read:")) {
        std::string_view rest = p.substr(std::string_view("qXfer:features:read:").size());
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return kErrArgs;
        if (rest.substr(0, colon) != "target.xml") return "E00";
        const auto al = parse_addr_len(rest.substr(colon + 1), ':');
        if (!al) return kErrArgs;
        const std::string_view xml = target_xml();
        // 'l' marks the last part and 'm' says more follows. An offset at or past the end gets a
        // bare "l", which ends the transfer.
        if (al->addr >= xml.size()) return "l";
        const std::string_view part = xml.substr(al->addr, al->len);
        // Offsets count bytes before escaping. With a 5000-byte text, a read of 0xfff bytes at 0
        // returns 4095 bytes with 'm', and the next at 0xfff returns the remaining 905 with 'l'.
        const bool last = al->addr + part.size() >= xml.size();
        return std::string(last ? "l" : "m") + escape_binary(part);
    }
    if (starts_with(p, "qRcmd,")) {
        // monitor COMMAND: the text comes hex-encoded; the answer goes back as console output
        // ("O" + hex) followed by OK, or an error for a command the target does not know.
        const auto raw = from_hex(p.substr(6));
        if (!raw) return kErrArgs;
        const std::string command(raw->begin(), raw->end());
        const auto text = target_.monitor(command);
        // The message itself is the final reply here: hex text that the debugger prints, with
        // neither an "O" packet nor an OK.
        if (!text) return to_hex("unknown monitor command \"" + command + "\"; try \"monitor help\"\n");
        // Sent directly because handle() can return only one reply. It must precede the OK, which
        // ends the command for the debugger.
        if (!text->empty()) send("O" + to_hex(*text));
        return "OK";
    }
    // "1" means the debugger attached to something already running, so on quitting it detaches by
    // default and does not kill.
    if (p == "qAttached") return "1";
    if (p == "qC") return "QC1";
    // The thread list comes in parts: this names thread 1, and the "l" of the follow-up query ends
    // the list.
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (starts_with(p, "qSymbol")) return "OK";
    return "";
}

std::optional<std::string> Session::v_packet(std::string_view p) {
    if (p == "vCont?") return std::string("vCont;c;C;s;S");
    if (starts_with(p, "vCont;")) return v_cont(p.substr(6));
    // Ends the run as 'k' does, but this form expects an answer.
    if (starts_with(p, "vKill")) {
        ended_ = true;
        end_ = SessionEnd::Killed;
        return std::string("OK");
    }
    return std::string{};
}

// In "s:1;c" the first action names thread 1, so the target steps and the "c" is not looked at.
std::optional<std::string> Session::v_cont(std::string_view actions) {
    // One thread: the first action that names it (or no thread) decides.
    while (!actions.empty()) {
        const auto semi = actions.find(';');
        std::string_view act = actions.substr(0, semi);
        actions = semi == std::string_view::npos ? std::string_view{} : actions.substr(semi + 1);
        const auto colon = act.find(':');
        const std::string_view thread = colon == std::string_view::npos ? std::string_view{} : act.substr(colon + 1);
        // "-1" stands for all threads and "p1.1" is thread 1 of process 1. Actions for any other
        // thread are skipped, and if none is left the packet gets an error.
        if (!thread.empty() && thread != "1" && thread != "-1" && thread != "p1.1") continue;
        if (act.empty()) break;
        switch (act[0]) {
        case 'c':
        case 'C': return resume(false);
        case 's':
        case 'S': return resume(true);
        default: return std::string(kErrArgs);
        }
    }
    return std::string(kErrArgs);
}

std::optional<std::string> Session::resume(bool step) {
    // Blocks until the target stops. The result is kept so that a later '?' can repeat it.
    last_stop_ = target_.resume(step, [this] { return poll_interrupt(); });
    // Tested before the stop reason, because with the connection gone nobody can receive a reply,
    // even if the run ended at the same moment.
    if (disconnected_) {
        ended_ = true;
        end_ = SessionEnd::Disconnected;
        return std::nullopt;
    }
    // The stop reply is still returned, so the debugger gets "W00" before serve() leaves.
    if (last_stop_.why == StopEvent::Why::Exited) {
        ended_ = true;
        end_ = SessionEnd::TargetExited;
    }
    return stop_reply(last_stop_);
}

// The digits are signal numbers in hex: 05 is SIGTRAP, 02 SIGINT and 0b SIGSEGV. "W00" reports an
// exit with status 0.
std::string Session::stop_reply(const StopEvent& e) {
    switch (e.why) {
    case StopEvent::Why::Step:
    case StopEvent::Why::Breakpoint: return "S05";
    case StopEvent::Why::Interrupted: return "S02";
    case StopEvent::Why::Fault: return "S0b";
    case StopEvent::Why::Exited: return "W00";
    case StopEvent::Why::Watchpoint: {
        const char* kind = e.watch_kind == WatchKind::Write ? "watch" : e.watch_kind == WatchKind::Read ? "rwatch" : "awatch";
        char addr[16];
        // to_chars() writes no terminating null, so r.ptr marks the end. A write to 0x20000010
        // gives "T05watch:20000010;".
        const auto r = std::to_chars(addr, addr + sizeof addr, e.watch_address, 16);
        return std::string("T05") + kind + ":" + std::string(addr, r.ptr) + ";";
    }
    }
    return "S05";
}

}  // namespace vboard::gdb
