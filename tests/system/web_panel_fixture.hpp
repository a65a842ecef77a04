// The controller on the virtual board with the web front panel serving it on a free port of
// 127.0.0.1, its loop on a thread of its own, as `sudora-vboard --web` runs it. A test reads the
// board only through on_board(), which runs on that loop between two slices of the run.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "board/board.hpp"
#include "board_images.hpp"
#include "panel/board_adapter.hpp"
#include "web/web_app.hpp"

namespace sudora_test {

class WebPanelRun {
public:
    explicit WebPanelRun(vboard::web::ServerLimits limits = {}) {
        board.events().keep_in_memory(false);
        board.load_elf(full_path::kSudora);
        vboard::web::WebAppOptions options;
        options.image = "Sudora.elf";
        options.watch_signals = false;
        options.limits = limits;
        options.publish_seconds = 0.05;
        app.emplace(adapter, board.events(), options);
        std::string error;
        if (!app->listen(vboard::web::ListenAddress{}, error)) throw std::runtime_error(error);
        loop = std::thread([this] { status = app->run(); });
    }
    ~WebPanelRun() {
        app->stop();
        loop.join();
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

    vboard::Board board{vboard::BoardOptions{.core = "m4"}};
    vboard::panel::BoardAdapter adapter{board};
    std::optional<vboard::web::WebApp> app;
    std::thread loop;
    int status = -1;
};

}  // namespace sudora_test
