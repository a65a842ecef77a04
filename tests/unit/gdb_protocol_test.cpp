// The GDB remote protocol layer against a fake target and an in-memory pipe: framing, commands,
// run control and the end of a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <set>
#include <tuple>

#include "debug/gdb_packet.hpp"
#include "debug/gdb_session.hpp"
#include "debug/target_description.hpp"

using namespace vboard;
using namespace vboard::gdb;

namespace {

// Drains the reader until next() comes back empty, so bytes of a packet still waiting for its end
// show up as a missing item in the result, not as an error.
std::vector<Incoming> read_all(PacketReader& r) {
    std::vector<Incoming> v;
    while (auto i = r.next()) v.push_back(*i);
    return v;
}

TEST(GdbPacket, ReaderSplitsPacketsAcksAndInterrupts) {
    PacketReader r;
    // Split at awkward places: between the two checksum digits.
    r.feed("+$g#6");
    // The leading 7 completes checksum 67, which is the code of 'g'. "junk" lies outside any
    // packet and must yield no item. The bytes of "m0,4" add up to 6d+30+2c+34 = 12 bits short of
    // nothing over: fd, so the first copy passes and the second, marked 00, is bad.
    r.feed("7-\x03junk$m0,4#fd$m0,4#00");
    const auto items = read_all(r);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].kind, Incoming::Kind::Ack);
    EXPECT_EQ(items[1].kind, Incoming::Kind::Packet);
    EXPECT_EQ(items[1].payload, "g");
    EXPECT_EQ(items[2].kind, Incoming::Kind::Nak);
    EXPECT_EQ(items[3].kind, Incoming::Kind::Interrupt);
    EXPECT_EQ(items[4].kind, Incoming::Kind::Packet);
    EXPECT_EQ(items[4].payload, "m0,4");
    EXPECT_EQ(items[5].kind, Incoming::Kind::BadPacket);  // wrong checksum
}

TEST(GdbPacket, OversizedPacketIsRejectedNotGrown) {
    // With a limit of 16, the 100-byte payload must give exactly one BadPacket, and the reader
    // must find its place again so that the "g" behind it still comes through.
    PacketReader r(16);
    r.feed(frame(std::string(100, 'a')));
    r.feed(frame("g"));
    const auto items = read_all(r);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, Incoming::Kind::BadPacket);
    EXPECT_EQ(items[1].payload, "g");
}

TEST(GdbPacket, FrameAndBinaryEscapesRoundTrip) {
    // The checksum is the byte sum modulo 256 in two hex digits: 'O' 4f + 'K' 4b = 9a. An empty
    // payload sums to 00.
    EXPECT_EQ(frame("OK"), "$OK#9a");
    EXPECT_EQ(frame(""), "$#00");
    // The explicit length of 11 keeps the embedded NUL and the 'f' after it, which a plain C
    // string would cut off.
    const std::string raw{"a#b$c}d*e\0f", 11};
    const std::string esc = escape_binary(raw);
    // '}' is left out of this search because it is the escape character itself and so has to
    // appear in the result.
    EXPECT_EQ(esc.find_first_of("#$*"), std::string::npos);
    EXPECT_EQ(unescape_binary(esc), raw);
    EXPECT_FALSE(unescape_binary("ab}"));  // cut inside an escape
}

TEST(GdbPacket, HexParsingRejectsMalformedInput) {
    EXPECT_EQ(parse_hex_number("20000010"), 0x20000010u);
    EXPECT_EQ(parse_hex_number("FfFf"), 0xFFFFu);
    // The last entry has 17 digits, one more than 64 bits can hold, so overflow has to be refused
    // and not wrapped.
    for (const char* bad : {"", "12g4", "-1", "11112222333344445"}) EXPECT_FALSE(parse_hex_number(bad)) << bad;
    // Register values travel as bytes in target order, lowest first, unlike the plain hex numbers
    // above, which are read highest digit first.
    EXPECT_EQ(register_hex(0x12345678), "78563412");
    EXPECT_EQ(parse_register_hex("78563412"), 0x12345678u);
    EXPECT_FALSE(parse_register_hex("785634"));
    EXPECT_FALSE(parse_register_hex("7856341x"));
    EXPECT_FALSE(from_hex("abc"));
}

