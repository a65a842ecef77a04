// The program's options as declared (vboard/app/options/program_options.cpp) are the options that
// --help lists, with their values' names and help texts, and the rows of the README's option table.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "../support/program_run.hpp"
#include "options/program_options.hpp"

namespace {

using vboard::app::option_declarations;
using vboard::app::OptionDeclaration;

// How the option and its value are written: "--for SECONDS", "--check".
std::string spelled(const OptionDeclaration& d) {
    return d.value.empty() ? std::string(d.name) : std::string(d.name) + " " + std::string(d.value);
}

bool positional(const OptionDeclaration& d) { return !d.name.starts_with("--"); }

// The rows of the table under the README's heading "Options of `sudora-vboard`", by option name:
// each row's first cell without its backquotes ("\|" read as '|').
std::map<std::string, std::string> readme_option_rows() {
    std::ifstream in(std::string(SUDORA_SOURCE_DIR) + "/README.md");
    std::string line;
    while (std::getline(in, line) && line != "### Options of `sudora-vboard`") {
    }
    std::map<std::string, std::string> rows;
    bool in_table = false;
    while (std::getline(in, line) && !line.starts_with("#")) {
        if (!line.starts_with("|")) {
            if (in_table) break;  // the first table only
            continue;
        }
        in_table = true;
        std::string cell;
        for (std::size_t i = 1; i < line.size() && line[i] != '|'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') ++i;
            cell += line[i];
        }
        const auto first = cell.find_first_not_of(' ');
        cell = first == std::string::npos ? "" : cell.substr(first, cell.find_last_not_of(' ') - first + 1);
        if (!cell.starts_with("`--") || !cell.ends_with("`")) continue;  // the heading row, "(none)"
        cell = cell.substr(1, cell.size() - 2);
        rows[cell.substr(0, cell.find(' '))] = cell;
    }
    return rows;
}

TEST(ProgramOptions, TheReadmeTableHasOneRowPerDeclaredOptionSpelledAsDeclared) {
    auto rows = readme_option_rows();
    ASSERT_FALSE(rows.empty()) << "no option table under \"### Options of `sudora-vboard`\" in README.md";
    for (const OptionDeclaration& d : option_declarations()) {
        if (positional(d)) continue;
        const auto row = rows.find(std::string(d.name));
        if (row == rows.end()) {
            ADD_FAILURE() << "README.md's option table has no row for " << spelled(d);
            continue;
        }
        EXPECT_EQ(row->second, spelled(d)) << "README.md's row for " << d.name;
        rows.erase(row);
    }
    for (const auto& [name, cell] : rows) ADD_FAILURE() << "README.md's option table has a row for " << cell << ", which the program does not declare";
}

TEST(ProgramOptions, HelpListsEveryDeclaredOptionWithItsValueAndItsHelpAndNoOther) {
    if (std::string(SUDORA_VBOARD_PROGRAM).empty()) GTEST_SKIP() << "the program is not built";
    const std::string help = vboard::testing::run_command(std::string(SUDORA_VBOARD_PROGRAM) + " --help");
    // The option lines of --help: "  --for SECONDS   run this many ...", by option name.
    std::map<std::string, std::string> lines;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string::npos || start == 0) continue;
        const std::string rest = line.substr(start);
        const std::string name = rest.substr(0, rest.find(' '));
        if (name != "-h,--help") lines[name] = rest;
    }
    for (const OptionDeclaration& d : option_declarations()) {
        const auto line = lines.find(std::string(d.name));
        if (line == lines.end()) {
            ADD_FAILURE() << "--help does not list " << d.name << ":\n" << help;
            continue;
        }
        const std::string& text = line->second;
        const std::string head = spelled(d);
        EXPECT_TRUE(text.starts_with(head) && (text.size() == head.size() || text[head.size()] == ' '))
            << "--help writes " << d.name << " as \"" << text << "\", not as \"" << head << "\"";
        EXPECT_NE(help.find(std::string(d.help)), std::string::npos) << "--help lacks the help of " << d.name;
        if (!positional(d)) lines.erase(line);
    }
    lines.erase("image");
    for (const auto& [name, text] : lines)
        if (name.starts_with("--")) ADD_FAILURE() << "--help lists " << name << ", which is not declared";
}

}  // namespace
