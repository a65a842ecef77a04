/*
 * Records code coverage and a cycle profile of one run and writes them to files when it is over.
 * The constructor checks the line table and the output paths, then attaches a recorder to the
 * board for each output asked for. finish() turns the gathered data into the output formats, and
 * the destructor detaches the recorders.
 */
#include "debug/run_recording.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "cpu/lcov_tracefile.hpp"

namespace vboard::debug {

namespace {
// Truncates an existing file. The constructor also uses it as a probe, dropping the returned
// stream at once.
std::ofstream open_for_writing(const std::string& path) {
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    return out;
}
}  // namespace

RunRecording::RunRecording(Board& board, RecordingOptions options, std::string image_path)
    : board_(board), options_(std::move(options)), image_path_(std::move(image_path)) {
    // With neither path set no recorder is made, so active() stays false, finish() does nothing
    // and the image needs no debug information.
    if (options_.coverage_path.empty() && options_.profile_path.empty()) return;
    const DebugInfo* info = board_.debug_info();
    if (info == nullptr || !info->has_lines())
        throw std::runtime_error(image_path_ + " has no line table (build it with -g) for --coverage or --profile");
    // A file that cannot be written is said before the run, not after it.
    for (const std::string& path : {options_.coverage_path, options_.profile_path, options_.profile_path + ".folded"})
        if (path != ".folded" && !path.empty()) open_for_writing(path);
    if (!options_.coverage_path.empty()) {
        coverage_ = std::make_unique<CoverageRecorder>(board_.bus().flash());
        if (!board_.add_observer(*coverage_))
            throw std::runtime_error("the " + board_.cpu().name() + " core cannot record coverage (use --core m4)");
        coverage_->reset(board_.cpu().reg(Reg::PC), board_.now());
    }
    if (!options_.profile_path.empty()) {
        profile_ = std::make_unique<CycleProfiler>(*info, board_.bus().flash());
        if (!board_.add_observer(*profile_))
            throw std::runtime_error("the " + board_.cpu().name() + " core cannot profile (use --core m4)");
        profile_->reset(board_.cpu().reg(Reg::PC), board_.now());
    }
}

RunRecording::~RunRecording() {
    // The recorders are still alive here, as members are destroyed only after this body, so the
    // board lets go of them first.
    if (coverage_) board_.remove_observer(*coverage_);
    if (profile_) board_.remove_observer(*profile_);
}


void RunRecording::finish(std::ostream& status) {
    if (finished_ || !active()) return;
    // Set before the writing, so a call after one that threw also does nothing.
    finished_ = true;
    const std::string image = std::filesystem::path(image_path_).stem().string();
    if (coverage_) {
        std::ofstream out = open_for_writing(options_.coverage_path);
        write_lcov(out, *coverage_, *board_.debug_info(), image);
        // Buffered data may be written only on closing, so an error can show up as late as this
        // and the stream is checked afterwards.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + options_.coverage_path);
        status << "sudora-vboard: coverage (lcov tracefile) in " << options_.coverage_path << '\n';
    }
    if (profile_) {
        std::ofstream cg = open_for_writing(options_.profile_path);
        profile_->write_callgrind(cg, image_path_);
        cg.close();
        const std::string folded_path = options_.profile_path + ".folded";
        std::ofstream folded = open_for_writing(folded_path);
        profile_->write_folded(folded);
        folded.close();
        if (!cg || !folded) throw std::runtime_error("cannot write " + options_.profile_path);
        status << "sudora-vboard: cycle profile of " << profile_->total() << " cycles in " << options_.profile_path
               << " (callgrind format) and " << folded_path << " (folded stacks)\n";
    }
}

}  // namespace vboard::debug
