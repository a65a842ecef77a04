// The controller built with the self-test option (Sudora_selftest.elf) on the virtual board: a
// normal wash never trips a test; each injected hardware fault is found within its documented
// time and leaves the machine in the safe state (motor off, LED red, the fault's code on the
// LCD's error digit, starts refused, a text message); a hung loop or handler is reset by the
// watchdog and the next start-up reports it from the reset cause.
#include <gtest/gtest.h>

#include <string>

#include "board/fault_injector.hpp"
#include "chip/gp_timer.hpp"
#include "chip/sysctl.hpp"
#include "parts/hd44780_lcd.hpp"
#include "parts/motor_drive.hpp"
#include "parts/operator_terminal.hpp"
#include "sudora_controller_fixture.hpp"

namespace sudora::system_test {
namespace {

using vboard::cycles_from_seconds;

inline const std::string kSelftestImage = std::string(SUDORA_FIRMWARE_DIR) + "/firmware/Sudora/Sudora_selftest.elf";

class SudoraSelftest : public ::testing::Test {
protected:
    void load(const std::string& faults = "") {
        if (!std::filesystem::exists(kSelftestImage)) GTEST_SKIP() << "image not built: " << kSelftestImage;
        vboard::BoardOptions o{.core = "m4"};
        if (!faults.empty()) {
            auto r = vboard::parse_injected_faults(faults);
            ASSERT_TRUE(r.plan) << r.error;
            o.faults = *r.plan;
        }
        board = std::make_unique<vboard::SudoraBoard>(std::move(o));
        board->load_elf(kSelftestImage);
    }
    void run(double s) {
        board->run_for_seconds(s);
        ASSERT_FALSE(board->fault().has_value()) << board->fault()->summary();
    }
    // Runs to the first pass (the March test fills SRAM with ones meanwhile, so main comes first).
    void boot() {
        ASSERT_TRUE(board->run_to("main"));
        ASSERT_TRUE(board->run_until([&] { return board->read_u32("mode") != 0; }, cycles_from_seconds(10)));
    }
    void enter(const std::string& line) {
        board->terminal().type(line + "\r");
        ASSERT_TRUE(board->run_until([&] { return board->terminal().pending() == 0; }, cycles_from_seconds(20)));
        run(0.002);
        ASSERT_TRUE(board->run_until([&] { return board->read_u32("enter_pressed") == 0; }, cycles_from_seconds(20)));
        run(0.005);
    }
    void start_wash() {
        boot();
        enter("settimer 5");
        enter("loaddt");
        enter("door close");
        enter("start");
        ASSERT_EQ(run_state(), 1);
        run(0.3);
        ASSERT_TRUE(board->motor().running());
    }
    void press(const std::string& b) {
        board->button(b).press();
        run(0.05);
        board->button(b).release();
        run(0.05);
    }
    static vboard::InjectedFault one_fault(const std::string& text) {
        auto r = vboard::parse_injected_faults(text);
        EXPECT_TRUE(r.plan) << r.error;
        return r.plan ? r.plan->faults.at(0) : vboard::InjectedFault{};
    }
    // The run may stop inside the SRAM block test, which fills its block with patterns for a few
    // instructions: finish that block before reading memory.
    void out_of_the_block_test() {
        const auto& f = board->symbol("selftest_sram_block");
        const std::uint32_t start = f.address & ~1u;
        for (int i = 0; i < 1000; ++i) {
            const std::uint32_t pc = board->cpu().reg(vboard::Reg::PC);
            if (pc < start || pc >= start + f.size) return;
            board->cpu().step();
        }
    }
    char fault_code() {
        out_of_the_block_test();
        return static_cast<char>(board->read_u8("selftest_fault_code"));
    }
    std::int32_t run_state() { return static_cast<std::int32_t>(board->read_u32("state", kRunState)); }
    char lcd_error_digit() { return static_cast<char>(board->lcd().ddram_at(0x40 + 32)); }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& e : board->events().of_type("modem_rx"))
            if (e.fields.value("message", false)) out.push_back(e.fields.value("line", std::string{}));
        return out;
    }
    // The safe state as the board shows it, and starts refused.
    void expect_safe_state(char code) {
        EXPECT_EQ(fault_code(), code);
        run(0.3);
        EXPECT_FALSE(board->motor().running());
        EXPECT_EQ(board->led().colour().name(), "red");
        EXPECT_EQ(lcd_error_digit(), code);
        EXPECT_FALSE(board->chip().wide_timer(0).counting_a()) << "wash timer";
        EXPECT_FALSE(board->chip().wide_timer(2).counting_a()) << "upload timer";
        enter("settimer 5");
        enter("loaddt");
        enter("door close");
        enter("start");
        run(0.3);
        EXPECT_NE(run_state(), 1);
        EXPECT_FALSE(board->motor().running());
        press("PF0");
        press("PF0");  // a pause and a resume request: nothing to resume
        EXPECT_FALSE(board->motor().running());
        EXPECT_EQ(lcd_error_digit(), code);
    }
    // Runs until the safe state is entered; returns the seconds it took, or -1.
    double seconds_to_fault(double max_seconds) {
        const vboard::Cycle from = board->now();
        if (!board->run_until([&] { return fault_code() != 0; }, cycles_from_seconds(max_seconds))) return -1;
        return vboard::seconds_from_cycles(board->now() - from);
    }

