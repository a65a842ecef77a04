// The self-test option's figures on the own core: its cost in flash, RAM and cycles (the reset
// tests, a main-loop pass with and without the option, each slice), the longest stretch with
// interrupts masked, the time of a whole round of the flash and SRAM tests, and the time each
// injected fault took to be found.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "board/fault_injector.hpp"
#include "board/sudora_board.hpp"

namespace {

using namespace vboard;

const std::string kFw = std::string(SUDORA_FIRMWARE_DIR) + "/firmware/Sudora/";
const std::string kPlain = kFw + "Sudora.elf";
const std::string kSelftest = kFw + "Sudora_selftest.elf";

struct Footprint {
    std::uint32_t flash = 0, ram = 0;
};

Footprint footprint(const SudoraBoard& b) {
    // Flash: from 0 to the end of the initialised data's image; RAM: everything the image
    // places in SRAM (data, zero-initialised data with the stack, the kept record).
    Footprint f;
    const auto& img = *b.image();
    for (const auto& s : img.segments()) {
        if (s.load_address < kSramBase) f.flash = std::max(f.flash, s.load_address + static_cast<std::uint32_t>(s.bytes.size()));
        if (s.run_address >= kSramBase) f.ram += s.mem_size;
    }
    return f;
}

std::unique_ptr<SudoraBoard> booted(const std::string& image, InjectedFaultPlan faults = {}) {
    auto b = std::make_unique<SudoraBoard>(BoardOptions{.core = "m4", .faults = std::move(faults)});
    b->load_elf(image);
    b->run_to("main");
    return b;
}

// Mean (and in `most` the largest) cycles of `fn` over n calls from the idle loop, after 2.5 s.
double mean_call_cycles(SudoraBoard& b, const std::string& fn, std::initializer_list<std::uint32_t> args, int n,
                        Cycle* most = nullptr) {
    b.run_for_seconds(2.5);
    Cycle total = 0;
    for (int i = 0; i < n; ++i) {
        const Cycle c = b.call(fn, args).cycles;
        total += c;
        if (most != nullptr) *most = std::max(*most, c);
    }
    return static_cast<double>(total) / n;
}

// Passes of the main loop per second (breakpoint on `fn`) over `seconds` from now.
double passes_per_second(SudoraBoard& b, const std::string& fn, double seconds) {
    const std::uint32_t at = b.symbol(fn).address & ~1u;
    b.add_breakpoint(at);
    const Cycle end = b.now() + cycles_from_seconds(seconds);
    long n = 0;
    while (b.now() < end) {
        const StopReason r = b.run_for(end - b.now());
        if (r == StopReason::Breakpoint) {
            ++n;
            b.cpu().step();
        } else if (r != StopReason::Requested) {
            break;
        }
    }
    b.remove_breakpoint(at);
    return n / seconds;
}

double seconds_to_find(const std::string& fault, double at, double limit) {
    auto r = parse_injected_faults(fault + "@" + std::to_string(at));
    auto b = booted(kSelftest, *r.plan);
    b->run_for_seconds(at - b->seconds());
    const Cycle from = b->now();
    const bool found = b->run_until([&] {
        const char c = static_cast<char>(b->read_u8("selftest_fault_code"));
        return c == 'R' || c == 'F' || c == 'K' || c == 'S' || c == 'C' || c == 'W';
    }, cycles_from_seconds(limit));
    return found ? seconds_from_cycles(b->now() - from) : -1;
}

}  // namespace

