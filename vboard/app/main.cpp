// sudora-vboard: runs a firmware image on the virtual board.
//
//   sudora-vboard IMAGE.elf                 real time, with the front panel on the terminal
//   sudora-vboard IMAGE.elf --for 10        10 s of simulated time at full speed
//   --script FILE   scripted inputs at simulated times (see board/script.hpp, README)
//   --events FILE   JSON-lines event log ("-" for standard output)
//   --core NAME     CPU core (m4, the default; m4-interpreter, the same without translation to
//                   host code; or unicorn)
//   --console pty   UART0 on a pseudo-terminal for a serial terminal program (front panel only)
//   --web [ADDR:]PORT  the front panel as a web page instead of on the terminal
//   --web-host NAME    a further name the page may be opened by; --web-share-trace offers the
//                      value-change dump (the bytes on the wire, the write key among them) to
//                      other machines too
//   --modem-fault SPEC, --modem-delay NAME=TIME   a misbehaving or slow modem
//   --gdb PORT      GDB server (see app/board_runs.hpp for how the run goes on between debuggers)
//   --fault FAULTS  a hardware fault for the self-tests (see board/fault_injection.hpp)
//   --bounce N[:DURATION]   every button press and release bounces N times
//   --check         check the run's invariants at its end (check/run_checker.hpp); exit status 3
//                   when one was broken, each violation on standard error
//   --coverage FILE  line and branch coverage of the run (lcov tracefile)
//   --profile FILE   where the cycles went (callgrind format; folded stacks in FILE.folded)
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
#include "app/debug_cli.hpp"
#include "app/option_checks.hpp"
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
int run_front_panel(SudoraBoard& board, panel::BoardAdapter& adapter, const std::string& image, const std::string& console,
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

int run_web_panel(SudoraBoard& board, panel::BoardAdapter& adapter, const std::string& image,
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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs a TM4C123GH6PM firmware image on the virtual board"};
    std::string image, script_path, events_path, core = "m4";
    std::optional<double> seconds;
    app.add_option("image", image, "firmware image (.elf)")->required();
    app.add_option("--for", seconds, "run this many seconds of simulated time at full speed, then stop")
        ->check(vboard::app::simulated_seconds());
    app.add_option("--script", script_path, "scripted inputs at simulated times");
    app.add_option("--events", events_path, "write the JSON-lines event log to FILE ('-' for standard output)");
    app.add_option("--core", core, "CPU core")->check(CLI::IsMember(core_names()));
    std::string console = "keys";
    app.add_option("--console", console,
                   "front panel: UART0 on the panel's keyboard (keys) or on a pseudo-terminal (pty) "
                   "for picocom, screen or minicom")
        ->check(CLI::IsMember({"keys", "pty"}));
    std::vector<std::string> modem_fault_specs, modem_delay_specs;
    app.add_option("--modem-fault", modem_fault_specs,
                   "make the modem misbehave, e.g. 'silent', 'silent@40;recover@100', 'error=AT+SAPBR=1', "
                   "'no-prompt', 'slow*5', 'restart@90', 'no-echo', 'urc:AT+CMGS=>', 'cmt@60=OK', 'busy=abort', "
                   "'delay:AT+SAPBR=1,1=86s' (repeatable; syntax in vboard/parts/modem_faults.hpp)")
        ->allow_extra_args(false);
    app.add_option("--modem-delay", modem_delay_specs,
                   "one of the modem's answer delays, NAME=TIME, e.g. sms_delivery=20s or bearer_open=1500ms "
                   "(repeatable)")
        ->allow_extra_args(false);
    std::vector<std::string> fault_texts;
    app.add_option("--fault", fault_texts,
                   "a hardware fault for the self-tests, e.g. 'flash-bit=0x400:3', 'ram-stuck=0x20001000:5:1', "
                   "'reg-stuck=r4:7:0', 'clock=+8%@5', 'hang=Timer_main_handler@12' (repeatable; syntax in "
                   "vboard/board/fault_injection.hpp)")
        ->allow_extra_args(false);
    std::string bounce_text;
    app.add_option("--bounce", bounce_text,
                   "every press and release of both buttons bounces N times over DURATION (default 5ms): N[:DURATION]");
    std::string web_listen;
    auto* web_option = app.add_option("--web", web_listen,
                                      "the front panel as a web page on [ADDR:]PORT (address 127.0.0.1 unless "
                                      "given; port 0: any free port); the program prints the address to open");
    web::AccessOptions web_access;
    auto* web_host_option = app.add_option("--web-host", web_access.host_names,
                                           "with --web: a further name the page may be opened by, e.g. a DNS name of "
                                           "this machine (repeatable); other names are refused")
                                ->allow_extra_args(false);
    auto* web_share_option = app.add_flag("--web-share-trace", web_access.share_trace,
                                          "with --web: offer the value-change dump to other machines too (it holds every "
                                          "byte on the serial lines, the write key among them); by default only this "
                                          "machine may download it");
    std::optional<std::uint32_t> wash_seconds;
    app.add_option("--wash-seconds", wash_seconds,
                   "testing: cut every wash to this many remaining seconds when it starts")
        ->group("Testing");
    bool check_run = false;
    app.add_flag("--check", check_run,
                 "check the run's invariants at its end (the motor, typed bytes, messages, the modem's order, "
                 "uploads, the digits); exit status 3 and each violation on standard error when one is broken");
    debug::DebugOptions debug_options;
    vboard::app::add_debug_options(app, debug_options);
    debug::RecordingOptions recording_options;
    app.add_option("--coverage", recording_options.coverage_path,
                   "line and branch coverage of the firmware at the end of the run, as an lcov tracefile to FILE");
    app.add_option("--profile", recording_options.profile_path,
                   "cycles per function and call stack at the end of the run: callgrind format to FILE, "
                   "folded stacks to FILE.folded");
    web_host_option->needs(web_option);
    web_share_option->needs(web_option);
    web_option->excludes(app.get_option("--for"))->excludes(app.get_option("--console"))->excludes(app.get_option("--gdb"));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    BoardOptions board_options{.core = core};
    SudoraOptions sudora_options;
    for (const std::string& spec : modem_fault_specs) {
        if (vboard::app::names_no_item(spec)) {
            std::fprintf(stderr,
                         "sudora-vboard: --modem-fault '%s' names no fault; give items such as 'silent', "
                         "'silent@40;recover@100' or 'slow*5'\n",
                         spec.c_str());
            return 2;
        }
        const ModemFaultParseResult r = parse_modem_faults(spec);
        if (!r.plan) {
            std::fprintf(stderr, "sudora-vboard: --modem-fault '%s': %s\n", spec.c_str(), r.error.c_str());
            return 2;
        }
        sudora_options.modem_faults.merge(*r.plan);
    }
    for (const std::string& spec : fault_texts) {
        const InjectedFaultParseResult r = parse_injected_faults(spec);
        if (!r.plan) {
            std::fprintf(stderr, "sudora-vboard: --fault '%s': %s\n", spec.c_str(), r.error.c_str());
            return 2;
        }
        board_options.faults.merge(*r.plan);
    }
    if (!bounce_text.empty()) {
        const auto b = parse_contact_bounce(bounce_text);
        if (!b) {
            std::fprintf(stderr, "sudora-vboard: --bounce '%s': expected N or N:DURATION (e.g. 3:5ms)\n", bounce_text.c_str());
            return 2;
        }
        sudora_options.button_bounce = *b;
    }
    for (const std::string& spec : modem_delay_specs) {
        const std::string error = panel::apply_modem_delay(spec, sudora_options.modem.timing);
        if (!error.empty()) {
            std::fprintf(stderr, "sudora-vboard: --modem-delay: %s\n", error.c_str());
            return 2;
        }
    }

    std::optional<web::ListenAddress> web_address;
    if (!web_listen.empty()) {
        std::string error;
        web_address = web::parse_listen_address(web_listen, error);
        if (!web_address) {
            std::fprintf(stderr, "sudora-vboard: --web %s\n", error.c_str());
            return 2;
        }
    }

    // One board with `image`; with --web a page may choose another image of the build, and the
    // program then starts a new board with it on the same address.
    std::string next_image;
    auto run_once = [&]() -> int {
        try {
            SudoraBoard board(board_options, sudora_options);
            std::ofstream events_file;
            if (!events_path.empty()) {
                if (events_path == "-") {
                    board.events().attach(&std::cout);
                } else {
                    events_file.open(events_path);
                    if (!events_file) {
                        std::fprintf(stderr, "sudora-vboard: cannot write %s\n", events_path.c_str());
                        return 2;
                    }
                    board.events().attach(&events_file);
                }
            }
            board.events().keep_in_memory(false);
            board.load_elf(image);
            if (!script_path.empty()) {
                if (const std::string why = vboard::app::unreadable_file(script_path); !why.empty()) {
                    std::fprintf(stderr, "sudora-vboard: --script %s\n", why.c_str());
                    return 2;
                }
                std::ifstream in(script_path);
                if (!in) {
                    std::fprintf(stderr, "sudora-vboard: cannot read %s\n", script_path.c_str());
                    return 2;
                }
                schedule_script(board, parse_script(in));
            }
            // Watched from here on, as the random-modem campaign watches its runs.
            std::optional<check::RunWatch> watch;
            if (check_run) watch.emplace(board);
            if (board.fault()) {
                std::fprintf(stderr, "sudora-vboard: fault: %s\n", board.fault()->report_text().c_str());
                return 1;
            }
            const bool terminal = vboard::app::have_foreground_terminal();
            if (!seconds && !terminal && !debug_options.gdb_port && !web_address) {
                std::fputs(panel::no_terminal_help("sudora-vboard").c_str(), stderr);
                return 2;
            }
            // A board in the background (a debugger's, started with '&') writes its status lines
            // to the terminal without being stopped, even with 'stty tostop'.
            if (!terminal) std::signal(SIGTTOU, SIG_IGN);
            debug::RunRecording recording(board, recording_options, image);
            if (seconds || !terminal) {
                // No panel to show it: a stack overflow is said when it happens (the run goes on).
                board.events().observe([](const Event& e) {
                    if (e.type != "stack_overflow") return;
                    std::fprintf(stderr, "sudora-vboard: stack overflow at %.6f s in %s: %s\n", e.seconds(),
                                 e.fields.value("symbol", std::string("?")).c_str(),
                                 e.fields.value("evidence", std::string()).c_str());
                });
            }
            // The web page offers the run's value-change dump: without --vcd it goes to a file of its
            // own that is removed at the end.
            std::optional<TemporaryFile> web_dump;
            debug::DebugOptions run_debug = debug_options;  // each board of the run gets its own
            if (web_address && run_debug.vcd_path.empty()) {
                web_dump.emplace("vcd");
                run_debug.vcd_path = web_dump->path();
            }
            debug::DebugTools tools(board, run_debug);
            panel::BoardAdapter adapter(board, wash_seconds);
            int status = 0;
            if (tools.gdb_requested()) {
                vboard::app::RunSettings settings{.seconds = seconds, .front_panel = {}};
                if (!seconds && terminal)
                    settings.front_panel = [&](const std::function<bool()>& interlude) {
                        return run_front_panel(board, adapter, image, console, interlude);
                    };
                status = vboard::app::run_with_debugger(adapter, board, tools, settings);
            } else if (web_address) {
                status = run_web_panel(board, adapter, image, *web_address,
                                       web::DumpFile{run_debug.vcd_path, [&tools] { tools.flush(); }}, web_access, next_image);
            } else if (seconds) {
                status = vboard::app::run_bounded(adapter, board, *seconds);
            } else {
                status = run_front_panel(board, adapter, image, console);
            }
            tools.finish(std::cerr);
            recording.finish(std::cerr);
            if (watch) {
                const auto found = check::check_run(
                    watch->record(check::faults_end(board.sudora_options().modem_faults, board.sudora_options().modem.timing)));
                for (const auto& v : found) std::fprintf(stderr, "sudora-vboard: check: %s\n", check::describe(v).c_str());
                std::fprintf(stderr, "sudora-vboard: check: %zu violation%s\n", found.size(), found.size() == 1 ? "" : "s");
                if (!found.empty() && status == 0) status = 3;
            }
            return status;
    } catch (const std::exception& e) {
            std::fprintf(stderr, "sudora-vboard: %s\n", e.what());
            return 2;
        }
    };
    for (;;) {
        next_image.clear();
        const int status = run_once();
        if (next_image.empty()) return status;
        std::fprintf(stderr, "sudora-vboard: loading %s\n", next_image.c_str());
        image = next_image;
    }
}
