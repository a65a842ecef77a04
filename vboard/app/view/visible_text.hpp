// How every pane of the panel shows bytes that are not printable text, and how a line that does
// not fit its pane is cut. One spelling everywhere, so that a backspace typed on the console
// looks the same in the console, in the controller's line and in the modem dialogue.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vboard::view {

// The mark at the end of a line cut to fit its pane (as a text terminal's editor marks one).
inline constexpr char kCutMarker = '$';

// A control byte as the panel shows it: "\r", "\n", "\t", "<DEL>" for 0x7F, "^@".."^_" for
// the other C0 bytes (backspace is "^H", escape "^["), "\xHH" for bytes from 0x80. A printable
// byte shows as itself.
std::string visible_byte(unsigned char b);
std::string visible(std::string_view bytes);

// `text` when it fits in `width` columns; else its first width-1 columns and the cut marker.
std::string fit(std::string_view text, std::size_t width);

}  // namespace vboard::view
