// The self-collision monitor: its thread, one cycle per interval, the fail-safe handling of a cycle that
// cannot be completed, and one stopper thread per arm. What each cycle decides lives in collision_watch.h.

#include "varnik/zolt/self_collision_monitor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "arm_pair.h"
#include "arms_geometry.h"
#include "collision_watch.h"
#include "dispatch.h"
#include "robot_pair_impl.h"
#include "varnik/oka/robot.h"

namespace varnik::zolt {

namespace {

constexpr const char* kScope = "[varnik::zolt::SelfCollisionMonitor]";
constexpr double kDefaultMinDistance = 0.05;

// How an arm's stop ended; `detail` is the failure as the pair's Stop reports it ("[...](first) Failed to
// stop the robot"), empty for a failure outside std::exception.
struct StopOutcome {
    bool succeeded = false;
    std::string detail;
};

// One arm's stopper: a thread of its own that stops the arm when asked, the way the pair does (a switch to
// IDLE), and keeps the outcome until the monitor thread takes it. A stop waiting on an arm that does not
// answer holds up neither the monitor's cycles nor the other arm's stop.
//
// The monitor asks again only after it has taken the outcome (ArmStops), so at most one stop is pending. The
// stopper only borrows the robot: the monitor's shares of it outlive the stopper, so the robot is never
// released on this thread.
class ArmStopper {
public:
    // Starts the thread; its std::system_error leaves unchanged when it cannot be started.
    template <typename Of>
    ArmStopper(oka::Robot& arm, Of)
        : arm_(arm)
        , prefix_(dispatch::ArmPrefix<Of>(dispatch::Scope(kRobotPairScope, "Stop")))
    {
        thread_ = std::thread([this] { Serve(); });
    }

    // A stop asked for is carried out and a stop under way finished before the thread ends: a stop is never
    // abandoned. So this may take as long as one stop of the arm.
    ~ArmStopper()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shutdown_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    ArmStopper(const ArmStopper&) = delete;
    ArmStopper& operator=(const ArmStopper&) = delete;

    // Never waits for the stop.
    void Ask() noexcept
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_ = true;
        }
        wake_.notify_all();
    }

    std::optional<StopOutcome> TakeOutcome() noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(outcome_, std::nullopt);
    }

private:
    void Serve() noexcept
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return asked_ || shutdown_; });
            if (!asked_) {
                return;
            }
            asked_ = false;
            lock.unlock();
            StopOutcome outcome = StopArm();
            lock.lock();
            outcome_ = std::move(outcome);
        }
    }

    StopOutcome StopArm() noexcept
    {
        try {
            arm_.SwitchMode(oka::Mode::IDLE);
            return {true, {}};
        } catch (...) {
            StopOutcome failed;
            try {
                FailedToStop::Raise(std::current_exception(), prefix_);
            } catch (const std::exception& error) {
                try {
                    failed.detail = error.what();
                } catch (...) {
                    // Out of memory: the failure still counts, without its text.
                }
            } catch (...) {
            }
            return failed;
        }
    }

    oka::Robot& arm_;
    const std::string prefix_;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool asked_ = false;
    bool shutdown_ = false;
    std::optional<StopOutcome> outcome_;
};

struct ArmStoppers {
    ArmStopper first;
    ArmStopper second;

    ArmStoppers(oka::Robot& first_arm, oka::Robot& second_arm)
        : first(first_arm, dispatch::First{})
        , second(second_arm, dispatch::Second{})
    {
    }
};

} // namespace

class SelfCollisionMonitor::Impl {
public:
    Impl(std::shared_ptr<oka::Robot> first, std::shared_ptr<oka::Robot> second,
        const std::pair<std::array<double, 3>, std::array<double, 3>>& translations,
        const std::pair<std::string, std::string>& urdf_paths)
    {
        // A view of the pair's two robots: states() with the pair's own wording, and shares that keep the
        // robots alive whatever happens to the RobotPair.
        arms_.first = std::move(first);
        arms_.second = std::move(second);
        arms_.translations_in_world = translations;
        geometry_ = std::make_unique<ArmsGeometry>(*arms_.first, *arms_.second, translations, urdf_paths);
    }

    virtual ~Impl() { Stop(); }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void Start(unsigned int loop_interval_ms)
    {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
        if (running_) {
            throw std::logic_error("[varnik::zolt::SelfCollisionMonitor::Start] The collision monitor is "
                                   "already started and running");
        }
        // At 0 the loop would never sleep: a core spinning, and an overrun line at every cycle.
        if (loop_interval_ms == 0) {
            throw std::invalid_argument("[varnik::zolt::SelfCollisionMonitor::Start] Input parameter "
                                        "[loop_interval_ms] is not a positive number");
        }
        stop_requested_.store(false);
        // A thread that cannot be started leaves its std::system_error unchanged, and nothing running.
        stoppers_ = std::make_unique<ArmStoppers>(*arms_.first, *arms_.second);
        try {
            thread_ = std::thread([this, loop_interval_ms] { MonitorCollision(loop_interval_ms); });
        } catch (...) {
            stoppers_.reset();
            throw;
        }
        running_ = true;
    }

