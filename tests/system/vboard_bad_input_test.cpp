// The sudora-vboard program given bad input: images that are cut short, not for this processor,
// too big for the chip's memory or not ELF at all, and scripts with errors. Each must end with a
// message naming the file and the problem and a non-zero exit status, never a crash or a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../support/program_run.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<char>;

// Both paths come from macros set at build time, so either may name something that was never
// built; the fixture's SetUp turns that into a skip instead of a failure.
const std::string kProgram = SUDORA_VBOARD_PROGRAM;
const std::string kImage = std::string(SUDORA_FIRMWARE_DIR) + "/firmware/Sudora/Sudora.elf";

// Binary mode keeps every byte as it is. A file that cannot be opened gives an empty vector, which
// the size check in SetUp catches.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The process id keeps test processes running side by side off each other's files. The stream is a
// temporary, closed at the end of its statement, so the data is on disk before the path is handed
// out. The caller removes the file.
std::string write_bytes(const std::string& name, const Bytes& bytes) {
    const fs::path p = fs::temp_directory_path() / ("vboard_bad_input_" + std::to_string(::getpid()) + "_" + name);
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p.string();
}

// Little-endian, as the ARM image stores its header words; at() throws if the offset runs past the
// end.
void put_u32(Bytes& b, std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(off + static_cast<std::size_t>(i)) = static_cast<char>(v >> (8 * i));
}
// Reads from the highest byte down, the reverse of put_u32. The cast to uint8_t matters where char
// is signed: a byte of 0x80 or more would otherwise smear ones over the upper bits.
std::uint32_t get_u32(const Bytes& b, std::size_t off) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b.at(off + static_cast<std::size_t>(i)));
    return v;
}

struct Outcome {
    // -1 when the program did not exit in time, so the checks for a positive status also fail on a
    // hang.
    int status;
    std::string message;
};

Outcome run_program(const std::vector<std::string>& args) {
    // Creates the file empty; the error output has to be read back before it is removed below.
    const std::string err = write_bytes("stderr.txt", {});
    vboard::testing::ProgramRun run(kProgram, args, err);
    const auto status = run.wait_exit(std::chrono::seconds(30));
    Outcome o{status.value_or(-1), run.error_output()};
    fs::remove(err);
    return o;
}

class VboardBadInput : public ::testing::Test {
protected:
    void SetUp() override {
        if (kProgram.empty() || !fs::exists(kProgram)) GTEST_SKIP() << "no sudora-vboard program";
        if (!fs::exists(kImage)) GTEST_SKIP() << "image not built: " << kImage;
        good = read_file(kImage);
        // The cuts at 52 and 1000 bytes and the 100 bytes taken off the end only shorten the file
        // if it is larger than that.
        ASSERT_GT(good.size(), 4096u);
    }
    Bytes good;
};