// A target with 64 bytes of memory at 0x1000 and scripted stops. With no stop scripted, a
// run goes on until it is interrupted.
class FakeTarget : public DebugTarget {
public:
    std::array<std::uint32_t, std::size_t(Reg::Count)> regs{};
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(64, 0);
    std::set<std::uint32_t> breakpoints;
    std::set<std::tuple<std::uint32_t, std::uint32_t, WatchKind>> watchpoints;
    std::deque<StopEvent> stops;
    // One entry per resume() call, so tests can check both how often the target ran and whether
    // the last run was a step.
    std::vector<bool> resumed_with_step;
    bool cleared = false;
    int run_polls = 0;

    std::uint32_t read_reg(Reg r) override { return regs[std::size_t(r)]; }
    void write_reg(Reg r, std::uint32_t v) override { regs[std::size_t(r)] = v; }
    bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override {
        // The lower bound is tested first because the unsigned subtraction would wrap for smaller
        // addresses. A range that crosses the end is refused whole: 8 bytes at 0x103e give 62 + 8
        // = 70 > 64, and nothing is copied.
        if (addr < 0x1000 || addr - 0x1000 + out.size() > mem.size()) return false;
        std::copy_n(mem.begin() + (addr - 0x1000), out.size(), out.begin());
        return true;
    }
    bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) override {
        if (addr < 0x1000 || addr - 0x1000 + in.size() > mem.size()) return false;
        std::copy(in.begin(), in.end(), mem.begin() + (addr - 0x1000));
        return true;
    }
    // False means the address was already in the set; removal likewise reports false when there
    // was nothing to erase. This is how a repeated removal becomes an error reply.
    bool insert_breakpoint(std::uint32_t a) override { return breakpoints.insert(a).second; }
    bool remove_breakpoint(std::uint32_t a) override { return breakpoints.erase(a) == 1; }
    bool insert_watchpoint(std::uint32_t a, std::uint32_t l, WatchKind k) override {
        return watchpoints.insert({a, l, k}).second;
    }
    bool remove_watchpoint(std::uint32_t a, std::uint32_t l, WatchKind k) override {
        return watchpoints.erase({a, l, k}) == 1;
    }
    // A scripted stop is returned at once, without asking `interrupted`. Only with the script
    // empty does the run poll, which is what the interrupt and dropped-connection tests rely on.
    StopEvent resume(bool step, const std::function<bool()>& interrupted) override {
        resumed_with_step.push_back(step);
        if (!stops.empty()) {
            StopEvent e = stops.front();
            stops.pop_front();
            return e;
        }
        // The bound keeps a test whose interrupt never arrives from hanging; it ends with Exited
        // instead, which gives a different reply from an interrupt.
        for (int i = 0; i < 1'000'000; ++i) {
            ++run_polls;
            if (interrupted()) return StopEvent{StopEvent::Why::Interrupted};
        }
        return StopEvent{StopEvent::Why::Exited};
    }
    // Three outcomes the session must tell apart: text to print, success with nothing to print (an
    // empty string), and an unknown command (no value).
    std::optional<std::string> monitor(const std::string& command) override {
        if (command == "time") return std::string("12 s\n");
        if (command == "quiet") return std::string{};
        return std::nullopt;
    }
    void clear_debug_state() override {
        breakpoints.clear();
        watchpoints.clear();
        cleared = true;
    }
};

// What the debugger sends, queued up front; what the server writes, collected. Once the queue
// is empty a blocking read sees a closed connection; a polling read sees nothing yet, unless
// `hold_open` is false. `interrupt_after_polls` injects 0x03 at the n-th poll during a run.
class PipeTransport : public Transport {
public:
    std::deque<std::string> incoming;
    std::string outgoing;
    bool hold_open = true;
    int interrupt_after_polls = 0;
    int polls = 0;

    int read(std::uint8_t* buf, std::size_t n, int timeout_ms) override {
        // Only polling reads, those with a zero timeout, are counted. The count is raised before
        // the comparison, so it starts at 1 and an `interrupt_after_polls` of 0 never fires. The
        // byte goes to the front, ahead of anything still queued.
        if (timeout_ms == 0 && ++polls == interrupt_after_polls) incoming.push_front("\x03");
        // 0 means nothing yet and -1 means closed, so a session waiting for its next command ends
        // once the queue has run dry.
        if (incoming.empty()) return timeout_ms == 0 && hold_open ? 0 : -1;
        std::string& s = incoming.front();
        // A read takes from the front string only and leaves what did not fit for the next call.
        const std::size_t k = std::min(n, s.size());
        std::memcpy(buf, s.data(), k);
        s.erase(0, k);
        // A used-up string must go, or the next read would return 0 bytes from it and the queue
        // would never count as empty.
        if (s.empty()) incoming.pop_front();
        return static_cast<int>(k);
    }
    bool write(std::string_view b) override {
        outgoing.append(b);
        return true;
    }
};