    // The monitor thread first, so that nothing more is asked; then the stoppers, each after the stop it
    // has under way.
    void Stop()
    {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
        {
            // Under the lock, so that the thread cannot miss the wake-up between its check and its wait.
            std::lock_guard<std::mutex> lock(wake_mutex_);
            stop_requested_.store(true);
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
            spdlog::debug("Collision monitor thread exited");
        }
        stoppers_.reset();
        running_ = false;
    }

    void SetMinDistance(double min_distance)
    {
        if (!(min_distance >= 0.0)) {
            throw std::invalid_argument(
                "[varnik::zolt::SelfCollisionMonitor::SetMinDistance] Input parameter "
                "[min_distance] is not a non-negative number");
        }
        min_distance_.store(min_distance);
    }

private:
    // The thread body. Nothing leaves it: every failure is handled inside the cycle, so the thread ends only
    // when asked to and never takes the process with it.
    void MonitorCollision(unsigned int loop_interval_ms) noexcept
    {
        spdlog::info(
            "[varnik::zolt::SelfCollisionMonitor::Start] Running collision monitor at {} ms interval, or "
            "{} Hz frequency",
            loop_interval_ms, 1000.0 / loop_interval_ms);
        const auto period = std::chrono::milliseconds(loop_interval_ms);
        const auto stale_after = StaleAfter(loop_interval_ms);
        ApproachLatch latch;
        ErrorThrottle errors;
        ArmStops stops;

        while (!stop_requested_.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            try {
                RunCycle(t0, stale_after, latch, errors, stops);
                const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - t0);
                if (const auto overrun = OverrunMs(elapsed, loop_interval_ms)) {
                    spdlog::warn(
                        "{} The current monitor loop took more time ({} ms) than the desired loop interval "
                        "({} ms)",
                        kScope, *overrun, loop_interval_ms);
                }
            } catch (...) {
                // Only the overrun line can get here (out of memory while formatting it).
            }
            // Sleeps to a fixed period from the cycle's start; an overlong cycle is followed at once.
            std::unique_lock<std::mutex> lock(wake_mutex_);
            wake_.wait_until(lock, t0 + period, [this] { return stop_requested_.load(); });
        }
    }

    // One cycle: take the outcomes of the stops that have come back, measure, and stop the arms on a new
    // approach (or retry a stop that failed). A cycle that cannot measure stops them whatever came before
    // (ApproachLatch).
    void RunCycle(std::chrono::steady_clock::time_point now, std::chrono::milliseconds stale_after,
        ApproachLatch& latch, ErrorThrottle& errors, ArmStops& stops)
    {
        TakeOutcomes(latch, errors, stops);
        bool imminent = true;
        bool measured = false;
        try {
            const auto measurement = geometry_->MeasureCycle(
                now, stale_after, [this] { return arms_.states(); }, min_distance_.load());
            measured = measurement.measured();
            if (measured) {
                imminent = measurement.imminent;
            } else {
                for (std::size_t i = 0; i < measurement.cause_count; ++i) {
                    LogBlind(errors, measurement.causes[i], stale_after);
                }
            }
        } catch (const std::exception& error) {
            LogError(errors, "The monitor cycle failed, stopping both robots: ", error.what());
        } catch (...) {
            LogError(errors, "The monitor cycle failed with an unknown error, stopping both robots", "");
        }

        const auto action = latch.Next(imminent, measured);
        if (action == ApproachLatch::Action::kNone) {
            return;
        }
        // Each arm that the states read now do not show stopped, unless the last stop of it is still under
        // way; the stoppers carry the stops out, so the cycle keeps its period.
        const auto asked
            = stops.Ask({arms_.first->mode() == oka::Mode::IDLE, arms_.second->mode() == oka::Mode::IDLE});
        if (asked.first) {
            stoppers_->first.Ask();
        }
        if (asked.second) {
            stoppers_->second.Ask();
        }
        // The processor to the stoppers at once: a stopper woken onto this core would otherwise wait behind
        // whatever else is queued here (measured: the arm asked first received its stop 0.6 ms later at the
        // median than the other).
        std::this_thread::yield();
        stops.Inform(latch);
        // After the stops are under way: the line takes time to format and write.
        if (action == ApproachLatch::Action::kStop) {
            spdlog::warn("{} The left and right robot are about to collide, stopping both ...", kScope);
        }
    }

    // Outcomes are taken here, on the monitor thread, which alone uses the latch and the throttle.
    void TakeOutcomes(ApproachLatch& latch, ErrorThrottle& errors, ArmStops& stops) noexcept
    {
        bool taken = false;
        for (const bool first : {true, false}) {
            auto outcome = (first ? stoppers_->first : stoppers_->second).TakeOutcome();
            if (!outcome) {
                continue;
            }
            taken = true;
            stops.Ended(first, outcome->succeeded);
            if (!outcome->succeeded) {
                outcome->detail.empty()
                    ? LogError(errors, "Failed to stop the robots, trying again", "")
                    : LogError(errors, "Failed to stop the robots, trying again: ", outcome->detail.c_str());
            }
        }
        if (taken) {
            stops.Inform(latch);
        }
    }

    // One line per cause, naming the arm; none of them carries a figure that changes from cycle to cycle,
    // so that the throttle lets each through once a second while it lasts.
    static void LogBlind(ErrorThrottle& errors, const Measurement::Cause& cause,
        std::chrono::milliseconds stale_after) noexcept
    {
        try {
            const char* arm = cause.arm == Measurement::Arm::kLeft ? "left" : "right";
            std::string text;
            switch (cause.blindness) {
            case Blindness::kNotConnected:
                text = fmt::format("the {} robot is not connected", arm);
                break;
            case Blindness::kNoStates:
                text = fmt::format("no states have arrived from the {} robot", arm);
                break;
            case Blindness::kStaleStates:
                text = fmt::format(
                    "the {} robot's latest states are older than {} ms", arm, stale_after.count());
                break;
            case Blindness::kModelFailed:
                text = fmt::format("the {} robot's states cannot be used: {}", arm, cause.detail);
                break;
            case Blindness::kPoseNotFinite:
                text = fmt::format("a link pose of the {} robot is not finite", arm);
                break;
            case Blindness::kDistanceNotFinite:
                text = "the distance between the robots is not finite";
                break;
            }
            LogError(errors, "The monitor cannot measure, stopping both robots: ", text.c_str());
        } catch (...) {
            // Out of memory: the cause goes unlogged, the cycle still stops the arms.
        }
    }

    // Never throws: it runs inside the cycle's handlers, and the arms must be stopped after it.
    static void LogError(ErrorThrottle& errors, const char* sentence, const char* detail) noexcept
    {
        try {
            const std::string text = std::string(sentence) + detail;
            if (errors.ShouldLog(text, std::chrono::steady_clock::now())) {
                spdlog::error("{} {}", kScope, text);
            }
        } catch (...) {
            // Out of memory: the error goes unlogged, the cycle still counts as a collision.
        }
    }

    // Destroyed last: the models were built on these robots.
    ArmPair<oka::Robot> arms_;
    std::unique_ptr<ArmsGeometry> geometry_;
    std::atomic<double> min_distance_{kDefaultMinDistance};

    // Caller's thread only, except stoppers_: made before the monitor thread starts and released after it
    // has ended, used by it in between. Start and Stop hold the lifecycle lock: Stop may wait seconds for a
    // stop under way, and the Python binding lets other threads call in meanwhile.
    std::mutex lifecycle_mutex_;
    bool running_ = false;
    std::unique_ptr<ArmStoppers> stoppers_;
    std::thread thread_;

    std::atomic<bool> stop_requested_{false};
    std::mutex wake_mutex_;
    std::condition_variable wake_;
};

