// The web front panel in a real browser (Debian's Chromium, headless): a wash typed on the page's
// console, the controller's pause/resume button pressed with the mouse and from the keyboard, and
// at each step, with simulated time paused from the page, what the page shows checked against
// the board's own parts at that very cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "../support/headless_browser.hpp"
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
        vboard::Board& b = run.board;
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

class WebPanelBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(SUDORA_CHROMIUM).empty()) FAIL() << "chromium not found (scripts/bootstrap.sh installs it)";
        browser.emplace(SUDORA_CHROMIUM);
        browser->navigate(run.app->url());
        ASSERT_TRUE(browser->wait_for("Number(document.body.dataset.sim) > 0.2", seconds(20))) << "no state reached the page";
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
        ASSERT_TRUE(browser->wait_for(what, timeout)) << "the page never showed: " << what << "\n"
                                                      << browser->evaluate(kPageShows).dump();
    }

    WebPanelRun run;
    std::optional<HeadlessBrowser> browser;
};

TEST_F(WebPanelBrowser, AWashTypedOnThePagePausedAndResumedShowsWhatTheBoardShows) {
    const auto status = [](const char* field) { return std::string("document.getElementById('st-") + field + "').textContent"; };
    browser->click("#console");
    // One line at a time, each taken (the LCD says so) before the next, as an operator would.
    browser->type("settimer 5\r");
    wait_page(status("error") + " === '0' && document.getElementById('console').textContent.includes('settimer 5')");
    browser->type("loaddt\r");
    wait_page(status("detergent") + " === '1'");
    browser->type("door close\r");
    wait_page(status("door") + " === 'Close'");
    browser->type("start\r");
    wait_page(status("run") + " === 'Running'");

    // Fast-forward to the first upload: the start's text message is there too by then.
    browser->click("#mode-fast");
    wait_page("document.querySelectorAll('#uploads tbody tr').length >= 1 && document.querySelectorAll('#messages li').length >= 1");
    expect_page_shows_board("Running", 1);

    // The pause/resume button held with the mouse: the wash pauses.
    browser->click("#mode-realtime");
    browser->mouse("#pf0", true);
    wait_page("document.getElementById('pf0').classList.contains('down')", seconds(10));
    browser->mouse("#pf0", false);
    wait_page(status("run") + " === 'Paused'", seconds(30));
    expect_page_shows_board("Paused", 2);

    // F2 held on the keyboard presses it again: the wash resumes.
    browser->click("#mode-realtime");
    browser->function_key("F2", 113, true);
    wait_page("document.getElementById('pf0').classList.contains('down')", seconds(10));
    browser->function_key("F2", 113, false);
    wait_page(status("run") + " === 'Running'", seconds(30));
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