// Parses the server's output with the same reader the server uses for input and keeps only
// packets; acks and naks are dropped, so tests that care about those look at `outgoing` directly.
std::vector<std::string> replies(const std::string& out) {
    PacketReader r;
    r.feed(out);
    std::vector<std::string> v;
    while (auto i = r.next())
        if (i->kind == Incoming::Kind::Packet) v.push_back(i->payload);
    return v;
}

class GdbSessionTest : public ::testing::Test {
protected:
    FakeTarget target;
    PipeTransport pipe;
    // Declared after the pipe and the target because members are built in declaration order and
    // the session is constructed from both.
    Session session{pipe, target};

    // Passes a bare payload to the session, with no framing or acks. The placeholder keeps "no
    // reply at all" distinct from an empty reply, which is a valid answer.
    std::string ask(std::string_view p) { return session.handle(p).value_or("<no reply>"); }
};

TEST_F(GdbSessionTest, RegistersInGdbOrderLittleEndian) {
    // Register i gets i in its top byte and 0x10 in its lowest, so both a wrong position and a
    // wrong byte order show. Number 15 holds 0x0F000010.
    for (std::size_t i = 0; i < kRegisterOrder.size(); ++i) target.write_reg(kRegisterOrder[i], 0x01000000u * i + 0x10u);
    const std::string g = ask("g");
    ASSERT_EQ(g.size(), 8 * kRegisterOrder.size());
    EXPECT_EQ(g.substr(15 * 8, 8), register_hex(target.read_reg(Reg::PC)));
    EXPECT_EQ(g.substr(16 * 8, 8), register_hex(target.read_reg(Reg::XPSR)));
    EXPECT_EQ(ask("pf"), register_hex(0x0F000010));
    EXPECT_EQ(ask("P1=efbeadde"), "OK");
    EXPECT_EQ(target.read_reg(Reg::R1), 0xDEADBEEFu);
    // Register numbers in packets are hex: 13 is position 19.
    EXPECT_EQ(ask("p13"), register_hex(target.read_reg(Reg::PRIMASK)));
    std::string all;
    for (std::size_t i = 0; i < kRegisterOrder.size(); ++i) all += register_hex(0xA0000000u + i);
    EXPECT_EQ(ask("G" + all), "OK");
    EXPECT_EQ(target.read_reg(Reg::R12), 0xA000000Cu);
    EXPECT_EQ(target.read_reg(Reg::CONTROL), 0xA0000016u);
}

TEST_F(GdbSessionTest, MalformedRequestsGetErrorsAndChangeNothing) {
    target.write_reg(Reg::R1, 7);
    // Covers missing fields, bad digits, unknown registers, data whose length disagrees with the
    // count (two bytes announced, one sent) and a nine-digit address that does not fit 32 bits.
    const std::vector<std::string> bad = {"p", "p99", "pzz", "P1=12", "P1", "P99=00000000",
                                          "Gabc", "m1000", "m1000,", "mzz,4", "M1000,2:ab",
                                          "M1000,1:zz", "X1000,2:a", "Z0,1000", "Z9", "Z2,1000,0",
                                          "mffffffff,10", "m100000000,1", "c zz", "vCont;x"};
    for (const auto& b : bad) {
        const std::string r = ask(b);
        // An empty reply is the protocol's "not supported" and counts as a refusal. The "<no
        // reply>" placeholder starts with '<' and would fail here.
        EXPECT_TRUE(r.empty() || r[0] == 'E') << b << " -> " << r;
    }
    EXPECT_EQ(target.read_reg(Reg::R1), 7u);
    EXPECT_TRUE(std::all_of(target.mem.begin(), target.mem.end(), [](auto b) { return b == 0; }));
    EXPECT_TRUE(target.breakpoints.empty());
    // The malformed "c zz" and "vCont;x" must not set the target running.
    EXPECT_TRUE(target.resumed_with_step.empty());
}

TEST_F(GdbSessionTest, MemoryReadAndWriteHexAndBinary) {
    EXPECT_EQ(ask("M1000,4:11223344"), "OK");
    EXPECT_EQ(ask("m1000,4"), "11223344");
    const std::string raw{"\x23\x7d\x00\x2a", 4};  // '#', '}', NUL, '*': all need care
    // The count of 4 is the number of bytes after unescaping; the escaped text on the wire is
    // longer.
    EXPECT_EQ(ask("X1004,4:" + escape_binary(raw)), "OK");
    EXPECT_EQ(ask("m1004,4"), "237d002a");
    EXPECT_EQ(ask("X1000,0:"), "OK");  // GDB's probe for X support
    EXPECT_EQ(ask("m0,4"), "E14");
    EXPECT_EQ(ask("M0,1:00"), "E14");
    // 0x103e is offset 62 of 64, so two bytes remain, which makes four hex digits. The fake
    // refuses the full 8-byte request, so they have to come from a smaller one.
    EXPECT_EQ(ask("m103e,8"), "0000");  // a read off the end of memory gets the readable part
}