SelfCollisionMonitor::SelfCollisionMonitor(
    const RobotPair& robot_pair, const std::pair<std::string, std::string>& urdf_paths)
{
    const auto robots = robot_pair.instances();
    pimpl_ = std::make_unique<Impl>(
        robots.first, robots.second, robot_pair.pimpl_->translations_in_world, urdf_paths);
}

SelfCollisionMonitor::~SelfCollisionMonitor() = default;
SelfCollisionMonitor::SelfCollisionMonitor(SelfCollisionMonitor&&) noexcept = default;
SelfCollisionMonitor& SelfCollisionMonitor::operator=(SelfCollisionMonitor&&) noexcept = default;

// A moved-from monitor has no implementation left: it is refused, as BimanualPrimitives refuses one.
SelfCollisionMonitor::Impl& SelfCollisionMonitor::Access(const char* operation) const
{
    if (pimpl_ == nullptr) {
        throw std::runtime_error(std::string("[varnik::zolt::SelfCollisionMonitor::") + operation
            + "] Failed to access the original RobotPair instance");
    }
    return *pimpl_;
}

void SelfCollisionMonitor::Start(unsigned int loop_interval_ms) { Access("Start").Start(loop_interval_ms); }
void SelfCollisionMonitor::Stop() { Access("Stop").Stop(); }
void SelfCollisionMonitor::SetMinDistance(double min_distance)
{
    Access("SetMinDistance").SetMinDistance(min_distance);
}

} // namespace varnik::zolt
