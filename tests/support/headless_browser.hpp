// A real Chromium, headless, driven over its DevTools protocol on a pipe (--remote-debugging-pipe:
// JSON messages ended by NUL, commands on the browser's fd 3, answers and events on its fd 4), so
// a test can open the web panel, type, click and read what the page shows, with no driver
// library and no network port of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Starts a browser as a child process, talks to it over two pipes and turns page actions into JSON
// commands. The public actions end in send(), which writes one numbered message and then reads
// until the answer with that number arrives, collecting script errors reported on the way. The
// constructor must first open a page and attach to it, because page commands carry the session id
// obtained there. Calls block and share one input buffer and one id counter, so an object serves
// one thread at a time. The destructor shuts the browser down and deletes its profile directory.
extern char** environ;

namespace sudora_test {

class HeadlessBrowser {
public:
    using ms = std::chrono::milliseconds;

    HeadlessBrowser(const std::string& chromium, int width = 1400, int height = 1000) {
        profile_ = std::filesystem::temp_directory_path() / ("sudora-chromium-" + std::to_string(::getpid()) + "-" +
                                                             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(profile_);
        int to_browser[2], from_browser[2];
        if (::pipe(to_browser) != 0 || ::pipe(from_browser) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_browser[0], 3);
        posix_spawn_file_actions_adddup2(&actions, from_browser[1], 4);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {chromium,
                                         "--headless",
                                         "--no-sandbox",  // the tests may run as root (CI)
                                         "--disable-gpu",
                                         "--disable-dev-shm-usage",
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-extensions",
                                         "--disable-background-networking",
                                         "--hide-scrollbars",
                                         "--mute-audio",
                                         "--remote-debugging-pipe",
                                         "--user-data-dir=" + profile_.string(),
                                         "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                         "about:blank"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, chromium.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_browser[0]);
        ::close(from_browser[1]);
        out_ = to_browser[1];
        in_ = from_browser[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + chromium);
        }
        // A closed pipe must fail the write, not end the test program.
        signal(SIGPIPE, SIG_IGN);
        open_tab();
    }

    // Another tab of this browser (one profile, so one SharedWorker for a page's tabs); it is
    // the one the calls below go to until use_tab() chooses another. Returns its number.
    std::size_t open_tab() {
        const auto target = browser_call("Target.createTarget", {{"url", "about:blank"}});
        sessions_.push_back(browser_call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}})["sessionId"]);
        session_ = sessions_.back();
        call("Page.enable");
        call("Runtime.enable");
        return sessions_.size() - 1;
    }
    // The tab chosen is brought to the front, as a person looks at a tab by clicking it: a tab
    // behind the others runs at a lower priority, and on a busy host it may then answer
    // nothing for minutes.
    void use_tab(std::size_t tab) {
        session_ = sessions_.at(tab);
        call("Page.bringToFront");
    }
    std::size_t tabs() const { return sessions_.size(); }

    ~HeadlessBrowser() {
        if (pid_ > 0) {
            // The browser may already be gone, and then send() throws. An exception must not leave
            // a destructor, so it is swallowed and the wait below deals with the process.
            try {
                browser_call("Browser.close", {}, ms(3000));
            } catch (const std::exception&) {
            }
            // Up to 50 polls of 20 ms give the browser about one second to exit by itself. Zero
            // from waitpid means it is still running.
            for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(ms(20));
            // If the loop has already reaped the child, this returns -1 rather than 0, so no
            // signal goes to a process id that may have been reused.
            if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        ::close(out_);
        ::close(in_);
        // The error_code overload reports a failed removal without throwing.
        std::error_code ignored;
        std::filesystem::remove_all(profile_, ignored);
    }
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // How long a command may wait for its answer. A browser that shares two busy cores with
    // other browsers and boards can take seconds to answer a plain evaluate; only one that
    // does not answer in a minute is taken for stuck.
    static constexpr ms kAnswerTimeout{60000};

    // A command to the page; returns its result, throws on an error answer or a time-out.
    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(), ms timeout = kAnswerTimeout) {
        return send(method, std::move(params), session_, timeout);
    }

    void navigate(const std::string& url) {
        call("Page.navigate", {{"url", url}});
        if (!wait_for("document.readyState === 'complete'", kAnswerTimeout)) throw std::runtime_error("page did not load: " + url);
    }

    // The value of a JavaScript expression in the page (promises awaited).
    nlohmann::json evaluate(const std::string& expression) {
        // returnByValue asks for the result as plain JSON instead of a handle to an object in the
        // page. An undefined result has no "value" member and comes back as null.
        const auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
        if (r.contains("exceptionDetails")) throw std::runtime_error("script error in: " + expression + ": " + r["exceptionDetails"].dump());
        return r["result"].value("value", nlohmann::json());
    }

    // Waits until the expression is true in the page.
    bool wait_for(const std::string& expression, ms timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            // The parentheses keep the expression whole: without them, !!document.readyState ===
            // 'complete' would compare true with a string and never hold. An expression that
            // throws in the page ends the wait with evaluate()'s exception, so test for an element
            // before using its properties.
            const auto v = evaluate("!!(" + expression + ")");
            if (v.is_boolean() && v.get<bool>()) return true;
            std::this_thread::sleep_for(ms(25));
        }
        return false;
    }

    // Keys as a person types them; '\r' is the Enter key.
    void type(const std::string& text) {
        // Text must be ASCII: each byte becomes a key of its own, and a lone byte of a UTF-8
        // sequence makes dump() in send() throw.
        for (char c : text) {
            if (c == '\r') {
                key_event("keyDown", {{"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}, {"text", "\r"}});
                key_event("keyUp", {{"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}});
            } else {
                const std::string s(1, c);
                key_event("keyDown", {{"key", s}, {"text", s}, {"unmodifiedText", s}});
                key_event("keyUp", {{"key", s}});
            }
        }
    }
    // A key without text (F2, ...) going down or up.
    void function_key(const std::string& name, int virtual_code, bool down) {
        // rawKeyDown presses the key without producing a character. The code is the Windows
        // virtual key code, for example 113 for F2.
        key_event(down ? "rawKeyDown" : "keyUp", {{"key", name}, {"code", name}, {"windowsVirtualKeyCode", virtual_code}});
    }

    // The left mouse button over the middle of the element `selector`.
    void mouse(const std::string& selector, bool down) {
        // Scrolling comes before measuring because mouse events use viewport coordinates: left 100
        // and width 40 give x = 120. The selector is pasted between single quotes, so it must
        // contain none itself. If nothing matches, the script fails on null and evaluate() throws.
        const auto c = evaluate("(() => { const e = document.querySelector('" + selector +
                                "'); e.scrollIntoView({block: 'nearest'}); const r = e.getBoundingClientRect();"
                                " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
        if (!down) call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", c[0]}, {"y", c[1]}});
        // "button" names the button that changed, while "buttons" is the mask of those still held:
        // 1 during the press, 0 once released.
        call("Input.dispatchMouseEvent", {{"type", down ? "mousePressed" : "mouseReleased"},
                                          {"x", c[0]},
                                          {"y", c[1]},
                                          {"button", "left"},
                                          {"buttons", down ? 1 : 0},
                                          {"clickCount", 1}});
    }
    void click(const std::string& selector) {
        // Each half finds and measures the element again, so it must still exist after the page
        // has handled the press.
        mouse(selector, true);
        mouse(selector, false);
    }

    // PNG bytes of what the page shows.
    std::string screenshot() {
        return decode_base64(call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}})["data"]);
    }

    // Uncaught script errors the page has reported so far.
    const std::vector<std::string>& page_errors() const { return page_errors_; }

private:
    void key_event(const char* type, nlohmann::json params) {
        params["type"] = type;
        call("Input.dispatchKeyEvent", std::move(params));
    }

    nlohmann::json browser_call(const std::string& method, nlohmann::json params = nlohmann::json::object(), ms timeout = kAnswerTimeout) {
        return send(method, std::move(params), "", timeout);
    }

    nlohmann::json send(const std::string& method, nlohmann::json params, const std::string& session, ms timeout) {
        const int id = ++last_id_;
        nlohmann::json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) msg["sessionId"] = session;
        std::string text = msg.dump();
        text.push_back('\0');
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out_, text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("the browser has gone (" + method + ")");
            done += static_cast<std::size_t>(n);
        }
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (std::size_t nul; (nul = buffer_.find('\0')) != std::string::npos;) {
                const auto answer = nlohmann::json::parse(buffer_.substr(0, nul), nullptr, false);
                buffer_.erase(0, nul + 1);
                if (answer.is_discarded()) continue;
                if (answer.value("method", "") == "Runtime.exceptionThrown")
                    page_errors_.push_back(answer["params"]["exceptionDetails"].dump());
                if (answer.value("id", 0) != id) continue;
                if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
                return answer.value("result", nlohmann::json::object());
            }
            const auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) throw std::runtime_error("no answer from the browser to " + method + " " + msg["params"].dump().substr(0, 300));
            pollfd p{in_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(in_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("the browser has gone (" + method + ")");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    static std::string decode_base64(const std::string& in) {
        auto value = [](char c) -> int {
            if (c >= 'A' && c <= 'Z') return c - 'A';
            if (c >= 'a' && c <= 'z') return c - 'a' + 26;
            if (c >= '0' && c <= '9') return c - '0' + 52;
            if (c == '+') return 62;
            if (c == '/') return 63;
            return -1;
        };
        std::string out;
        int bits = 0, acc = 0;
        for (char c : in) {
            const int v = value(c);
            // Padding '=' and line breaks carry no bits and are skipped.
            if (v < 0) continue;
            acc = (acc << 6) | v;
            bits += 6;
            // Six bits come in per character and a byte leaves once eight are there. For "TW", 19
            // and 22 make 1238 in 12 bits; shifted right by 4 that is 77, 'M', with 4 bits left
            // over. The mask removes bits of earlier bytes still in acc.
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<char>((acc >> bits) & 0xFF));
            }
        }
        return out;
    }

    std::filesystem::path profile_;
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    int last_id_ = 0;
    std::string session_;
    std::vector<std::string> sessions_;
    // Kept between calls, because a read can go past the awaited answer into the messages that
    // follow it.
    std::string buffer_;
    std::vector<std::string> page_errors_;
};

}  // namespace sudora_test