TEST_F(GdbSessionTest, BreakpointsAndWatchpointsReachTheTarget) {
    EXPECT_EQ(ask("Z0,1a2,2"), "OK");
    EXPECT_EQ(ask("Z1,1b0,2"), "OK");
    EXPECT_EQ(target.breakpoints, (std::set<std::uint32_t>{0x1a2, 0x1b0}));
    EXPECT_EQ(ask("z0,1a2,2"), "OK");
    EXPECT_EQ(ask("z0,1a2,2"), "E01");  // not set
    const std::vector<std::pair<std::string, WatchKind>> watches = {
        {"Z2,20000000,4", WatchKind::Write}, {"Z3,20000000,4", WatchKind::Read}, {"Z4,20000000,4", WatchKind::Access}};
    for (const auto& [pkt, kind] : watches) {
        EXPECT_EQ(ask(pkt), "OK");
        // The kind is part of the key, so three watchpoints on the same address and length exist
        // side by side, and removing the read one leaves two.
        EXPECT_TRUE(target.watchpoints.count({0x20000000, 4, kind})) << pkt;
    }
    EXPECT_EQ(ask("z3,20000000,4"), "OK");
    EXPECT_EQ(target.watchpoints.size(), 2u);
}

TEST_F(GdbSessionTest, StopRepliesForEveryReason) {
    // The two digits are a signal number in hex: 05 is a trap, 0b a segmentation fault.
    // Watchpoints use the T form to name the kind and carry the data address.
    const std::vector<std::pair<StopEvent, std::string>> cases = {
        {{StopEvent::Why::Breakpoint}, "S05"},
        {{StopEvent::Why::Step}, "S05"},
        {{StopEvent::Why::Fault}, "S0b"},
        {{StopEvent::Why::Watchpoint, 0x20000104, WatchKind::Write}, "T05watch:20000104;"},
        {{StopEvent::Why::Watchpoint, 0x20000104, WatchKind::Read}, "T05rwatch:20000104;"},
        {{StopEvent::Why::Watchpoint, 0x20000104, WatchKind::Access}, "T05awatch:20000104;"},
    };
    for (const auto& [stop, reply] : cases) {
        target.stops.push_back(stop);
        EXPECT_EQ(ask("c"), reply);
        // The script is empty again by now, so the answer must come from the remembered stop and
        // not from another run.
        EXPECT_EQ(ask("?"), reply);  // '?' repeats the last stop
    }
    target.stops.push_back({StopEvent::Why::Step});
    // Step is the action for thread 1 and continue the one for the rest; the session must take the
    // step.
    EXPECT_EQ(ask("vCont;s:1;c"), "S05");
    EXPECT_EQ(target.resumed_with_step.back(), true);
    target.stops.push_back({StopEvent::Why::Breakpoint});
    EXPECT_EQ(ask("c100"), "S05");  // continue at an address
    EXPECT_EQ(target.read_reg(Reg::PC), 0x100u);
    EXPECT_EQ(target.resumed_with_step.back(), false);
}

TEST_F(GdbSessionTest, TargetDescriptionIsServedInPieces) {
    const std::string_view xml = target_xml();
    std::string got;
    // The step of 64 equals the 40 hex asked for. The bound is inclusive so that a description
    // whose length is a multiple of 64 can still get a last, empty piece at its very end.
    for (std::size_t off = 0; off <= xml.size(); off += 64) {
        char req[64];
        std::snprintf(req, sizeof req, "qXfer:features:read:target.xml:%zx,40", off);
        const std::string r = ask(req);
        // Needed before the substr(1) below, which throws on an empty string.
        ASSERT_FALSE(r.empty());
        // The first character is the marker, 'm' for more or 'l' for last, and is removed before
        // unescaping.
        got += *unescape_binary(r.substr(1));
        if (r[0] == 'l') break;
        ASSERT_EQ(r[0], 'm');
    }
    EXPECT_EQ(got, xml);
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string_view::npos);
    EXPECT_EQ(ask("qXfer:features:read:other.xml:0,10"), "E00");
    EXPECT_NE(ask("qSupported:multiprocess+;swbreak+").find("qXfer:features:read+"), std::string::npos);
}

