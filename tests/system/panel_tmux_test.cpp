// The front panel driven the way a person drives it: the program runs the controller image in
// a tmux window, keys are typed into it, and what the screen shows is read back with
// capture-pane. A short wash: settimer 5, loaddt, door close, start; the remaining time is cut
// to a few seconds by the program's test-only --wash-seconds option so the whole wash fits in
// well under a minute of wall time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string run_capture(const std::string& cmd, int* status = nullptr) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return out;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
    const int rc = pclose(p.release());
    if (status != nullptr) *status = rc;
    return out;
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// One tmux server of our own (its own socket name), killed on destruction.
class TmuxPanel {
public:
    TmuxPanel(const std::string& command, int width, int height)
        : socket_("sudora-panel-test-" + std::to_string(::getpid())) {
        tmux("-f /dev/null new-session -d -s panel -x " + std::to_string(width) + " -y " +
             std::to_string(height) + " " + quote(command + "; echo EXIT=$?; sleep 30"));
    }
    ~TmuxPanel() { tmux("kill-server"); }

    std::string tmux(const std::string& args) {
        return run_capture("tmux -L " + socket_ + " " + args + " 2>&1");
    }
    void type(const std::string& text) { tmux("send-keys -t panel -l " + quote(text)); }
    void key(const std::string& name) { tmux("send-keys -t panel " + name); }
    std::string screen() { return tmux("capture-pane -p -t panel"); }

    // Polls the screen until `pred` holds or `seconds` of wall time pass; returns the last
    // screen seen.
    bool wait_for(const std::function<bool(const std::string&)>& pred, double seconds, std::string& last) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        do {
            last = screen();
            if (pred(last)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    bool wait_text(const std::string& text, double seconds, std::string& last) {
        return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; }, seconds, last);
    }

private:
    std::string socket_;
};

bool have_tmux() {
    int status = 0;
    run_capture("command -v tmux >/dev/null 2>&1", &status);
    return status == 0;
}

