// A chip reset reaches every model on the bus: the board keeps no list of its own to forget one in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "armv7m/nvic.hpp"
#include "board/sudora_board.hpp"
#include "chip/gp_timer.hpp"
#include "chip/gpio.hpp"
#include "chip/pwm.hpp"
#include "chip/uart.hpp"

namespace vboard {
namespace {

// A device that counts its resets and remembers one register.
class CountingDevice final : public Device {
public:
    std::string name() const override { return "counting"; }
    std::uint32_t read(std::uint32_t, unsigned) override { return value; }
    void write(std::uint32_t, std::uint32_t v, unsigned) override { value = v; }
    void reset() override {
        ++resets;
        value = 0;
    }
    std::uint32_t value = 0;
    int resets = 0;
};

TEST(ChipReset, EveryDeviceOnTheBusIsResetOnceInMapOrder) {
    Bus bus;
    std::vector<std::string> order;
    struct Named final : Device {
        Named(std::string n, std::vector<std::string>& log) : n_(std::move(n)), log_(log) {}
        std::string name() const override { return n_; }
        std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
        void write(std::uint32_t, std::uint32_t, unsigned) override {}
        void reset() override { log_.push_back(n_); }
        std::string n_;
        std::vector<std::string>& log_;
    };
    Named a("a", order), b("b", order);
    bus.map(0x40000000, 0x1000, a);
    bus.map(0x40001000, 0x1000, b);
    bus.map(0x40002000, 0x1000, a);  // a second window of the same device
    bus.reset_devices();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

TEST(ChipReset, TheBoardResetsItsModelsAndAnyDeviceMappedLater) {
    SudoraBoard board(BoardOptions{}, SudoraOptions{.connect_modem = false});
    CountingDevice extra;
    board.chip().map_device(0x400FF000, 0x1000, extra);
    ASSERT_EQ(board.bus().write(0x400FF000, 4, 0x1234), AccessResult::Ok);

    // Registers of each kind of model moved away from their reset values (straight to the
    // models: their clock gates are off).
    board.chip().nvic().write(0x400, 0xE0, 4);  // IRQ 0 priority
    board.chip().gpio(Port::F).write(0x51C, 0x1F, 4);  // DEN
    board.chip().uart(3).write(Uart::IBRD, 8, 4);
    board.chip().timer(2).write(GpTimer::TAILR, 0x1234, 4);
    board.chip().wide_timer(4).write(GpTimer::TAILR, 0x5678, 4);
    board.chip().pwm1().write(Pwm::GEN0 + Pwm::G_LOAD, 50, 4);

    board.reset();
    EXPECT_EQ(extra.resets, 1);
    EXPECT_EQ(extra.value, 0u);
    EXPECT_EQ(board.chip().nvic().irq_priority(0), 0);
    EXPECT_EQ(board.chip().gpio(Port::F).den(), 0);
    EXPECT_EQ(board.chip().uart(3).read(Uart::IBRD, 4), 0u);
    EXPECT_EQ(board.chip().timer(2).read(GpTimer::TAILR, 4), 0xFFFFFFFFu);
    EXPECT_EQ(board.chip().wide_timer(4).read(GpTimer::TAILR, 4), 0xFFFFFFFFu);
    EXPECT_EQ(board.chip().pwm1().read(Pwm::GEN0 + Pwm::G_LOAD, 4), 0u);
}

}  // namespace
}  // namespace vboard
