// The cloud channel update service as the modem's HTTP client reaches it: POST (or GET) /update
// with form-encoded api_key and field1..field8. The answer body is the new entry id, or "0" when
// the update is refused: a wrong key, or an update sooner than the minimum interval after the
// last accepted one.
//
// The write key is a secret. It is compared here and never stored in a record, an event or a
// message; events carry only whether it matched ("key_ok").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/event_log.hpp"

namespace vboard {

struct CloudConfig {
    std::string host;        // the update host the service answers for
    std::string write_key;   // the channel's write key
    Cycle min_interval = cycles_from_seconds(15.0);
};

struct HttpReply {
    int status = 0;      // HTTP status code
    std::string body;
};

// One request that reached the service.
struct CloudUpdate {
    Cycle cycle = 0;
    std::string method;
    std::string host;
    std::string path;
    std::map<std::string, std::string> fields;  // field1..field8 as sent (decoded)
    bool key_ok = false;
    int status = 0;
    long entry = 0;     // the entry id answered, 0 when refused
};

class CloudService {
public:
    CloudService(const Scheduler& clock, EventLog& log, CloudConfig config);

    // Whether the name resolves to this service (case-insensitive, as DNS names are).
    bool serves(std::string_view host) const;

    // One request; `body` is the form-encoded request data (POST) or the query (GET).
    HttpReply request(std::string_view method, std::string_view host, std::string_view path,
                      std::string_view body);

    const std::vector<CloudUpdate>& updates() const { return updates_; }
    long last_entry() const { return last_entry_; }
    const CloudConfig& config() const { return config_; }
    // The host and key to answer for from now on (the board sets those of each image it loads).
    void set_account(std::string host, std::string write_key);

private:
    const Scheduler& clock_;
    EventLog& log_;
    CloudConfig config_;
    long last_entry_ = 0;
    Cycle last_accepted_ = 0;
    bool any_accepted_ = false;
    std::vector<CloudUpdate> updates_;
};

// Decodes application/x-www-form-urlencoded text ("a=1&b=x+y%21") into its pairs, in order.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body);

// Replaces the value of every api_key=... in the text, and every verbatim copy of `key` when it
// is not empty, by "<redacted>", so that the text can be logged.
std::string redact_secrets(std::string_view text, std::string_view key = {});

// The text as the event log can carry it: bytes outside 7-bit ASCII (a damaged byte on the line,
// a percent-decoded value) become "\xNN", since the log is UTF-8 JSON.
std::string loggable(std::string_view text);

}  // namespace vboard
