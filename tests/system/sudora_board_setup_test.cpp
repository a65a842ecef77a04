// The controller's board set-up and serial-port driver on the chip models: the Sudora image is
// brought to main (memory prepared by the reset handler) and its functions are called by symbol.
// Between calls the core does not run, so no handler takes an interrupt; the clock is moved on
// by itself where only the models need to act.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "armv7m/nvic.hpp"
#include "board/sudora_board.hpp"
#include "board_images.hpp"
#include "chip/gp_timer.hpp"
#include "chip/uart.hpp"
#include "cpu/cores.hpp"
#include "parts/motor_drive.hpp"
#include "parts/operator_terminal.hpp"

namespace {

using namespace vboard;

using sudora_test::full_path::kSudora;

// A free SRAM word, far above the controller's variables and stack, for bytes passed by pointer.
constexpr std::uint32_t kByteSlot = 0x20007F00;
constexpr Cycle kFrameCycles = 10 * 139;  // 8N1 at 16 MHz / (16 x (8 + 44/64))

class SudoraOnModels : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kSudora)) GTEST_SKIP() << "image not built: " << kSudora;
        board_ = std::make_unique<SudoraBoard>(BoardOptions{.core = GetParam()});
        board_->load_elf(kSudora);
        ASSERT_TRUE(board_->run_to("main"));
    }
    std::uint32_t reg(std::uint32_t address) {
        std::uint32_t v = 0;
        EXPECT_EQ(board_->bus().read(address, 4, v), AccessResult::Ok) << std::hex << address;
        return v;
    }
    void set_reg(std::uint32_t address, std::uint32_t value) {
        EXPECT_EQ(board_->bus().write(address, 4, value), AccessResult::Ok) << std::hex << address;
    }
    std::uint32_t call(const std::string& fn, std::initializer_list<std::uint32_t> args = {}) {
        return board_->call(fn, args).r0;
    }
    Cycle call_cycles(const std::string& fn, std::initializer_list<std::uint32_t> args = {}) {
        return board_->call(fn, args).cycles;
    }
    void move_clock(Cycle cycles) { board_->clock().advance_to(board_->now() + cycles); }
    int priority(int irq) { return board_->chip().nvic().priority(16 + irq) >> 5; }

    std::unique_ptr<SudoraBoard> board_;
};

struct TimerRole {
    const char* setup;
    bool wide;
    int index;
    int irq;
    Cycle period;  // load + 1 clocks
};

const TimerRole kTimers[] = {
    {"Timer_Main_init", true, 0, 94, 16000001},   // wash timer, 1 s
    {"Timer_7seg_init", false, 1, 21, 16001},     // digit timer, 1 ms
    {"Timer_LCD_init", false, 2, 23, 16000001},   // scroll timer, 1 s
    {"Timer_LED_init", false, 3, 35, 8000001},    // blink timer, 0.5 s
    {"Timer_log_0_8s", false, 4, 70, 64000001},   // data wait timer, 4 s
    {"Timer_log_1s", false, 5, 92, 64000001},     // action timer, 4 s
    {"Timer_log_1_2s", true, 1, 96, 64000001},    // action wait timer, 4 s
    {"Timer_log_10s", true, 2, 98, 480000001},    // upload timer, 30 s
};

// Start-up order: serial ports, then the eight timers. Every timer is stopped with its interrupt
// enabled at priority 5 and the serial interrupts keep 5 and 3; nothing times out until a timer
// is started, and each started timer times out at its period.
TEST_P(SudoraOnModels, TimerSetUpsStopEveryTimerAndStartedTheyKeepTheirPeriods) {
    ASSERT_EQ(call("UART_init", {0}), 0u);
    ASSERT_EQ(call("UART_init", {5}), 0u);
    ASSERT_EQ(call("UART_interrupt_init", {0}), 0u);
    ASSERT_EQ(call("UART_interrupt_init", {5}), 0u);
    for (const TimerRole& t : kTimers) call(t.setup);

    auto timer = [&](const TimerRole& t) -> GpTimer& { return t.wide ? board_->chip().wide_timer(t.index) : board_->chip().timer(t.index); };
    for (const TimerRole& t : kTimers) {
        SCOPED_TRACE(t.setup);
        EXPECT_FALSE(timer(t).counting_a());
        EXPECT_TRUE(board_->chip().nvic().enabled_irq(t.irq));
        EXPECT_EQ(priority(t.irq), 5);
    }
    EXPECT_TRUE(board_->chip().nvic().enabled_irq(5));
    EXPECT_TRUE(board_->chip().nvic().enabled_irq(61));
    EXPECT_EQ(priority(5), 5);
    EXPECT_EQ(priority(61), 3);

    move_clock(16000000 * 31);
    for (const TimerRole& t : kTimers) EXPECT_EQ(timer(t).timeouts_a(), 0u) << t.setup;

    for (const TimerRole& t : kTimers) {
        SCOPED_TRACE(t.setup);
        const std::uint32_t ctl = GpTimer::base_of(t.wide ? GpTimer::Width::Wide : GpTimer::Width::Narrow, t.index) + 0x00C;
        set_reg(ctl, 0x1);
        const Cycle start = board_->now();
        board_->clock().advance_to(start + 3 * t.period - 1);
        EXPECT_EQ(timer(t).timeouts_a(), 2u);
        board_->clock().advance_to(start + 3 * t.period);
        EXPECT_EQ(timer(t).timeouts_a(), 3u);
        EXPECT_TRUE(board_->chip().nvic().irq_level(t.irq)) << "time-out raised and not yet acknowledged";
        set_reg(ctl, 0x0);
    }
}

