// The web front panel in a real browser (Debian's Chromium, headless): a wash typed on the page's
// console, the controller's pause/resume button pressed with the mouse and from the keyboard, and
// at each step, with simulated time paused from the page, what the page shows checked against
// the board's own parts at that very cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <httplib.h>
#include <memory>
#include <regex>
#include <sstream>

#include "../support/headless_browser.hpp"
#include "../support/program_run.hpp"
#include "../support/vcd_reader.hpp"
#include "parts/hd44780_lcd.hpp"
#include "parts/motor_drive.hpp"
#include "parts/seven_segment_display.hpp"
#include "web_panel_fixture.hpp"

namespace sudora_test {
namespace {

using std::chrono::seconds;

// The board's own parts, read on its loop.
struct BoardNow {
    double seconds = 0;
    std::string line1, line2;
    std::array<std::uint8_t, 4> digits{};  // left to right
    vboard::LedColour led;
    bool motor_running = false;
    double motor_hz = 0, motor_duty = 0;
    std::vector<std::string> messages;
    std::size_t uploads = 0;
    std::uint32_t run_state = 0;
};

BoardNow read_board(WebPanelRun& run) {
    return run.on_board([&] {
        vboard::SudoraBoard& b = run.board;
        BoardNow n;
        n.seconds = b.seconds();
        n.line1 = b.lcd().shown_line(0);
        n.line2 = b.lcd().shown_line(1);
        const auto seen = b.seg7().perceive();
        for (int place = 0; place < 4; ++place) n.digits[static_cast<std::size_t>(3 - place)] = seen.shown[static_cast<std::size_t>(place)];
        n.led = b.led().colour();
        n.motor_running = b.motor().running();
        n.motor_hz = b.motor().frequency_hz();
        n.motor_duty = b.motor().duty();
        for (const auto& m : b.modem().messages()) n.messages.push_back(m.text);
        n.uploads = b.cloud().updates().size();
        n.run_state = b.read_u32("state", 20);
        return n;
    });
}

// What the page shows: the text its LCD drawing reads, the segments lit in each digit, the
// LED's colour as drawn, the motor line, the lists and the status the page took from the LCD.
// The controller's start-up is over: it has set the modem up, and the console has gone quiet.
// Typed before that, a line's echo comes interleaved with the modem's lines it relays.
constexpr const char* kStartedUp = R"JS((() => {
  const t = document.getElementById('console').textContent;
  const at = t.indexOf('AT+CMGF=1');
  return at >= 0 && t.slice(at).includes('OK');
})())JS";

constexpr const char* kPageShows = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  const digits = [...document.querySelectorAll('#seg7 .digit')].map((g) =>
    [...g.querySelectorAll('.seg')].reduce((v, s) => v | (s.classList.contains('on') ? 1 << Number(s.dataset.bit) : 0), 0));
  return {
    sim: Number(document.body.dataset.sim),
    line1: $('lcd').dataset.line1, line2: $('lcd').dataset.line2,
    digits,
    led: getComputedStyle($('led')).backgroundColor,
    motor: $('motor-text').textContent,
    messages: [...document.querySelectorAll('#messages li')].map((li) => li.textContent),
    uploads: document.querySelectorAll('#uploads tbody tr').length,
    run: $('st-run').textContent,
  };
})())JS";

std::string status_is(const char* field, const char* value) {
    return std::string("document.getElementById('st-") + field + "').textContent === '" + value + "'";
}

// The controller holds no line and carries none out: the next line typed is taken whole. (The
// LCD shows a line's effect before the controller is done with it, and the console's echo comes
// at once; bytes typed while a line is carried out are dropped by the controller.)
constexpr const char* kLineDone = "document.getElementById('ctl-line').textContent === '\"\"'";

class WebPanelBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(SUDORA_CHROMIUM).empty()) FAIL() << "chromium not found (scripts/bootstrap.sh installs it)";
        browser.emplace(SUDORA_CHROMIUM);
        browser->navigate(run.app->url());
        ASSERT_TRUE(browser->wait_for("Number(document.body.dataset.sim) > 0.2", seconds(20))) << "no state reached the page";
        ASSERT_TRUE(browser->wait_for(kStartedUp, seconds(60))) << "the controller never finished its start-up";
    }
    void TearDown() override {
        if (browser) {
            EXPECT_TRUE(browser->page_errors().empty()) << browser->page_errors().front();
        }
    }

    // Pauses simulated time from the page and compares the page with the board once the page
    // shows the state of the paused cycle. Leaves time paused.
    void expect_page_shows_board(const std::string& run_word, std::uint32_t run_state) {
        browser->click("#mode-pause");
        ASSERT_TRUE(browser->wait_for("document.body.dataset.paused === 'true'", seconds(10)));
        const BoardNow board = read_board(run);
        ASSERT_TRUE(browser->wait_for("Math.abs(Number(document.body.dataset.sim) - " + std::to_string(board.seconds) + ") < 1e-3",
                                      seconds(10)));
        const auto page = browser->evaluate(kPageShows);
        SCOPED_TRACE("at " + std::to_string(board.seconds) + " s: " + page.dump());
        EXPECT_NEAR(page["sim"].get<double>(), board.seconds, 1e-6);
        EXPECT_EQ(page["line1"], board.line1);
        EXPECT_EQ(page["line2"], board.line2);
        for (std::size_t d = 0; d < 4; ++d) EXPECT_EQ(page["digits"][d].get<int>(), board.digits[d]) << "digit " << d;
        const auto level = [](bool on) { return on ? "255" : "0"; };
        EXPECT_EQ(page["led"], std::string("rgb(") + level(board.led.r) + ", " + level(board.led.g) + ", " + level(board.led.b) + ")");
        const std::string motor = page["motor"];
        EXPECT_EQ(motor.starts_with("running"), board.motor_running) << motor;
        if (board.motor_running) {
            // The motor reports a change of 1 % or more, so the page is within 1 % of the signal.
            double hz = 0, duty = 0;
            ASSERT_EQ(std::sscanf(motor.c_str(), "running %lf Hz, duty %lf %%", &hz, &duty), 2) << motor;
            EXPECT_NEAR(hz, board.motor_hz, board.motor_hz * 0.01 + 0.5);
            EXPECT_NEAR(duty, board.motor_duty * 100, 1.5);
        }
        ASSERT_EQ(page["messages"].size(), board.messages.size());
        for (std::size_t i = 0; i < board.messages.size(); ++i)
            EXPECT_NE(page["messages"][i].get<std::string>().find(board.messages[i]), std::string::npos);
        EXPECT_EQ(page["uploads"].get<std::size_t>(), board.uploads);
        EXPECT_EQ(page["run"], run_word);
        EXPECT_EQ(board.run_state, run_state);
    }

    void wait_page(const std::string& what, seconds timeout = seconds(60)) {
        ASSERT_TRUE(browser->wait_for(what, timeout))
            << "the page never showed: " << what << "\n"
            << browser->evaluate(kPageShows).dump() << "\nphase "
            << browser->evaluate("document.body.dataset.phase + ': ' + document.getElementById('link-text').textContent + ' / ' + "
                                 "document.getElementById('send-error').textContent + ' / inputs ' + "
                                 "document.getElementById('inputs').textContent + ' / focus ' + document.activeElement.id")
                   .dump()
            << "; the board took " << run.on_board([&] { return run.board.terminal().delivered(); }) << " bytes";
    }

    WebPanelRun run;
    std::optional<HeadlessBrowser> browser;
};

TEST_F(WebPanelBrowser, AWashTypedOnThePagePausedAndResumedShowsWhatTheBoardShows) {
    const auto status = [](const char* field) { return std::string("document.getElementById('st-") + field + "').textContent"; };
    browser->click("#console");
    browser->evaluate("document.getElementById('console').focus()");
    // One line at a time, each taken (the LCD says so) before the next, as an operator would.
    browser->type("settimer 5\r");
    wait_page(status_is("programme", "Light") + " && " + kLineDone);
    browser->type("loaddt\r");
    wait_page(status_is("detergent", "1") + " && " + kLineDone);
    browser->type("door close\r");
    wait_page(status_is("door", "Close") + " && " + kLineDone);
    browser->type("start\r");
    wait_page(status("run") + " === 'Running'");

    // On at full speed to the first upload, where time stands still: the start's text message
    // is there too by then. (Fast-forward and a pause clicked once the page shows the upload
    // would stop wherever the board had got to meanwhile, on a busy host after the wash's end.)
    browser->click("#run-upload");
    wait_page("document.querySelectorAll('#uploads tbody tr').length >= 1 && document.querySelectorAll('#messages li').length >= 1 && "
              "document.body.dataset.paused === 'true' && document.body.dataset.goal === ''");
    expect_page_shows_board("Running", 1);

    // The pause/resume button held with the mouse: the wash pauses.
    browser->click("#mode-realtime");
    browser->mouse("#pf0", true);
    wait_page("document.getElementById('pf0').classList.contains('down')");
    browser->mouse("#pf0", false);
    wait_page(status("run") + " === 'Paused'");
    // The controller takes an edge that comes less than its quiet time after the contact was
    // last closed for the release's bounce. The next press waits until the board has been
    // released for a tenth of a second of its own time, whatever the wall clock did meanwhile.
    wait_page("!document.getElementById('pf0').classList.contains('down')");
    const double released = read_board(run).seconds;
    wait_page("Number(document.body.dataset.sim) > " + std::to_string(released + 0.1));
    expect_page_shows_board("Paused", 2);

    // F2 held on the keyboard presses it again: the wash resumes.
    browser->click("#mode-realtime");
    browser->function_key("F2", 113, true);
    wait_page("document.getElementById('pf0').classList.contains('down')");
    browser->function_key("F2", 113, false);
    wait_page(status("run") + " === 'Running'");
    expect_page_shows_board("Running", 1);

    // The plot has the wash: points, and a mark for each message, each upload and each of the
    // two presses and two releases (the plot redraws twice a second).
    const std::string marks = "Number(document.getElementById('plot').dataset.marks)";
    const std::string listed = "document.querySelectorAll('#messages li').length + document.querySelectorAll('#uploads tbody tr').length";
    wait_page(marks + " === " + listed + " + 4", seconds(10));
    EXPECT_GT(browser->evaluate("Number(document.getElementById('plot').dataset.points)").get<int>(), 10);
}

}  // namespace
}  // namespace sudora_test

