// The GDB server of sudora-vboard with Debian's gdb-multiarch in batch mode, and with a bare
// socket where gdb's batch mode cannot do what a user does by hand (Ctrl-C, a dropped link).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

#include "../support/program_run.hpp"
#include "debug/debug_info.hpp"
#include "debug/gdb_packet.hpp"
#include "board_images.hpp"

namespace {

using namespace std::chrono_literals;
using vboard::testing::ProgramRun;
using vboard::testing::run_command;

using sudora_test::full_path::kProbe;
using sudora_test::full_path::kPexlo;

class GdbServer : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& f : {kProbe, kPexlo})
            if (!std::filesystem::exists(f)) GTEST_SKIP() << "image not built: " << f;
        if (run_command("command -v gdb-multiarch").empty()) GTEST_SKIP() << "gdb-multiarch not installed";
    }
    std::string temp(const std::string& name) const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string id = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : id)
            if (c == '/') c = '_';
        return ::testing::TempDir() + "/" + id + "_" + name;
    }
    // gdb-multiarch -batch with one -ex per command, after attaching to `port`.
    static std::string gdb(const std::string& elf, int port, const std::vector<std::string>& commands) {
        std::string cmd = "timeout 20 gdb-multiarch -batch -nx -ex 'set pagination off' -ex 'target remote :" +
                          std::to_string(port) + "'";
        for (const auto& c : commands) cmd += " -ex '" + c + "'";
        return run_command(cmd + " " + elf);
    }
};

// Every core behind the board serves the debugger the same.
class GdbServerOnCore : public GdbServer, public ::testing::WithParamInterface<std::string> {};

