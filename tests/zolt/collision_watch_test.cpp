// The self-collision monitor's per-cycle decisions as sequences of cycles: when the arms are stopped, when an
// overrun is reported, when states are too old to measure, and when a repeated error is logged.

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
    bool measured = true;
};
// A cycle that could not measure.
constexpr Cycle kUnknown{true, true, false};
constexpr Cycle kUnknownStopFails{true, false, false};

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
            const Action action = latch.Next(cycle.imminent, cycle.measured);
            if (action != Action::kNone) {
                cycle.stop_works ? latch.StopSucceeded() : latch.StopFailed();
            }
            actions.push_back(action);
        }
        EXPECT_EQ(actions, c.expected);
    }
}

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
    ErrorThrottle throttle;
    for (const auto& step : steps) {
        EXPECT_EQ(throttle.ShouldLog(step.text, start + milliseconds(step.at_ms)), step.logged)
            << step.text << " at " << step.at_ms << " ms";
    }
}

} // namespace
} // namespace varnik::zolt::test
