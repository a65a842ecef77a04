// The board's cloud service takes its host and write key from the image it loads, never from a
// copy of its own: the controller's images carry those of the build's settings, an image patched
// to another key is checked against that key, and an image without an account has none.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board/sudora_board.hpp"
#include "board/image_account.hpp"
#include "board_images.hpp"
#include "sudora_settings.h"

namespace vboard {
namespace {

using sudora_test::full_path::kPexlo;
using sudora_test::full_path::kSudora;

std::vector<char> sudora_image_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A copy of Sudora.elf with every copy of `from` replaced by `to` (same length), removed again
// by the destructor.
class PatchedSudoraImage {
public:
    PatchedSudoraImage(const std::string& from, const std::string& to, int number)
        : path_(std::filesystem::temp_directory_path() /
                ("image_account_" + std::to_string(::getpid()) + "_" + std::to_string(number) + ".elf")) {
        EXPECT_EQ(from.size(), to.size());
        auto bytes = sudora_image_bytes(kSudora);
        int copies = 0;
        for (auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end()); at != bytes.end();
             at = std::search(at, bytes.end(), from.begin(), from.end())) {
            at = std::copy(to.begin(), to.end(), at);
            ++copies;
        }
        EXPECT_GT(copies, 0) << "the image has no " << from;
        std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~PatchedSudoraImage() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

TEST(ImageAccount, TheControllersImagesCarryTheBuildSettings) {
    for (const std::string& image : {kSudora, sudora_test::image_path("firmware/Sudora/Sudora_selftest.elf")}) {
        const ImageAccount account = read_image_account(ElfImage::read_file(image));
        EXPECT_EQ(account.update_host, SUDORA_UPDATE_HOST) << image;
        EXPECT_TRUE(account.write_key == SUDORA_WRITE_KEY) << image;  // the key is never printed
    }
    const ImageAccount pexlo = read_image_account(ElfImage::read_file(kPexlo));
    EXPECT_FALSE(pexlo.update_host);
    EXPECT_FALSE(pexlo.write_key);
}

struct AccountPatchCase {
    const char* name;
    std::string from, to;
    std::string host;  // what the board's service answers for, "" for none
    std::string key;   // what it checks uploads against, "" for none
};

TEST(ImageAccount, TheBoardChecksWhatTheLoadedImageSends) {
    const std::string host = SUDORA_UPDATE_HOST;
    const std::string key = SUDORA_WRITE_KEY;
    std::string other_host = host;
    other_host.front() = other_host.front() == 'q' ? 'z' : 'q';
    std::string lower_key = key;
    lower_key.back() = 'a';
    const std::vector<AccountPatchCase> cases = {
        {"another key", "api_key=" + key, "api_key=ZZZZ9999ZZZZ9999", host, "ZZZZ9999ZZZZ9999"},
        {"another host", "\"" + host + "/update\"", "\"" + other_host + "/update\"", other_host, key},
        {"a key that is not one", "api_key=" + key, "api_key=" + lower_key, host, ""},
        {"no URL command", "AT+HTTPPARA=\"URL\"", "AT+HTTPPARA=\"XYZ\"", "", key},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const PatchedSudoraImage image(c.from, c.to, static_cast<int>(i));
        SudoraBoard board{BoardOptions{.core = "m4"}};
        board.load_elf(image.path());
        EXPECT_EQ(board.cloud().config().host, c.host);
        EXPECT_TRUE(board.cloud().config().write_key == c.key);
        EXPECT_TRUE(board.modem().config().secret == c.key);
    }
}

TEST(ImageAccount, AGivenAccountWinsAndEachImageBringsItsOwn) {
    SudoraBoard given{BoardOptions{.core = "m4"}, SudoraOptions{.cloud = CloudConfig{"api.example.net", "ABCDEFGH12345678"}}};
    given.load_elf(kSudora);
    EXPECT_EQ(given.cloud().config().host, "api.example.net");
    EXPECT_TRUE(given.cloud().config().write_key == "ABCDEFGH12345678");

    SudoraBoard board{BoardOptions{.core = "m4"}};
    board.load_elf(kSudora);
    EXPECT_TRUE(board.cloud().config().write_key == SUDORA_WRITE_KEY);
    board.load_elf(kPexlo);  // a board that loads another image forgets the first one's account
    EXPECT_EQ(board.cloud().config().host, "");
    EXPECT_TRUE(board.cloud().config().write_key.empty());
}

}  // namespace
}  // namespace vboard
