// The call/push/pop loop on our core and on QEMU's TCG, side by side in one run.
//
//   build/host/bench/qemu_compare [TURNS] [ROUNDS]
//
// Both run the same bare Cortex-M image: cpu_bench's call/push/pop mix with a turn count (twelve
// instructions a turn: bl, push, adds, bl, push, ldr, str, pop, pop, adds, cmp, bne), ended by a
// semihosting exit. QEMU (qemu-system-arm -M mps2-an386, a Cortex-M4 board) runs it as a
// program: its time is taken for TURNS turns and for TURNS / 10, and the difference divided by
// the instructions in between, so that its start-up does not count. Our core runs it on a bare
// rig (memory and an NVIC) until the BKPT. The rounds alternate the two, so that the machine's
// other load falls on both alike; the load average is printed before and after. Without
// qemu-system-arm the comparison is skipped with a message.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "workloads.hpp"

namespace {

using namespace vboard;
using namespace vboard::bench;
using Clock = std::chrono::steady_clock;

constexpr unsigned kPerTurn = 12;

// The image: vector table, then the counted loop at 0x100 (its turn count at 0x118).
std::vector<std::uint16_t> counted_mix(std::uint32_t turns) {
    return {
        0x4F05,          // 100: ldr r7, [pc, #20] (the turn count)
        0xBF00,          // 102: nop
        0xF000, 0xF80C,  // 104: bl 120
        0x3301,          // 108: adds r3, #1
        0x42BB,          // 10a: cmp r3, r7
        0xD1FA,          // 10c: bne 104
        0x2018,          // 10e: movs r0, #0x18 (semihosting SYS_EXIT)
        0x4902,          // 110: ldr r1, [pc, #8] (ADP_Stopped_ApplicationExit)
        0xBEAB,          // 112: bkpt 0xab
        0xBF00, 0xBF00,  // 114
        static_cast<std::uint16_t>(turns), static_cast<std::uint16_t>(turns >> 16),  // 118
        0x0026, 0x0002,  // 11c: 0x20026
        0xB510,          // 120: push {r4, lr}
        0x1844,          // 122: adds r4, r0, r1
        0xF000, 0xF804,  // 124: bl 130
        0xBD10,          // 128: pop {r4, pc}
        0xBF00, 0xBF00, 0xBF00,
        0xB570,          // 130: push {r4, r5, r6, lr}
        0x9C00,          // 132: ldr r4, [sp]
        0x9401,          // 134: str r4, [sp, #4]
        0xBD70,          // 136: pop {r4, r5, r6, pc}
    };
}

std::filesystem::path write_image(std::uint32_t turns) {
    std::vector<std::uint8_t> bytes(0x140, 0);
    const std::uint32_t vectors[2] = {kSramBase + kSramSize, 0x101};
    std::memcpy(bytes.data(), vectors, sizeof vectors);
    const std::vector<std::uint16_t> code = counted_mix(turns);
    std::memcpy(bytes.data() + 0x100, code.data(), code.size() * 2);
    const auto path = std::filesystem::temp_directory_path() /
                      ("qemu_compare_" + std::to_string(::getpid()) + "_" + std::to_string(turns) + ".bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Wall seconds of one QEMU run of the image, or a negative value when it failed.
double qemu_seconds(const std::filesystem::path& image) {
    const std::string cmd = "qemu-system-arm -M mps2-an386 -display none -monitor none -serial none "
                            "-semihosting-config enable=on,target=native -kernel " + image.string() + " >/dev/null 2>&1";
    const auto t0 = Clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return rc == 0 ? s : -1.0;
}

// Guest instructions per second of our core on the image in memory.
double own_rate(std::uint32_t turns, std::uint64_t& instructions) {
    Program p{"counted mix", counted_mix(turns)};
    BareRig rig("m4", p);
    const auto t0 = Clock::now();
    const StopReason r = rig.cpu->run(~Cycle{0} >> 1);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    instructions = rig.cpu->instructions_retired();
    if (r != StopReason::Breakpoint) return -1.0;
    return static_cast<double>(instructions) / s;
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t turns = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20'000'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (std::system("command -v qemu-system-arm >/dev/null 2>&1") != 0) {
        std::printf("qemu-system-arm not found: the comparison with QEMU is skipped (scripts/bootstrap.sh installs it)\n");
        return 0;
    }
    const std::filesystem::path big = write_image(turns), small = write_image(turns / 10);
    std::printf("call/push/pop loop, %u turns of %u instructions; load average before: %s\n", turns, kPerTurn,
                load_average().c_str());
    std::vector<double> qemu, own;
    for (int i = 0; i < rounds; ++i) {
        std::uint64_t n = 0;
        const double ours = own_rate(turns, n);
        const double qs = qemu_seconds(small), qb = qemu_seconds(big);
        const double q = qs > 0 && qb > qs ? static_cast<double>(turns - turns / 10) * kPerTurn / (qb - qs) : -1.0;
        std::printf("  round %d: m4 %7.1f M instr/s (%llu instructions)   qemu %7.1f M instr/s (%.2f s and %.2f s)   ratio %.2f\n",
                    i + 1, ours / 1e6, static_cast<unsigned long long>(n), q / 1e6, qb, qs, q > 0 ? ours / q : 0.0);
        own.push_back(ours);
        qemu.push_back(q);
    }
    std::filesystem::remove(big);
    std::filesystem::remove(small);
    std::sort(own.begin(), own.end());
    std::sort(qemu.begin(), qemu.end());
    const double mo = own[own.size() / 2], mq = qemu[qemu.size() / 2];
    std::printf("median: m4 %.1f M instr/s, qemu %.1f M instr/s: %.2f times QEMU; load average after: %s\n", mo / 1e6,
                mq / 1e6, mq > 0 ? mo / mq : 0.0, load_average().c_str());
    return 0;
}
