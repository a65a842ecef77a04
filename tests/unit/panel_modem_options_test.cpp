// The modem's delays as the command line sets them.
#include <gtest/gtest.h>

#include "panel/modem_options.hpp"

namespace vboard::panel {
namespace {

TEST(ModemDelayOption, SetsTheNamedDelayAndRejectsBadInputWithoutChangingAnything) {
    ModemTiming t;
    // The result is the error text, so an empty string means the delay was stored.
    EXPECT_EQ(apply_modem_delay("sms_delivery=20s", t), "");
    EXPECT_EQ(t.sms_delivery, cycles_from_seconds(20));
    EXPECT_EQ(apply_modem_delay("bearer_open=1500ms", t), "");
    EXPECT_EQ(t.bearer_open, cycles_from_ms(1500));
    // A number without a unit counts as seconds: 0.25 becomes 250 ms.
    EXPECT_EQ(apply_modem_delay("simple=0.25", t), "");
    EXPECT_EQ(t.simple, cycles_from_ms(250));
    // Zero is a valid delay, unlike the negative value refused below.
    EXPECT_EQ(apply_modem_delay("call_ready=0", t), "");
    EXPECT_EQ(t.call_ready, 0u);

    const ModemTiming before = t;
    // Either half may be at fault: a missing or unknown name, or a value that is absent, negative,
    // not a number, or has an unknown unit.
    const char* bad[] = {"sms_delivery", "sms_delivery=", "sms_delivery=-1", "sms_delivery=abc",
                         "sms_delivery=5x", "sms_delivery=1e9", "sms_delivery=nan", "warp=1s", "=1s",
                         "sms_delivery=ms"};
    for (const char* spec : bad) {
        EXPECT_NE(apply_modem_delay(spec, t), "") << spec;
    }
    // Eight of the bad specs name sms_delivery, so its 20 s would reveal a value stored before the
    // check failed.
    EXPECT_EQ(t.sms_delivery, before.sms_delivery);
    EXPECT_EQ(t.bearer_open, before.bearer_open);
    EXPECT_NE(apply_modem_delay("warp=1s", t).find("known: simple"), std::string::npos);
}

}  // namespace
}  // namespace vboard::panel
