// The per-tick decisions of the connection and timeliness monitors, driven tick by tick.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "monitor_ticks.h"
#include "varnik/oka_impl/oka_client.h"

namespace varnik::oka_impl {
namespace {

using Change = ConnectionWatch::Change;

TEST(ConnectionWatch, ConnectsOnNewSamplesAndDropsOnTheTwentyFirstSilentTick)
{
    ConnectionWatch watch;
    // No sample yet: the silence starts at the threshold, so the first silent tick is already disconnected,
    // and nothing changes since the arm never counted as connected.
    auto tick = watch.Update(0);
    EXPECT_FALSE(tick.connected);
    EXPECT_EQ(tick.change, Change::kNone);

    tick = watch.Update(3);
    EXPECT_TRUE(tick.connected);
    EXPECT_EQ(tick.change, Change::kConnected);

    // Twenty silent ticks (1000 ms of counted silence) keep the arm connected, the 21st drops it, once.
    for (int i = 1; i <= 20; ++i) {
        tick = watch.Update(3);
        ASSERT_TRUE(tick.connected) << "silent tick " << i;
        ASSERT_EQ(tick.change, Change::kNone);
    }
    tick = watch.Update(3);
    EXPECT_FALSE(tick.connected);
    EXPECT_EQ(tick.change, Change::kDisconnected);
    for (int i = 0; i < 100; ++i) {
        tick = watch.Update(3);
        ASSERT_FALSE(tick.connected);
        ASSERT_EQ(tick.change, Change::kNone);
    }

    // One new sample reconnects at once.
    tick = watch.Update(4);
    EXPECT_TRUE(tick.connected);
    EXPECT_EQ(tick.change, Change::kConnected);
    tick = watch.Update(5);
    EXPECT_EQ(tick.change, Change::kNone);
}

// A run of ticks: `clean` clean ticks, then one failure tick (unless failure is false).
struct TickRun {
    int clean;
    bool failure;
};

struct TimelinessCase {
    std::string name;
    uint32_t limit;
    std::vector<TickRun> runs;
    int raises; // faults raised over the whole sequence
    uint32_t last_failures; // failure count reported by the last failure tick
    int resets;
};

void PrintTo(const TimelinessCase& c, std::ostream* os) { *os << c.name; }

class TimelinessCounting : public testing::TestWithParam<TimelinessCase> { };

TEST_P(TimelinessCounting, RaisesAtTheLimitAndForgetsAfterTenThousandCleanTicks)
{
    const TimelinessCase& c = GetParam();
    TimelinessCounter counter;
    int raises = 0;
    int resets = 0;
    uint32_t last_failures = 0;
    for (const TickRun& run : c.runs) {
        for (int i = 0; i < run.clean; ++i) {
            const auto tick = counter.Update(false, c.limit);
            raises += tick.raise;
            resets += tick.reset;
        }
        if (run.failure) {
            const auto tick = counter.Update(true, c.limit);
            EXPECT_TRUE(tick.failure);
            raises += tick.raise;
            last_failures = tick.failures;
        }
    }
    EXPECT_EQ(raises, c.raises);
    EXPECT_EQ(last_failures, c.last_failures);
    EXPECT_EQ(resets, c.resets);
}

INSTANTIATE_TEST_SUITE_P(Sequences, TimelinessCounting,
    testing::Values(
        TimelinessCase{"ThirdFailureRaisesAtDefaultLimit", 3, {{0, true}, {5, true}, {7, true}}, 1, 3, 0},
        TimelinessCase{"LongCleanRunForgetsTheCount", 3, {{0, true}, {12000, true}, {2000, true}}, 0, 2, 1},
        TimelinessCase{"ShorterCleanRunsKeepTheCount", 3, {{0, true}, {5000, true}, {4000, true}}, 1, 3, 0},
        TimelinessCase{
            "NineThousandNineHundredNinetyNineCleanTicksKeepIt", 2, {{0, true}, {9999, true}}, 1, 2, 0},
        TimelinessCase{"LimitOneRaisesOnEveryFailure", 1, {{0, true}, {1, true}, {1, true}}, 3, 1, 0},
        TimelinessCase{"LimitFiveNeedsFive", 5, {{0, true}, {0, true}, {0, true}, {0, true}}, 0, 4, 0},
        TimelinessCase{
            "LimitFiveFiresOnTheFifth", 5, {{0, true}, {0, true}, {0, true}, {0, true}, {0, true}}, 1, 5, 0},
        TimelinessCase{"CountKeepsGoingAfterARaise", 2, {{0, true}, {0, true}, {0, true}}, 1, 1, 0},
        // A limit of 0 stands for "always": every tick raises, clean ones too.
        TimelinessCase{"LimitZeroRaisesOnEveryTick", 0, {{3, true}}, 4, 1, 0}),
    [](const testing::TestParamInfo<TimelinessCase>& param_info) { return param_info.param.name; });

TEST(TimelinessCounter, LimitLoweredBelowTheCountFiresOnTheNextTick)
{
    TimelinessCounter counter;
    EXPECT_FALSE(counter.Update(true, 5).raise);
    EXPECT_FALSE(counter.Update(true, 5).raise);
    EXPECT_FALSE(counter.Update(true, 5).raise);
    // Three failures counted; the limit drops to 2 while no failure comes in: the count has passed it.
    const auto tick = counter.Update(false, 2);
    EXPECT_TRUE(tick.raise);
    EXPECT_EQ(tick.failures, 3u);
    // The raise cleared the count.
    EXPECT_FALSE(counter.Update(false, 2).raise);
    EXPECT_FALSE(counter.Update(true, 2).raise);
    EXPECT_TRUE(counter.Update(true, 2).raise);
}

TEST(TopicSuffix, WritesEveryHyphenAsUnderscoreAndKeepsEverythingElse)
{
    EXPECT_EQ(TopicSuffix("A1B2-0042"), "A1B2_0042");
    EXPECT_EQ(TopicSuffix("A-B-C"), "A_B_C");
    EXPECT_EQ(TopicSuffix("a_b c.d"), "a_b c.d");
    EXPECT_EQ(TopicSuffix(""), "");
}

} // namespace
} // namespace varnik::oka_impl
