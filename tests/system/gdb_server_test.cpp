// The GDB server of sudora-vboard with Debian's gdb-multiarch in batch mode, and with a bare
// socket where gdb's batch mode cannot do what a user does by hand (Ctrl-C, a dropped link).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../support/program_run.hpp"
#include "cpu/debug_info.hpp"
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
        return ::testing::TempDir() + "/" + id + "_" + std::to_string(::getpid()) + "_" + name;  // apart from other checkouts' runs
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

// A speed line "X s simulated in Y s wall-clock (Zx real time)": X and Y.
std::pair<double, double> speed_line(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("([0-9.]+) s simulated in ([0-9.]+) s wall-clock"))) return {-1, -1};
    return {std::stod(m[1]), std::stod(m[2])};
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
    // The simulated seconds that "monitor time" answers now; -1 when there is no answer.
    double monitor_seconds() {
        send_packet("qRcmd," + vboard::gdb::to_hex("time"));
        std::string text;
        for (std::string p = reply(); !p.empty() && p != "OK"; p = reply()) {
            if (p[0] != 'O') return -1;
            const auto raw = vboard::gdb::from_hex(p.substr(1));
            if (raw) text.append(raw->begin(), raw->end());
        }
        std::smatch m;
        if (!std::regex_search(text, m, std::regex("([0-9.]+) s simulated"))) return -1;
        return std::stod(m[1]);
    }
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

// The board runs headless in real time here (no --for, no terminal): it never ends by itself, so
// the Ctrl-C always lands in the middle of the run however fast the host is, and the run ends by
// SIGTERM. How far the board got is read from "monitor time", never from the wall clock.
TEST_F(GdbServer, TimeStandsStillWhileHaltedCtrlCStopsAndADroppedDebuggerLeavesTheBoardRunning) {
    ProgramRun board(SUDORA_VBOARD_PROGRAM, {kPexlo, "--gdb", "0"}, temp("stderr.txt"));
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
    EXPECT_EQ(c.monitor_seconds(), 0.0);

    // Continue, then Ctrl-C: the stop is reported as SIGINT somewhere in Pexlo's loop.
    c.send_packet("c");
    std::this_thread::sleep_for(200ms);
    c.send_raw("\x03");
    EXPECT_EQ(c.reply(), "S02");
    c.send_packet("pf");
    EXPECT_NE(c.reply(), pc1);
    const double stopped_at = c.monitor_seconds();
    EXPECT_GT(stopped_at, 0.0);

    // The debugger vanishes in the middle of a run: the board goes on running without it, and a
    // SIGTERM then ends the run cleanly, later in simulated time than the debugger left it.
    c.send_packet("c");
    std::this_thread::sleep_for(50ms);
    c.close();
    ASSERT_TRUE(board.wait_for_output("debugger disconnected", 10s)) << board.error_output();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(board.wait_exit(0ms)) << "the board ended without the debugger: " << board.error_output();
    ::kill(board.pid(), SIGTERM);
    const auto status = board.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << board.error_output();
    const auto [simulated, wall] = speed_line(board.error_output());
    EXPECT_GT(simulated, stopped_at) << board.error_output();
}

