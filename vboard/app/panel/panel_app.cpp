/*
 * Each pass of the loop feeds keys and pseudo-terminal bytes to the board, advances it towards the
 * wall clock and redraws at most every 40 ms. What the board does comes back through an observer
 * on the event log, which updates the session's model and copies console output to the
 * pseudo-terminal.
 */
#include "panel/panel_app.hpp"

#include <chrono>
#include <cstdio>
#include <memory>

#include "panel/terminal.hpp"

namespace vboard::panel {

std::string no_terminal_help(const std::string& program) {
    return program +
           ": no terminal in the foreground (standard input or output is not a terminal, or\n"
           "the program runs in the background), so there is no front panel to draw.\n"
           "Run it from a terminal for the panel, or run without one:\n"
           "  --for SECONDS     run that much simulated time at full speed, then stop\n"
           "  --script FILE     inputs at simulated times (buttons, text typed on the console)\n"
           "  --events FILE|-   write the JSON-lines event log (LCD, digits, LED, motor,\n"
           "                    console, modem, messages, uploads, faults)\n"
           "  --gdb PORT        a GDB server; without --for the board then runs in real\n"
           "                    time with nothing drawn, until the debugger kills the run\n"
           "e.g.  " + program + " --for 60 --script wash.txt --events - IMAGE.elf\n"
           "The README describes the script and event formats.\n";
}

int run_panel(PanelBoard& board, EventLog& log, SessionOptions options, PtyConsole* pty,
              const std::function<bool()>& interlude) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    // Seconds since this call began, from a steady clock, so a change of the system time does not
    // disturb the pacing.
    auto wall = [t0] { return std::chrono::duration<double>(Clock::now() - t0).count(); };

    if (pty != nullptr) {
        options.console_keys = false;
        if (options.console_note.empty()) options.console_note = "on " + pty->path();
    }
    PanelSession session(board, options);

    // The log keeps its observers for its whole life; this one goes quiet when the panel ends.
    auto live = std::make_shared<bool>(true);
    // The flag is captured as a shared pointer and so outlives this call; `session` is captured by
    // reference and must not be touched once the flag is false.
    log.observe([live, &session, pty](const Event& e) {
        if (!*live) return;
        session.model().apply(e);
        if (pty != nullptr && e.type == "console_tx") {
            auto it = e.fields.find("byte");
            if (it != e.fields.end() && it->is_number_integer())
                pty->write(static_cast<std::uint8_t>(it->get<int>()));
        }
    });

    int status = 0;
    std::string stop_reason;
    {
        // The terminal lives only in this block, so it is destroyed before the stop reason goes to
        // stderr.
        Terminal term;
        constexpr double kFrameSeconds = 0.04;
        session.start(wall());
        // With -1 the first pass draws at once, since wall() starts near 0.
        double last_draw = -1;
        while (!session.quit() && !term.signalled()) {
            if (interlude) {
                const double before = wall();
                if (!interlude()) break;
                // Real time goes on from the end of a halt, without a burst to catch up.
                if (wall() - before > kFrameSeconds) session.start(wall());
            }
            for (int ch : term.keys()) session.key(ch, wall());
            // Bytes are read even when the board has stopped, and then dropped.
            if (pty != nullptr)
                for (std::uint8_t b : pty->read_available())
                    if (!session.stopped()) board.type_console(b);
            session.advance(wall(), kFrameSeconds, wall);
            if (wall() - last_draw >= kFrameSeconds) {
                term.draw(session.frame(term.width(), term.height()));
                last_draw = wall();
            }
            // Fast-forward skips the wait to give the board all the time; a stopped board waits
            // even then, or the loop would spin.
            if (!session.fast_forward() || session.stopped())
                term.wait(5, pty != nullptr ? pty->fd() : -1);
        }
        // The loop condition does not test for a stop, so the status is settled only here, after
        // the loop has ended.
        if (session.stopped()) {
            status = 1;
            stop_reason = board.stop_reason();
        }
    }
    *live = false;
    if (!stop_reason.empty()) std::fprintf(stderr, "stopped: %s\n", stop_reason.c_str());
    return status;
}

}  // namespace vboard::panel
