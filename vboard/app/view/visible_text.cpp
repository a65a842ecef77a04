/*
 * Spells raw bytes as printable text and cuts lines to a width. One byte can become up to six
 * characters, as 0x7F does, so a line is spelled first and cut afterwards.
 */
#include "view/visible_text.hpp"

#include <cstdio>

namespace vboard::view {

std::string visible_byte(unsigned char b) {
    switch (b) {
        case '\r': return "\\r";
        case '\n': return "\\n";
        case '\t': return "\\t";
        case 0x7F: return "<DEL>";
        default: break;
    }
    if (b < 0x20) return {'^', static_cast<char>('@' + b)};
    if (b >= 0x80) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", b);
        return buf;
    }
    return std::string(1, static_cast<char>(b));
}

std::string visible(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) out += visible_byte(static_cast<unsigned char>(c));
    return out;
}

std::string fit(std::string_view text, std::size_t width) {
    if (text.size() <= width) return std::string(text);
    if (width == 0) return {};
    // "abcdef" at width 4 becomes "abc$"; the return for width 0 above keeps width - 1 from
    // wrapping round.
    std::string out(text.substr(0, width - 1));
    out.push_back(kCutMarker);
    return out;
}

}  // namespace vboard::view