    std::unique_ptr<vboard::SudoraBoard> board;
};

TEST_F(SudoraSelftest, NormalWashWithButtonsNeverTripsATest) {
    load();
    start_wash();
    press("PF0");  // pause
    run(1);
    press("PF0");  // resume
    ASSERT_TRUE(board->motor().running());
    board->write_u32("state", 25, kTime);  // 25 s left: the whole flash and SRAM are tested meanwhile
    ASSERT_TRUE(board->run_until([&] { return run_state() == 0; }, cycles_from_seconds(40)));
    run(2);
    EXPECT_EQ(fault_code(), 0);
    EXPECT_EQ(board->led().colour().name(), "white");
    EXPECT_TRUE(board->events().of_type("watchdog").empty()) << "fed in every pass";
    EXPECT_TRUE(board->events().of_type("reset").empty());
    const auto sms = messages();
    ASSERT_FALSE(sms.empty());
    EXPECT_EQ(sms.back(), "Wash Complete");
}

TEST_F(SudoraSelftest, NormalWashWithASilentModemNeverTripsATest) {
    // The modem goes quiet mid-wash: the link gives up on each exchange within its bounds, the
    // loop goes on, and the watchdog is fed all along.
    load();
    start_wash();
    board->modem().set_faults(*vboard::parse_modem_faults("silent@" + std::to_string(board->seconds() + 0.1)).plan);
    board->write_u32("state", 12, kTime);
    ASSERT_TRUE(board->run_until([&] { return run_state() == 0; }, cycles_from_seconds(30)));
    run(2);
    EXPECT_EQ(fault_code(), 0);
    EXPECT_TRUE(board->events().of_type("watchdog").empty());
    EXPECT_EQ(board->led().colour().name(), "white");
}

struct StartupCase {
    const char* fault;
    char code;
};