TEST(PanelInTmux, AShortWashShowsOnTheLcdTheDigitsAndTheMessageList) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    const fs::path program = SUDORA_VBOARD_PROGRAM;
    const fs::path image = fs::path(SUDORA_FIRMWARE_DIR) / "firmware/Sudora/Sudora.elf";
    if (!fs::exists(program)) GTEST_SKIP() << "no " << program;
    if (!fs::exists(image)) GTEST_SKIP() << "no " << image << " (build the firmware preset)";

    // A quick modem (its delays cut to a few hundred milliseconds) and a six-second wash.
    const std::string quick_modem =
        " --modem-delay call_ready=200ms --modem-delay attach=200ms --modem-delay bearer_open=300ms"
        " --modem-delay sms_delivery=300ms --modem-delay action_report=300ms";
    TmuxPanel panel(program.string() + quick_modem + " --wash-seconds 6 " + image.string(), 100, 30);
    std::string s;
    // Idle after start-up: the LCD scrolls its status frame; the panel reads the state off it.
    ASSERT_TRUE(panel.wait_text("Run    Idle", 20, s)) << s;
    EXPECT_NE(s.find("Door   Open"), std::string::npos) << s;
    EXPECT_NE(s.find("Programme none"), std::string::npos) << s;

    // Lines that the controller takes silently: the panel says what became of each. A line
    // corrected with backspace is stored with the backspace and matches nothing.
    panel.type("loaddx");
    panel.key("BSpace");
    panel.type("t");
    panel.key("Enter");
    ASSERT_TRUE(panel.wait_text("-> no command matched; ER 0 kept", 10, s)) << s;
    EXPECT_TRUE(s.find("|last  \"loaddx^Ht\"") != std::string::npos ||
                s.find("|last  \"loaddx<DEL>t\"") != std::string::npos) << s;
    EXPECT_NE(s.find("|loaddx"), std::string::npos) << s;  // the echo, the erased byte shown
    // A CR LF line: the LF is part of the line (it spoils it), is dropped with it, or starts
    // the next line; whichever it is, the panel shows the LF where it went.
    panel.type("settimer 5");
    panel.key("C-m");
    panel.key("C-j");
    ASSERT_TRUE(panel.wait_text("|last  \"settimer 5", 10, s)) << s;
    EXPECT_TRUE(panel.wait_for([](const std::string& x) {
        return x.find("|last  \"settimer 5\\n\"") != std::string::npos ||
               x.find("|last  \"settimer 5\" dropped \"\\n\"") != std::string::npos ||
               x.find("|holds \"\\n\"") != std::string::npos;
    }, 10, s)) << s;
    // An unknown command (commands are case-sensitive) changes nothing, not even the ER digit;
    // the line before it (empty, or the LF left over) may have set it to 5.
    panel.type("Start");
    panel.key("Enter");
    ASSERT_TRUE(panel.wait_text("|last  \"", 10, s)) << s;
    ASSERT_TRUE(panel.wait_for([](const std::string& x) {
        return x.find("Start\"") != std::string::npos && x.find("-> no command matched; ER ") != std::string::npos;
    }, 10, s)) << s;
    // The state column says whose view it is.
    EXPECT_NE(s.find("LCD view"), std::string::npos) << s;

    // Each line once the controller has carried out the one before: bytes that reach it while
    // it carries out a line are dropped, and a busy host can hold keys back and hand them over
    // together.
    for (const std::string line : {"settimer 5", "loaddt", "door close"}) {
        panel.type(line);
        panel.key("Enter");
        ASSERT_TRUE(panel.wait_for([&](const std::string& x) {
            return x.find("|last  \"" + line + "\"") != std::string::npos && x.find("|holds \"\"") != std::string::npos &&
                   x.find("being carried out") == std::string::npos && x.find("controller busy") == std::string::npos;
        }, 30, s)) << s;
    }
    // The console shows the echo; the LCD shows the programme, the door and the detergent, and
    // the digits show 5 minutes with the point after the minutes.
    ASSERT_TRUE(panel.wait_for([](const std::string& x) {
        return x.find("Programme Light") != std::string::npos && x.find("Door   Close") != std::string::npos &&
               x.find("Deterg 1") != std::string::npos;
    }, 10, s)) << s;
    EXPECT_NE(s.find("|settimer 5"), std::string::npos) << s;
    EXPECT_NE(s.find("|door close"), std::string::npos) << s;
    EXPECT_NE(s.find("05.0"), std::string::npos) << s;

    panel.type("start");
    panel.key("Enter");
    ASSERT_TRUE(panel.wait_text("Run    Running", 15, s)) << s;
    ASSERT_TRUE(panel.wait_text("Wash Start to ", 15, s)) << s;
    // Six seconds left: no whole minute, no tens of seconds; the motor runs, the LED is green
    // or dark as it blinks.
    EXPECT_NE(s.find("00.0"), std::string::npos) << s;
    EXPECT_NE(s.find("Motor  running"), std::string::npos) << s;

    ASSERT_TRUE(panel.wait_text("Wash Complete to ", 30, s)) << s;
    ASSERT_TRUE(panel.wait_text("Run    Idle", 10, s)) << s;
    EXPECT_NE(s.find("white"), std::string::npos) << s;
    // Start first, completion after, in the message list.
    ASSERT_NE(s.find("Wash Complete to "), std::string::npos) << s;
    EXPECT_LT(s.find("Wash Start to "), s.find("Wash Complete to ")) << s;

    // Quit restores the terminal and the program ends with status 0.
    panel.key("C-q");
    ASSERT_TRUE(panel.wait_text("EXIT=0", 10, s)) << s;
}

TEST(PanelInTmux, WithoutATerminalTheProgramExplainsTheAlternatives) {
    const fs::path program = SUDORA_VBOARD_PROGRAM;
    const fs::path image = fs::path(SUDORA_FIRMWARE_DIR) / "firmware/Sudora/Sudora.elf";
    if (!fs::exists(program)) GTEST_SKIP() << "no " << program;
    if (!fs::exists(image)) GTEST_SKIP() << "no " << image;
    int status = 0;
    const std::string out = run_capture(program.string() + " " + image.string() + " </dev/null 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("not a terminal"), std::string::npos) << out;
    EXPECT_NE(out.find("--for"), std::string::npos) << out;
    EXPECT_NE(out.find("--script"), std::string::npos) << out;
    EXPECT_NE(out.find("--events"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b["), std::string::npos) << "escape sequences on a non-terminal";
}

}  // namespace
