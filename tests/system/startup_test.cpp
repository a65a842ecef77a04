// Start-up of both images on the board: memory as main finds it, the clearing pass that wipes
// its own stack, the vector tables, and an unexpected interrupt stopping in the default handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "board/sudora_board.hpp"
#include "board_images.hpp"

namespace {

using namespace vboard;
using sudora_test::image_path;

// Runs once per image name. The fixture holds no board because each test builds its own with the
// options it needs.
class StartupTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!sudora_test::image_exists(GetParam())) GTEST_SKIP() << GetParam() << " not built (yet)";
    }
};

std::uint32_t sym(const SudoraBoard& b, const char* name) { return b.symbol(name).address; }

TEST_P(StartupTest, MainFindsZeroedVariablesTheDataImageAndAWipedStack) {
    // With paint_stack off, no pattern is asked for in the stack, whose words below the stack
    // pointer must read as 0 further down.
    SudoraBoard b(BoardOptions{.paint_stack = false});
    b.load_elf(image_path(GetParam()));
    // Garbage everywhere in SRAM, as after a warm reset: only the reset handler can clean it.
    std::vector<std::uint8_t> junk(kSramSize, 0xA5);
    // The fill comes after load_elf and before the first instruction runs, so a variable that
    // start-up fails to set still holds 0xA5 bytes and cannot pass by having been 0 already.
    b.bus().poke(kSramBase, junk.data(), junk.size());
    ASSERT_TRUE(b.run_to("main", cycles_from_ms(50))) << (b.fault() ? b.fault()->summary() : "main not reached");

    const std::uint32_t data_start = sym(b, "__data_start__"), data_end = sym(b, "__data_end__");
    const std::uint32_t data_load = sym(b, "__data_load__");
    const std::uint32_t bss_start = sym(b, "__bss_start__"), bss_end = sym(b, "__bss_end__");
    std::vector<std::uint8_t> data(data_end - data_start), image(data_end - data_start);
    ASSERT_TRUE(b.bus().peek(data_start, data.data(), data.size()));
    ASSERT_TRUE(b.bus().peek(data_load, image.data(), image.size()));
    EXPECT_EQ(data, image) << "the initialised area differs from its flash image";

    // Every zero-initialised word is 0, the stack included, but for what main's caller has
    // pushed above the stack pointer.
    const std::uint32_t sp = b.cpu().reg(Reg::SP);
    const ElfSymbol& stack = b.symbol("pui32Stack");
    ASSERT_EQ(stack.size, 512u);
    // The stack grows down, so a pointer equal to the end address means nothing is pushed yet and
    // is accepted. The two loops below use sp as the border between wiped and live words.
    ASSERT_TRUE(sp > stack.address && sp <= stack.address + stack.size) << std::hex << sp;
    int nonzero = 0;
    for (std::uint32_t a = bss_start; a < bss_end; a += 4) {
        // With the stack at 0x20000000 and sp at 0x200001F8, the words at 0x1F8 and 0x1FC from its
        // start are live and skipped.
        if (a >= sp && a < stack.address + stack.size) continue;
        std::uint32_t w = 0;
        b.bus().peek(a, &w, 4);
        if (w != 0) {
            ++nonzero;
            ADD_FAILURE() << "word at 0x" << std::hex << a << " (" << b.describe(a) << ") is 0x" << w;
        }
        // Gives up after the sixth bad word, so a clearing pass that never ran does not print a
        // failure for the whole area.
        if (nonzero > 5) break;
    }
    EXPECT_EQ(nonzero, 0);
    // The stack was wiped although the reset handler ran on it: none of the junk is left.
    for (std::uint32_t a = stack.address; a < sp; a += 4) {
        std::uint32_t w = 0;
        b.bus().peek(a, &w, 4);
        // Checked by the stack symbol's own address, so the result does not depend on the stack
        // lying between the __bss bounds.
        ASSERT_EQ(w, 0u) << "stack word 0x" << std::hex << a;
    }
    // The floating-point unit was granted before main.
    std::uint32_t cpacr = 0;
    ASSERT_EQ(b.bus().read(0xE000ED88, 4, cpacr), AccessResult::Ok);
    // Bits 20 to 23 of CPACR are the two-bit fields of coprocessors 10 and 11; both must read 3,
    // full access.
    EXPECT_EQ(cpacr & 0x00F00000u, 0x00F00000u);
}

