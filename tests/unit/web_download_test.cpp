// A dump offered for download while the board still writes it: only whole lines are served.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "web/web_server.hpp"

namespace vboard::web {
namespace {

TEST(WebDownload, ADumpEndingInTheMiddleOfALineIsServedUpToItsLastWholeLine) {
    const auto path = std::filesystem::path(::testing::TempDir()) / ("web_download_" + std::to_string(::getpid()) + ".vcd");
    const std::string long_line(10000, 'x');  // longer than one read-back chunk
    const struct {
        std::string text;
        std::size_t whole;
    } cases[] = {
        {"", 0},
        {"#12", 0},                                        // not one line finished yet
        {"$enddefinitions $end\n", 21},
        {"$enddefinitions $end\n#1000\n1!\n#2", 30},      // a time stamp half written
        {"a\n" + long_line, 2},                            // the last newline lies chunks back
        {"a\n" + long_line + "\n", 10003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        {
            std::ofstream out(path, std::ios::binary);
            out << c.text;
        }
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(whole_lines(in), c.whole);
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace vboard::web