namespace sudora_test {
namespace {

using std::chrono::seconds;

// The page in a browser of its own, waited for until it shows the run live.
struct PageIn {
    explicit PageIn(const std::string& url, bool wait_live = true) : browser(SUDORA_CHROMIUM) {
        browser.navigate(url);
        if (wait_live) live();
    }
    void live() {
        if (!browser.wait_for("document.body.dataset.phase === 'live' && Number(document.body.dataset.sim) > 0.2", seconds(60)))
            throw std::runtime_error("the page never showed the run: " + text("link-text"));
        if (!browser.wait_for(kStartedUp, seconds(60))) throw std::runtime_error("the controller never finished its start-up");
    }
    std::string text(const std::string& id) {
        return browser.evaluate("document.getElementById('" + id + "').textContent").get<std::string>();
    }
    bool shows(const std::string& expression, seconds timeout = seconds(60)) {
        if (browser.wait_for(expression, timeout)) return true;
        std::fprintf(stderr, "the page is %s (%s), send errors %s: %s\n", browser.evaluate("document.body.dataset.phase").dump().c_str(),
                     text("link-text").c_str(), browser.evaluate("document.body.dataset.sendErrors || '0'").dump().c_str(),
                     text("send-error").c_str());
        return false;
    }
    HeadlessBrowser browser;
};


int viewers_of(int port) {
    httplib::Client c("127.0.0.1", port);
    const auto res = c.Get("/api/run");
    return res && res->status == 200 ? nlohmann::json::parse(res->body)["viewers"].get<int>() : -1;
}

TEST(WebPanelTabs, SevenTabsOfOneBrowserShareOneStreamAndLeaveRoomForInputAndDownloads) {
    ASSERT_FALSE(std::string(SUDORA_CHROMIUM).empty()) << "chromium not found (scripts/bootstrap.sh installs it)";
    WebPanelRun run;
    PageIn page(run.app->url());
    HeadlessBrowser& b = page.browser;

    // Two tabs: one viewer, and what one types both show.
    b.open_tab();
    b.navigate(run.app->url());
    page.live();
    EXPECT_EQ(viewers_of(run.port()), 1);
    b.click("#console");
    b.evaluate("document.getElementById('console').focus()");
    b.type("loaddt\r");
    for (std::size_t tab : {0u, 1u}) {
        b.use_tab(tab);
        EXPECT_TRUE(page.shows(status_is("detergent", "1"))) << "tab " << tab;
        EXPECT_TRUE(page.shows("document.body.dataset.viewers === '1'")) << "tab " << tab;
        EXPECT_TRUE(page.shows("[...document.querySelectorAll('#inputs li')].some((li) => li.textContent.includes('you typed loaddt\u23ce'))"))
            << "tab " << tab << ": " << page.text("inputs");
    }

    // Seven: more than the browser's six connections to one host, all live.
    while (b.tabs() < 7) {
        b.open_tab();
        b.navigate(run.app->url());
        page.live();
    }
    EXPECT_EQ(viewers_of(run.port()), 1) << "one stream for the browser's seven tabs";
    // The seventh types and downloads while the other six watch.
    b.click("#console");
    b.evaluate("document.getElementById('console').focus()");
    b.type("door close\r");
    const auto log = b.evaluate("fetch('download/events.jsonl').then((r) => r.text()).then((t) => t.split('\\n').length)");
    EXPECT_GT(log.get<int>(), 50);
    for (std::size_t tab = 0; tab < 7; ++tab) {
        b.use_tab(tab);
        EXPECT_TRUE(page.shows(status_is("door", "Close"))) << "tab " << tab;
    }

    // Another browser is another viewer: each sees the other's typing under its number.
    PageIn other(run.app->url());
    EXPECT_TRUE(other.shows("document.body.dataset.viewers === '2'"));
    const std::string first_viewer = b.evaluate("document.body.dataset.viewer").get<std::string>();
    other.browser.click("#console");
    other.browser.evaluate("document.getElementById('console').focus()");
    other.browser.type("settimer 5\r");
    EXPECT_TRUE(page.shows("[...document.querySelectorAll('#inputs li')].some((li) => li.textContent.includes('typed settimer 5') && "
                           "li.dataset.viewer !== '" + first_viewer + "' && li.textContent.includes('viewer '))"))
        << page.text("inputs");
    EXPECT_TRUE(other.shows("[...document.querySelectorAll('#inputs li')].some((li) => li.textContent.includes('viewer " + first_viewer +
                            " typed loaddt'))"))
        << other.text("inputs");
    EXPECT_TRUE(b.page_errors().empty()) << b.page_errors().front();
}

TEST(WebPanelTabs, ARefusedPageShowsTheReasonAndGetsInWhenThereIsRoom) {
    ASSERT_FALSE(std::string(SUDORA_CHROMIUM).empty());
    vboard::web::ServerLimits limits;
    limits.max_streams = 1;
    WebPanelRun run(limits);
    auto first = std::make_unique<PageIn>(run.app->url());
    PageIn second(run.app->url(), false);
    ASSERT_TRUE(second.shows("document.body.dataset.phase === 'refused'", seconds(30)));
    EXPECT_NE(second.text("link-text").find("too many pages are watching this board"), std::string::npos) << second.text("link-text");
    // It keeps trying, further apart each time.
    EXPECT_TRUE(second.shows("/attempt [3-9]/.test(document.getElementById('link-text').textContent)", seconds(30)))
        << second.text("link-text");
    EXPECT_TRUE(second.shows("document.getElementById('mode-fast').disabled")) << "no controls while refused";

    first.reset();  // the first browser goes: its place comes free
    second.live();
    EXPECT_TRUE(second.shows("document.getElementById('link-banner').hidden && !document.getElementById('mode-fast').disabled"));
    EXPECT_TRUE(second.browser.page_errors().empty()) << second.browser.page_errors().front();
}

TEST(WebPanelTabs, AnEndedProgramGreysThePageAndANewRunOnTheAddressIsOffered) {
    ASSERT_FALSE(std::string(SUDORA_CHROMIUM).empty());
    auto run = std::make_unique<WebPanelRun>();
    const int port = run->port();
    const std::string url = run->app->url();
    PageIn page(url);

    run.reset();  // the program ends
    ASSERT_TRUE(page.shows("document.body.dataset.phase === 'ended'", seconds(30))) << page.text("link-text");
    EXPECT_NE(page.text("link-text").find("The program has ended"), std::string::npos) << page.text("link-text");
    EXPECT_TRUE(page.shows("document.body.classList.contains('ended')"));
    for (const char* control : {"mode-pause", "mode-realtime", "mode-fast", "pf0", "pf4"})
        EXPECT_TRUE(page.browser.evaluate(std::string("document.getElementById('") + control + "').disabled").get<bool>()) << control;
    EXPECT_TRUE(page.browser.evaluate("document.getElementById('reconnect').hidden").get<bool>()) << "no new run yet";

    // A new run on the same address: offered, and taken when the user says so.
    run = std::make_unique<WebPanelRun>(vboard::web::ServerLimits{}, false, port);
    ASSERT_TRUE(page.shows("document.body.dataset.phase === 'new-run' && !document.getElementById('reconnect').hidden", seconds(60)));
    page.browser.click("#reconnect");
    page.live();
    EXPECT_FALSE(page.browser.evaluate("document.body.classList.contains('ended')").get<bool>());
    EXPECT_FALSE(page.browser.evaluate("document.getElementById('mode-fast').disabled").get<bool>());
    // The page now shows the new run: typing reaches its board.
    page.browser.click("#console");
    page.browser.evaluate("document.getElementById('console').focus()");
    page.browser.type("loaddt\r");
    EXPECT_TRUE(page.shows(status_is("detergent", "1")));
    EXPECT_EQ(run->on_board([&] { return run->board.read_u32("state", 16); }), 1u);
    EXPECT_TRUE(page.browser.page_errors().empty()) << page.browser.page_errors().front();
}

}  // namespace
}  // namespace sudora_test

