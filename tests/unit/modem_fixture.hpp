// A modem on a fake serial port with a cloud service behind it, and helpers to hold an AT
// dialogue with it in simulated time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "fake_serial_port.hpp"
#include "parts/cloud_service.hpp"
#include "parts/modem.hpp"

namespace vboard::testing {

inline constexpr const char* kTestKey = "ABCDEFGH12345678";
inline constexpr const char* kTestHost = "api.example.net";

class ModemTest : public ::testing::Test {
protected:
    Scheduler clock;
    EventLog log{clock};
    CloudService cloud{clock, log, CloudConfig{kTestHost, kTestKey}};
    FakeSerialPort port{clock};
    std::optional<Modem> modem;

    // A modem without its power-up messages (most tests are about one exchange).
    static ModemConfig quiet() {
        ModemConfig c;
        c.power_up_messages = false;
        c.secret = kTestKey;
        return c;
    }

    void SetUp() override { make(quiet()); }

    void make(ModemConfig config) {
        modem.reset();
        modem.emplace(clock, port, log, &cloud, std::move(config));
    }

    void advance_ms(double ms) { clock.advance_to(clock.now() + cycles_from_ms(ms)); }

    // The chip sends `bytes`; returns what the modem sent back within `ms` from now.
    std::string say(std::string_view bytes, double ms = 50) {
        port.chip_sends(bytes);
        advance_ms(ms);
        return port.take();
    }
    std::string command(std::string_view line, double ms = 50) { return say(std::string(line) + "\r", ms); }

    // Brings the modem to an open bearer and a started HTTP service with the URL set.
    void http_ready(const std::string& url = std::string(kTestHost) + "/update") {
        ASSERT_EQ(command("AT+CGATT=1", 1000), "AT+CGATT=1\r\r\nOK\r\n");
        ASSERT_EQ(command("AT+SAPBR=1,1", 3000), "AT+SAPBR=1,1\r\r\nOK\r\n");
        ASSERT_EQ(command("AT+HTTPINIT"), "AT+HTTPINIT\r\r\nOK\r\n");
        ASSERT_EQ(command("AT+HTTPPARA=\"CID\",1"), "AT+HTTPPARA=\"CID\",1\r\r\nOK\r\n");
        ASSERT_EQ(command("AT+HTTPPARA=\"URL\",\"" + url + "\""), "AT+HTTPPARA=\"URL\",\"" + url + "\"\r\r\nOK\r\n");
    }

    // The body the controller posts: key and four one-to-four character fields.
    static std::string body(const std::string& key, const char* f1 = "1", const char* f4 = "0600") {
        return "api_key=" + key + "&field1=" + f1 + "&field2=2&field3=2&field4=" + f4;
    }
};

}  // namespace vboard::testing
