// Our Cortex-M4 core against Unicorn as the oracle: random instruction streams (m4_thumb_gen)
// from random register, flag, floating-point and memory state, run on both, then compared
// register for register, flag for flag and byte for byte over SRAM.
//
// M4_DIFF_STREAMS=<n> runs a longer campaign (the default keeps the suite at a few seconds).
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "armv7m/nvic.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/exception_model.hpp"
#include "cpu/m4_core.hpp"
#include "m4_thumb_gen.hpp"

namespace {

using namespace vboard;
using m4test::kCodeBase;

constexpr std::uint32_t kApsrMask = 0xF80F0000;  // N Z C V Q and GE
// Keeps N Z C V, the AHP, DN, FZ and rounding mode bits, and the cumulative exception flags (bit 7
// and bits 4 to 0). Reserved bits are dropped so that they cannot count as a difference.
constexpr std::uint32_t kFpscrMask = 0xF7C0009F;
constexpr std::uint32_t kImageSize = 0x10000;  // flash bytes both cores share (code and literals)

// Serves both as a starting state and as a result. In a starting state r[15] stays 0 and is not
// loaded, and fpscr is only a record for dump(): the value reaches the cores through the stream's
// own VMSR.
struct State {
    std::uint32_t r[16]{};
    std::uint32_t apsr = 0;
    std::uint32_t s[32]{};
    std::uint32_t fpscr = 0;
    std::vector<std::uint8_t> sram;
};

struct Case {
    std::vector<std::uint8_t> flash;  // kImageSize bytes, code at kCodeBase
    State init;
    std::uint32_t end = 0;            // address of the closing BKPT
};

// Keeps one engine for all streams, so run() has to overwrite what the previous stream could have
// changed. The handle is owned here, which is why copying is disabled: two owners would close it
// twice.
class UnicornOracle {
public:
    UnicornOracle() {
        if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK)
            throw std::runtime_error("uc_open failed");
        // The model has to be chosen before the engine initialises itself, which the first memory
        // mapping triggers.
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
        uc_mem_map(uc_, 0, kFlashSize, UC_PROT_ALL);
        uc_mem_map(uc_, kSramBase, kSramSize, UC_PROT_ALL);
    }
    ~UnicornOracle() { uc_close(uc_); }
    UnicornOracle(const UnicornOracle&) = delete;
    UnicornOracle& operator=(const UnicornOracle&) = delete;

