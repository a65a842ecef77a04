// sudora-vboard: runs a firmware image on the virtual board.
//
//   sudora-vboard IMAGE.elf                 real time, with the front panel on the terminal
//   sudora-vboard IMAGE.elf --for 10        10 s of simulated time at full speed
//   sudora-vboard IMAGE.elf --web 8080      the front panel as a web page
//   sudora-vboard IMAGE.elf --gdb 3333      a GDB server (app/board_runs.hpp: how the run goes on)
// Every option is declared in options/program_options.cpp; --help lists them.
// Exit status: 0 after a clean run, 1 when the run ended on a fault, 2 on bad arguments or input,
// 3 when --check found an invariant broken.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include <unistd.h>

#include "app/board_runs.hpp"
#include "options/board_settings.hpp"
#include "options/option_checks.hpp"
#include "options/program_options.hpp"
#include "board/board_choice.hpp"
#include "board/pexlo_board.hpp"
#include "board/sudora_board.hpp"
#include "board/script.hpp"
#include "board/script_schedule.hpp"
#include "check/run_checker.hpp"
#include "check/run_watch.hpp"
#include "cpu/cores.hpp"
#include "debug/run_recording.hpp"
#include "panel/board_adapter.hpp"
#include "panel/modem_options.hpp"
#include "panel/panel_app.hpp"
#include "panel/pty_console.hpp"
#include "web/web_app.hpp"