int main() {
    if (!std::filesystem::exists(kSelftest)) {
        std::fprintf(stderr, "selftest_bench: %s is not built\n", kSelftest.c_str());
        return 1;
    }
    auto plain = booted(kPlain);
    auto self = booted(kSelftest);
    const Footprint fp = footprint(*plain), fs = footprint(*self);
    std::printf("flash: %u bytes without the option, %u with it (+%u)\n", fp.flash, fs.flash, fs.flash - fp.flash);
    std::printf("RAM:   %u bytes without the option, %u with it (+%u)\n", fp.ram, fs.ram, fs.ram - fp.ram);
    std::printf("reset to main: %llu cycles without, %llu with the reset tests (+%.1f ms)\n",
                static_cast<unsigned long long>(plain->now()), static_cast<unsigned long long>(self->now()),
                (static_cast<double>(self->now()) - static_cast<double>(plain->now())) / 16000.0);

    const double pass_plain = mean_call_cycles(*plain, "main_pass", {}, 2000);
    const double pass_self = mean_call_cycles(*self, "main_pass", {}, 2000);
    Cycle slices_most = 0;
    // 2000 calls: more than four flash rounds, so the round's end (the compare) is among them.
    const double slices = mean_call_cycles(*self, "selftest_pass_end", {1}, 2000, &slices_most);
    std::printf("idle pass: main_pass %.0f cycles (%.0f with the option's hooks), selftest_pass_end %.0f cycles: "
                "+%.0f cycles (+%.1f us) a pass\n",
                pass_plain, pass_self, slices, pass_self + slices - pass_plain, (pass_self + slices - pass_plain) / 16.0);
    std::printf("largest selftest_pass_end of those calls: %llu cycles (%.1f us)\n",
                static_cast<unsigned long long>(slices_most), static_cast<double>(slices_most) / 16.0);
    const double sample = mean_call_cycles(*plain, "buttons_sample_step", {}, 2000);
    std::printf("the default image's debounce: buttons_sample_step %.0f cycles a pass (the button interrupt adds "
                "one button_presses call)\n",
                sample);
    const std::uint32_t block = self->symbol("__bss_start__").address;
    const double masked = mean_call_cycles(*self, "selftest_sram_block", {block}, 200);
    std::printf("longest stretch with interrupts masked: the SRAM block test, %.0f cycles (%.1f us) for the whole "
                "call; the clock test's two reads are shorter\n",
                masked, masked / 16.0);

    auto idle = booted(kSelftest);
    idle->run_for_seconds(2.5);
    const double rate = passes_per_second(*idle, "selftest_pass_end", 2.0);
    const double flash_bytes = self->symbol("selftest_flash_checksum").address;
    std::printf("idle: %.0f passes/s; a round of the SRAM test (1024 blocks) %.0f ms, of the flash CRC (%.0f "
                "bytes, 32 a pass) %.0f ms\n",
                rate, 1024 / rate * 1000, flash_bytes, flash_bytes / 32 / rate * 1000);

    std::printf("time to find, injected 3 s after power-on (idle machine):\n");
    for (const char* f : {"ram-stuck=0x20000100:2:1", "ram-stuck=0x20007F00:6:0", "flash-bit=0x100:1", "flash-bit=recipient_command:3",
                          "clock=+6%", "clock=-6%", "clock=+20%"}) {
        std::printf("  %-32s %.3f s\n", f, seconds_to_find(f, 3.0, 5.0));
    }

    // A hung main-loop step and a hung handler: to the outputs' safe state and to the reset.
    for (const char* fn : {"render_step", "Timer_LCD_handler"}) {
        auto h = booted(kSelftest);
        h->run_for_seconds(3.0);
        h->fault_injector().inject(parse_injected_faults(std::string("hang=") + fn).plan->faults.at(0));
        Cycle hung_at = 0, safe_at = 0, reset_at = 0;
        h->run_until([&] {
            for (const auto& e : h->events().of_type("fault_injected"))
                if (e.fields.contains("at")) hung_at = e.cycle;
            for (const auto& e : h->events().of_type("watchdog"))
                if (!e.fields["second"].get<bool>()) safe_at = e.cycle;
            for (const auto& e : h->events().of_type("reset")) reset_at = e.cycle;
            return reset_at != 0;
        }, cycles_from_seconds(5));
        std::printf("  hang=%-27s outputs safe %.3f s after the hang, reset %.3f s after it\n", fn,
                    seconds_from_cycles(safe_at - hung_at), seconds_from_cycles(reset_at - hung_at));
    }
    return 0;
}