TEST_P(StartupTest, AnInterruptOnTheDefaultHandlerStopsTheImageThere) {
    SudoraBoard b;
    b.load_elf(image_path(GetParam()));
    ASSERT_TRUE(b.run_to("main", cycles_from_ms(50)));
    // Interrupt 1 (GPIO Port B) is wired in neither image: enable it and raise it.
    ASSERT_EQ(b.bus().write(0xE000E100, 4, 1u << 1), AccessResult::Ok);
    // The first write sets the enable bit and this one the pending bit; bit n of each register
    // stands for interrupt n.
    ASSERT_EQ(b.bus().write(0xE000E200, 4, 1u << 1), AccessResult::Ok);
    EXPECT_EQ(b.run_for(cycles_from_ms(1)), StopReason::Fault);
    ASSERT_TRUE(b.fault());
    EXPECT_EQ(b.fault()->report.kind, FaultKind::DefaultHandler);
    EXPECT_EQ(b.fault()->symbol, "IntDefaultHandler");
    EXPECT_NE(b.fault()->summary().find("IntDefaultHandler"), std::string::npos);
    const auto faults = b.events().of_type("fault");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].fields["symbol"], "IntDefaultHandler");
    EXPECT_EQ(faults[0].fields["kind"], "default_handler");
    // A stopped board stays stopped.
    EXPECT_EQ(b.run_for(1000), StopReason::Fault);
    // The second run must report the same stop without logging it again.
    EXPECT_EQ(b.events().of_type("fault").size(), 1u);
}

// GoogleTest takes only letters, digits and underscores in a test name's suffix, so the parameter
// is mapped to a plain word.
INSTANTIATE_TEST_SUITE_P(Images, StartupTest, ::testing::Values(sudora_test::kPexlo, sudora_test::kSudora),
                         [](const auto& info) { return info.param == sudora_test::kPexlo ? "Pexlo" : "Sudora"; });

// --- vector tables, read from the built ELF files ---

struct Wired {
    // Counted from the first external interrupt, so its vector table entry is irq + 16: interrupt
    // 5 sits in entry 21.
    int irq;
    const char* handler;
};

constexpr Wired kSudoraWired[] = {{5, "UART_handler"},        {21, "Timer_7seg_handler"}, {23, "Timer_LCD_handler"},
                                  {30, "Switch_handler"},     {35, "Timer_LED_handler"},  {61, "UART5_handler"},
                                  {70, "Timer_0_8shandler"},  {92, "Timer_1shandler"},    {94, "Timer_main_handler"},
                                  {96, "Timer_1_2shandler"},  {98, "Timer_10shandler"}};

// Interrupt numbers whose table entry must be 0. Within the table's range, 0 to 138, these are 32
// numbers.
bool reserved_irq(int n) {
    return n == 41 || n == 42 || n == 52 || n == 53 || (n >= 64 && n <= 67) || (n >= 72 && n <= 91) || n == 107 ||
           n == 108 || n == 114 || n == 115;
}

// Loads the image into a bare bus and compares the table word by word, with no core running.
// Entries neither reserved nor listed in wired must hold IntDefaultHandler.
void check_vector_table(const std::string& path, const std::vector<Wired>& wired) {
    const ElfImage img = ElfImage::read_file(path);
    Bus bus;
    img.load_into(bus);
    const ElfSymbol* table = img.find("g_pfnVectors");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->address, 0u);
    EXPECT_EQ(table->size, 620u);
    std::uint32_t v[155];
    ASSERT_TRUE(bus.peek(0, v, sizeof v));
    auto name_at = [&](std::uint32_t value) -> std::string {
        if (value == 0) return "0";
        if ((value & 1u) == 0) return "no Thumb bit";
        // A handler's address is stored with bit 0 set, so 0x26D stands for code at 0x26C. The
        // address must be the symbol's first byte; one inside a function gives "?".
        const ElfSymbol* s = img.containing(value & ~1u);
        return s != nullptr && s->address == (value & ~1u) ? s->name : "?";
    };
    const ElfSymbol* stack = img.find("pui32Stack");
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(v[0], stack->address + stack->size) << "entry 0: the end of pui32Stack";
    EXPECT_EQ(name_at(v[1]), "ResetISR");
    EXPECT_EQ(name_at(v[2]), "NmiSR");
    EXPECT_EQ(name_at(v[3]), "FaultISR");
    int zeros = 0;
    for (int e = 4; e < 155; ++e) {
        std::string expect = "IntDefaultHandler";
        if ((e >= 7 && e <= 10) || e == 13) expect = "0";
        if (e >= 16 && reserved_irq(e - 16)) expect = "0";
        // Applied last, so a wired handler overrides both the default and the reserved
        // expectation.
        for (const auto& w : wired)
            if (e == 16 + w.irq) expect = w.handler;
        if (expect == "0") ++zeros;
        EXPECT_EQ(name_at(v[e]), expect) << "entry " << e;
    }
    // Five system entries (7 to 10 and 13) plus the 32 reserved interrupts. This counts
    // expectations, not table contents, so it catches a slip in reserved_irq or a wired interrupt
    // placed on a reserved number.
    EXPECT_EQ(zeros, 37);
}

TEST(VectorTables, PexloWiresNoInterrupt) {
    if (!sudora_test::image_exists(sudora_test::kPexlo)) GTEST_SKIP() << "Pexlo not built";
    check_vector_table(image_path(sudora_test::kPexlo), {});
}

TEST(VectorTables, SudoraWiresItsElevenInterrupts) {
    if (!sudora_test::image_exists(sudora_test::kSudora)) GTEST_SKIP() << "Sudora does not link yet";
    check_vector_table(image_path(sudora_test::kSudora), {std::begin(kSudoraWired), std::end(kSudoraWired)});
}

}  // namespace