    // Returns an empty string on success, else Unicorn's complaint.
    std::string run(const Case& c, State& out) {
        uc_mem_write(uc_, 0, c.flash.data(), c.flash.size());
        uc_ctl_remove_cache(uc_, 0, kImageSize);  // drop blocks translated from the last stream
        uc_mem_write(uc_, kSramBase, c.init.sram.data(), c.init.sram.size());
        // R0 to R12 are consecutive in Unicorn's register enumeration, and so are S0 to S31, so
        // both are reached by adding an index. SP, LR and PC lie outside that run and are named
        // one by one.
        for (int i = 0; i < 13; ++i) uc_reg_write(uc_, UC_ARM_REG_R0 + i, &c.init.r[i]);
        uc_reg_write(uc_, UC_ARM_REG_SP, &c.init.r[13]);
        uc_reg_write(uc_, UC_ARM_REG_LR, &c.init.r[14]);
        std::uint32_t apsr = c.init.apsr;
        uc_reg_write(uc_, UC_ARM_REG_XPSR_NZCVQG, &apsr);
        for (int i = 0; i < 32; ++i) uc_reg_write(uc_, UC_ARM_REG_S0 + i, &c.init.s[i]);
        // A stream may set PRIMASK or BASEPRI with MSR, and the engine outlives it, so both masks
        // are cleared before the next stream can read them.
        std::uint32_t zero = 0;
        uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
        uc_reg_write(uc_, UC_ARM_REG_BASEPRI, &zero);
        // Bit 0 of the start address selects Thumb state, and the two zeros mean no time limit and
        // no instruction count.
        const uc_err e = uc_emu_start(uc_, kCodeBase | 1, c.end, 0, 0);  // a count would add a code hook, which breaks IT blocks in 2.0.1
        if (e != UC_ERR_OK) {
            std::uint32_t pc = 0;
            uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
            char b[32];
            std::snprintf(b, sizeof b, " at pc %08x", pc);
            return uc_strerror(e) + std::string(b);
        }
        for (int i = 0; i < 13; ++i) uc_reg_read(uc_, UC_ARM_REG_R0 + i, &out.r[i]);
        uc_reg_read(uc_, UC_ARM_REG_SP, &out.r[13]);
        uc_reg_read(uc_, UC_ARM_REG_LR, &out.r[14]);
        uc_reg_read(uc_, UC_ARM_REG_PC, &out.r[15]);
        uc_reg_read(uc_, UC_ARM_REG_XPSR, &out.apsr);
        out.apsr &= kApsrMask;
        for (int i = 0; i < 32; ++i) uc_reg_read(uc_, UC_ARM_REG_S0 + i, &out.s[i]);
        uc_reg_read(uc_, UC_ARM_REG_FPSCR, &out.fpscr);
        out.fpscr &= kFpscrMask;
        out.sram.resize(kSramSize);
        uc_mem_read(uc_, kSramBase, out.sram.data(), kSramSize);
        return {};
    }

private:
    uc_engine* uc_ = nullptr;
};

class OurCore {
public:
    OurCore() : exc_(nvic_, bus_, clock_), core_(bus_, clock_, exc_) {
        bus_.map(kScsBase, kScsSize, nvic_);
        // Without this CPACR setting the floating-point instructions would raise a UsageFault. It
        // is written once at construction and not repeated by run().
        bus_.write(0xE000ED88, 4, 0x00F00000);  // CP10 and CP11 full access
    }

