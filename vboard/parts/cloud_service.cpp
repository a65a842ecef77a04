/*
 * Answers form-encoded channel updates and keeps a record of each request, whatever its outcome. A
 * request is checked for path, then method, then key and interval; only one that passes them all
 * takes the next entry number and restarts the interval. The body goes through parse_form, and the
 * field values are redacted and then escaped before they reach the event log. Time comes from the
 * scheduler's cycle count, so the interval is measured in simulated time.
 */
#include "parts/cloud_service.hpp"

#include <cctype>

namespace vboard {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
    // casts.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Returns -1 for a character that is no hex digit, which url_decode uses as its test.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "x+y%21" becomes "x y!". An escape cut short by the end of the text, such as "%2", is copied
// unchanged.
std::string url_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];  // a stray '%' stays as it is
        }
    }
    return out;
}

}  // namespace

// Splits before decoding, so an encoded %26 or %3D stays inside its name or value. Empty items are
// skipped, an item without '=' gets an empty value, and only the first '=' divides. Repeated names
// are all kept.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t pos = 0;
    while (pos <= body.size()) {
        auto amp = body.find('&', pos);
        if (amp == std::string_view::npos) amp = body.size();
        const auto item = body.substr(pos, amp - pos);
        if (!item.empty()) {
            const auto eq = item.find('=');
            if (eq == std::string_view::npos)
                pairs.emplace_back(url_decode(item), std::string{});
            else
                pairs.emplace_back(url_decode(item.substr(0, eq)), url_decode(item.substr(eq + 1)));
        }
        // With no '&' left, amp is the body's size, so this steps past it and ends the loop.
        pos = amp + 1;
    }
    return pairs;
}

std::string redact_secrets(std::string_view text, std::string_view key) {
    static constexpr std::string_view kMark = "<redacted>";
    std::string out(text);
    if (!key.empty()) {
        // The search resumes after the inserted mark, so a key that happens to occur within the
        // mark's own text cannot match again and loop forever.
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + kMark.size()))
            out.replace(at, key.size(), kMark);
    }
    static constexpr std::string_view kName = "api_key=";
    for (std::size_t at = 0; (at = out.find(kName, at)) != std::string::npos;) {
        const std::size_t value = at + kName.size();
        std::size_t end = value;
        while (end < out.size() && out[end] != '&' && out[end] != '\r' && out[end] != '\n' && out[end] != '"' &&
               out[end] != ' ')
            ++end;
        // A value the first pass already replaced is left alone. An empty value also gets the
        // mark: "api_key=&a=1" becomes "api_key=<redacted>&a=1".
        if (out.compare(value, end - value, kMark) != 0) out.replace(value, end - value, kMark);
        at = value + kMark.size();
    }
    return out;
}

std::string loggable(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            // Byte 0xE9 becomes the four characters \xE9. A backslash already in the text is not
            // escaped.
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

CloudService::CloudService(const Scheduler& clock, EventLog& log, CloudConfig config)
    : clock_(clock), log_(log), config_(std::move(config)) {}

void CloudService::set_account(std::string host, std::string write_key) {
    config_.host = std::move(host);
    config_.write_key = std::move(write_key);
}

bool CloudService::serves(std::string_view host) const { return iequals(host, config_.host); }

HttpReply CloudService::request(std::string_view method, std::string_view host, std::string_view path,
                                std::string_view body) {
    CloudUpdate u;
    u.cycle = clock_.now();
    u.method = std::string(method);
    u.host = std::string(host);
    u.path = std::string(path);

    HttpReply reply;
    if (path != "/update") {
        reply = {404, "Not Found"};
    } else if (method != "POST" && method != "GET") {
        reply = {405, "Method Not Allowed"};
    } else {
        bool key_seen = false;
        for (auto& [name, value] : parse_form(body)) {
            if (name == "api_key") {
                key_seen = true;
                // An empty configured key matches nothing, not even an empty api_key. If the name
                // is repeated, the last value decides.
                u.key_ok = !config_.write_key.empty() && value == config_.write_key;
            } else if (name.size() == 6 && name.starts_with("field") && name[5] >= '1' && name[5] <= '8') {
                u.fields[name] = value;
            }
        }
        if (!key_seen) u.key_ok = false;
        // The any_accepted_ flag lets the first update through however early it comes. A refused
        // update leaves last_accepted_ alone, so retrying does not prolong the wait, and one
        // arriving exactly min_interval later is accepted.
        const bool too_soon = any_accepted_ && u.cycle - last_accepted_ < config_.min_interval;
        if (u.key_ok && !too_soon) {
            u.entry = ++last_entry_;
            last_accepted_ = u.cycle;
            any_accepted_ = true;
        }
        // A refusal for key or interval is still status 200; the body "0" tells it apart, as
        // u.entry keeps its initial zero.
        reply = {200, std::to_string(u.entry)};
    }
    u.status = reply.status;

    nlohmann::json fields = nlohmann::json::object();
    // Redaction comes first because escaping would alter any non-ASCII bytes of the key and the
    // verbatim search would then miss it.
    for (const auto& [name, value] : u.fields) fields[loggable(name)] = loggable(redact_secrets(value, config_.write_key));
    log_.emit("upload", {{"host", loggable(u.host)},
                         {"path", loggable(u.path)},
                         {"method", loggable(u.method)},
                         {"fields", fields},
                         {"status", u.status},
                         {"entry", u.entry},
                         {"key_ok", u.key_ok}});
    // The record is moved away, so the event above has to be emitted before this.
    updates_.push_back(std::move(u));
    return reply;
}

}  // namespace vboard
