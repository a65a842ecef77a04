// NAME=TIME, as --modem-delay and the modem's delay faults write it: one reader, one limit (a
// day), so that an option and a fault plan accept and refuse the same times.
#include <gtest/gtest.h>

#include <string>

#include "core/sim_time.hpp"
#include "panel/modem_options.hpp"
#include "parts/modem_faults.hpp"

namespace {

using vboard::cycles_from_seconds;

TEST(NamedDelay, SplitsAtTheLastEqualsSignAndReadsTheTime) {
    std::string error;
    const auto a = vboard::parse_named_delay("sms_delivery=20s", error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->name, "sms_delivery");
    EXPECT_EQ(a->delay, cycles_from_seconds(20));
    const auto b = vboard::parse_named_delay("AT+SAPBR=1,1=1500ms", error);
    ASSERT_TRUE(b) << error;
    EXPECT_EQ(b->name, "AT+SAPBR=1,1");
    EXPECT_EQ(b->delay, cycles_from_seconds(1.5));
    for (const char* bad : {"sms_delivery", "=5s", "sms_delivery=", "sms_delivery=-1", "sms_delivery=5 s", "sms_delivery=x"})
        EXPECT_FALSE(vboard::parse_named_delay(bad, error)) << bad;
}

// The option and the fault plan agree at the limit: a day is a delay, a day and a second is not.
TEST(NamedDelay, TheModemDelayOptionAndTheDelayFaultShareTheLimitOfADay) {
    struct Case {
        const char* time;
        bool accepted;
    };
    for (const Case& c : {Case{"86400", true}, Case{"86400s", true}, Case{"86400000ms", true}, Case{"86401", false},
                          Case{"86400001ms", false}, Case{"1e9", false}}) {
        vboard::ModemTiming timing;
        const std::string option_error = vboard::panel::apply_modem_delay(std::string("sms_delivery=") + c.time, timing);
        EXPECT_EQ(option_error.empty(), c.accepted) << c.time << ": " << option_error;
        const auto by_name = vboard::parse_modem_faults(std::string("delay:sms_delivery=") + c.time);
        EXPECT_EQ(by_name.plan.has_value(), c.accepted) << c.time << ": " << by_name.error;
        const auto by_command = vboard::parse_modem_faults(std::string("delay:AT+CMGS=") + c.time);
        EXPECT_EQ(by_command.plan.has_value(), c.accepted) << c.time << ": " << by_command.error;
    }
}

}  // namespace