namespace sudora_test {
namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;

class WebPanelControls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(std::string(SUDORA_CHROMIUM).empty()) << "chromium not found (scripts/bootstrap.sh installs it)";
        page.emplace(run.app->url());
    }
    void TearDown() override {
        if (page) {
            EXPECT_TRUE(page->browser.page_errors().empty()) << page->browser.page_errors().front();
        }
    }
    HeadlessBrowser& b() { return page->browser; }
    vboard::Cycle board_now() { return run.on_board([&] { return run.board.now(); }); }
    // Waits until time stands still with nothing left to run toward; the board's cycle then.
    vboard::Cycle settled() {
        EXPECT_TRUE(page->shows("document.body.dataset.paused === 'true' && document.body.dataset.goal === ''"))
            << page->text("speed");
        // The page shows the cycle the board stands at.
        const vboard::Cycle now = board_now();
        EXPECT_TRUE(page->shows("Math.abs(Number(document.body.dataset.sim) - " + std::to_string(vboard::seconds_from_cycles(now)) +
                                ") < 1e-6"));
        return now;
    }
    void type_line(const std::string& line, const std::string& shows) {
        b().click("#console");
        b().evaluate("document.getElementById('console').focus()");
        b().type(line + "\r");
        ASSERT_TRUE(page->shows("(" + shows + ") && " + kLineDone)) << "after " << line << ": the board took "
                                        << run.on_board([&] { return run.board.terminal().delivered(); }) << " bytes, "
                                        << run.on_board([&] { return run.board.terminal().pending(); }) << " pending; inputs "
                                        << page->text("inputs") << "; console " << page->text("console");
    }

    WebPanelRun run;
    std::optional<PageIn> page;
};

