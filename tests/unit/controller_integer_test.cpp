// The controller counts in integers: the wash stage, the stage word of the status frame and the
// upload fields come out as they did when the stage thresholds were worked out in double
// precision, for every programme timer_n can hold and every remaining time, and beyond.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "controller_rig.hpp"
#include "main.hpp"
#include "text_helpers.hpp"

namespace sudora::test {
namespace {

// The stage as the controller computed it before, in double precision (kept here, on the host
// only, as the reference).
int32_t stage_in_double(int32_t time, int32_t minutes) {
    const double t = static_cast<double>(time);
    const double m = static_cast<double>(minutes);
    const double a = (m * 0.3) * 60.0;
    const double b = (m * 0.8) * 60.0;
    if (t > 0 && t < a) return 1;
    if (t > a && t < b) return 2;
    if (t > 0 && t == a) return 1;
    return 3;
}

const char* const kStageWords[] = {"_______", "Spin___", "Wash___", "Prewash"};

// Every value timer_n takes: none chosen, and the three programmes.
constexpr int32_t kMinutes[] = {-1, 5, 15, 30};

TEST(IntegerStage, SameAsDoubleForEveryProgrammeAndEveryTimeFarBeyondTheLongestWash) {
    // Remaining times run from 0 to 1800; the range here takes in every second of a day on
    // either side, and the extremes of the type.
    for (const int32_t m : kMinutes) {
        for (int32_t t = -86400; t <= 86400; ++t) {
            ASSERT_EQ(wash_stage(t, m), stage_in_double(t, m)) << "T " << t << ", M " << m;
        }
        for (const int32_t t : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min() + 1,
                                std::numeric_limits<int32_t>::max() - 1, std::numeric_limits<int32_t>::max()}) {
            EXPECT_EQ(wash_stage(t, m), stage_in_double(t, m)) << "T " << t << ", M " << m;
        }
    }
}

// The steps of a pass that turn the time and the stage into characters, for every remaining time
// of every programme: the frame's stage word, the minutes and seconds the digits show, and the
// four upload fields, against what the double stage gives.
TEST(IntegerStage, FrameDigitsAndUploadFieldsOfEveryPassMatchTheDoubleStage) {
    ControllerRig rig;
    rig.start_up();
    for (const int32_t m : kMinutes) {
        const int32_t programme = m == 5 ? 1 : m == 15 ? 2 : m == 30 ? 3 : 0;
        for (int32_t t = 0; t <= 1800; ++t) {
            timer_n = m;
            state.mode = programme;
            state.time = t;
            split_time_step();
            wash_stage_step();
            render_step();
            telemetry_step();
            const int32_t expected = stage_in_double(t, m);
            ASSERT_EQ(mode, expected) << "T " << t << ", M " << m;
            ASSERT_EQ(std::string(LCD2 + 21, 7), kStageWords[expected]) << "T " << t << ", M " << m;
            ASSERT_EQ(timer_min, t / 60);
            ASSERT_EQ(timer_sec, t % 60);
            char run = 0, prog = 0, stage = 0, time[5] = {};
            telemetry_read(&run, &prog, &stage, time);
            ASSERT_EQ(stage, '0' + expected);
            ASSERT_EQ(prog, '0' + programme);
            char digits[5];
            std::snprintf(digits, sizeof digits, "%04d", static_cast<int>(t));
            ASSERT_STREQ(time, digits) << "T " << t;
        }
    }
}

// The thresholds stay where a wash sees them change: the last second of each stage.
TEST(IntegerStage, ThresholdsOfTheThreeProgrammes) {
    struct Case {
        int32_t minutes, prewash_down_to, wash_from, spin_from;
    };
    for (const Case c : {Case{5, 240, 239, 90}, Case{15, 720, 719, 270}, Case{30, 1440, 1439, 540}}) {
        EXPECT_EQ(wash_stage(c.minutes * 60, c.minutes), 3);
        EXPECT_EQ(wash_stage(c.prewash_down_to, c.minutes), 3);
        EXPECT_EQ(wash_stage(c.wash_from, c.minutes), 2);
        EXPECT_EQ(wash_stage(c.spin_from + 1, c.minutes), 2);
        EXPECT_EQ(wash_stage(c.spin_from, c.minutes), 1);
        EXPECT_EQ(wash_stage(1, c.minutes), 1);
        EXPECT_EQ(wash_stage(0, c.minutes), 3);
    }
}

// The console's own decimal conversion reads every argument "settimer" can have (at most two
// characters, any bytes but the terminator) as the C library's atoi does, and longer ones too.
TEST(ConsoleNumber, SameAsAtoiForEveryArgumentOfUpToTwoCharacters) {
    char s[6] = {};
    EXPECT_EQ(text::decimal_value(s), std::atoi(s));
    for (int a = 1; a < 256; ++a) {
        s[0] = static_cast<char>(a);
        s[1] = 0;
        ASSERT_EQ(text::decimal_value(s), std::atoi(s)) << a;
        for (int b = 1; b < 256; ++b) {
            s[1] = static_cast<char>(b);
            s[2] = 0;
            ASSERT_EQ(text::decimal_value(s), std::atoi(s)) << a << " " << b;
        }
    }
    for (const char* t : {"  -12x", "+30", "\t\n\v\f\r7", "- 5", "99999", "-0", "0015", "1e3"})
        EXPECT_EQ(text::decimal_value(t), std::atoi(t)) << t;
}

}  // namespace
}  // namespace sudora::test
