// The cloud channel update service: key check, rate limit, form decoding and redaction.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "parts/cloud_service.hpp"

namespace vboard {
namespace {

// Checks how the cloud update service answers form posts, records them and logs them. Each service
// test builds a Scheduler, an EventLog on that clock and a CloudService on both, then sends
// requests and reads the reply, the stored update and the logged event. Simulated time moves only
// where a test advances the clock. The last test calls the redaction function directly, with no
// service.
constexpr const char* kKey = "ABCDEFGH12345678";

// One request and its outcome; an entry of 0 means the update was refused.
struct Post {
    double at_s;
    const char* body;
    long entry;  // expected answer
    bool key_ok;
};

TEST(CloudService, AcceptsTheRightKeyAtMostOncePer15Seconds) {
    Scheduler clock;
    EventLog log{clock};
    CloudService cloud{clock, log, CloudConfig{"api.example.net", kKey}};
    const std::vector<Post> posts = {
        {0.0, "api_key=ABCDEFGH12345678&field1=1", 1, true},
        {14.999, "api_key=ABCDEFGH12345678&field1=1", 0, true},   // too soon after entry 1
        {15.0, "api_key=ABCDEFGH12345678&field1=1", 2, true},
        {40.0, "api_key=ABCDEFGH1234567X&field1=1", 0, false},    // wrong key ...
        {40.5, "api_key=ABCDEFGH12345678&field1=2", 3, true},     // ... does not start the interval
        {50.0, "api_key=abcdefgh12345678&field1=2", 0, false},    // keys are compared exactly
        {70.0, "field1=2&field2=1", 0, false},                    // no key at all
        {80.0, "api_key=&field1=2", 0, false},
        {90.0, "field1=3&api_key=ABCDEFGH12345678", 4, true},     // order of fields is free
    };
    for (const auto& p : posts) {
        // The time is absolute, so the rows must stay in ascending order.
        clock.advance_to(cycles_from_seconds(p.at_s));
        const auto reply = cloud.request("POST", "api.example.net", "/update", p.body);
        // A refusal shows only in the body, "0"; the HTTP status stays 200 even for a wrong key.
        EXPECT_EQ(reply.status, 200) << p.at_s;
        EXPECT_EQ(reply.body, std::to_string(p.entry)) << p.at_s;
        EXPECT_EQ(cloud.updates().back().key_ok, p.key_ok) << p.at_s;
    }
    // Refused posts are logged too, one event for each row.
    EXPECT_EQ(log.of_type("upload").size(), posts.size());
}

TEST(CloudService, RecordsTheEightFieldsDecodedAndNothingElse) {
    Scheduler clock;
    EventLog log{clock};
    CloudService cloud{clock, log, CloudConfig{"api.example.net", kKey}};
    // Decoding turns "a+b" into "a b" and "%41%3d" into "A=", while the "%" ending "50%" has no
    // hex digits after it and stays. The names field9 and status are dropped.
    cloud.request("POST", "api.example.net", "/update",
                  "api_key=ABCDEFGH12345678&field1=a+b&field8=%41%3d&field9=x&status=hi&field2=50%");
    const auto& u = cloud.updates().at(0);
    EXPECT_EQ(u.fields, (std::map<std::string, std::string>{{"field1", "a b"}, {"field8", "A="}, {"field2", "50%"}}));
    const auto e = log.of_type("upload").at(0);
    EXPECT_EQ(e.fields["host"], "api.example.net");
    EXPECT_EQ(e.fields["path"], "/update");
    EXPECT_EQ(e.fields["fields"]["field8"], "A=");
    EXPECT_EQ(e.fields["entry"], 1);
    EXPECT_EQ(e.to_json().dump().find(kKey), std::string::npos);
}

TEST(CloudService, AnswersOnlyForItsHostAndPath) {
    Scheduler clock;
    EventLog log{clock};
    CloudService cloud{clock, log, CloudConfig{"api.example.net", kKey}};
    EXPECT_TRUE(cloud.serves("API.Example.NET"));
    // The whole host name must match, so a longer name that merely starts with it is refused.
    EXPECT_FALSE(cloud.serves("api.example.net.evil"));
    EXPECT_EQ(cloud.request("POST", "api.example.net", "/other", "api_key=ABCDEFGH12345678").status, 404);
    EXPECT_EQ(cloud.request("PUT", "api.example.net", "/update", "api_key=ABCDEFGH12345678").status, 405);
    // Entry 1 here shows that the 404 and 405 requests, despite their right key, neither used up a
    // number nor started the 15-second interval.
    EXPECT_EQ(cloud.request("GET", "api.example.net", "/update", "api_key=ABCDEFGH12345678&field1=7").body, "1");
    EXPECT_EQ(cloud.last_entry(), 1);
}

TEST(CloudService, BytesOutsideAsciiAreLoggedAsEscapes) {
    Scheduler clock;
    EventLog log{clock};
    CloudService cloud{clock, log, CloudConfig{"api.example.net", kKey}};
    cloud.request("POST", "api.example.net", "/update", "api_key=ABCDEFGH12345678&field1=%AB%C3&field2=\xFF");
    EXPECT_EQ(cloud.updates().at(0).fields.at("field1"), "\xAB\xC3");  // the record keeps the bytes
    std::string dumped;
    ASSERT_NO_THROW(dumped = log.events().back().to_json().dump());
    // The log text holds one backslash per escape, and JSON doubles it, hence two in this raw
    // string.
    EXPECT_NE(dumped.find(R"(\\xAB\\xC3)"), std::string::npos) << dumped;
    EXPECT_EQ(loggable("Wash Start\r\n"), "Wash Start\r\n");
}

struct Redaction {
    const char* in;
    const char* out;
};

TEST(RedactSecrets, HidesEveryCopyOfTheKey) {
    // An api_key value is hidden whatever it is, even empty, up to the next "&" or quote; the
    // configured key is also hidden where it stands alone.
    const Redaction cases[] = {
        {"api_key=ABCDEFGH12345678&field1=1", "api_key=<redacted>&field1=1"},
        {"AT+HTTPPARA=\"URL\",\"h/update?api_key=XYZ\"", "AT+HTTPPARA=\"URL\",\"h/update?api_key=<redacted>\""},
        {"a=1&api_key=K1&b=2&api_key=K2", "a=1&api_key=<redacted>&b=2&api_key=<redacted>"},
        {"key ABCDEFGH12345678 said twice ABCDEFGH12345678", "key <redacted> said twice <redacted>"},
        {"api_key=", "api_key=<redacted>"},
        {"nothing secret", "nothing secret"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in, kKey), c.out) << c.in;
}

}  // namespace
}  // namespace vboard