TEST_F(WebPanelControls, StepsAndRunToStopTimeWhereAsked) {
    b().click("#mode-pause");
    const vboard::Cycle start = settled();

    b().click("#step-ms");
    // Half the step on: the state after it, not the one before.
    ASSERT_TRUE(page->shows("Number(document.body.dataset.sim) > " + std::to_string(vboard::seconds_from_cycles(start) + 0.0005), 30s));
    // The board stops at the first instruction boundary on or after the cycle asked for.
    constexpr vboard::Cycle kLongestInstruction = 32;
    const vboard::Cycle after_ms = settled();
    EXPECT_GE(after_ms - start, vboard::cycles_from_ms(1));
    EXPECT_LT(after_ms - start, vboard::cycles_from_ms(1) + kLongestInstruction);
    b().click("#step-s");
    ASSERT_TRUE(page->shows("Number(document.body.dataset.sim) > " + std::to_string(vboard::seconds_from_cycles(after_ms) + 0.5), 60s));
    const vboard::Cycle after_s = settled();
    EXPECT_GE(after_s - after_ms, vboard::cycles_from_ms(1000));
    EXPECT_LT(after_s - after_ms, vboard::cycles_from_ms(1000) + kLongestInstruction);

    // To a time typed as minutes and seconds: a whole second and a quarter from here.
    const double to = std::floor(vboard::seconds_from_cycles(after_s)) + 3.25;
    const std::string typed = "0:0" + std::to_string(to).substr(0, std::to_string(to).find('.') + 3);
    b().click("#run-to-time");
    b().evaluate("document.getElementById('run-to-time').focus()");
    b().type(typed + "\r");
    ASSERT_TRUE(page->shows("Number(document.body.dataset.sim) > " + std::to_string(to - 0.5), 60s)) << typed;
    const vboard::Cycle reached = settled();
    EXPECT_GE(reached, vboard::cycles_from_seconds(to)) << typed;
    EXPECT_LT(reached, vboard::cycles_from_seconds(to) + kLongestInstruction) << typed;
    EXPECT_TRUE(page->shows("[...document.querySelectorAll('#inputs li')].some((li) => li.textContent.includes('you ran to'))"))
        << page->text("inputs");
    // The console did not take the time as typing.
    EXPECT_EQ(run.on_board([&] { return run.board.terminal().delivered(); }), 0u);
}

TEST_F(WebPanelControls, KeysTypedWhilePausedWaitAsPendingAndTheSpeedHoldsTimeBack) {
    b().click("#mode-pause");
    settled();
    b().click("#console");
    b().evaluate("document.getElementById('console').focus()");
    b().type("loaddt");
    ASSERT_TRUE(page->shows("document.getElementById('pending').dataset.pending === 'loaddt' && "
                            "document.getElementById('pending').textContent.includes('time is paused')"))
        << page->text("pending");
    EXPECT_EQ(run.on_board([&] { return run.board.terminal().pending(); }), 6u);

    // x0.1: the keys go out, and simulated time runs at most a tenth of the wall clock.
    b().evaluate("(() => { const s = document.getElementById('speed-choice'); s.value = '0.1'; s.dispatchEvent(new Event('change')); })()");
    ASSERT_TRUE(page->shows("document.body.dataset.speed === '0.1' && document.body.dataset.paused === 'false'"));
    ASSERT_TRUE(page->shows("document.getElementById('pending').hidden", 60s)) << page->text("pending");
    const double sim0 = run.on_board([&] { return run.board.seconds(); });
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const double sim = run.on_board([&] { return run.board.seconds(); }) - sim0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    EXPECT_GT(sim, 0.0);
    EXPECT_LE(sim, 0.1 * wall + 0.05) << sim << " s simulated in " << wall << " s at x0.1";
    EXPECT_NE(page->text("speed").find("x0.1 of real time"), std::string::npos) << page->text("speed");
    b().click("#mode-realtime");
    EXPECT_TRUE(page->shows("document.body.dataset.speed === '1'"));
}