TEST_F(GdbSessionTest, MonitorCommandsAnswerAsConsoleOutput) {
    pipe.incoming = {frame("QStartNoAckMode"), frame("qRcmd," + to_hex("time")), frame("qRcmd," + to_hex("quiet")),
                     frame("qRcmd," + to_hex("frobnicate")), frame("qRcmd,zz"), frame("D")};
    EXPECT_EQ(session.serve(), SessionEnd::Detached);
    const auto r = replies(pipe.outgoing);
    // Six requests give seven replies because "time" produces two: its output and then OK.
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[1], "O" + to_hex("12 s\n"));  // output, then the end of the command
    EXPECT_EQ(r[2], "OK");
    EXPECT_EQ(r[3], "OK");                      // a command with nothing to say
    const auto unknown = from_hex(r[4]);        // a final reply of plain hex text GDB prints
    ASSERT_TRUE(unknown);
    EXPECT_NE(std::string(unknown->begin(), unknown->end()).find("unknown monitor command \"frobnicate\""), std::string::npos);
    EXPECT_EQ(r[5], "E16");                     // not hex at all
}

TEST_F(GdbSessionTest, AckModeThenNoAckModeAndDetach) {
    // Set on the target directly, without the session having seen a Z packet for it.
    target.insert_breakpoint(0x200);
    pipe.incoming = {frame("QStartNoAckMode"), "+", frame("g"), frame("D")};
    EXPECT_EQ(session.serve(), SessionEnd::Detached);
    EXPECT_EQ(std::count(pipe.outgoing.begin(), pipe.outgoing.end(), '+'), 1);  // only QStartNoAckMode's
    const auto r = replies(pipe.outgoing);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "OK");
    EXPECT_EQ(r[2], "OK");
    EXPECT_TRUE(target.cleared);  // a detached board runs on without our breakpoints
    EXPECT_TRUE(target.breakpoints.empty());
}

TEST_F(GdbSessionTest, BadChecksumIsNakedAndNakResends) {
    // The right checksum for "g" is 67, so the first packet is refused. The lone "-" then asks for
    // the memory reply again, and "k" ends the session without a reply of its own.
    pipe.incoming = {"$g#00", frame("m1000,1"), "-", frame("k")};
    EXPECT_EQ(session.serve(), SessionEnd::Killed);
    EXPECT_EQ(replies(pipe.outgoing), (std::vector<std::string>{"00", "00"}));  // sent, then resent
    // '-' answers the bad packet and '+' the good one that follows.
    EXPECT_EQ(pipe.outgoing.substr(0, 2), "-+");
}

TEST_F(GdbSessionTest, CtrlCStopsARunningTarget) {
    pipe.interrupt_after_polls = 50;
    pipe.incoming = {frame("c")};
    // Called directly, so its OK is returned here and not written to the pipe; the stop reply is
    // then the only packet collected.
    session.handle("QStartNoAckMode");
    EXPECT_EQ(session.serve(), SessionEnd::Disconnected);  // the pipe closes after the stop reply
    // Signal 2 is the interrupt signal, which sets this stop apart from the 05 of a breakpoint.
    EXPECT_EQ(replies(pipe.outgoing), std::vector<std::string>{"S02"});
    EXPECT_EQ(target.run_polls, 50);  // stopped at the poll that saw 0x03
}

TEST_F(GdbSessionTest, DroppedConnectionDuringRunEndsSessionAndClearsBreakpoints) {
    // Once the queue is empty, a poll during the run now returns -1 where it would have returned
    // 0, so the loss has to be noticed while the target is running.
    pipe.hold_open = false;
    pipe.incoming = {frame("Z0,100,2"), frame("c")};
    EXPECT_EQ(session.serve(), SessionEnd::Disconnected);
    EXPECT_TRUE(target.breakpoints.empty());
    EXPECT_EQ(target.resumed_with_step.size(), 1u);
}

TEST_F(GdbSessionTest, RunReachingItsEndReportsExit) {
    target.stops.push_back({StopEvent::Why::Exited});
    pipe.incoming = {frame("c")};
    // The exit itself must end the session: had it gone on to read another command, the empty
    // queue would have made this Disconnected.
    EXPECT_EQ(session.serve(), SessionEnd::TargetExited);
    EXPECT_EQ(replies(pipe.outgoing), std::vector<std::string>{"W00"});
}

}  // namespace