namespace {

using namespace vboard;

// The interactive front panel, in real time, with UART0 on the keyboard or on a pty.
int run_front_panel(Board& board, panel::BoardAdapter& adapter, const std::string& image, const std::string& console,
                    const std::function<bool()>& interlude = {}) {
    std::unique_ptr<panel::PtyConsole> pty;
    if (console == "pty") {
        pty = std::make_unique<panel::PtyConsole>();
        if (!pty->ok()) {
            std::fprintf(stderr, "sudora-vboard: no pseudo-terminal for the console: %s\n", pty->error().c_str());
            return 2;
        }
        std::fprintf(stderr, "sudora-vboard: console (UART0) on %s, e.g.  picocom -b 115200 %s\n",
                     pty->path().c_str(), pty->path().c_str());
        // Time to read the path before the panel takes the screen.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    panel::SessionOptions options;
    options.image = std::filesystem::path(image).filename().string();
    const int status = panel::run_panel(adapter, board.events(), options, pty.get(), interlude);
    // The panel has shown the fault's summary; the calls that led there follow it.
    if (board.fault())
        for (std::size_t i = 0; i < board.fault()->backtrace.size(); ++i)
            std::fprintf(stderr, "  #%zu %s\n", i, board.fault()->backtrace[i].c_str());
    return status;
}

// A file in the temporary directory, named after this process, removed when it goes.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& extension)
        : path_(std::filesystem::temp_directory_path() /
                ("sudora-vboard-" + std::to_string(::getpid()) + "." + extension)) {}
    ~TemporaryFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The front panel as a web page, in real time, until SIGINT, SIGTERM or SIGHUP.
// The .elf images of the build that `image` comes from: those in its folder and in the folders
// beside it (firmware/Sudora, firmware/Pexlo), which a page may load instead.
std::vector<web::ImageChoice> images_beside(const std::string& image) {
    namespace fs = std::filesystem;
    std::vector<web::ImageChoice> found;
    std::error_code ec;
    const fs::path folder = fs::absolute(image, ec).parent_path();
    auto add_from = [&](const fs::path& dir) {
        for (const auto& entry : fs::directory_iterator(dir, ec))
            if (entry.is_regular_file(ec) && entry.path().extension() == ".elf")
                found.push_back({entry.path().filename().string(), entry.path().string()});
    };
    for (const auto& entry : fs::directory_iterator(folder.parent_path(), ec))
        if (entry.is_directory(ec)) add_from(entry.path());
    if (found.empty()) add_from(folder);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // One name per image: a name found twice is not offered.
    std::vector<web::ImageChoice> unique;
    for (std::size_t i = 0; i < found.size(); ++i)
        if ((i == 0 || found[i - 1].name != found[i].name) && (i + 1 == found.size() || found[i + 1].name != found[i].name))
            unique.push_back(found[i]);
    return unique;
}

int run_web_panel(Board& board, panel::BoardAdapter& adapter, const std::string& image,
                  web::ListenAddress& address, web::DumpFile dump, web::AccessOptions access,
                  std::string& next_image) {
    web::WebAppOptions options;
    options.images = images_beside(image);
    options.image = std::filesystem::path(image).filename().string();
    options.dump = std::move(dump);
    options.access = std::move(access);
    web::WebApp app(adapter, board.events(), std::move(options));
    std::string error;
    if (!app.listen(address, error)) {
        std::fprintf(stderr, "sudora-vboard: --web: %s\n", error.c_str());
        return 2;
    }
    address.port = app.port();  // a board loaded next comes on the same address
    const std::vector<std::string> addresses = app.page_addresses();
    std::fprintf(stderr, "sudora-vboard: front panel on %s  (open it in a browser; Ctrl-C ends the run)\n",
                 addresses.front().c_str());
    if (addresses.size() > 1) {
        std::string others;
        for (std::size_t i = 1; i < addresses.size(); ++i) others += (i > 1 ? " or " : "") + addresses[i];
        std::fprintf(stderr, "sudora-vboard: from other machines: %s%s\n", others.c_str(),
                     options.access.share_trace ? "" : " (the value-change dump only on this machine: --web-share-trace)");
    }
    const int status = app.run();
    if (board.fault()) std::fprintf(stderr, "sudora-vboard: fault: %s\n", board.fault()->summary().c_str());
    next_image = app.next_image();
    return status;
}

// The event log to `path` ("-": standard output) through `file`; false, said, when it cannot be written.
bool attach_event_log(Board& board, const std::string& path, std::ofstream& file) {
    if (path.empty()) return true;
    if (path == "-") {
        board.events().attach(&std::cout);
        return true;
    }
    file.open(path);
    if (!file) {
        std::fprintf(stderr, "sudora-vboard: cannot write %s\n", path.c_str());
        return false;
    }
    board.events().attach(&file);
    return true;
}

// The --script file's actions on the board's clock; false, said, when it cannot be read. A
// malformed script throws ScriptError.
bool schedule_script_file(Board& board, const std::string& path) {
    if (path.empty()) return true;
    if (const std::string why = vboard::app::unreadable_file(path); !why.empty()) {
        std::fprintf(stderr, "sudora-vboard: --script %s\n", why.c_str());
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "sudora-vboard: cannot read %s\n", path.c_str());
        return false;
    }
    schedule_script(board, parse_script(in));
    return true;
}

// With no panel to show it, a stack overflow is said when it happens (the run goes on).
void say_stack_overflows(Board& board) {
    board.events().observe([](const Event& e) {
        if (e.type != "stack_overflow") return;
        std::fprintf(stderr, "sudora-vboard: stack overflow at %.6f s in %s: %s\n", e.seconds(),
                     e.fields.value("symbol", std::string("?")).c_str(), e.fields.value("evidence", std::string()).c_str());
    });
}

// --check's verdict on the run that `watch` followed: each violation said, status 3 when there
// was one (and the run itself ended well).
int report_check(check::RunWatch& watch, const SudoraBoard& board, int status) {
    const auto found =
        check::check_run(watch.record(check::faults_end(board.sudora_options().modem_faults, board.sudora_options().modem.timing)));
    for (const auto& v : found) std::fprintf(stderr, "sudora-vboard: check: %s\n", check::describe(v).c_str());
    std::fprintf(stderr, "sudora-vboard: check: %zu violation%s\n", found.size(), found.size() == 1 ? "" : "s");
    return !found.empty() && status == 0 ? 3 : status;
}

// One board with `image`, run as the options say; the exit status. `from_command_line`: the
// image is the one the command line named (not one a web page chose since). With --web the page
// may choose another image of the build: `next_image` then names it.
// The web address's port, once chosen (port 0: any free one), stays in `chosen` for the next board.
int run_image(const vboard::app::ProgramOptions& o, vboard::app::BoardSettings& chosen, const std::string& image,
              bool from_command_line, std::string& next_image) {
    const std::optional<double>& seconds = o.seconds;
    const std::optional<web::ListenAddress>& web_address = chosen.web;
    try {
        const BoardKind kind = board_for(ElfImage::read_file(image));
        if (kind == BoardKind::Pexlo) {
            if (const std::string unused = vboard::app::controller_only_options(o); !unused.empty()) {
                // Refused as given; an image chosen later on the web page runs without them.
                std::fprintf(stderr, "sudora-vboard: %s runs on %s: %s %s\n", image.c_str(), std::string(describe(kind)).c_str(),
                             unused.c_str(), from_command_line ? "cannot be given for it" : "left out");
                if (from_command_line) return 2;
            }
        }
        std::unique_ptr<SudoraBoard> sudora;
        std::unique_ptr<PexloBoard> pexlo;
        if (kind == BoardKind::Pexlo) pexlo = std::make_unique<PexloBoard>(chosen.board, chosen.sudora.button_bounce);
        else sudora = std::make_unique<SudoraBoard>(chosen.board, chosen.sudora);
        Board& board = sudora ? static_cast<Board&>(*sudora) : *pexlo;
        std::ofstream events_file;
        if (!attach_event_log(board, o.events_path, events_file)) return 2;
        board.events().keep_in_memory(false);
        board.load_elf(image);
        if (!schedule_script_file(board, o.script_path)) return 2;
        // Watched from here on, as the random-modem campaign watches its runs.
        std::optional<check::RunWatch> watch;
        if (o.check_run && sudora) watch.emplace(*sudora);
        if (board.fault()) {
            std::fprintf(stderr, "sudora-vboard: fault: %s\n", board.fault()->report_text().c_str());
            return 1;
        }
        const bool terminal = vboard::app::have_foreground_terminal();
        if (!seconds && !terminal && !o.debug.gdb_port && !web_address) {
            std::fputs(panel::no_terminal_help("sudora-vboard").c_str(), stderr);
            return 2;
        }
        // A board in the background (a debugger's, started with '&') writes its status lines
        // to the terminal without being stopped, even with 'stty tostop'.
        if (!terminal) std::signal(SIGTTOU, SIG_IGN);
        debug::RunRecording recording(board, o.recording, image);
        if (seconds || !terminal) say_stack_overflows(board);
        // The web page offers the run's value-change dump: without --vcd it goes to a file of its
        // own that is removed at the end.
        std::optional<TemporaryFile> web_dump;
        debug::DebugOptions run_debug = o.debug;  // each board of the run gets its own
        if (web_address && run_debug.vcd_path.empty()) {
            web_dump.emplace("vcd");
            run_debug.vcd_path = web_dump->path();
        }
        debug::DebugTools tools(board, run_debug);
        std::optional<panel::BoardAdapter> chosen_adapter;
        if (sudora) chosen_adapter.emplace(*sudora, o.wash_seconds);
        else chosen_adapter.emplace(*pexlo);
        panel::BoardAdapter& adapter = *chosen_adapter;
        int status = 0;
        if (tools.gdb_requested()) {
            vboard::app::RunSettings settings{.seconds = seconds, .front_panel = {}};
            if (!seconds && terminal)
                settings.front_panel = [&](const std::function<bool()>& interlude) {
                    return run_front_panel(board, adapter, image, o.console, interlude);
                };
            status = vboard::app::run_with_debugger(adapter, board, tools, settings);
        } else if (web_address) {
            status = run_web_panel(board, adapter, image, *chosen.web,
                                   web::DumpFile{run_debug.vcd_path, [&tools] { tools.flush(); }}, o.web_access, next_image);
        } else if (seconds) {
            status = vboard::app::run_bounded(adapter, board, *seconds);
        } else {
            status = run_front_panel(board, adapter, image, o.console);
        }
        tools.finish(std::cerr);
        recording.finish(std::cerr);
        if (watch) status = report_check(*watch, *sudora, status);
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sudora-vboard: %s\n", e.what());
        return 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs a TM4C123GH6PM firmware image on the virtual board"};
    vboard::app::ProgramOptions o;
    vboard::app::add_program_options(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    vboard::app::BoardSettings chosen;
    if (const std::string error = vboard::app::read_board_settings(o, chosen); !error.empty()) {
        std::fprintf(stderr, "sudora-vboard: %s\n", error.c_str());
        return 2;
    }
    // A board loaded next comes on the same web address, and from the image the page chose.
    std::string image = o.image;
    for (bool first = true;; first = false) {
        std::string next_image;
        const int status = run_image(o, chosen, image, first, next_image);
        if (next_image.empty()) return status;
        std::fprintf(stderr, "sudora-vboard: loading %s\n", next_image.c_str());
        image = next_image;
    }
}
