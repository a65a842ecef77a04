/*
 * Gathers the recorder's per-address counts into one entry per source file, then prints each entry
 * as an lcov record. The walk over the line table comes first, because it alone creates file
 * entries; functions are then attached only to files it found. Totals are counted while the
 * details are printed, so each follows its own section. The ordered maps put paths and lines out
 * in ascending order.
 */
#include "cpu/lcov_tracefile.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <vector>

#include "cpu/thumb_flow.hpp"

namespace vboard::debug {

namespace {

struct BranchSite {
    bool ran;
    BranchCounts counts;
};

struct FileCoverage {
    std::map<int, std::uint64_t> lines;
    std::map<int, std::vector<BranchSite>> branches;  // in address order on each line
    std::vector<std::pair<int, const FunctionSymbol*>> functions;
};

// The error_code overload makes a path that cannot be examined count as absent instead of throwing
// and ending the report.
bool reportable(const std::string& path) {
    if (path.empty() || path.rfind("/usr/", 0) == 0) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string lcov_name(const std::string& s) {
    std::string out = s;
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    for (char& c : out)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) c = '_';
    return out;
}

}  // namespace

void write_lcov(std::ostream& out, const CoverageRecorder& coverage, const DebugInfo& info,
                const std::string& test_name) {
    const auto& files = info.files();
    // Remembers the answer per file index, so the file system is asked at most once per file
    // however many ranges name it.
    std::vector<int> keep(files.size(), -1);  // -1 unknown, 0 no, 1 yes
    auto wanted = [&](std::uint32_t f) {
        if (keep[f] < 0) keep[f] = reportable(files[f]) ? 1 : 0;
        return keep[f] == 1;
    };
    std::map<std::string, FileCoverage> by_file;

    const std::vector<LineRange> ranges = info.line_ranges();
    for (const LineRange& r : ranges) {
        if (r.end > kFlashSize || !wanted(r.file)) continue;
        FileCoverage& fc = by_file[files[r.file]];
        // Indexing creates the line with 0, so a line that never ran is still listed, as DA with
        // count 0.
        std::uint64_t& line_hits = fc.lines[r.line];
        for (std::uint32_t a = r.begin; a < r.end;) {
            if (info.is_data(a)) {
                a += 2;
                continue;
            }
            const ThumbInstr t = classify_at(coverage.flash(), kFlashSize, a);
            const std::uint64_t h = coverage.hits(a);
            line_hits = std::max(line_hits, h);
            if (t.flow == ThumbFlow::CondBranch || t.flow == ThumbFlow::It)
                fc.branches[r.line].push_back({h > 0, coverage.branch(a)});
            // Steps by the instruction's own length, so the second half of a 32-bit one is not
            // classified as an instruction.
            a += t.len;
        }
    }
    for (const FunctionSymbol& f : info.functions()) {
        if (f.start >= kFlashSize) continue;
        const auto home = info.function_home(f);
        if (!home) continue;
        auto fc = by_file.find(home->file);
        if (fc != by_file.end()) fc->second.functions.emplace_back(home->line, &f);
    }

    for (const auto& [path, fc] : by_file) {
        out << "TN:" << lcov_name(test_name) << "\nSF:" << path << '\n';
        unsigned fn_hit = 0;
        for (const auto& [line, f] : fc.functions) out << "FN:" << line << ',' << f->symbol << '\n';
        for (const auto& [line, f] : fc.functions) {
            const std::uint64_t h = coverage.hits(f->start);
            fn_hit += h > 0;
            out << "FNDA:" << h << ',' << f->symbol << '\n';
        }
        out << "FNF:" << fc.functions.size() << "\nFNH:" << fn_hit << '\n';
        unsigned br_found = 0, br_hit = 0;
        for (const auto& [line, sites] : fc.branches) {
            for (std::size_t i = 0; i < sites.size(); ++i) {
                const BranchSite& s = sites[i];
                const std::uint64_t ways[2] = {s.counts.taken, s.counts.not_taken};
                for (int w = 0; w < 2; ++w) {
                    // The site's index on its line keeps branches apart: the second one on a line
                    // gets block 100001.
                    out << "BRDA:" << line << ',' << kLcovBranchBlockBase + i << ',' << w << ',';
                    // A 0 here means the instruction ran but never went this way.
                    if (s.ran) out << ways[w];
                    else out << '-';
                    out << '\n';
                    ++br_found;
                    br_hit += s.ran && ways[w] > 0;
                }
            }
        }
        out << "BRF:" << br_found << "\nBRH:" << br_hit << '\n';
        unsigned lines_hit = 0;
        for (const auto& [line, h] : fc.lines) {
            out << "DA:" << line << ',' << h << '\n';
            lines_hit += h > 0;
        }
        out << "LF:" << fc.lines.size() << "\nLH:" << lines_hit << "\nend_of_record\n";
    }
}

}  // namespace vboard::debug
