// Progress of a headless push: the share done from ended protons and steps
// taken, the time left, and the bar and line texts.
#include <gtest/gtest.h>

#include <string>

#include "cli/progress.hpp"

using namespace tarvosk::cli;

TEST(Progress, FractionFromEndedProtonsAndSteps) {
    struct Case {
        const char* what;
        std::uint64_t finished, total, steps, expected;
        double fraction;
    };
    const Case cases[] = {
        {"nothing yet", 0, 1000, 0, 800, 0.0},
        // Before any proton lands the steps carry the progress (no more 0 % for minutes).
        {"half the steps, no proton ended", 0, 1000, 400, 800, 0.5},
        {"half ended, the rest halfway", 500, 1000, 400, 800, 0.75},
        {"steps beyond the estimate: held below 1", 100, 1000, 5000, 800, 0.999},
        {"all ended", 1000, 1000, 800, 800, 0.999},
        {"no estimate: only ended protons count", 250, 1000, 300, 0, 0.25},
        {"no protons", 0, 0, 100, 800, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(progress_fraction(c.finished, c.total, c.steps, c.expected), c.fraction) << c.what;
    }
}

TEST(Progress, TimeLeftAndTexts) {
    EXPECT_FALSE(seconds_left(0.0, 3.0).has_value());
    EXPECT_DOUBLE_EQ(*seconds_left(0.25, 3.0), 9.0);
    EXPECT_EQ(fmt_duration(12.34), "12.3 s");
    EXPECT_EQ(fmt_duration(245.0), "4 min 05 s");
    EXPECT_EQ(fmt_duration(3720.0), "1 h 02 min");
    EXPECT_EQ(progress_bar(0.5, 10.0, 10), "[#####.....]  50.0%  10.0 s elapsed, ~10.0 s left");
    EXPECT_EQ(progress_bar(0.0, 1.0, 4), "[....]   0.0%  1.0 s elapsed, estimating time left");
    EXPECT_EQ(progress_line(0.25, 12, 1200, 4800, 0, 1000, 3.0),
              "25.0% (frame 12, 1200 of ~4800 steps per proton, 0 of 1000 protons ended); 3.0 s elapsed, ~9.0 s "
              "left");
}
