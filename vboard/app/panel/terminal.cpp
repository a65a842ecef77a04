/*
 * Paints rendered frames through curses and gathers the keyboard, the stop signals and one extra
 * descriptor into a single wait. wait() consumes nothing: keys() then drains what was typed,
 * signalled() looks for a signal and draw() repaints the whole screen. colours_, set once in the
 * constructor, decides whether spans are marked by colour pairs or by reverse video.
 */
#include "panel/terminal.hpp"

#include <curses.h>
#include <poll.h>
#include <unistd.h>

namespace vboard::panel {

namespace {
// Starts at 1 because curses keeps pair 0 for the default colours, which colour_pair_for returns
// for spans without a pair of their own.
enum Pair : short { kLcd = 1, kAlert, kRed, kGreen, kBlue, kYellow, kMagenta, kCyan, kWhite };
}  // namespace

Terminal::Terminal() {
    initscr();
    raw();      // Ctrl-C, Ctrl-Q and friends arrive as keys
    noecho();
    nonl();     // Enter arrives as CR, as a serial terminal sends it
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    // curses holds an ESC back to see whether a function key's sequence follows; 25 ms keeps a
    // lone Escape from lagging.
    set_escdelay(25);
    if (has_colors()) {
        start_color();
        use_default_colors();
        init_pair(kLcd, COLOR_BLACK, COLOR_GREEN);
        init_pair(kAlert, COLOR_WHITE, COLOR_RED);
        init_pair(kRed, COLOR_WHITE, COLOR_RED);
        init_pair(kGreen, COLOR_BLACK, COLOR_GREEN);
        init_pair(kBlue, COLOR_WHITE, COLOR_BLUE);
        init_pair(kYellow, COLOR_BLACK, COLOR_YELLOW);
        init_pair(kMagenta, COLOR_WHITE, COLOR_MAGENTA);
        init_pair(kCyan, COLOR_BLACK, COLOR_CYAN);
        init_pair(kWhite, COLOR_BLACK, COLOR_WHITE);
        colours_ = true;
    }
}

Terminal::~Terminal() {
    curs_set(1);
    endwin();
}

int Terminal::width() const { return COLS; }
int Terminal::height() const { return LINES; }

std::vector<int> Terminal::keys() {
    std::vector<int> out;
    // Ends without blocking because nodelay makes getch return ERR once no input is left.
    for (int ch; (ch = getch()) != ERR;) out.push_back(ch);
    return out;
}

int Terminal::colour_pair_for(const Span& s) const {
    switch (s.style) {
        case Style::LcdGlass: return kLcd;
        case Style::Alert: return kAlert;
        case Style::LedColour:
            // A channel counts as lit at any value but 0, and the fullest mixes are tested first:
            // r and g lit with b at 0 gives kYellow, where testing r alone first would give kRed.
            if (s.r && s.g && s.b) return kWhite;
            if (s.r && s.g) return kYellow;
            if (s.r && s.b) return kMagenta;
            if (s.g && s.b) return kCyan;
            if (s.r) return kRed;
            if (s.g) return kGreen;
            if (s.b) return kBlue;
            return 0;
        default: return 0;
    }
}

void Terminal::draw(const Frame& f) {
    erase();
    for (std::size_t r = 0; r < f.rows.size(); ++r)
        mvaddnstr(static_cast<int>(r), 0, f.rows[r].c_str(), static_cast<int>(f.rows[r].size()));
    for (const Span& s : f.spans) {
        attr_t attr = A_NORMAL;
        if (s.style == Style::Dim) attr = A_DIM;
        if (s.style == Style::Alert) attr = A_BOLD;
        const int pair = colours_ ? colour_pair_for(s) : 0;
        if (!colours_ && (s.style == Style::LcdGlass || s.style == Style::Alert)) attr = A_REVERSE;
        // Changes the attributes of cells already on the screen, so the rows have to be written
        // before the spans.
        mvchgat(s.row, s.col, s.len, attr, static_cast<short>(pair), nullptr);
    }
    if (f.cursor_row >= 0) {
        curs_set(1);
        // Comes after the drawing calls, since they move the cursor too.
        move(f.cursor_row, f.cursor_col);
    } else {
        curs_set(0);
    }
    refresh();
}

void Terminal::wait(int ms, int extra_fd) {
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {signals_.fd(), POLLIN, 0}, {extra_fd, POLLIN, 0}};
    ::poll(fds, extra_fd >= 0 ? 3 : 2, ms);
}

bool Terminal::signalled() { return signals_.arrived() != 0; }

}  // namespace vboard::panel
