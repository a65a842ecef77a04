// Turns the panel model into rows of plain text (ASCII only), plus a few spans that a terminal
// may colour. Pure: the same model and frame info always give the same rows, which is what the
// unit tests read and what a screen capture of the running panel shows.
#pragma once

#include <string>
#include <vector>

#include "view/panel_model.hpp"

namespace vboard::panel {

inline constexpr int kMinWidth = 80;
inline constexpr int kMinHeight = 24;

struct FrameInfo {
    int width = kMinWidth;
    int height = kMinHeight;
    double sim_seconds = 0;
    double speed_ratio = 0;   // simulated seconds per wall-clock second, measured
    double busy_share = -1;   // the core's awake share of recent cycles; negative: not known
    bool fast_forward = false;
    bool bouncing = false;    // the buttons' contacts bounce
    bool help = false;
    std::string console_note;  // e.g. "UART0 on /dev/pts/4": the console pane then says so
    std::string stopped;       // why the board stopped (fault, end of run); empty while running
    std::string image;         // the image's file name, for the title
};

enum class Style { Plain, LcdGlass, LedColour, Alert, Dim };

struct Span {
    int row = 0, col = 0, len = 0;
    Style style = Style::Plain;
    bool r = false, g = false, b = false;  // for LedColour
};

struct Frame {
    std::vector<std::string> rows;  // exactly `height` rows of exactly `width` characters
    std::vector<Span> spans;
    // Where the terminal's own cursor goes: the LCD's cursor, when the display is on.
    int cursor_row = -1, cursor_col = -1;
};

Frame render(const view::PanelModel& model, const FrameInfo& info);

// "H:MM:SS.s" of simulated time.
std::string format_sim_time(double seconds);
// "H:MM:SS", for the lists of messages and uploads.
std::string format_list_time(double seconds);

// The seven-segment text as the eye sees it ("12.3": a '.' lights the point of the position
// before it) drawn three rows high, four columns a position.
std::vector<std::string> seven_segment_art(const std::string& text);

// The key legend as shown on the bottom row and in the help box.
std::vector<std::string> help_lines();

}  // namespace vboard::panel