TEST_F(WebPanelControls, RunUntilTheNextMessageAndUploadThenTimeStandsStill) {
    // Each line taken before the next (the console reads one line at a time).
    type_line("settimer 5", status_is("programme", "Light"));
    type_line("loaddt", status_is("detergent", "1"));
    type_line("door close", status_is("door", "Close"));
    b().click("#mode-pause");
    settled();
    b().click("#console");
    b().evaluate("document.getElementById('console').focus()");
    b().type("start\r");
    b().click("#run-message");
    ASSERT_TRUE(page->shows("document.querySelectorAll('#messages li').length === 1", 120s)) << page->text("speed");
    const vboard::Cycle at_message = settled();
    EXPECT_EQ(run.on_board([&] { return run.board.modem().messages().size(); }), 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(board_now(), at_message) << "time stands still after the message";

    b().click("#run-upload");
    ASSERT_TRUE(page->shows("document.querySelectorAll('#uploads tbody tr').length === 1", 120s)) << page->text("speed");
    settled();
    EXPECT_EQ(run.on_board([&] { return run.board.cloud().updates().size(); }), 1u);
    EXPECT_EQ(page->text("st-run"), "Running");
}

}  // namespace
}  // namespace sudora_test

namespace sudora_test {
namespace {

using namespace std::chrono_literals;

// The program itself with --web: a page resets its board, then loads another image of the build,
// and follows the program to the new board on the same address.
TEST(WebPanelProgram, APageResetsTheBoardAndLoadsAnotherImageOfTheBuild) {
    ASSERT_FALSE(std::string(SUDORA_CHROMIUM).empty());
    const std::string err = vboard::testing::scratch_file("stderr.txt");
    vboard::testing::ProgramRun program(SUDORA_VBOARD_PROGRAM, {full_path::kSudora, "--web", "127.0.0.1:0"}, err);
    const std::string key = "front panel on ";
    ASSERT_TRUE(program.wait_for_output("(open it in a browser", 30s)) << program.error_output();
    const std::string out = program.error_output();
    const std::string url = out.substr(out.find(key) + key.size(), out.find("  (open") - out.find(key) - key.size());
    {
        PageIn page(url);
        HeadlessBrowser& b = page.browser;
        const std::string ate1 = "document.getElementById('console').textContent.split('\\n').filter((l) => l === 'ATE1').length";
        ASSERT_TRUE(page.shows("(" + ate1 + ") >= 1", 30s));
        b.click("#reset");
        EXPECT_TRUE(page.shows("(" + ate1 + ") >= 2", 30s)) << "the controller starts again: " << page.text("console");
        EXPECT_TRUE(page.shows("document.getElementById('inputs').textContent.includes('you reset the board')"));

        // The images of the build are offered; the page follows the program to Pexlo's board.
        EXPECT_TRUE(page.shows("[...document.getElementById('image-choice').options].map((o) => o.value).join() === "
                               "'Pexlo.elf,Sudora.elf,Sudora_selftest.elf'"))
            << b.evaluate("[...document.getElementById('image-choice').options].map((o) => o.value).join()").dump();
        b.evaluate("document.getElementById('image-choice').value = 'Pexlo.elf'");
        b.click("#load-image");
        EXPECT_TRUE(page.shows("document.getElementById('image').textContent === 'Pexlo.elf' && document.body.dataset.phase === 'live'", 60s))
            << page.text("link-text");
        EXPECT_FALSE(b.evaluate("document.body.classList.contains('ended')").get<bool>());
        EXPECT_TRUE(b.page_errors().empty()) << b.page_errors().front();
    }
    EXPECT_NE(program.error_output().find("loading "), std::string::npos);
    ::kill(program.pid(), SIGTERM);
    const auto status = program.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << program.error_output();
    std::filesystem::remove(err);
}

}  // namespace
}  // namespace sudora_test

namespace sudora_test {
namespace {

using namespace std::chrono_literals;

// One byte of sigrok's UART decoder: "START-END uart-N: HEX" with --protocol-decoder-samplenum.
std::vector<std::pair<std::uint64_t, int>> sigrok_bytes(const std::string& output, const std::string& instance) {
    std::vector<std::pair<std::uint64_t, int>> bytes;
    const std::regex line("^([0-9]+)-([0-9]+) " + instance + ": ([0-9A-Fa-f]{2})$");
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line)) bytes.emplace_back(std::stoull(m[1]), std::stoi(m[3], nullptr, 16));
    }
    return bytes;
}