    std::string run(const Case& c, State& out) {
        std::copy(c.flash.begin(), c.flash.end(), bus_.flash());
        std::copy(c.init.sram.begin(), c.init.sram.end(), bus_.sram());
        // Reset comes before the register writes, so that the stream starts from the values of the
        // case and not from reset values.
        core_.reset();
        for (int i = 0; i < 13; ++i) core_.set_reg(static_cast<Reg>(i), c.init.r[i]);
        core_.set_reg(Reg::SP, c.init.r[13]);
        core_.set_reg(Reg::LR, c.init.r[14]);
        core_.set_reg(Reg::PC, kCodeBase);
        // Bit 24 is the Thumb bit. A Cortex-M core faults when it executes with the bit clear, and
        // the random APSR value never contains it because kApsrMask leaves it out.
        core_.set_reg(Reg::XPSR, c.init.apsr | (1u << 24));
        for (unsigned i = 0; i < 32; ++i) core_.set_sreg(i, c.init.s[i]);
        core_.set_fpscr(0);
        // Stepping ends at the closing BKPT or after 200 instructions. Either way the normal run
        // below carries on from there, so a traced stream is still compared.
        if (std::getenv("M4_DIFF_TRACE") != nullptr) {
            // Single-steps and prints each instruction's PC, xPSR and r12 (for debugging a diff).
            for (int i = 0; i < 200 && core_.reg(Reg::PC) != c.end; ++i) {
                std::printf("  pc %08x xpsr %08x r12 %08x fpscr %08x s0 %08x s1 %08x s3 %08x s9 %08x s17 %08x\n", core_.reg(Reg::PC), core_.reg(Reg::XPSR), core_.reg(Reg::R12), core_.fpscr(), core_.sreg(0), core_.sreg(1), core_.sreg(3), core_.sreg(9), core_.sreg(17));
                core_.step();
            }
        }
        // The limit is relative to the current time because clock_ lives on across streams. A stop
        // for another reason than the breakpoint is reported as a failure.
        const StopReason r = core_.run(clock_.now() + 1'000'000);
        if (r != StopReason::Breakpoint) {
            std::string why = "stopped with reason " + std::to_string(static_cast<int>(r));
            if (const auto f = core_.fault()) why += ": " + f->detail + " at pc " + std::to_string(f->pc);
            return why;
        }
        // The PC is compared as well, so a match requires that the breakpoint stop leaves it on
        // the BKPT, the address where Unicorn stops.
        for (int i = 0; i < 16; ++i) out.r[i] = core_.reg(static_cast<Reg>(i));
        out.apsr = core_.reg(Reg::XPSR) & kApsrMask;
        for (unsigned i = 0; i < 32; ++i) out.s[i] = core_.sreg(i);
        out.fpscr = core_.fpscr() & kFpscrMask;
        out.sram.assign(bus_.sram(), bus_.sram() + kSramSize);
        return {};
    }

private:
    // Members are built in declaration order: bus_, clock_ and nvic_ must exist before exc_, and
    // exc_ before core_, because the constructor passes them on.
    Bus bus_;
    Scheduler clock_;
    Nvic nvic_;
    ExceptionModel exc_;
    M4Core core_;
};

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// Describes the differences in text, so an empty result means that the two states agree. Both must
// already be masked and hold SRAM of the same size, since only want.sram's length bounds the loop.
std::string compare(const State& want, const State& got) {
    std::ostringstream o;
    static const char* names[16] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    for (int i = 0; i < 16; ++i)
        if (want.r[i] != got.r[i]) o << " " << names[i] << " unicorn " << hex(want.r[i]) << " ours " << hex(got.r[i]);
    if (want.apsr != got.apsr) o << " apsr unicorn " << hex(want.apsr) << " ours " << hex(got.apsr);
    for (int i = 0; i < 32; ++i)
        if (want.s[i] != got.s[i]) o << " s" << i << " unicorn " << hex(want.s[i]) << " ours " << hex(got.s[i]);
    if (want.fpscr != got.fpscr) o << " fpscr unicorn " << hex(want.fpscr) << " ours " << hex(got.fpscr);
    for (std::size_t i = 0; i < want.sram.size(); ++i)
        if (want.sram[i] != got.sram[i]) {
            o << " sram[" << hex(kSramBase + static_cast<std::uint32_t>(i)) << "] unicorn " << int(want.sram[i]) << " ours "
              << int(got.sram[i]);
            // One SRAM byte is enough: a single wrong store can change many bytes, and the lowest
            // address shows where to look.
            break;
        }
    return o.str();
}

// Draws whole 32-bit words, so a tail shorter than four bytes is not drawn: for n = 10 the loop
// fills bytes 0 to 7 and stops at i = 8.
void fill_random(m4test::ThumbGen& g, std::vector<std::uint8_t>& v, std::size_t n) {
    v.resize(n);
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        const std::uint32_t w = g.u32();
        std::memcpy(&v[i], &w, 4);
    }
}