// A script types the lines of a wash while a debugger continues. The board's watch of the
// controller's console line stops the core at every carriage return; those stops are the
// watch's own and never reach the debugger (it hears of nothing until the run's end), and
// --wash-seconds cuts the wash short as it does without a debugger.
TEST_F(GdbServer, TypedLinesNeverStopTheDebuggerAndWashSecondsHolds) {
    if (!std::filesystem::exists(sudora_test::full_path::kSudora)) GTEST_SKIP() << "Sudora not built";
    const std::string script = temp("wash.txt");
    const std::string events = temp("events.jsonl");
    const std::string errors = temp("stderr.txt");
    std::ofstream(script) << "1 type settimer 5\\r\n2 type loaddt\\r\n3 type door close\\r\n4 type start\\r\n";
    {
        ProgramRun board(SUDORA_VBOARD_PROGRAM,
                         {sudora_test::full_path::kSudora, "--for", "15", "--gdb", "0", "--script", script,
                          "--wash-seconds", "3", "--events", events},
                         errors);
        const auto port = board.gdb_port();
        ASSERT_TRUE(port) << board.error_output();
        RawClient c(*port);
        ASSERT_TRUE(c.connected());
        c.send_packet("c");
        // The first thing the debugger hears is the end of the run (generous: a slow host).
        EXPECT_EQ(c.reply(120s), "W00") << board.error_output();
        c.close();
        const auto status = board.wait_exit(60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << board.error_output();
    }
    std::vector<std::string> texts;
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line);
        if (j["type"] == "sms") texts.push_back(j["text"]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Wash Start", "Wash Complete"}));
    for (const auto& f : {script, events, errors}) std::filesystem::remove(f);
}

// The simulated seconds that "monitor time" printed last in gdb's output.
double monitor_seconds(const std::string& out) {
    std::smatch m;
    double t = -1;
    for (auto it = out.cbegin(); std::regex_search(it, out.cend(), m, std::regex("([0-9.]+) s simulated, cycle"));
         it = m[0].second)
        t = std::stod(m[1]);
    return t;
}

// The port stays open for the whole run: after a detach, and after a debugger killed with
// SIGKILL in the middle of a continue, the next one attaches to the board where it has got to.
// While one is attached, a second is told so at once instead of hanging.
TEST_F(GdbServer, DebuggersAttachAgainAfterADetachOrADeathAndASecondAtOnceIsRefused) {
    ProgramRun board(SUDORA_VBOARD_PROGRAM, {kPexlo, "--for", "100000", "--gdb", "0"}, temp("stderr.txt"));
    const auto port = board.gdb_port();
    ASSERT_TRUE(port) << board.error_output();

    std::string out = gdb(kPexlo, *port, {"monitor time", "detach"});
    EXPECT_NE(out.find("Remote target) detached"), std::string::npos) << out;
    EXPECT_EQ(monitor_seconds(out), 0.0) << out;  // halted at reset until then

    // Attached again: the board ran on meanwhile, and is halted now.
    std::this_thread::sleep_for(200ms);
    out = gdb(kPexlo, *port, {"monitor time", "shell sleep 0.3", "monitor time", "info registers pc", "detach"});
    const double t1 = monitor_seconds(out.substr(0, out.find("pc ")));
    EXPECT_GT(t1, 0.0) << out;
    EXPECT_EQ(monitor_seconds(out), t1) << "halted while attached: " << out;
    EXPECT_NE(out.find("Remote target) detached"), std::string::npos) << out;

    // A debugger in the middle of a continue; a second one meanwhile is refused at once.
    const std::string first_out = temp("first_gdb.txt");
    ProgramRun first("/bin/sh",
                     {"-c", "exec gdb-multiarch -batch -nx -ex 'target remote :" + std::to_string(*port) +
                                "' -ex continue " + kPexlo + " 1>&2"},
                     first_out);
    ASSERT_TRUE(first.wait_for_output("main.cpp", 10s)) << first.error_output();
    std::this_thread::sleep_for(300ms);  // gdb has sent its continue
    const auto asked = std::chrono::steady_clock::now();
    out = gdb(kPexlo, *port, {"monitor time"});
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << out;
    EXPECT_NE(out.find("another debugger is attached to this board"), std::string::npos) << out;
    EXPECT_EQ(monitor_seconds(out), -1.0) << "the refused debugger reached nothing: " << out;

    // The first one dies mid-run: the board runs on, and the next debugger attaches.
    ::kill(first.pid(), SIGKILL);
    ASSERT_TRUE(first.wait_exit(10s));
    ASSERT_TRUE(board.wait_for_output("debugger disconnected", 10s)) << board.error_output();
    out = gdb(kPexlo, *port, {"monitor time", "print/x $pc", "kill"});
    EXPECT_GT(monitor_seconds(out), t1) << out;
    EXPECT_NE(out.find("Remote target) killed"), std::string::npos) << out;

    const auto status = board.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string err = board.error_output();
    EXPECT_NE(err.find("refused a second debugger"), std::string::npos) << err;
    EXPECT_NE(err.find("debugger killed the run"), std::string::npos) << err;
}

// Without --for and without a terminal the board runs headless in real time between debugger
// sessions, and the speed line counts the time it ran, not the time it stood halted.
TEST_F(GdbServer, WithoutATerminalTheBoardRunsInRealTimeAndHaltsDoNotCountAsRunTime) {
    ProgramRun board(SUDORA_VBOARD_PROGRAM, {kPexlo, "--gdb", "0"}, temp("stderr.txt"));
    const auto port = board.gdb_port();
    ASSERT_TRUE(port) << board.error_output();
    // Halted for a second and a half, then let go.
    const auto before = std::chrono::steady_clock::now();
    std::string out = gdb(kPexlo, *port, {"shell sleep 1.5", "detach"});
    EXPECT_NE(out.find("Remote target) detached"), std::string::npos) << out;
    std::this_thread::sleep_for(1s);
    out = gdb(kPexlo, *port, {"monitor time", "kill"});
    const double around = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    // Paced: no more simulated time than the wall-clock time it was let go for, which is all of
    // the time around the two debuggers but the halt (at full speed this image runs hundreds of
    // times faster). However slow the debuggers were to start, the board stood halted for them.
    const double t = monitor_seconds(out);
    EXPECT_GT(t, 0.5) << out;
    EXPECT_LT(t, around - 1.5 + 0.25) << out << "\n" << around << " s around the two debuggers";
    const auto status = board.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << board.error_output();
    const auto [sim, wall] = speed_line(board.error_output());
    EXPECT_EQ(sim, std::round(t * 1000) / 1000) << board.error_output();
    EXPECT_GT(wall, 0.5) << board.error_output();
    EXPECT_LT(wall, t + 1.0) << "the halt counted as run time: " << board.error_output();
}

// A board started in the background of a terminal with job control (the README's walkthrough
// in one terminal, with 'stty tostop') neither draws the panel nor stops on its status lines:
// it runs on after the debugger detaches until the next one kills the run.
TEST_F(GdbServer, ABoardInTheBackgroundOfATerminalRunsOnAfterADetach) {
    if (run_command("command -v script").empty()) GTEST_SKIP() << "script (util-linux) not installed";
    // The board's status lines go to the terminal, so its port is chosen here (a free one).
    int port = 0;
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(s);
    }
    char listening[64];
    std::snprintf(listening, sizeof listening, ":%04X 00000000:0000 0A", port);
    const std::string shell = temp("background.sh");
    std::ofstream(shell) << "set -m; stty tostop\n"
                         << SUDORA_VBOARD_PROGRAM << " " << kPexlo << " --gdb " << port << " &\n"
                         << "for i in $(seq 100); do grep -q '" << listening << "' /proc/net/tcp && break; sleep 0.1; done\n"
                         << "gdb-multiarch -batch -nx -ex 'target remote :" << port << "' -ex detach " << kPexlo
                         << " >/dev/null 2>&1\n"
                         << "sleep 0.5; jobs -l\n"
                         << "gdb-multiarch -batch -nx -ex 'target remote :" << port << "' -ex 'monitor time' -ex kill "
                         << kPexlo << " 2>&1 | grep 'simulated, cycle'\n"
                         << "wait %1; echo \"status $?\"\n";
    const std::string out = run_command("timeout 40 script -qec 'bash " + shell + "' /dev/null");
    EXPECT_EQ(out.find("Stopped"), std::string::npos) << out;
    EXPECT_NE(out.find("Running"), std::string::npos) << out;
    EXPECT_GT(monitor_seconds(out), 0.1) << out;
    EXPECT_NE(out.find("status 0"), std::string::npos) << out;
    EXPECT_NE(out.find("killed the run"), std::string::npos) << out;
}

