/*
 * Follows the stack through three callbacks of the board. chip_reset forgets the last run and
 * holds a breakpoint on main; claim_stop takes that stop and paints the free part of the stack;
 * slice_ended then looks for an overflow and reports at most one per reset. high_water reads the
 * same paint back to tell how much was used.
 */
#include "board/stack_watch.hpp"

#include <algorithm>
#include <iterator>

#include "board/board.hpp"

namespace vboard {

namespace {
constexpr std::uint32_t kSelfTestPatterns[] = {0x55555555, 0xAAAAAAAA};
constexpr Cycle kSelfTestWindow = kCpuHz / 1000;  // 1 ms
}  // namespace

void StackWatch::chip_reset(Board& board) {
    painted_ = false;
    overflow_reported_ = false;
    pattern_since_.reset();
    // A reset can come before main was reached, with the breakpoint still held; it must be
    // released while its address is still known.
    if (main_address_) board.release_breakpoint(*main_address_, *this);
    main_address_.reset();
    const ElfImage* image = board.image();
    if (image && paint_ && image->find("pui32Stack") != nullptr) {
        if (const ElfSymbol* m = image->find("main"); m != nullptr && m->kind == ElfSymbol::Kind::Function) {
            // Bit 0 of a function symbol's address marks Thumb code and is not part of the PC,
            // which claim_stop compares with this: 0x1235 becomes 0x1234.
            main_address_ = m->address & ~1u;
            board.hold_breakpoint(*main_address_, *this);
        }
    }
    lowest_sp_ = board.cpu().reg(Reg::MSP);
}

bool StackWatch::claim_stop(Board& board, StopReason why) {
    // Other stops are not claimed. Once main was entered the address is empty, so a later stop
    // there cannot paint over a stack in use.
    if (why != StopReason::Breakpoint || !main_address_ || board.cpu().reg(Reg::PC) != *main_address_) return false;
    // Main is reached: the reset handler has cleared the stack; paint what is below SP.
    board.release_breakpoint(*main_address_, *this);
    main_address_.reset();
    painted_ = true;
    const ElfSymbol* s = board.image()->find("pui32Stack");
    const std::uint32_t sp = board.cpu().reg(Reg::SP);
    // Words at SP and above are live and stay as they are; the second bound keeps to the array.
    // With SP at 0x200000F0 the last word painted is at 0x200000EC.
    for (std::uint32_t a = s->address; a + 4 <= sp && a + 4 <= s->address + s->size; a += 4)
        board.bus().poke(a, &kPaint, 4);
    return true;
}

void StackWatch::slice_ended(Board& board) {
    Cpu& cpu = board.cpu();
    lowest_sp_ = std::min({lowest_sp_, cpu.reg(Reg::MSP), cpu.lowest_stack_pointer()});
    if (overflow_reported_ || !board.image()) return;
    const ElfSymbol* s = board.image()->find("pui32Stack");
    if (s == nullptr) return;
    // Two signs: a stack pointer below the array (from cores that track it), or the paint gone
    // from the array's lowest word (the whole stack was used, whatever the core).
    std::uint32_t bottom = kPaint;
    // Without paint `bottom` keeps the paint value, so only the stack pointer can show an
    // overflow.
    if (painted_) board.bus().peek(s->address, &bottom, 4);
    const bool below = lowest_sp_ < s->address;
    if (!below && bottom == kPaint) {
        pattern_since_.reset();
        return;
    }
    // The first sight of a pattern starts the time, and a change to the other pattern does not
    // restart it. Any other value is reported at once.
    if (!below && std::find(std::begin(kSelfTestPatterns), std::end(kSelfTestPatterns), bottom) != std::end(kSelfTestPatterns)) {
        if (!pattern_since_) pattern_since_ = board.now();
        if (board.now() - *pattern_since_ <= kSelfTestWindow) return;  // the self-test's, until it stays
    }
    overflow_reported_ = true;
    nlohmann::json fields = {{"stack_start", s->address},
                             {"pc", cpu.reg(Reg::PC)},
                             {"symbol", board.describe(cpu.reg(Reg::PC))},
                             {"evidence", below ? "stack pointer below the stack" : "the stack's lowest word was written"}};
    if (below) {
        fields["sp"] = lowest_sp_;
        fields["below_by"] = s->address - lowest_sp_;
    }
    board.events().emit("stack_overflow", fields);
}

std::optional<std::uint32_t> StackWatch::high_water() const {
    const ElfImage* image = board_.image();
    if (!image || !painted_) return std::nullopt;
    const ElfSymbol* s = image->find("pui32Stack");
    if (s == nullptr) return std::nullopt;
    std::uint32_t a = s->address;
    const std::uint32_t end = s->address + s->size;
    // Paint is counted from the lowest word up to the first changed one: 0x40 bytes intact in a
    // stack of 0x100 give 0xC0 used.
    for (; a + 4 <= end; a += 4) {
        std::uint32_t w = 0;
        board_.bus().peek(a, &w, 4);
        if (w != kPaint) break;
    }
    return end - a;
}

}  // namespace vboard