class SudoraSelftestAtReset : public SudoraSelftest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(SudoraSelftestAtReset, FoundBeforeTheFirstPass) {
    load(GetParam().fault);
    boot();
    EXPECT_EQ(fault_code(), GetParam().code);
    run(4);  // the modem link speaks once the modem has reported its power-up, or 3 s on
    const auto sms = messages();
    ASSERT_FALSE(sms.empty());
    EXPECT_EQ(sms.front(), std::string("Safety Fault ") + GetParam().code);
    expect_safe_state(GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Faults, SudoraSelftestAtReset,
                         ::testing::Values(StartupCase{"reg-stuck=r5:7:0", 'C'}, StartupCase{"reg-stuck=r11:30:1", 'C'},
                                           StartupCase{"ram-stuck=0x20004000:3:1", 'R'},
                                           StartupCase{"ram-stuck=0x20007FFF:7:0", 'R'},
                                           StartupCase{"flash-bit=seg7Disp1000+2:2", 'F'},
                                           StartupCase{"flash-bit=selftest_flash_checksum:0", 'F'}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

struct RunningCase {
    const char* fault;  // injected 0.5 s into a running wash (@ is appended)
    char code;
    double within;      // seconds, the documented bound
};

class SudoraSelftestWhileRunning : public SudoraSelftest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(SudoraSelftestWhileRunning, FoundWithinItsTimeAndTheWashStops) {
    load();
    start_wash();
    const double at = board->seconds() + 0.5;
    board->fault_injector().inject(one_fault(std::string(GetParam().fault) + "@" + std::to_string(at)));
    run(0.5);
    const double t = seconds_to_fault(GetParam().within + 0.5);
    ASSERT_GE(t, 0) << "not found";
    EXPECT_LE(t, GetParam().within);
    RecordProperty("seconds_to_find", std::to_string(t));
    std::printf("%s: found in %.3f s\n", GetParam().fault, t);
    expect_safe_state(GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Faults, SudoraSelftestWhileRunning,
                         ::testing::Values(RunningCase{"ram-stuck=0x20006000:5:1", 'R', 3.0},
                                           RunningCase{"flash-bit=recipient_command+4:1", 'F', 3.0},
                                           RunningCase{"clock=+8%", 'K', 0.5}, RunningCase{"clock=-8%", 'K', 0.5}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(SudoraSelftest, StackGuardOverwrittenIsFoundAtTheNextPass) {
    load();
    start_wash();
    board->write_u32("selftest_stack_guard", 0x12345678, 0);
    const double t = seconds_to_fault(0.1);
    ASSERT_GE(t, 0);
    expect_safe_state('S');
}

struct HangCase {
    const char* function;
};

class SudoraSelftestHang : public SudoraSelftest, public ::testing::WithParamInterface<HangCase> {};

TEST_P(SudoraSelftestHang, WatchdogStopsTheMotorThenResetsAndTheStartUpReportsIt) {
    load();
    start_wash();
    board->fault_injector().inject(one_fault(std::string("hang=") + GetParam().function));
    // The hang comes with the function's next call (a handler's with its next interrupt).
    ASSERT_TRUE(board->run_until([&] {
        for (const auto& e : board->events().of_type("fault_injected"))
            if (e.fields.contains("at")) return true;
        return false;
    }, cycles_from_seconds(1.5)));
    // First time-out within 1 s of the last feed: the watchdog's handler stops the motor.
    ASSERT_TRUE(board->run_until([&] { return !board->motor().running(); }, cycles_from_seconds(1.1)));
    EXPECT_EQ(board->events().of_type("reset").size(), 0u);
    EXPECT_EQ(board->led().colour().name(), "red");
    // The second time-out, 1 s later, resets the chip; the start-up reports the watchdog.
    ASSERT_TRUE(board->run_until([&] { return !board->events().of_type("reset").empty(); }, cycles_from_seconds(1.5)));
    EXPECT_EQ(board->events().of_type("reset")[0].fields["cause"], "WDT0");
    boot();
    run(4);  // the modem link speaks once the modem has reported its power-up, or 3 s on
    EXPECT_EQ(board->read_u32("selftest_reset_cause"), vboard::resc::kWatchdog0) << "POR was cleared at the first start-up";
    EXPECT_EQ(fault_code(), 'W');
    const auto sms = messages();
    ASSERT_FALSE(sms.empty());
    EXPECT_EQ(sms.back(), "Safety Watchdog Reset W");
    expect_safe_state('W');
    // Reset by hand (the reset pin): a clean start, the fault forgotten.
    board->reset();
    boot();
    run(0.5);
    EXPECT_EQ(board->read_u32("selftest_reset_cause"), vboard::resc::kExternal) << "read and cleared at each start-up";
    EXPECT_EQ(fault_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, SudoraSelftestHang,
                         ::testing::Values(HangCase{"render_step"}, HangCase{"Timer_LCD_handler"}),
                         [](const auto& info) { return std::string(info.param.function); });

}  // namespace
}  // namespace sudora::system_test