TEST(WebPanelLogicAnalyser, ShowsTheBytesSigrokDecodesFromTheSameDumpAndTheWiresAsDumped) {
    ASSERT_FALSE(std::string(SUDORA_CHROMIUM).empty());
    if (vboard::testing::run_command("command -v sigrok-cli").find("sigrok-cli") == std::string::npos)
        GTEST_SKIP() << "sigrok-cli is not installed (scripts/bootstrap.sh installs it)";
    WebPanelRun run({}, true);
    PageIn page(run.app->url());
    HeadlessBrowser& b = page.browser;
    b.click("#console");
    b.evaluate("document.getElementById('console').focus()");
    b.type("settimer 5\r");
    ASSERT_TRUE(page.shows(status_is("programme", "Light") + " && " + kLineDone));
    b.type("loaddt\r");
    ASSERT_TRUE(page.shows(status_is("detergent", "1") + " && " + kLineDone));
    // Until the controller has talked to the modem too: bytes on all four lines.
    ASSERT_TRUE(page.shows("document.getElementById('modem').textContent.includes('-> AT+CMGF=1')"));
    b.click("#mode-pause");
    ASSERT_TRUE(page.shows("document.body.dataset.paused === 'true'"));
    const double end = run.on_board([&] { return run.board.seconds(); });

    // The whole run so far, with the LCD's data line and enable.
    b.evaluate("document.getElementById('la-wires').value = 'PB0,PA7'; document.getElementById('la-from').value = '0';"
               "document.getElementById('la-span').value = '30'");
    b.click("#la-capture");
    ASSERT_TRUE(page.shows("document.getElementById('la').dataset.bytes !== undefined", 60s)) << page.text("la-info");
    const auto shown = nlohmann::json::parse(b.evaluate("document.getElementById('la').dataset.bytes").get<std::string>());
    const auto wires = nlohmann::json::parse(b.evaluate("document.getElementById('la').dataset.wires").get<std::string>());
    EXPECT_NE(page.text("la-bytes").find("uart0_rx (18): settimer 5\\rloaddt\\r"), std::string::npos) << page.text("la-bytes");

    // The same file as it stands, copied on the board's loop after writing out what it held
    // back (read while the loop writes, its last line may be half there).
    struct Snapshot {
        std::string path = vboard::testing::scratch_file("dump.vcd");
        ~Snapshot() { std::filesystem::remove(path); }
    } snapshot;
    run.on_board([&] {
        run.tools->flush();
        std::filesystem::copy_file(run.dump_path, snapshot.path, std::filesystem::copy_options::overwrite_existing);
        return 0;
    });

    // sigrok's decoders on the same file: one sample every ten cycles (1.6 MHz, 14 a bit).
    constexpr std::uint64_t kPsPerSample = 625'000;
    constexpr double kBitPs = 1e12 / 115108;
    // One run a line: sigrok-cli keeps the annotation choice of only some of several instances.
    for (const char* line : {"uart0_tx", "uart0_rx", "uart5_tx", "uart5_rx"}) {
        SCOPED_TRACE(line);
        const std::string out = vboard::testing::run_command("sigrok-cli -I vcd:downsample=625000 -i " + snapshot.path +
                                                             " -P uart:rx=" + line + ":baudrate=115200 -A uart=rx-data"
                                                             " --protocol-decoder-samplenum");
        const auto theirs = sigrok_bytes(out, "uart-1");
        ASSERT_TRUE(shown.contains(line));
        const auto& ours = shown[line];
        ASSERT_GT(theirs.size(), 5u) << out.substr(0, 400);
        ASSERT_EQ(ours.size(), theirs.size());
        for (std::size_t i = 0; i < theirs.size(); ++i) {
            EXPECT_EQ(ours[i][1].get<int>(), theirs[i].second) << "byte " << i;
            // sigrok marks a byte from its first data bit; the page from its start bit.
            const double ours_ps = ours[i][0].get<double>();
            const double theirs_ps = static_cast<double>(theirs[i].first * kPsPerSample);
            EXPECT_NEAR(ours_ps + kBitPs, theirs_ps, kBitPs) << "byte " << i;
        }
    }

    // The wires as the dump has them, by the tests' own reader of it.
    const auto dump = vboard::testing::read_vcd_file(snapshot.path);
    for (const auto& [name, full] : {std::pair{"PB0", "pins.PB0"}, std::pair{"PA7", "pins.PA7"}}) {
        SCOPED_TRACE(name);
        const auto& changes = dump.signals.at(full);
        ASSERT_TRUE(wires.contains(name));
        EXPECT_EQ(wires[name][0].get<int>(), static_cast<int>(changes.front().second)) << "level at the window's start";
        std::vector<std::pair<std::uint64_t, int>> expected;
        for (std::size_t i = 1; i < changes.size(); ++i)
            if (changes[i].first <= static_cast<std::uint64_t>(30e12)) expected.emplace_back(changes[i].first, static_cast<int>(changes[i].second));
        const auto& edges = wires[name][1];
        ASSERT_EQ(edges.size(), expected.size());
        ASSERT_GT(expected.size(), 10u);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(edges[i][0].get<std::uint64_t>(), expected[i].first) << "edge " << i;
            ASSERT_EQ(edges[i][1].get<int>(), expected[i].second) << "edge " << i;
        }
    }
    EXPECT_LT(dump.last_time, static_cast<std::uint64_t>((end + 0.1) * 1e12));

    // A window of a few milliseconds holds only the bytes that start in it.
    const auto& modem = shown["uart5_tx"];
    ASSERT_GT(modem.size(), 12u);
    const std::string typed = std::to_string(modem[10][0].get<double>() / 1e12 - 1e-6);  // six places
    const double from = std::stod(typed);
    const std::string before = b.evaluate("document.getElementById('la').dataset.window").get<std::string>();
    b.evaluate("document.getElementById('la-from').value = '" + typed + "'; document.getElementById('la-span').value = '0.001'");
    b.click("#la-capture");
    ASSERT_TRUE(page.shows("document.getElementById('la').dataset.window !== '" + before + "'", 60s));
    const auto narrow = nlohmann::json::parse(b.evaluate("document.getElementById('la').dataset.bytes").get<std::string>())["uart5_tx"];
    std::size_t in_window = 0;
    for (const auto& x : modem)
        if (x[0].get<double>() >= from * 1e12 && x[0].get<double>() < (from + 0.001) * 1e12) ++in_window;
    EXPECT_EQ(narrow.size(), in_window);
    ASSERT_FALSE(narrow.empty());
    EXPECT_EQ(narrow[0], modem[10]);
    EXPECT_TRUE(b.page_errors().empty()) << b.page_errors().front();
}

}  // namespace
}  // namespace sudora_test