// Set going by the debugger, main recurses through the stack's lower end: standard error says
// so when it happens, and the end-of-run report gives the overflow, not a high-water mark.
TEST_F(GdbServer, AStackOverflowIsToldOnStandardErrorAndInTheEndOfRunReport) {
    ProgramRun board(SUDORA_VBOARD_PROGRAM, {kProbe, "--for", "0.01", "--gdb", "0"}, temp("stderr.txt"));
    const auto port = board.gdb_port();
    ASSERT_TRUE(port) << board.error_output();
    gdb(kProbe, *port,
        {"break main", "continue", "set var g_overflow_depth = 30", "set var g_fault_at_tick = 0", "detach"});
    const auto status = board.wait_exit(20s);
    ASSERT_TRUE(status);
    const std::string err = board.error_output();
    EXPECT_EQ(*status, 1) << err;  // it went on down to below SRAM
    const auto told = err.find("stack overflow at ");
    ASSERT_NE(told, std::string::npos) << err;
    EXPECT_NE(err.find("probe::recurse(unsigned long)", told), std::string::npos) << err;
    EXPECT_LT(told, err.find("fault: bus_fault")) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("stack overflow: the stack went [0-9]+ bytes below its 512 bytes")))
        << err;
    EXPECT_EQ(err.find("high-water"), std::string::npos) << err;
}

// A headless board ends on SIGTERM as at any other end: the dump completed, the speed line and
// the stack report printed, status 0.
TEST_F(GdbServer, AHeadlessBoardEndsCleanlyOnSigterm) {
    const std::string vcd = temp("run.vcd");
    ProgramRun board(SUDORA_VBOARD_PROGRAM, {kPexlo, "--gdb", "0", "--vcd", vcd}, temp("stderr.txt"));
    const auto port = board.gdb_port();
    ASSERT_TRUE(port) << board.error_output();
    gdb(kPexlo, *port, {"detach"});
    // Past the first LED change at 1 s. A board starved of the processor loses real time, so
    // how far it got is asked of it, not taken from the wall clock.
    std::this_thread::sleep_for(1200ms);
    for (int tries = 0; tries < 100 && monitor_seconds(gdb(kPexlo, *port, {"monitor time", "detach"})) <= 1.0; ++tries)
        std::this_thread::sleep_for(200ms);
    ::kill(board.pid(), SIGTERM);
    const auto status = board.wait_exit(20s);
    ASSERT_TRUE(status);
    const std::string err = board.error_output();
    EXPECT_EQ(*status, 0) << err;
    EXPECT_NE(err.find("Terminated: the run ends"), std::string::npos) << err;
    EXPECT_NE(err.find("s simulated in"), std::string::npos) << err;
    EXPECT_NE(err.find("stack high-water mark"), std::string::npos) << err;
    std::ifstream in(vcd);
    std::string line, last_time;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '#') last_time = line;
    ASSERT_FALSE(last_time.empty());
    EXPECT_GT(std::stod(last_time.substr(1)), 1e12) << "the dump reaches past 1 s (in ps): " << last_time;
}

}  // namespace
