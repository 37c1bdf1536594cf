// The self-collision monitor's per-cycle decisions as sequences of cycles: when the arms are stopped and
// which of them are asked, when an overrun is reported, when states are too old to measure, and when a
// repeated error is logged.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collision_watch.h"

namespace varnik::zolt::test {
namespace {

using Action = ApproachLatch::Action;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// One cycle: whether it was imminent and, when it stopped, whether the stop worked.
struct Cycle {
    bool imminent;
    bool stop_works = true;
    // False means the cycle could not measure the distance, so imminent does not count for such a
    // cycle.
    bool measured = true;
};
// A cycle that could not measure.
constexpr Cycle kUnknown{true, true, false};
// A cycle that cannot measure and whose hold stop fails, used to check that the failure is retried
// once the distance is measured again.
constexpr Cycle kUnknownStopFails{true, false, false};

// Each case feeds its cycles to a fresh latch and reports a stop outcome after every action other
// than kNone. kStop comes once per approach, kRetryStop follows a failed stop while still close,
// and kHoldStop comes on every unmeasured cycle.
TEST(ApproachLatch, StopsOncePerApproachAndRetriesAFailedStop)
{
    const struct {
        const char* what;
        std::vector<Cycle> cycles;
        std::vector<Action> expected;
    } cases[] = {
        {"clear all along", {{false}, {false}}, {Action::kNone, Action::kNone}},
        {"too close from the first cycle", {{true}, {true}, {true}},
            {Action::kStop, Action::kNone, Action::kNone}},
        {"approach, separate, approach again", {{false}, {true}, {true}, {false}, {true}},
            {Action::kNone, Action::kStop, Action::kNone, Action::kNone, Action::kStop}},
        {"failed stop retried until it works", {{true, false}, {true, false}, {true}, {true}},
            {Action::kStop, Action::kRetryStop, Action::kRetryStop, Action::kNone}},
        {"failed stop forgotten once clear", {{true, false}, {false}, {true}},
            {Action::kStop, Action::kNone, Action::kStop}},
        {"unknown distance holds the arms stopped, cycle after cycle",
            {{false}, kUnknown, kUnknown, kUnknown},
            {Action::kNone, Action::kHoldStop, Action::kHoldStop, Action::kHoldStop}},
        {"unknown after a stop still stops", {{true}, kUnknown}, {Action::kStop, Action::kHoldStop}},
        {"measured again and still close: the same approach", {kUnknown, {true}, {true}},
            {Action::kHoldStop, Action::kNone, Action::kNone}},
        {"measured clear, then close: a new approach", {kUnknown, {false}, {true}},
            {Action::kHoldStop, Action::kNone, Action::kStop}},
        {"a held stop that failed is retried when measured close", {kUnknownStopFails, {true}, {true}},
            {Action::kHoldStop, Action::kRetryStop, Action::kNone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ApproachLatch latch;
        std::vector<Action> actions;
        for (const auto& cycle : c.cycles) {
            // An outcome is reported only when the latch asked for an action, so a kNone cycle
            // never feeds StopSucceeded or StopFailed.
            const Action action = latch.Next(cycle.imminent, cycle.measured);
            if (action != Action::kNone) {
                cycle.stop_works ? latch.StopSucceeded() : latch.StopFailed();
            }
            actions.push_back(action);
        }
        EXPECT_EQ(actions, c.expected);
    }
}

// The monitor's stops over a sequence of cycles, as its thread runs them: the outcomes that have come back
// are taken first, then the latch decides, then ArmStops picks the arms to ask.
TEST(ArmStops, AsksEachArmNotReportingIdleUnlessItsStopIsInFlightAndFeedsTheLatch)
{
    using PerArm = ArmStops::PerArm;
    // An arm's stop that has come back before the cycle.
    struct Outcome {
        bool first;
        bool succeeded;
    };
    struct Step {
        std::vector<Outcome> outcomes;
        Cycle cycle;
        PerArm reports_idle;
        Action action;
        PerArm asked;
    };
    // kMoving and kNone hold the same values; one stands for arms reporting IDLE, the other for
    // arms asked, so each table reads in its own terms.
    constexpr PerArm kMoving{false, false};
    constexpr PerArm kBothIdle{true, true};
    constexpr PerArm kNone{false, false};
    constexpr PerArm kBoth{true, true};
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"an approach asks both moving arms, and nothing more while their stops are under way",
            {{{}, {true}, kMoving, Action::kStop, kBoth}, {{}, {true}, kMoving, Action::kNone, kNone},
                {{{true, true}, {false, true}}, {true}, kBothIdle, Action::kNone, kNone}}},
        {"an arm that reports IDLE is not asked",
            {{{}, {true}, {true, false}, Action::kStop, {false, true}}}},
        {"arms that both report IDLE are stopped: nothing to retry",
            {{{}, {true}, kBothIdle, Action::kStop, kNone}, {{}, {true}, kMoving, Action::kNone, kNone}}},
        {"blind: a lost arm's stop under way does not hold back the healthy arm's",
            {{{}, kUnknown, kMoving, Action::kHoldStop, kBoth},
                {{{false, true}}, kUnknown, {false, true}, Action::kHoldStop, kNone},
                // The healthy arm switched back to a motion mode.
                {{}, kUnknown, kMoving, Action::kHoldStop, {false, true}},
                {{}, kUnknown, kMoving, Action::kHoldStop, kNone},
                // The lost arm's stop has failed: it is asked again, the healthy arm's is still under way.
                {{{true, false}}, kUnknown, kMoving, Action::kHoldStop, {true, false}}}},
        {"a failed stop is retried at the first cycle after it came back, on the arms still moving",
            {{{}, {true}, kMoving, Action::kStop, kBoth}, {{}, {true}, kMoving, Action::kNone, kNone},
                {{{true, false}, {false, true}}, {true}, {false, true}, Action::kRetryStop, {true, false}},
                {{}, {true}, {false, true}, Action::kRetryStop, kNone},
                {{{true, true}}, {true}, kBothIdle, Action::kNone, kNone}}},
        {"the first arm's success taken after the second arm's failure does not hide it",
            {{{}, {true}, kMoving, Action::kStop, kBoth},
                {{{false, false}, {true, true}}, {true}, {true, false}, Action::kRetryStop, {false, true}}}},
        {"a failed arm seen in IDLE afterwards counts as stopped",
            {{{}, {true}, kMoving, Action::kStop, kBoth},
                {{{true, false}, {false, true}}, {true}, kBothIdle, Action::kRetryStop, kNone},
                {{}, {true}, kMoving, Action::kNone, kNone}}},
        {"a failed stop is forgotten once the arms are measured apart: the next approach is a new one",
            {{{}, {true}, kMoving, Action::kStop, kBoth},
                {{{true, false}, {false, true}}, {false}, {false, true}, Action::kNone, kNone},
                {{}, {true}, {false, true}, Action::kStop, {true, false}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ApproachLatch latch;
        ArmStops stops;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("cycle " + std::to_string(i + 1));
            const Step& step = c.steps[i];
            // Outcomes are applied before the latch decides. The assertion rejects a case that
            // reports the end of a stop that was never under way.
            for (const auto& outcome : step.outcomes) {
                ASSERT_TRUE(stops.in_flight(outcome.first)) << "an outcome without a stop under way";
                stops.Ended(outcome.first, outcome.succeeded);
            }
            // The latch is informed only when an outcome came back, so a failure learned this
            // cycle can turn this cycle's decision into kRetryStop.
            if (!step.outcomes.empty()) {
                stops.Inform(latch);
            }
            const Action action = latch.Next(step.cycle.imminent, step.cycle.measured);
            PerArm asked = kNone;
            if (action != Action::kNone) {
                // Ask returns the arms it asked, leaving out arms reporting IDLE and arms whose
                // stop is still under way. Inform then passes the new state to the latch, as in
                // "arms that both report IDLE are stopped: nothing to retry".
                asked = stops.Ask(step.reports_idle);
                stops.Inform(latch);
            }
            EXPECT_EQ(action, step.action);
            EXPECT_EQ(asked, step.asked);
        }
    }
}

// OverrunMs gives nothing when elapsed time does not exceed the interval, and otherwise the whole
// milliseconds, truncated. For example, 12900 us at 10 ms gives 12, 10001 us gives 10, and exactly
// 10000 us gives nothing.
TEST(OverrunMs, ReportsWholeMillisecondsOnlyBeyondTheInterval)
{
    const struct {
        long elapsed_us;
        unsigned interval_ms;
        std::optional<int> expected;
    } cases[] = {
        {12900, 10, 12},
        {10000, 10, std::nullopt},
        {10001, 10, 10},
        {0, 10, std::nullopt},
        {2000000, 10, 2000},
        {999, 1, std::nullopt},
        {1001, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OverrunMs(microseconds(c.elapsed_us), c.interval_ms), c.expected)
            << c.elapsed_us << " us at " << c.interval_ms << " ms";
    }
}

// StaleAfter is five intervals but at least 100 ms. So 20 ms gives 100 ms, 21 ms gives 105 ms, and
// 1000 ms gives 5000 ms.
TEST(StaleAfter, FiveIntervalsButNeverLessThan100Ms)
{
    const struct {
        unsigned interval_ms;
        long expected_ms;
    } cases[] = {{1, 100}, {10, 100}, {19, 100}, {20, 100}, {21, 105}, {50, 250}, {1000, 5000}};
    for (const auto& c : cases) {
        EXPECT_EQ(StaleAfter(c.interval_ms), milliseconds(c.expected_ms)) << c.interval_ms << " ms";
    }
}

TEST(ErrorThrottle, SameTextAtMostOnceASecondOthersIndependently)
{
    // Times are offsets from a fixed time point handed to ShouldLog, so the throttle's result
    // never depends on the real clock.
    const ErrorThrottle::Clock::time_point start{};
    const struct {
        long at_ms;
        std::string text;
        bool logged;
    } steps[] = {
        {0, "a", true},
        {10, "a", false},
        {10, "b", true},
        {999, "a", false},
        {1000, "a", true},
        {1005, "b", false},
        {1010, "b", true},
        {5000, "a", true},
    };
    // Each text has its own window, counted from when it was last logged, not from when it was
    // last suppressed. "a" is suppressed at 10 and 999 but logged at 1000. "b", logged at 10, is
    // refused at 1005 and allowed at 1010.
    ErrorThrottle throttle;
    for (const auto& step : steps) {
        EXPECT_EQ(throttle.ShouldLog(step.text, start + milliseconds(step.at_ms)), step.logged)
            << step.text << " at " << step.at_ms << " ms";
    }
}

} // namespace
} // namespace varnik::zolt::test