namespace sudora_test {
namespace {

using namespace std::chrono_literals;

// A dump of a few minutes of a wash (tens of megabytes) downloads in the browser whole and as
// it is on disk, and the logic analyser reads a window of it. The times are printed as figures
// of this machine, not checked.
TEST(WebPanelDownloads, ALargeDumpDownloadsWholeAndUncompressedInTheBrowser) {
    ASSERT_FALSE(std::string(SUDORA_CHROMIUM).empty());
    WebPanelRun run({}, true);
    PageIn page(run.app->url());
    HeadlessBrowser& b = page.browser;
    b.click("#console");
    b.evaluate("document.getElementById('console').focus()");
    for (const auto& [line, shows] : {std::pair{"settimer 15", status_is("programme", "Normal")}, std::pair{"loaddt", status_is("detergent", "1")},
                                      std::pair{"door close", status_is("door", "Close")}, std::pair{"start", status_is("run", "Running")}}) {
        b.type(std::string(line) + "\r");
        ASSERT_TRUE(page.shows(shows)) << line;
    }
    b.click("#mode-fast");
    ASSERT_TRUE(page.shows("Number(document.body.dataset.sim) > 150", 600s));
    b.click("#mode-pause");
    ASSERT_TRUE(page.shows("document.body.dataset.paused === 'true'"));

    const auto got = b.evaluate(R"JS((async () => {
      const t0 = performance.now();
      const r = await fetch('download/run.vcd');
      const body = await r.arrayBuffer();
      return { ms: performance.now() - t0, bytes: body.byteLength, status: r.status,
               length: Number(r.headers.get('content-length')), encoding: r.headers.get('content-encoding') };
    })())JS");
    EXPECT_EQ(got["status"], 200);
    EXPECT_TRUE(got["encoding"].is_null()) << "compressed on the fly: " << got.dump();
    const double bytes = got["bytes"].get<double>();
    EXPECT_EQ(bytes, got["length"].get<double>());
    EXPECT_EQ(static_cast<std::uintmax_t>(bytes), std::filesystem::file_size(run.dump_path)) << "the whole dump, as on disk";
    const double ms = got["ms"].get<double>();
    std::printf("[ figure ] %.1f MB of value-change dump downloaded in the browser in %.0f ms (%.0f MB/s)\n", bytes / 1e6, ms,
                bytes / 1e3 / std::max(ms, 1.0));
    RecordProperty("dump_download_mb_per_s", std::to_string(bytes / 1e3 / std::max(ms, 1.0)));

    // The logic analyser on the same dump: a 30 s window in its middle.
    const auto t0 = std::chrono::steady_clock::now();
    b.evaluate("document.getElementById('la-from').value = '60'; document.getElementById('la-span').value = '30'");
    b.click("#la-capture");
    ASSERT_TRUE(page.shows("document.getElementById('la').dataset.window !== undefined", 120s)) << page.text("la-info");
    const double la_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("[ figure ] the logic analyser read a 30 s window of the %.1f MB dump in %.0f ms\n", bytes / 1e6, la_ms);
    EXPECT_NE(page.text("la-info").find("PD0 "), std::string::npos) << page.text("la-info");
    EXPECT_TRUE(b.page_errors().empty()) << b.page_errors().front();
}

}  // namespace
}  // namespace sudora_test
