#pragma once

// The decisions the self-collision monitor takes in each cycle, kept apart from its thread, its sleeps and
// the arms so that long cycle sequences can be checked without running them.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace varnik::zolt {

// Stops the arms once per approach: on the first imminent cycle after one that was not (or after Start).
// While they stay too close nothing more is sent, unless the stop itself failed: then every following
// imminent cycle tries again until one succeeds.
//
// A cycle that could not be measured counts as imminent and stops the arms every time, not once: a monitor
// that has gone blind holds them stopped rather than letting them be driven again after its first stop.
// (An arm that reports IDLE is not asked again: ArmStops.)
class ApproachLatch {
public:
    enum class Action {
        kNone,
        kStop, // a new approach
        kRetryStop, // still too close, and the last stop failed
        kHoldStop, // the distance is unknown
    };

    Action Next(bool imminent, bool measured = true)
    {
        if (!measured) {
            previous_ = true;
            return Action::kHoldStop;
        }
        Action action = Action::kNone;
        if (imminent) {
            action = !previous_ ? Action::kStop : (stop_failed_ ? Action::kRetryStop : Action::kNone);
        } else {
            stop_failed_ = false;
        }
        previous_ = imminent;
        return action;
    }
    void StopSucceeded() { stop_failed_ = false; }
    void StopFailed() { stop_failed_ = true; }

private:
    bool previous_ = false;
    bool stop_failed_ = false;
};

// The monitor's own stops of each arm, as its thread sees them. Each arm is stopped on a thread of its own,
// since a stop waits for the arm's reply and its deceleration (an arm that does not answer holds it about
// 2 s): the monitor asks, carries on with its cycles and takes the outcome when it has come back. Until then
// the arm is not asked again. An arm that reports IDLE is not asked at all: it is stopped.
//
// The outcomes reach the ApproachLatch as one stop of the pair (Inform): it failed while an arm's latest
// stop failed, and it worked once no arm's stop is in flight and none failed. One arm's success therefore
// never hides the other's failure, and a stop still in flight leaves the latch as it is.
class ArmStops {
public:
    using PerArm = std::pair<bool, bool>;

    // The arms to ask, given which arms report IDLE in the states read in this cycle; from now on they are
    // in flight. An arm that reports IDLE has stopped, whatever its last stop's outcome was.
    PerArm Ask(PerArm reports_idle)
    {
        return {Ask(first_, reports_idle.first), Ask(second_, reports_idle.second)};
    }

    // The stop of the first arm (`first`) or the second has come back.
    void Ended(bool first, bool succeeded)
    {
        Arm& arm = first ? first_ : second_;
        arm.in_flight = false;
        arm.failed = !succeeded;
    }

    bool in_flight(bool first) const { return (first ? first_ : second_).in_flight; }

    void Inform(ApproachLatch& latch) const
    {
        if (first_.failed || second_.failed) {
            latch.StopFailed();
        } else if (!first_.in_flight && !second_.in_flight) {
            latch.StopSucceeded();
        }
    }

private:
    struct Arm {
        bool in_flight = false;
        bool failed = false;
    };

    static bool Ask(Arm& arm, bool reports_idle)
    {
        if (reports_idle) {
            arm.failed = false;
        }
        if (reports_idle || arm.in_flight) {
            return false;
        }
        arm.in_flight = true;
        arm.failed = false;
        return true;
    }

    Arm first_;
    Arm second_;
};

// The milliseconds the overrun line reports for a cycle that took `elapsed` (whole microseconds), or nothing
// when it kept within the interval. A cycle of exactly the interval is not an overrun.
inline std::optional<int> OverrunMs(std::chrono::microseconds elapsed, unsigned int interval_ms)
{
    const double elapsed_ms = static_cast<double>(elapsed.count()) * 0.001;
    if (elapsed_ms > static_cast<double>(interval_ms)) {
        return static_cast<int>(elapsed_ms);
    }
    return std::nullopt;
}

// How old an arm's latest stream sample may be for the monitor to measure its states: five loop intervals,
// and never less than 100 ms, so that an arm streaming every 20 ms may skip a few samples (or a monitor run
// at a short interval see a sample's normal jitter) without stopping the pair.
inline std::chrono::milliseconds StaleAfter(unsigned int interval_ms)
{
    return std::max(std::chrono::milliseconds(5) * interval_ms, std::chrono::milliseconds(100));
}

// Lets the same error text through at most once a second, so that a failure repeating at every cycle (100 a
// second by default) is seen without flooding the log. Texts not seen for a second are forgotten.
class ErrorThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPeriod{1};

    bool ShouldLog(const std::string& text, Clock::time_point now)
    {
        for (auto it = last_logged_.begin(); it != last_logged_.end();) {
            it = now - it->second >= kPeriod ? last_logged_.erase(it) : std::next(it);
        }
        const bool log = last_logged_.count(text) == 0;
        if (log) {
            last_logged_.emplace(text, now);
        }
        return log;
    }

private:
    std::map<std::string, Clock::time_point> last_logged_;
};

} // namespace varnik::zolt