TEST_P(GdbServerOnCore, BreakOnHandlerReadGlobalAndRegistersStepAndDetach) {
    const auto info = vboard::debug::DebugInfo::open(kProbe);
    ASSERT_TRUE(info);
    const std::uint32_t handler = *info->symbol_address("ProbeTick_Handler");

    ProgramRun board(SUDORA_VBOARD_PROGRAM, {kProbe, "--core", GetParam(), "--for", "1", "--gdb", "0"}, temp("stderr.txt"));
    const auto port = board.gdb_port();
    ASSERT_TRUE(port) << board.error_output();
    const std::string out = gdb(kProbe, *port,
                                {"info registers pc", "break ProbeTick_Handler", "continue", "print g_ticks",
                                 "print g_fault_at_tick", "info registers", "stepi", "print/x $pc", "next",
                                 "bt", "detach"});

    // Halted at reset: the first PC is the reset handler's.
    EXPECT_NE(out.find("<ResetISR"), std::string::npos) << out;
    EXPECT_NE(out.find("Breakpoint 1, ProbeTick_Handler ()"), std::string::npos) << out;
    EXPECT_NE(out.find("$1 = 0\n"), std::string::npos) << out;  // the first tick has not counted yet
    EXPECT_NE(out.find("$2 = 3\n"), std::string::npos) << out;  // initialised data as in flash
    // The full register set, with the exception number of interrupt 30 (46) in xPSR.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("xpsr\\s+0x([0-9a-f]+)"))) << out;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16) & 0x1FF, 46u);
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\\npc\\s+0x([0-9a-f]+)\\s+0x[0-9a-f]+ <ProbeTick_Handler"))) << out;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), handler);
    for (const char* r : {"r0 ", "r12 ", "sp ", "lr ", "msp ", "primask ", "control "})
        EXPECT_NE(out.find(std::string("\n") + r), std::string::npos) << r;
    // stepi moves one 16-bit instruction; next reaches the following source line.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\\$3 = 0x([0-9a-f]+)"))) << out;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), handler + 2);
    EXPECT_NE(out.find("g_ticks = t;"), std::string::npos) << out;
    // GDB unwinds through the exception frame into main.
    EXPECT_NE(out.find("<signal handler called>"), std::string::npos) << out;
    EXPECT_NE(out.find("main ()"), std::string::npos) << out;
    EXPECT_NE(out.find("Remote target) detached"), std::string::npos) << out;

    // Detached, the board runs on to the image's deliberate fault at the third tick.
    const auto status = board.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string err = board.error_output();
    EXPECT_NE(err.find("debugger detached"), std::string::npos) << err;
    EXPECT_NE(err.find("fault: bus_fault"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Cores, GdbServerOnCore, ::testing::Values("unicorn", "m4"));

// Data watchpoints need the core's help; the Unicorn core has it.
TEST_F(GdbServer, WatchpointsStopOnWritesAndReads) {
    ProgramRun board(SUDORA_VBOARD_PROGRAM, {kProbe, "--core", "unicorn", "--for", "1", "--gdb", "0"}, temp("stderr.txt"));
    const auto port = board.gdb_port();
    ASSERT_TRUE(port) << board.error_output();
    const std::string out = gdb(kProbe, *port,
                                {"watch g_ticks", "continue", "continue", "delete", "rwatch g_fault_at_tick",
                                 "continue", "print g_ticks", "delete", "monitor time", "monitor reset",
                                 "print g_ticks", "maintenance flush register-cache", "info registers pc", "kill"});
    // The reset handler's zeroing writes 0 over 0: GDB sees no change and runs on to the ticks.
    EXPECT_NE(out.find("Old value = 0\nNew value = 1"), std::string::npos) << out;
    EXPECT_NE(out.find("Old value = 1\nNew value = 2"), std::string::npos) << out;
    EXPECT_NE(out.find("Hardware read watchpoint 2: g_fault_at_tick\n\nValue = 3"), std::string::npos) << out;
    // Still in the second tick: GDB stepped past the store, before that tick's read of the limit.
    EXPECT_NE(out.find("$1 = 2\n"), std::string::npos) << out;
    // monitor: the time so far; a reset puts the board back at the reset vector, halted, with
    // the data image copied afresh only once it runs (g_ticks still holds its value).
    EXPECT_TRUE(std::regex_search(out, std::regex("[0-9.]+ s simulated, cycle [0-9]+"))) << out;
    EXPECT_NE(out.find("board reset; halted at ResetISR"), std::string::npos) << out;
    EXPECT_NE(out.find("$2 = 2\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("pc\\s+0x[0-9a-f]+\\s+0x[0-9a-f]+ <ResetISR"))) << out;
    const auto status = board.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << board.error_output();  // killed by the debugger before the fault
    EXPECT_NE(board.error_output().find("debugger killed the run"), std::string::npos);
}

// A minimal client speaking the protocol over a loopback socket.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(); }
    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send_raw(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    void send_packet(const std::string& p) { send_raw(vboard::gdb::frame(p)); }
    // The next packet's payload (acks skipped); empty on time-out.
    std::string reply(std::chrono::milliseconds timeout = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (auto i = reader_.next()) {
                if (i->kind == vboard::gdb::Incoming::Kind::Packet) {
                    send_raw("+");
                    return i->payload;
                }
                continue;
            }
            timeval tv{0, 20000};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            if (n == 0) break;
        }
        return {};
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    vboard::gdb::PacketReader reader_;
};

TEST_F(GdbServer, TimeStandsStillWhileHaltedCtrlCStopsAndADroppedDebuggerLeavesTheBoardRunning) {
    ProgramRun board(SUDORA_VBOARD_PROGRAM, {kPexlo, "--for", "120", "--gdb", "0"}, temp("stderr.txt"));
    const auto port = board.gdb_port();
    ASSERT_TRUE(port) << board.error_output();
    RawClient c(*port);
    ASSERT_TRUE(c.connected());

    // Halted: the PC does not move however long the debugger looks.
    c.send_packet("pf");
    const std::string pc1 = c.reply();
    std::this_thread::sleep_for(300ms);
    c.send_packet("pf");
    EXPECT_EQ(c.reply(), pc1);
    EXPECT_EQ(pc1.size(), 8u);

    // Continue, then Ctrl-C: the stop is reported as SIGINT somewhere in Pexlo's loop.
    c.send_packet("c");
    std::this_thread::sleep_for(200ms);
    c.send_raw("\x03");
    EXPECT_EQ(c.reply(), "S02");
    c.send_packet("pf");
    EXPECT_NE(c.reply(), pc1);

    // The debugger vanishes in the middle of a run: the board goes on to its 2 s and exits cleanly.
    c.send_packet("c");
    std::this_thread::sleep_for(50ms);
    c.close();
    const auto status = board.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << board.error_output();
    // It ran on to the end of its time after the debugger had gone.
    const std::string err = board.error_output();
    EXPECT_NE(err.find("120.000 s simulated"), std::string::npos) << err;
}

}  // namespace