// `flash` is the random background (literal pools read it); the stream is written over it.
Case make_case(m4test::ThumbGen& g, const std::vector<std::uint8_t>& flash, unsigned groups) {
    Case c;
    c.flash = flash;
    // FPSCR's modes are set by the stream's first instructions: Unicorn 2.0.1 ignores a write
    // of FPSCR through its register API on this core model.
    c.init.fpscr = g.u32() & 0x07C00000u;
    m4test::Stream s;
    g.load_address(s, 0, c.init.fpscr);
    s.h32(0xEEE1, 0x0A10);  // VMSR FPSCR, r0
    // r0 was used to carry the FPSCR value, so it gets a fresh one here. The c.init.r[0] set
    // further down is therefore overwritten before the random groups run.
    g.load_address(s, 0, g.interesting32());
    for (unsigned i = 0; i < groups; ++i) g.emit_any(s);
    c.end = s.addr();
    s.h16(0xBE00);  // BKPT: our core stops here, Unicorn stops before it
    // Halfwords are stored low byte first: the BKPT 0xBE00 becomes 00 BE. The stream has to fit
    // between kCodeBase and the end of the image.
    for (std::size_t i = 0; i < s.hw.size(); ++i) {
        c.flash[kCodeBase + 2 * i] = static_cast<std::uint8_t>(s.hw[i]);
        c.flash[kCodeBase + 2 * i + 1] = static_cast<std::uint8_t>(s.hw[i] >> 8);
    }
    for (int i = 0; i < 13; ++i) c.init.r[i] = g.interesting32();
    c.init.r[13] = m4test::kStackTop;
    c.init.r[14] = g.u32() | 1;
    c.init.apsr = g.u32() & kApsrMask;
    for (auto& x : c.init.s) x = g.fp32();
    fill_random(g, c.init.sram, kSramSize);
    return c;
}

std::string dump(const Case& c) {
    std::ostringstream o;
    o << "code (" << hex(kCodeBase) << ".." << hex(c.end) << "):";
    // hex() gives eight digits, and substr(4) keeps the last four, which are the halfword. The
    // closing BKPT is not printed.
    for (std::uint32_t a = kCodeBase; a < c.end; a += 2) o << " " << hex(c.flash[a] | (c.flash[a + 1] << 8)).substr(4);
    o << "\n  regs:";
    for (int i = 0; i < 15; ++i) o << " " << hex(c.init.r[i]);
    o << " apsr " << hex(c.init.apsr) << " fpscr " << hex(c.init.fpscr);
    return o.str();
}

// Text without a leading number is read as 0, which runs no stream and then fails the coverage
// check at the end of the test.
unsigned streams_from_env(unsigned fallback) {
    if (const char* e = std::getenv("M4_DIFF_STREAMS")) return static_cast<unsigned>(std::strtoul(e, nullptr, 10));
    return fallback;
}

TEST(M4Differential, RandomStreamsMatchUnicornInEveryEncodingGroup) {
    const unsigned streams = streams_from_env(4000);
    // With a fixed seed, a stream number from a failure message names the same stream when the
    // program is run again.
    m4test::ThumbGen gen(20261218);
    UnicornOracle oracle;
    OurCore ours;
    int failures = 0;
    const char* only = std::getenv("M4_DIFF_ONLY");
    std::vector<std::uint8_t> flash;
    fill_random(gen, flash, kImageSize);
    for (unsigned i = 0; i < streams && failures < 10; ++i) {
        const Case c = make_case(gen, flash, 1 + gen.below(12));
        // The check has to come after make_case(): a skipped stream must still take its draws from
        // the generator, or the chosen number would stand for another stream.
        if (only != nullptr && std::strtoul(only, nullptr, 10) != i) continue;
        State want, got;
        const std::string ue = oracle.run(c, want);
        // Without a reference result there is nothing to compare, so an oracle error ends the
        // test. Errors of our core are counted instead, and the loop goes on until there are ten.
        ASSERT_EQ(ue, "") << "Unicorn could not run stream " << i << "\n  " << dump(c);
        const std::string oe = ours.run(c, got);
        if (!oe.empty()) {
            ADD_FAILURE() << "stream " << i << ": our core " << oe << "\n  " << dump(c);
            ++failures;
            continue;
        }
        const std::string diff = compare(want, got);
        if (!diff.empty()) {
            ADD_FAILURE() << "stream " << i << " differs:" << diff << "\n  " << dump(c);
            ++failures;
        }
    }
    // Every encoding group was drawn (the generator is random; this guards its table).
    for (const std::string& name : gen.group_names())
        EXPECT_GT(gen.coverage().count(name) ? gen.coverage().at(name) : 0u, 0u) << "group never reached: " << name;
}

}  // namespace