// pwm_init after the console port: PD0 idle, PA3 high, PA2 low, nothing driven until run control
// switches generator and output on; then 204 us periods, high for 100 us.
TEST_P(SudoraOnModels, MotorDriveIsPreparedStoppedAndRunsAt204usWith100usHigh) {
    ASSERT_EQ(call("UART_init", {0}), 0u);
    call("pwm_init");
    move_clock(16000);
    const MotorDrive& m = board_->motor();
    EXPECT_TRUE(m.pa3());
    EXPECT_FALSE(m.pa2());
    EXPECT_FALSE(m.running());
    EXPECT_EQ(m.rising_edges(), 0u);
    EXPECT_FALSE(board_->pins().level(PinId{Port::D, 0}));

    constexpr std::uint32_t kPwm1 = 0x40029000;
    set_reg(kPwm1 + 0x040, reg(kPwm1 + 0x040) | 0x1);  // generator 0 on
    set_reg(kPwm1 + 0x008, 0x1);                       // M1PWM0 output on
    move_clock(16000 * 3);
    EXPECT_TRUE(m.running());
    EXPECT_EQ(m.period_cycles(), 204u * 16);
    EXPECT_EQ(m.high_cycles(), 100u * 16);
}

// With the FIFOs off one byte can be shifting while one more waits: the first two writes return
// at once, and from the third on each returns once the byte before has moved on, a frame apart.
TEST_P(SudoraOnModels, ConsoleWritesReturnAFrameApartOnceTheHoldingRegisterIsFull) {
    ASSERT_EQ(call("UART_init", {0}), 0u);
    const char text[] = "abcd";
    Cycle cycles[4] = {};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(board_->bus().poke(kByteSlot, &text[i], 1));
        const CallResult r = board_->call("UART_write", {0, kByteSlot});
        EXPECT_EQ(r.r0, 0u);
        cycles[i] = r.cycles;
    }
    EXPECT_LT(cycles[0], 200u);
    EXPECT_LT(cycles[1], 200u);
    EXPECT_GT(cycles[2], kFrameCycles - 400) << "waits for the first byte's frame";
    EXPECT_LE(cycles[2], kFrameCycles);
    EXPECT_GT(cycles[3], kFrameCycles - 200) << "then one frame per byte";
    EXPECT_LE(cycles[3], kFrameCycles + 50);
    move_clock(3 * kFrameCycles);
    EXPECT_EQ(board_->terminal().received(), "abcd");
}

// A byte typed while the console port sends stays in the receiver for UART_read; the driver
// reports nothing waiting before it arrives and after it is taken.
TEST_P(SudoraOnModels, ByteReceivedWhileSendingStaysForTheReader) {
    ASSERT_EQ(call("UART_init", {0}), 0u);
    const std::uint8_t marker = 0xEE;
    ASSERT_TRUE(board_->bus().poke(kByteSlot, &marker, 1));
    EXPECT_EQ(call("UART_read", {0, kByteSlot}), 3u);
    EXPECT_EQ(call("UART_rx_status", {0}), 0u);

    board_->terminal().type_byte('r');
    const std::uint8_t out = 'x';
    for (int i = 0; i < 3; ++i) {  // the third write waits a frame, while 'r' comes in
        ASSERT_TRUE(board_->bus().poke(kByteSlot, &out, 1));
        ASSERT_EQ(call("UART_write", {0, kByteSlot}), 0u);
    }
    move_clock(2 * kFrameCycles);
    EXPECT_EQ(call("UART_rx_status", {0}), 1u);
    ASSERT_TRUE(board_->bus().poke(kByteSlot, &marker, 1));
    EXPECT_EQ(call("UART_read", {0, kByteSlot}), 0u);
    std::uint8_t got = 0;
    ASSERT_TRUE(board_->bus().peek(kByteSlot, &got, 1));
    EXPECT_EQ(got, 'r');
    EXPECT_EQ(call("UART_read", {0, kByteSlot}), 3u);
    EXPECT_EQ(board_->chip().uart(0).overruns(), 0u);
    move_clock(2 * kFrameCycles);
    EXPECT_EQ(board_->terminal().received(), "xxx");
}

// A port that is not set up gets no register access at all: on the chip a gated peripheral
// faults, so a fault-free run shows that the driver kept off its registers.
TEST_P(SudoraOnModels, PortsNotSetUpAreLeftAloneAndInvalidNumbersRejected) {
    const std::uint8_t out = 'q';
    ASSERT_TRUE(board_->bus().poke(kByteSlot, &out, 1));
    for (std::uint32_t port : {1u, 3u, 7u}) {
        EXPECT_EQ(call("UART_write", {port, kByteSlot}), 1u) << port;
        EXPECT_EQ(call("UART_read", {port, kByteSlot}), 1u) << port;
        EXPECT_EQ(call("UART_interrupt_init", {port}), 1u) << port;
    }
    for (std::uint32_t port : {8u, 0xFFFFFFFFu}) {
        EXPECT_EQ(call("UART_init", {port}), 2u) << port;
        EXPECT_EQ(call("UART_write", {port, kByteSlot}), 2u) << port;
        EXPECT_EQ(call("UART_init_status", {port}), 2u) << port;
    }
    EXPECT_FALSE(board_->fault());
    // After its set-up port 3 sends.
    ASSERT_EQ(call("UART_init", {3}), 0u);
    EXPECT_EQ(call("UART_write", {3, kByteSlot}), 0u);
    move_clock(2 * kFrameCycles);
    EXPECT_EQ(board_->chip().uart(3).bytes_sent(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cores, SudoraOnModels, ::testing::ValuesIn(core_names()));

}  // namespace