TEST_F(VboardBadInput, BrokenImagesAreRefusedWithTheReason) {
    struct Case {
        const char* name;
        // Takes its bytes by value, so each case damages its own copy and `good` stays whole for
        // the next.
        std::function<Bytes(Bytes)> make;
        const char* says;
    };
    // Offsets are those of the 32-bit ELF header: byte 5 is the byte order, bytes 18-19 the
    // machine, the word at 28 the offset of the program headers. 52 bytes is exactly that header,
    // so the headers it points to are gone. In the oversized case, +20 is the first segment's size
    // in memory: 0x48000 is 288 KiB, while its size in the file is left alone so that the memory
    // limit is what refuses it.
    const Case cases[] = {
        {"empty", [](Bytes) { return Bytes{}; }, "too short for an ELF header"},
        {"text", [](Bytes) { return Bytes{'h', 'e', 'l', 'l', 'o', '\n'}; }, "too short for an ELF header"},
        {"header_only", [](Bytes b) { b.resize(52); return b; }, "outside"},
        {"cut_in_the_code", [](Bytes b) { b.resize(1000); return b; }, "lies outside the file"},
        {"cut_at_the_end", [](Bytes b) { b.resize(b.size() - 100); return b; }, "outside"},
        {"not_elf", [](Bytes b) { b[1] = 'X'; return b; }, "ELF"},
        {"x86_machine", [](Bytes b) { b[18] = 3; b[19] = 0; return b; }, "not an ARM image"},
        {"big_endian", [](Bytes b) { b[5] = 2; return b; }, "endian"},
        // The first loaded segment grown past the 256 KiB of flash.
        {"oversized", [](Bytes b) { put_u32(b, get_u32(b, 28) + 20, 0x48000); return b; }, "outside flash and SRAM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name goes into the file name, which is how the check below can tell that the
        // message names the file.
        const std::string path = write_bytes(std::string(c.name) + ".elf", c.make(good));
        const Outcome o = run_program({"--for", "0.1", path});
        fs::remove(path);
        EXPECT_GT(o.status, 0) << o.message;
        EXPECT_LT(o.status, 128) << "ended by a signal: " << o.message;
        EXPECT_NE(o.message.find(c.name), std::string::npos) << "names the file: " << o.message;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << o.message;
    }
    const Outcome missing = run_program({"--for", "0.1", "/nonexistent/image.elf"});
    EXPECT_EQ(missing.status, 2) << missing.message;
    EXPECT_NE(missing.message.find("cannot open"), std::string::npos) << missing.message;
}

TEST_F(VboardBadInput, ScriptsWithErrorsAreRefusedWithTheLine) {
    struct Case {
        const char* name;
        const char* text;
        const char* says;
    };
    // Comment lines count: in bad_time the faulty line is the third, after a comment and a valid
    // action. In time_goes_back each line is valid alone, and only the order makes the second
    // wrong. A doubled backslash reaches the script as one, so the program itself has to decode
    // the escape.
    const Case cases[] = {
        {"no_time", "press PF4\n", "line 1"},
        {"bad_time", "# start\n1.5 type loaddt\\r\nsoon press PF0\n", "line 3"},
        {"time_goes_back", "2 press PF0\n1 release PF0\n", "line 2"},
        {"unknown_button", "1 press PF9\n", "line 1"},
        {"unknown_action", "1 jump PF0\n", "line 1"},
        {"bad_escape", "1 type \\xZZ\n", "line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_bytes(std::string(c.name) + ".script", Bytes(c.text, c.text + std::strlen(c.text)));
        // The image is the good one, so a refusal can only be due to the script.
        const Outcome o = run_program({"--for", "0.1", "--script", path, kImage});
        fs::remove(path);
        EXPECT_GT(o.status, 0) << o.message;
        EXPECT_LT(o.status, 128) << "ended by a signal: " << o.message;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << o.message;
        EXPECT_EQ(o.message.find("simulated in"), std::string::npos) << "nothing ran: " << o.message;
    }
    const Outcome missing = run_program({"--for", "0.1", "--script", "/nonexistent/inputs.script", kImage});
    EXPECT_GT(missing.status, 0) << missing.message;
    EXPECT_NE(missing.message.find("/nonexistent/inputs.script"), std::string::npos) << missing.message;
}

// Option values that cannot mean a run: each is refused before anything runs, with a message
// that names the option and the value, and status 2.
TEST_F(VboardBadInput, OptionValuesThatCannotMeanARunAreRefused) {
    // A directory exists but is no file, so it tests a different refusal from that of a missing
    // path.
    const std::string dir = fs::temp_directory_path().string();
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // 1e-9 s is 0.016 of a cycle at 16 MHz, so it counts as no run, like 0. 1e308 is still a
    // finite number and has to be stopped by the upper limit instead. 0x20000000 is in SRAM, hence
    // a valid address for ram-stuck, whose bit 9 is the error, but not for flash-bit.
    const Case cases[] = {
        {{"--for", "nan", kImage}, "'nan' is not a number of seconds"},
        {{"--for", "inf", kImage}, "'inf' is not a number of seconds"},
        {{"--for", "2x", kImage}, "'2x' is not a number of seconds"},
        {{"--for", "1e308", kImage}, "at most 1e9 s"},
        {{"--for", "0", kImage}, "at least one cycle"},
        {{"--for", "1e-9", kImage}, "at least one cycle"},
        {{"--for", "-3", kImage}, "at least one cycle"},
        {{"--for", "0.1", "--script", dir, kImage}, "is a directory"},
        {{"--for", "0.1", dir}, "is a directory, not an ELF image"},
        {{"--for", "0.1", "--modem-fault", "", kImage}, "names no fault"},
        {{"--for", "0.1", "--modem-fault", ";;;", kImage}, "names no fault"},
        {{"--for", "0.1", "--fault", "melt=1", kImage}, "unknown fault \"melt\""},
        {{"--for", "0.1", "--fault", "ram-stuck=0x20000000:9:1", kImage}, "the bit must be 0-7"},
        {{"--for", "0.1", "--fault", "hang=no_such_step", kImage}, "no function \"no_such_step\""},
        {{"--for", "0.1", "--fault", "flash-bit=0x20000000:1", kImage}, "not in flash"},
        {{"--for", "0.1", "--bounce", "3:0ms", kImage}, "expected N or N:DURATION"},
    };
    for (const Case& c : cases) {
        std::string line;
        // The quotes make an empty argument visible in the trace.
        for (const auto& a : c.args) line += "'" + a + "' ";
        SCOPED_TRACE(line);
        const Outcome o = run_program(c.args);
        EXPECT_EQ(o.status, 2) << o.message;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << o.message;
        EXPECT_EQ(o.message.find("simulated in"), std::string::npos) << "nothing ran: " << o.message;
    }
}

}  // namespace
