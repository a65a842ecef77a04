// The controller on the virtual board with the web front panel serving it on a free port of
// 127.0.0.1, its loop on a thread of its own, as `sudora-vboard --web` runs it. A test reads the
// board only through on_board(), which runs on that loop between two slices of the run.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include "board/sudora_board.hpp"
#include "board_images.hpp"
#include "debug/debug_tools.hpp"
#include "panel/board_adapter.hpp"
#include "web/web_app.hpp"

namespace sudora_test {

class WebPanelRun {
public:
    // With `dump`, the run keeps a value-change dump (default pins) for the page to offer;
    // `port` 0 takes any free one.
    explicit WebPanelRun(vboard::web::ServerLimits limits = {}, bool dump = false, int port = 0) {
        board.events().keep_in_memory(false);
        board.load_elf(full_path::kSudora);
        vboard::web::WebAppOptions options;
        if (dump) {
            dump_path = (std::filesystem::temp_directory_path() / ("sudora-web-test-" + std::to_string(::getpid()) + ".vcd")).string();
            vboard::debug::DebugOptions d;
            d.vcd_path = dump_path;
            tools = std::make_unique<vboard::debug::DebugTools>(board, d);
            options.dump = vboard::web::DumpFile{dump_path, [this] { tools->flush(); }};
        }
        options.image = "Sudora.elf";
        options.watch_signals = false;
        options.limits = limits;
        options.publish_seconds = 0.05;
        app.emplace(adapter, board.events(), options);
        std::string error;
        if (!app->listen(vboard::web::ListenAddress{.host = "127.0.0.1", .port = port}, error)) throw std::runtime_error(error);
        loop = std::thread([this] { status = app->run(); });
    }
    ~WebPanelRun() {
        app->stop();
        loop.join();
        if (tools) {
            tools.reset();
            std::filesystem::remove(dump_path);
        }
    }
    WebPanelRun(const WebPanelRun&) = delete;
    WebPanelRun& operator=(const WebPanelRun&) = delete;

    template <class F>
    auto on_board(F f) {
        decltype(f()) result{};
        if (!app->call([&] { result = f(); })) throw std::runtime_error("the board's loop did not answer");
        return result;
    }
    int port() const { return app->port(); }

    vboard::SudoraBoard board{vboard::BoardOptions{.core = "m4"}};
    std::string dump_path;
    std::unique_ptr<vboard::debug::DebugTools> tools;
    vboard::panel::BoardAdapter adapter{board};
    std::optional<vboard::web::WebApp> app;
    std::thread loop;
    int status = -1;
};

}  // namespace sudora_test
