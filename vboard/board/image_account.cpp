/*
 * Searches the raw bytes of an image's segments for two C strings and returns the first
 * well-formed match of each. The two finders work alike: they walk every occurrence of a fixed
 * prefix and accept the first whose following bytes pass a check. What is not found stays nullopt.
 */
#include "board/image_account.hpp"

#include <algorithm>
#include <string_view>

namespace vboard {

namespace {

constexpr std::string_view kKeyPrefix = "api_key=";
constexpr std::size_t kKeyLength = 16;
constexpr std::string_view kUrlPrefix = "AT+HTTPPARA=\"URL\",\"";
constexpr std::string_view kUrlSuffix = "/update\"";

bool is_key_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

bool is_host_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

// The key of the first `api_key=` that is followed by exactly 16 key characters and the string's
// terminating NUL (other copies of the name, such as the console's mask, end right after it).
std::optional<std::string> find_key(std::string_view bytes) {
    for (auto at = bytes.find(kKeyPrefix); at != std::string_view::npos; at = bytes.find(kKeyPrefix, at + 1)) {
        const auto value = bytes.substr(at + kKeyPrefix.size());
        // At least 17 bytes must follow the prefix, or reading the NUL at index 16 would run past
        // the segment.
        if (value.size() > kKeyLength && value[kKeyLength] == '\0' &&
            std::all_of(value.begin(), value.begin() + kKeyLength, is_key_char))
            return std::string(value.substr(0, kKeyLength));
    }
    return std::nullopt;
}

// The suffix search runs on to the segment's end, so a prefix without its own suffix may span
// unrelated bytes; the character test turns those down. `a.b/update"` after the prefix gives
// `a.b`, while `a.b:80/update"` is passed over because of the colon.
std::optional<std::string> find_host(std::string_view bytes) {
    for (auto at = bytes.find(kUrlPrefix); at != std::string_view::npos; at = bytes.find(kUrlPrefix, at + 1)) {
        const auto rest = bytes.substr(at + kUrlPrefix.size());
        const auto end = rest.find(kUrlSuffix);
        if (end == 0 || end == std::string_view::npos) continue;
        const auto host = rest.substr(0, end);
        if (std::all_of(host.begin(), host.end(), is_host_char)) return std::string(host);
    }
    return std::nullopt;
}

}  // namespace

ImageAccount read_image_account(const ElfImage& image) {
    ImageAccount account;
    for (const auto& segment : image.segments()) {
        const std::string_view bytes(reinterpret_cast<const char*>(segment.bytes.data()), segment.bytes.size());
        // Each value is kept from the first segment that has it, and a string split across two
        // segments is not found.
        if (!account.write_key) account.write_key = find_key(bytes);
        if (!account.update_host) account.update_host = find_host(bytes);
    }
    return account;
}

}  // namespace vboard
