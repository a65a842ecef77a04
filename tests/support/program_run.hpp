// Runs the sudora-vboard program as a child process for tests: its standard error goes to a
// file the test can watch while it runs (the GDB server announces its port there).
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vboard::testing {

// A file for the running test in the test temp directory, named by suite, test and process id:
// suites of several checkouts may run at once on one machine.
inline std::string scratch_file(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string id = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : id)
        if (c == '/') c = '_';
    return ::testing::TempDir() + "/" + id + "_" + std::to_string(::getpid()) + "_" + name;
}

// When a test ends, whatever its outcome, every scratch file it named goes: no test leaves its
// files in the temporary folder. Registered once per test program by including this header.
class ScratchFileCleaner final : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& info) override {
        std::string id = std::string(info.test_suite_name()) + "_" + info.name();
        for (char& c : id)
            if (c == '/') c = '_';
        const std::string prefix = id + "_" + std::to_string(::getpid()) + "_";
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(::testing::TempDir(), ec))
            if (e.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove_all(e.path(), ec);
    }
};
inline const bool kScratchFilesCleaned = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ScratchFileCleaner);
    return true;
}();

class ProgramRun {
public:
    ProgramRun(const std::string& program, const std::vector<std::string>& args, const std::string& stderr_path)
        : stderr_path_(stderr_path) {
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + program);
    }
    ~ProgramRun() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);  // our own child, left running by a failed test
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t pid() const { return pid_; }

    std::string error_output() const {
        std::ifstream in(stderr_path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Waits until the standard error contains `text`; false after `timeout`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (error_output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The GDB server's port from its announcement "gdb server on 127.0.0.1:PORT".
    std::optional<int> gdb_port(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const std::string key = "gdb server on 127.0.0.1:";
        // The whole announcement, so the port number is complete.
        if (!wait_for_output("waiting for the debugger", timeout)) return std::nullopt;
        const std::string out = error_output();
        return std::stoi(out.substr(out.find(key) + key.size()));
    }

    // The exit status, or nullopt when the program is still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

private:
    std::string stderr_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a shell command and returns what it wrote on standard output and error.
inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace vboard::testing
