// The board's hardware faults on the real controller image: a stuck SRAM bit that the firmware's
// own stores cannot change, a stuck register bit inside one function, a flipped flash bit from
// its time on, a hang that keeps interrupts running, the crystal against a skewed system clock,
// and the watchdog's reset with the reset cause it leaves.
#include <gtest/gtest.h>

#include "board/fault_injector.hpp"
#include "chip/hibernation.hpp"
#include "chip/sysctl.hpp"
#include "chip/watchdog.hpp"
#include "debug/board_debug_target.hpp"
#include "parts/operator_terminal.hpp"
#include "sudora_controller_fixture.hpp"

namespace sudora::system_test {
namespace {

using vboard::cycles_from_seconds;

vboard::InjectedFault fault_from(const std::string& text) {
    auto r = vboard::parse_injected_faults(text);
    EXPECT_TRUE(r.plan) << r.error;
    return r.plan->faults.at(0);
}

class BoardFaultInjection : public SudoraController {};

TEST_F(BoardFaultInjection, StuckRamBitHoldsAgainstTheFirmwaresStores) {
    boot();
    board.fault_injector().inject(fault_from("ram-stuck=error:0:0"));
    enter("settimer 7");  // refused with error 5 = 0b101: bit 0 stays 0
    EXPECT_EQ(global("error"), 4);
    board.fault_injector().inject(fault_from("ram-stuck=error:1:1"));
    enter("loaddt");  // accepted: 0, with bit 1 stuck at 1
    EXPECT_EQ(global("error"), 2);
    EXPECT_EQ(board.events().of_type("fault_injected").size(), 2u);
}

TEST_F(BoardFaultInjection, StuckRegisterBitOnlyInsideItsFunction) {
    boot();
    run(3.0);  // past the modem's start-up dialogue, which the controller copies to the console
    // UART_write(0, str): with a clear bit of the pointer held at 1 it sends a later byte of str.
    const std::uint32_t str = board.symbol("str").address;
    const int bit = (str & 1u) == 0 ? 0 : (str & 2u) == 0 ? 1 : 2;
    board.write_u8("str", 'a', 0);
    board.write_u8("str", 'b', 1u << bit);
    board.terminal().take_received();
    board.call("UART_write", {0, str});
    board.fault_injector().inject(fault_from("reg-stuck=r1:" + std::to_string(bit) + ":1/UART_write"));
    board.call("UART_write", {0, str});
    run(0.01);
    EXPECT_EQ(board.terminal().take_received(), "ab");
    board.write_u8("str", 0, 0);
    board.write_u8("str", 0, 1u << bit);
    enter("loaddt");  // the rest of the image runs on: the console echo is whole again
    EXPECT_NE(board.terminal().received().find("loaddt"), std::string::npos);
}

TEST_F(BoardFaultInjection, FlashBitFlipsAtItsTime) {
    boot();
    const std::uint32_t at = board.symbol("main").address & ~1u;
    std::uint8_t before = 0, after = 0;
    board.bus().peek(at + 2, &before, 1);
    board.fault_injector().inject(fault_from("flash-bit=main+2:6@" + std::to_string(board.seconds() + 0.01)));
    run(0.005);
    board.bus().peek(at + 2, &after, 1);
    EXPECT_EQ(after, before);
    run(0.01);
    board.bus().peek(at + 2, &after, 1);
    EXPECT_EQ(after, before ^ 0x40);
}

TEST_F(BoardFaultInjection, HungHandlerSpinsWithTheModemInterruptStillTaken) {
    boot();
    board.fault_injector().inject(fault_from("hang=Timer_LCD_handler@" + std::to_string(board.seconds() + 0.1)));
    run(2.5);  // the scroll timer fires once a second
    const std::uint32_t pc = board.cpu().reg(vboard::Reg::PC);
    EXPECT_GE(pc, vboard::kFlashSize - 16);
    EXPECT_NE(board.cpu().reg(vboard::Reg::XPSR) & 0x1FF, 0u) << "still in the handler";
    EXPECT_EQ(board.events().of_type("fault_injected").size(), 2u) << "armed, then hung";
    // The modem's receive handler (priority 3) still takes what the modem sends.
    // Unread, its second byte would be lost to an overrun.
    const auto sent_before = board.events().of_type("modem_tx").size();
    board.modem().set_faults(*vboard::parse_modem_faults("urc@" + std::to_string(board.seconds() + 0.01) + "=+CMTI: \"SM\",1").plan);
    run(0.1);
    EXPECT_GT(board.events().of_type("modem_tx").size(), sent_before);
    EXPECT_TRUE(board.events().of_type("uart_overrun").empty());
}

TEST_F(BoardFaultInjection, WatchdogResetLeavesItsCauseAndTheCrystalRunsOn) {
    boot();
    auto w = [&](std::uint32_t a, std::uint32_t v) { ASSERT_EQ(board.bus().write(a, 4, v), vboard::AccessResult::Ok); };
    auto r = [&](std::uint32_t a) {
        std::uint32_t v = 0;
        EXPECT_EQ(board.bus().read(a, 4, v), vboard::AccessResult::Ok);
        return v;
    };
    EXPECT_EQ(r(0x400FE05C), vboard::resc::kPowerOn);
    w(0x400FE600, 1);   // RCGCWD: WDT0
    w(0x400FE614, 1);   // RCGCHIB
    w(0x400FC010, 0x41);  // HIBCTL: CLK32EN | RTCEN
    board.fault_injector().inject(fault_from("clock=+10%"));
    w(0x40000000, 1'600'000);  // 0.1 s
    w(0x40000008, 3);          // INTEN | RESEN
    run(0.25);
    ASSERT_EQ(board.events().of_type("reset").size(), 1u);
    EXPECT_EQ(board.events().of_type("reset")[0].fields["cause"], "WDT0");
    EXPECT_EQ(r(0x400FE05C), vboard::resc::kPowerOn | vboard::resc::kWatchdog0);
    EXPECT_FALSE(board.chip().watchdog().running()) << "a reset stops the watchdog";
    // 0.25 s of cycles at a clock 10 % fast is 0.25 / 1.1 s of crystal; the module kept counting.
    EXPECT_NEAR(static_cast<double>(board.chip().hibernation().ticks()), 0.25 / 1.1 * 32768, 2);
    board.reset();
    EXPECT_EQ(r(0x400FE05C), vboard::resc::kPowerOn | vboard::resc::kWatchdog0 | vboard::resc::kExternal);
}

TEST_F(BoardFaultInjection, TheDebuggersMonitorCommandInjects) {
    boot();
    vboard::debug::BoardDebugTarget target(board);
    const auto said = target.monitor("fault ram-stuck=error:2:1;clock=-3%");
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("injected: SRAM bit 2 of error stuck at 1"), std::string::npos) << *said;
    EXPECT_NE(said->find("injected: system clock -3"), std::string::npos) << *said;
    EXPECT_EQ(board.chip().hibernation().system_clock_error_ppm(), -30000);
    EXPECT_EQ(global("error") & 4, 4);
    const auto bad = target.monitor("fault hang=nowhere");
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->find("no function \"nowhere\""), std::string::npos) << *bad;
    EXPECT_NE(target.monitor("help")->find("monitor fault FAULTS"), std::string::npos);
}

TEST_F(BoardFaultInjection, BadFaultsAreRefusedAtOnce) {
    EXPECT_THROW(board.fault_injector().inject(fault_from("hang=no_such_function")), std::invalid_argument);
    EXPECT_THROW(board.fault_injector().inject(fault_from("ram-stuck=0x100:1:1")), std::invalid_argument);
    EXPECT_THROW(board.fault_injector().inject(fault_from("flash-bit=0x20000000:1")), std::invalid_argument);
    EXPECT_THROW(board.fault_injector().inject(fault_from("ram-stuck=nothing+4:1:1")), std::invalid_argument);
    EXPECT_TRUE(board.events().of_type("fault_injected").empty());
}

}  // namespace
}  // namespace sudora::system_test
