// The self-collision monitor against two simulated arms standing side by side, 0.7 m apart along y, each
// turned towards the other (joint 1 at -90 and +90 degrees) so that bending joint 2 leans it over the gap.

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_fixtures.h"
#include "sanitized.h"
#include "sim_support.h"
#include "test_checks.h"
#include "varnik/oka/modes.h"
#include "varnik/oka/robot.h"
#include "varnik/oka_impl/remote_ids.h"
#include "varnik/sim/locations.h"
#include "varnik/zolt/robot_pair.h"
#include "varnik/zolt/self_collision_monitor.h"

// Thread starts refused on demand: while `refused_start` is at or above zero on a thread, the thread start
// it counts down to fails there with EAGAIN (see thread_start_failure_test.cpp). Other threads (the DDS
// library's, the simulators') start as usual. The sanitizers own pthread_create, so under them it is left
// alone.
#define VARNIK_THREAD_START_STAGED (!VARNIK_SANITIZED)

namespace {
thread_local int refused_start = -1;
} // namespace

#if VARNIK_THREAD_START_STAGED
extern "C" int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real_create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (refused_start >= 0 && refused_start-- == 0) {
        return EAGAIN;
    }
    return real_create(thread, attributes, start, argument);
}
#endif

namespace varnik::zolt::test {
namespace {

using std::chrono::milliseconds;
using varnik::test::ExpectThrowExactly;
using varnik::test::LogCapture;

constexpr double kHalfPi = 1.5707963267948966;
// Joint 2 of both arms: upright the arms are 0.247 m apart; at 0.3 rad they overlap.
constexpr double kUpright = 0.0;
constexpr double kOverlapping = 0.3;
// Where the arms are driven: deep into each other, 1.6 s away at 0.5 rad/s, so that even a slow stop (a
// sanitizer build on a loaded machine) lands well short of it.
constexpr double kDeep = 0.8;

const std::string kCollideLine
    = "[varnik::zolt::SelfCollisionMonitor] The left and right robot are about to collide, stopping both ...";
const std::string kExitedLine = "Collision monitor thread exited";
const std::string kStartLine
    = "[varnik::zolt::SelfCollisionMonitor::Start] Running collision monitor at 10 ms "
      "interval, or 100 Hz frequency";

std::vector<double> Posture(bool left, double lean)
{
    return {left ? -kHalfPi : kHalfPi, lean, 0.0, 0.3, 0.0, 0.0, 0.0};
}

std::unique_ptr<sim::ArmSimulator> StartArmAt(bool left, double lean)
{
    sim::ArmSimulator::Options options;
    options.serial = UniqueSerial();
    options.whitelist = kLoopback;
    options.initial_positions = Posture(left, lean);
    auto arm = std::make_unique<sim::ArmSimulator>(options);
    arm->Start();
    return arm;
}

// Switches to IDLE that an arm received.
size_t IdleRequests(const sim::ArmSimulator& arm)
{
    size_t count = 0;
    for (const auto& request : arm.requests(oka_impl::procedure::kSwitchCtrlMode)) {
        count += request.int_args == std::vector<int32_t>{static_cast<int32_t>(oka::Mode::IDLE)} ? 1 : 0;
    }
    return count;
}

long MsBetween(sim::Clock::time_point from, sim::Clock::time_point to)
{
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

// Under a sanitizer a cycle of the monitor can take a few hundred milliseconds.
using varnik::test::kSanitized;

// What a loaded machine may add to a reaction measured here: the monitor, the simulated arms and this thread
// all wait for a core.
constexpr long kSchedulingSlackMs = kSanitized ? 1000 : 250;

const std::string kBlindPrefix
    = "[varnik::zolt::SelfCollisionMonitor] The monitor cannot measure, stopping both robots: ";

std::string StopFailureLine(bool left)
{
    return std::string("[varnik::zolt::SelfCollisionMonitor] Failed to stop the robots, trying again: "
                       "[varnik::zolt::RobotPair::Stop](")
        + (left ? "first" : "second") + ") Failed to stop the robot";
}

// The figures of the overrun lines logged so far, in milliseconds.
std::vector<int> OverrunsMs(const LogCapture& log)
{
    const std::string prefix
        = "[varnik::zolt::SelfCollisionMonitor] The current monitor loop took more time (";
    std::vector<int> overruns;
    for (const auto& line : log.Find(spdlog::level::warn, prefix)) {
        overruns.push_back(std::stoi(line.substr(prefix.size())));
    }
    return overruns;
}

// A left arm whose only mesh link, link7, has a vertex at infinity: no distance to it can be known.
std::string InfiniteLink7Urdf(const FixtureFolder& folder)
{
    folder.Write("infinite.stl",
        "solid t\n facet normal 0 0 0\n  outer loop\n   vertex 0 inf 0\n   vertex 0.1 0 0\n   vertex 0 0.1 "
        "0\n"
        "  endloop\n endfacet\nendsolid t\n");
    return folder.Write("infinite.urdf", UrdfText({{"link7", {MeshGeometry("infinite.stl")}}}));
}

class SelfCollisionMonitorTest : public ::testing::Test {
protected:
    // Both arms start with joint 2 at `lean`, in a motion mode (a stop is seen as their switch to IDLE).
    void StartArms(double lean)
    {
        left_ = StartArmAt(true, lean);
        right_ = StartArmAt(false, lean);
        pair_ = std::make_unique<RobotPair>(std::make_pair(left_->options().serial, right_->options().serial),
            std::make_pair(std::array<double, 3>{0.0, 0.35, 0.0}, std::array<double, 3>{0.0, -0.35, 0.0}),
            kLoopback);
        pair_->SwitchMode(oka::Mode::NRT_JOINT_POSITION);
        left_->ClearRecords();
        right_->ClearRecords();
    }
    void TearDown() override
    {
        monitor_.reset();
        pair_.reset();
    }

    std::unique_ptr<SelfCollisionMonitor> MakeMonitor(
        const std::string& left_urdf = varnik::sim::SimUrdfPath())
    {
        return std::make_unique<SelfCollisionMonitor>(
            *pair_, std::make_pair(left_urdf, std::string(varnik::sim::SimUrdfPath())));
    }

    // Both arms moving joint 2 to `lean` at `speed` rad/s. A switch between motion modes passes through IDLE,
    // so the arms are switched only when stopped.
    void Drive(double lean, double speed = 0.5)
    {
        if (BothIdle()) {
            pair_->SwitchMode(oka::Mode::NRT_JOINT_POSITION);
        }
        const std::vector<double> zeros(7, 0.0);
        const std::vector<double> max_vel(7, speed);
        const std::vector<double> max_acc(7, 10.0);
        pair_->SendJointPosition({Posture(true, lean), Posture(false, lean)}, {zeros, zeros},
            {max_vel, max_vel}, {max_acc, max_acc});
    }

    bool BothIdle() const
    {
        return left_->mode() == static_cast<uint16_t>(oka::Mode::IDLE)
            && right_->mode() == static_cast<uint16_t>(oka::Mode::IDLE);
    }
    bool IdleRequestsAre(size_t count) const
    {
        return IdleRequests(*left_) == count && IdleRequests(*right_) == count;
    }

    sim::ArmSimulator& Sim(bool left) const { return left ? *left_ : *right_; }
    oka::Robot& Robot(bool left) const
    {
        const auto robots = pair_->instances();
        return left ? *robots.first : *robots.second;
    }

    // What keeps a cycle from measuring, and on which arm.
    enum class Cause { kStreamFrozen, kDisconnected, kPoseNotFinite, kDistanceNotFinite };
    struct BlindCase {
        Cause cause;
        bool left; // the arm it lies with (kDistanceNotFinite: none; the right arm is then re-driven)
        std::string line; // the cause as logged, after kBlindPrefix
    };

    // Runs one case against fresh arms: the monitor measures, the cause begins, both arms are stopped and
    // held stopped in every cycle while it lasts (an arm put back into a motion mode is stopped again), the
    // cause is logged once a second; once it ends (kDistanceNotFinite never does), the monitor measures again
    // and the arms may be driven.
    void ExpectHeldStoppedWhileTheCauseLasts(const BlindCase& c)
    {
        StartArms(kUpright);
        FixtureFolder folder;
        monitor_
            = c.cause == Cause::kDistanceNotFinite ? MakeMonitor(InfiniteLink7Urdf(folder)) : MakeMonitor();
        LogCapture log;
        const std::string line = kBlindPrefix + c.line;
        monitor_->Start(10);
        ASSERT_TRUE(WaitFor([&] { return log.Count(spdlog::level::info, kStartLine) == 1; }, kPairWait));

        sim::Clock::time_point began = sim::Clock::now();
        if (c.cause != Cause::kDistanceNotFinite) {
            std::this_thread::sleep_for(milliseconds(150));
            ASSERT_TRUE(IdleRequestsAre(0)) << "upright arms are clear";
            began = sim::Clock::now();
        }
        switch (c.cause) {
        case Cause::kStreamFrozen:
            Sim(c.left).SetStreamDataPaused(true);
            break;
        case Cause::kDisconnected:
            Sim(c.left).SetRealtimeStatesPaused(true);
            ASSERT_TRUE(WaitFor([&] { return !Robot(c.left).connected(); }, kPairWait));
            began = sim::Clock::now();
            break;
        case Cause::kPoseNotFinite: {
            auto posture = Posture(c.left, kUpright);
            posture[1] = std::numeric_limits<double>::quiet_NaN();
            Sim(c.left).SetJointPositions(posture);
            break;
        }
        case Cause::kDistanceNotFinite:
            break;
        }

        // Both arms stopped, soon.
        ASSERT_TRUE(
            WaitFor([&] { return !IdleTimes(*left_).empty() && !IdleTimes(*right_).empty(); }, kPairWait));
        const long left_after = MsBetween(began, IdleTimes(*left_).front());
        const long right_after = MsBetween(began, IdleTimes(*right_).front());
        RecordProperty("stops_after_ms_cause" + std::to_string(static_cast<int>(c.cause))
                + (c.left ? "_left" : "_right"),
            std::to_string(left_after) + " " + std::to_string(right_after));
        if (c.cause == Cause::kStreamFrozen) {
            // Not before the bound (the last sample came at most one 20 ms stream period before the freeze),
            // and within the bound plus one interval, give or take the scheduling of a loaded machine (here
            // typically 90 to 115 ms).
            for (const long after : {left_after, right_after}) {
                EXPECT_GE(after, 100 - 20);
                EXPECT_LE(after, 100 + 10 + kSchedulingSlackMs);
            }
        }
        if (c.cause == Cause::kDisconnected) {
            // The other arm's stop follows the loss within one interval (here typically within 15 ms of the
            // moment this thread sees it, which may come after the monitor's).
            EXPECT_LE(c.left ? right_after : left_after, 10 + kSchedulingSlackMs);
        }
        ASSERT_TRUE(WaitFor([&] { return log.Count(spdlog::level::err, line) >= 1; }, kPairWait))
            << "expected: " << line;

        // Held stopped: the healthy arm, put back into a motion mode, is stopped again. (The monitor may
        // switch it back before its switch has been confirmed: either outcome will do.)
        const bool healthy_left = c.cause == Cause::kDistanceNotFinite ? false : !c.left;
        ASSERT_TRUE(WaitFor(
            [&] { return Sim(healthy_left).mode() == static_cast<uint16_t>(oka::Mode::IDLE); }, kPairWait));
        const size_t healthy_idles = IdleRequests(Sim(healthy_left));
        try {
            Robot(healthy_left).SwitchMode(oka::Mode::NRT_JOINT_POSITION);
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(WaitFor(
            [&] {
                return IdleRequests(Sim(healthy_left)) > healthy_idles
                    && Sim(healthy_left).mode() == static_cast<uint16_t>(oka::Mode::IDLE);
            },
            kPairWait));

        if (c.cause == Cause::kDisconnected) {
            // The lost arm's own stop cannot be confirmed (its states do not come): it fails and is tried
            // again.
            EXPECT_TRUE(WaitFor([&] { return IdleRequests(Sim(c.left)) >= 2; }, kPairWait));
            EXPECT_GE(log.Count(spdlog::level::err, StopFailureLine(c.left)), 1u);
        }

        // Once a second while it lasts, not once a cycle. (The capture stamps a line when it gets it, which a
        // loaded machine may delay; the monitor lets a second pass between two.)
        ASSERT_TRUE(WaitFor([&] { return log.Count(spdlog::level::err, line) >= 2; }, kPairWait));
        std::vector<std::chrono::steady_clock::time_point> logged;
        for (const auto& entry : log.lines()) {
            if (entry.level == spdlog::level::err && entry.text == line) {
                logged.push_back(entry.at);
            }
        }
        for (std::size_t i = 1; i < logged.size(); ++i) {
            EXPECT_GE(MsBetween(logged[i - 1], logged[i]), 500);
        }
        EXPECT_EQ(log.Count(spdlog::level::warn, kCollideLine), 0u); // nothing was measured

        if (c.cause == Cause::kDistanceNotFinite) {
            monitor_->Stop();
            return;
        }
        switch (c.cause) {
        case Cause::kStreamFrozen:
            Sim(c.left).SetStreamDataPaused(false);
            break;
        case Cause::kDisconnected:
            Sim(c.left).SetRealtimeStatesPaused(false);
            break;
        case Cause::kPoseNotFinite:
            Sim(c.left).SetJointPositions(Posture(c.left, kUpright));
            break;
        case Cause::kDistanceNotFinite:
            break;
        }
        // Measured again: the arms may be driven, and stay in their motion mode while clear. (A machine so
        // loaded that a sample comes late stops them once more, rightly: a few tries are allowed for that.)
        ASSERT_TRUE(WaitFor(
            [&] {
                const auto states = Robot(c.left).states();
                const auto arrival = Robot(c.left).latest_stream_sample_time();
                return Robot(c.left).connected() && arrival
                    && std::chrono::steady_clock::now() - *arrival < milliseconds(50)
                    && !states.link_position.empty() && std::isfinite(states.link_position[1]);
            },
            kPairWait));
        bool driven = false;
        for (int attempt = 0; attempt < 5 && !driven; ++attempt) {
            ASSERT_TRUE(WaitFor([&] { return BothIdle(); }, kPairWait));
            std::this_thread::sleep_for(milliseconds(50));
            const size_t idles = IdleRequests(*left_) + IdleRequests(*right_);
            try {
                pair_->SwitchMode(oka::Mode::NRT_JOINT_POSITION);
            } catch (const std::runtime_error&) {
                continue; // stopped again while switching
            }
            std::this_thread::sleep_for(milliseconds(300));
            driven = IdleRequests(*left_) + IdleRequests(*right_) == idles
                && left_->mode() == static_cast<uint16_t>(oka::Mode::NRT_JOINT_POSITION)
                && right_->mode() == static_cast<uint16_t>(oka::Mode::NRT_JOINT_POSITION);
        }
        EXPECT_TRUE(driven) << "the monitor kept stopping the arms after the cause ended";
        monitor_->Stop();
    }

    std::unique_ptr<sim::ArmSimulator> left_;
    std::unique_ptr<sim::ArmSimulator> right_;
    std::unique_ptr<RobotPair> pair_;
    std::unique_ptr<SelfCollisionMonitor> monitor_;
};

TEST_F(SelfCollisionMonitorTest, ArmsDrivenTogetherAreStoppedOncePerApproach)
{
    StartArms(kUpright);
    monitor_ = MakeMonitor();
    LogCapture log;
    monitor_->Start(10);
    ASSERT_TRUE(WaitFor([&] { return log.Count(spdlog::level::info, kStartLine) == 1; }, kPairWait));

    for (int approach = 1; approach <= 2; ++approach) {
        SCOPED_TRACE("approach " + std::to_string(approach));
        left_->ClearRecords();
        right_->ClearRecords();
        Drive(kDeep);
        ASSERT_TRUE(WaitFor([&] { return IdleRequestsAre(1) && BothIdle(); }, kPairWait));
        // Stopped on the way.
        EXPECT_LT(left_->joint_positions()[1], kDeep - 0.1);
        EXPECT_LT(right_->joint_positions()[1], kDeep - 0.1);
        // Still too close, but the same approach: nothing more is sent.
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_TRUE(IdleRequestsAre(1));
        EXPECT_EQ(log.Count(spdlog::level::warn, kCollideLine), static_cast<size_t>(approach));

        // Apart again: the monitor lets the arms move away and re-arms.
        Drive(kUpright, 2.0);
        ASSERT_TRUE(WaitFor(
            [&] {
                return std::abs(left_->joint_positions()[1] - kUpright) < 1e-6
                    && std::abs(right_->joint_positions()[1] - kUpright) < 1e-6;
            },
            kPairWait));
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_TRUE(IdleRequestsAre(1));
    }
    monitor_->Stop();
    EXPECT_EQ(log.Count(spdlog::level::debug, kExitedLine), 1u);
}

TEST_F(SelfCollisionMonitorTest, AMinimumDistanceSetWhileRunningCountsFromTheNextCycle)
{
    StartArms(kUpright); // 0.247 m apart
    monitor_ = MakeMonitor();
    LogCapture log;
    monitor_->Start(10);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(IdleRequestsAre(0));

    monitor_->SetMinDistance(0.3);
    EXPECT_TRUE(WaitFor([&] { return IdleRequestsAre(1) && BothIdle(); }, kPairWait));
    // Both arms' stops have ended (each arm's deceleration wait is its last step).
    EXPECT_TRUE(WaitFor(
        [&] {
            return log.Find(spdlog::level::debug, "[varnik::oka::Robot] Time taken to decelerate").size()
                == 2;
        },
        kPairWait));
    monitor_->SetMinDistance(0.2); // apart again
    std::this_thread::sleep_for(milliseconds(100));
    pair_->SwitchMode(oka::Mode::NRT_JOINT_POSITION);
    monitor_->SetMinDistance(0.3); // a new approach
    EXPECT_TRUE(WaitFor([&] { return IdleRequestsAre(2); }, kPairWait));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(IdleRequestsAre(2));
    EXPECT_EQ(log.Count(spdlog::level::warn, kCollideLine), 2u);

    ExpectThrowExactly<std::invalid_argument>([&] { monitor_->SetMinDistance(-0.001); },
        "[varnik::zolt::SelfCollisionMonitor::SetMinDistance] Input parameter [min_distance] is not a "
        "non-negative number");
    ExpectThrowExactly<std::invalid_argument>(
        [&] { monitor_->SetMinDistance(std::numeric_limits<double>::quiet_NaN()); },
        "[varnik::zolt::SelfCollisionMonitor::SetMinDistance] Input parameter [min_distance] is not a "
        "non-negative number");
    monitor_->SetMinDistance(0.0); // zero is allowed: stop only on contact
    monitor_->Stop(); // before the capture goes: the logger's sinks are not guarded against a thread logging
}

TEST_F(SelfCollisionMonitorTest, StartStopAndRestart)
{
    StartArms(kOverlapping); // too close from the start
    monitor_ = MakeMonitor();
    LogCapture log;

    monitor_->Stop(); // never started: nothing to join
    EXPECT_EQ(log.Count(kExitedLine), 0u);
    ExpectThrowExactly<std::invalid_argument>([&] { monitor_->Start(0); },
        "[varnik::zolt::SelfCollisionMonitor::Start] Input parameter [loop_interval_ms] is not a positive "
        "number");

    monitor_->Start(10);
    ExpectThrowExactly<std::logic_error>([&] { monitor_->Start(10); },
        "[varnik::zolt::SelfCollisionMonitor::Start] The collision monitor is already started and running");
    // Arms already too close are stopped by the first cycle.
    EXPECT_TRUE(WaitFor([&] { return IdleRequestsAre(1); }, kPairWait));
    monitor_->Stop();
    EXPECT_EQ(log.Count(spdlog::level::debug, kExitedLine), 1u);

    // A new run starts afresh: the arms, still too close, are a new approach to it.
    pair_->SwitchMode(oka::Mode::NRT_JOINT_POSITION);
    monitor_->Start(20);
    EXPECT_TRUE(WaitFor([&] { return IdleRequestsAre(2); }, kPairWait));
    EXPECT_EQ(
        log.Count(spdlog::level::info,
            "[varnik::zolt::SelfCollisionMonitor::Start] Running collision monitor at 20 ms interval, or 50 "
            "Hz frequency"),
        1u);
    monitor_->Stop();
    monitor_->Stop();
    EXPECT_EQ(log.Count(spdlog::level::debug, kExitedLine), 2u);
    EXPECT_EQ(log.Count(spdlog::level::warn, kCollideLine), 2u);
}

// The left arm's stream data stops while its real-time states go on: from then on no cycle can measure. The
// cause is logged at most once a second, counts as a collision (the arms are stopped, and kept stopped while
// it lasts), and the thread carries on until it is stopped. A stop that fails is tried again at the next
// cycle until it works.
TEST_F(SelfCollisionMonitorTest, AFailingCycleStopsTheArmsAndTheThreadCarriesOn)
{
    StartArms(kUpright);
    monitor_ = MakeMonitor();
    LogCapture log;
    const std::string failure
        = "[varnik::zolt::SelfCollisionMonitor] The monitor cannot measure, stopping both "
          "robots: the left robot's latest states are older than 100 ms";
    left_->SetStreamDataPaused(true);
    const std::string stop_failure = "[varnik::zolt::SelfCollisionMonitor] Failed to stop the robots, trying "
                                     "again: [varnik::zolt::RobotPair::Stop](first) Failed to stop the robot";

    sim::ReplyRule refuse;
    refuse.refuse = true;
    left_->SetReplyRule(oka_impl::procedure::kSwitchCtrlMode, refuse);
    const auto started = std::chrono::steady_clock::now();
    monitor_->Start(10);
    ASSERT_TRUE(WaitFor(
        [&] { return left_->requests(oka_impl::procedure::kSwitchCtrlMode).size() >= 3; }, kPairWait));
    left_->ClearReplyRules();
    ASSERT_TRUE(WaitFor([&] { return BothIdle(); }, kPairWait));
    const size_t left_switches = left_->requests(oka_impl::procedure::kSwitchCtrlMode).size();
    std::this_thread::sleep_for(milliseconds(1500));
    // Once the stop worked, nothing more is sent while the failure lasts.
    EXPECT_EQ(left_->requests(oka_impl::procedure::kSwitchCtrlMode).size(), left_switches);
    // An arm put back into a motion mode while the monitor cannot see is stopped again. (The monitor may
    // switch it back before the switch to the motion mode has been confirmed: either outcome will do.)
    const size_t left_idles = IdleRequests(*left_);
    try {
        pair_->instances().first->SwitchMode(oka::Mode::NRT_JOINT_POSITION);
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(WaitFor([&] { return IdleRequests(*left_) > left_idles && BothIdle(); }, kPairWait));

    const auto failures = log.Count(spdlog::level::err, failure);
    const auto seconds
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_GE(failures, 2u);
    EXPECT_LE(failures, static_cast<size_t>(seconds.count()) + 1);
    EXPECT_GE(log.Count(spdlog::level::err, stop_failure), 1u);
    EXPECT_EQ(log.Count(spdlog::level::warn, kCollideLine), 0u); // nothing was measured

    monitor_->Stop();
    EXPECT_EQ(log.Count(spdlog::level::debug, kExitedLine), 1u);
}

// One arm's stream data stops while its real-time states go on, so that it stays connected, and both arms
// lean towards each other at 0.5 rad/s: the monitor must not go on measuring that arm where it last saw it.
// The arms touch at a lean of 0.137 rad, 0.27 s after the lean began. (Under a sanitizer they lean at
// 0.2 rad/s, as a cycle may take a few hundred milliseconds there; a monitor that measures the frozen arm
// where it stood lets the other lean to about 0.26 rad whatever the speed.)
TEST_F(SelfCollisionMonitorTest, AnArmWhoseStreamStopsIsStoppedBeforeTheArmsTouch)
{
    constexpr double kContact = 0.137;
    for (const bool frozen_left : {true, false}) {
        SCOPED_TRACE(frozen_left ? "left stream frozen" : "right stream frozen");
        StartArms(kUpright);
        monitor_ = MakeMonitor();
        LogCapture log;
        monitor_->Start(10);
        ASSERT_TRUE(WaitFor([&] { return log.Count(spdlog::level::info, kStartLine) == 1; }, kPairWait));

        (frozen_left ? *left_ : *right_).SetStreamDataPaused(true);
        Drive(kDeep, kSanitized ? 0.2 : 0.5);
        ASSERT_TRUE(
            WaitFor([&] { return IdleRequests(*left_) >= 1 && IdleRequests(*right_) >= 1; }, kPairWait));
        ASSERT_TRUE(WaitFor([&] { return BothIdle(); }, kPairWait));
        // The simulator halts an arm on its switch to IDLE: where it stands is where the stop reached it.
        const double left_lean = left_->joint_positions()[1];
        const double right_lean = right_->joint_positions()[1];
        RecordProperty(frozen_left ? "left_frozen_leans_at_stop" : "right_frozen_leans_at_stop",
            std::to_string(left_lean) + " " + std::to_string(right_lean));
        EXPECT_LT(left_lean, kContact);
        EXPECT_LT(right_lean, kContact);
        monitor_.reset();
        pair_.reset();
    }
}

// An arm whose states stand still while it may move (its stream stopped), or that is lost altogether: the
// monitor cannot measure it.
TEST_F(SelfCollisionMonitorTest, AStaleOrLostArmHoldsBothArmsStoppedWhileItLasts)
{
    const BlindCase cases[] = {
        {Cause::kStreamFrozen, true, "the left robot's latest states are older than 100 ms"},
        {Cause::kStreamFrozen, false, "the right robot's latest states are older than 100 ms"},
        {Cause::kDisconnected, true, "the left robot is not connected"},
        {Cause::kDisconnected, false, "the right robot is not connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_NO_FATAL_FAILURE(ExpectHeldStoppedWhileTheCauseLasts(c));
        monitor_.reset();
        pair_.reset();
    }
}

// Links that cannot be placed: joint states the arm's model refuses (a position that is not a number, which
// would give poses that are not finite), or a mesh that no distance can be measured to.
TEST_F(SelfCollisionMonitorTest, UnplaceableLinksOrAnUnknownDistanceHoldBothArmsStopped)
{
    const BlindCase cases[] = {
        {Cause::kPoseNotFinite, false,
            "the right robot's states cannot be used: [varnik::oka::Model::Update] Input vector [positions] "
            "holds a value that is not a number or infinite"},
        {Cause::kPoseNotFinite, true,
            "the left robot's states cannot be used: [varnik::oka::Model::Update] Input vector [positions] "
            "holds a value that is not a number or infinite"},
        {Cause::kDistanceNotFinite, false, "the distance between the robots is not finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_NO_FATAL_FAILURE(ExpectHeldStoppedWhileTheCauseLasts(c));
        monitor_.reset();
        pair_.reset();
    }
}

// One arm lost altogether: its states and stream stop and its mode switches go unanswered, so that each stop
// of it waits 2 s for the reply and then fails. The healthy arm, switched back to a motion mode from another
// thread, is stopped again at once each time; the monitor's cycles keep their period; the lost arm is asked
// again once its stop has failed, and not before.
TEST_F(SelfCollisionMonitorTest, ALostArmHoldsBackNeitherTheCyclesNorTheHealthyArmsStop)
{
    // From the healthy arm's switch to a motion mode reaching it to its switch to IDLE: its states report the
    // mode within a 20 ms period, the next cycle asks. Before the stoppers it was 1.7 s (the lost arm's
    // reply wait); the bound leaves room for a loaded machine and a sanitizer.
    constexpr long kRestopBoundMs = 500;
    for (const bool lost_left : {true, false}) {
        SCOPED_TRACE(lost_left ? "left arm lost" : "right arm lost");
        StartArms(kUpright);
        monitor_ = MakeMonitor();
        LogCapture log;
        monitor_->Start(10);
        ASSERT_TRUE(WaitFor([&] { return log.Count(spdlog::level::info, kStartLine) == 1; }, kPairWait));
        sim::ArmSimulator& lost = Sim(lost_left);
        sim::ArmSimulator& healthy = Sim(!lost_left);
        const auto healthy_idle = [&] { return healthy.mode() == static_cast<uint16_t>(oka::Mode::IDLE); };

        sim::ReplyRule unanswered;
        unanswered.drop = true;
        lost.SetReplyRule(oka_impl::procedure::kSwitchCtrlMode, unanswered);
        lost.SetRealtimeStatesPaused(true);
        lost.SetStreamDataPaused(true);
        ASSERT_TRUE(WaitFor([&] { return IdleRequests(healthy) == 1 && healthy_idle(); }, kPairWait));

        std::string restops;
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Rounds spread over the lost arm's stops, so that some fall while one is waiting.
            std::this_thread::sleep_for(milliseconds(300));
            const size_t idles = IdleRequests(healthy);
            try {
                Robot(!lost_left).SwitchMode(oka::Mode::NRT_JOINT_POSITION);
            } catch (const std::runtime_error&) {
                // Stopped again before the switch was confirmed.
            }
            ASSERT_TRUE(WaitFor([&] { return IdleRequests(healthy) > idles && healthy_idle(); }, kPairWait));
            const long after = MsBetween(
                SwitchTimes(healthy, oka::Mode::NRT_JOINT_POSITION).back(), IdleTimes(healthy)[idles]);
            restops += (restops.empty() ? "" : " ") + std::to_string(after);
            EXPECT_LE(after, kRestopBoundMs);
        }
        RecordProperty(lost_left ? "restop_ms_left_lost" : "restop_ms_right_lost", restops);

        // The lost arm: its stop fails after the reply wait, is logged in the pair's wording and asked again.
        // Never while one is waiting: its stops lie a reply wait apart.
        ASSERT_TRUE(WaitFor([&] { return IdleRequests(lost) >= 2; }, kPairWait));
        EXPECT_GE(log.Count(spdlog::level::err, StopFailureLine(lost_left)), 1u);
        const auto lost_idles = IdleTimes(lost);
        for (size_t i = 1; i < lost_idles.size(); ++i) {
            EXPECT_GE(MsBetween(lost_idles[i - 1], lost_idles[i]), 1500);
        }
        // No cycle waits for a stop (the lost arm's waits 2 s for its reply). A loaded machine, or a
        // sanitizer, may still hold a cycle up by itself now and then, never by that long.
        const auto overruns = OverrunsMs(log);
        RecordProperty(
            lost_left ? "overruns_left_lost" : "overruns_right_lost", static_cast<int>(overruns.size()));
        for (const int overrun : overruns) {
            EXPECT_LT(overrun, 500) << "a cycle overran: " << overrun << " ms";
        }
        monitor_.reset();
        pair_.reset();
    }
}

// Stop and the destructor end the monitor thread, then finish the stop still under way: the lost arm's
// stop either ends once the arm answers late, or fails at the end of its reply wait, and is never abandoned.
TEST_F(SelfCollisionMonitorTest, StopAndTheDestructorFinishAStopUnderWay)
{
    const struct {
        const char* what;
        sim::ReplyRule rule;
        bool destroy; // the destructor instead of Stop
        long at_least_ms; // from the stop's arrival at the arm to the end of Stop or the destructor
    } cases[] = {
        {"answered after 600 ms, Stop", sim::ReplyRule(false, milliseconds(600)), false, 600},
        {"never answered, destructor", sim::ReplyRule(true), true, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartArms(kOverlapping); // stopped by the first cycle
        monitor_ = MakeMonitor();
        LogCapture log;
        left_->SetReplyRule(oka_impl::procedure::kSwitchCtrlMode, c.rule);
        monitor_->Start(10);
        ASSERT_TRUE(WaitFor([&] { return IdleRequests(*left_) == 1; }, kPairWait));

        if (c.destroy) {
            monitor_.reset();
        } else {
            monitor_->Stop();
        }
        EXPECT_GE(MsBetween(IdleTimes(*left_).at(0), std::chrono::steady_clock::now()), c.at_least_ms);
        EXPECT_EQ(log.Count(spdlog::level::debug, kExitedLine), 1u);
        const auto decelerated
            = log.Find(spdlog::level::debug, "[varnik::oka::Robot] Time taken to decelerate");
        if (c.rule.drop) {
            // Only the right arm's stop ended well; the left's failure, after the monitor's end, goes
            // unlogged.
            EXPECT_EQ(decelerated.size(), 1u);
            EXPECT_EQ(log.Count(spdlog::level::err, StopFailureLine(true)), 0u);
        } else {
            EXPECT_EQ(decelerated.size(), 2u);
            EXPECT_EQ(left_->mode(), static_cast<uint16_t>(oka::Mode::IDLE));
        }
        EXPECT_EQ(IdleRequests(*left_), 1u);
        monitor_.reset();
        pair_.reset();
    }
}

// When it is built, the monitor names every link whose collision elements it leaves out, in one line, and
// refuses a mesh link that an arm's dynamics model does not know (it would fail every cycle).
TEST_F(SelfCollisionMonitorTest, LinksLeftOutAreNamedAndUnknownMeshLinksRefusedWhenBuilt)
{
    StartArms(kUpright);
    FixtureFolder folder;
    const std::string meshes = std::string(varnik::sim::SimMeshDir()) + "/";
    const std::string box = "<geometry><box size=\"0.1 0.1 0.1\"/></geometry>";
    const std::string cylinder = "<geometry><cylinder radius=\"0.05\" length=\"0.2\"/></geometry>";
    const std::string sphere = "<geometry><sphere radius=\"0.05\"/></geometry>";
    const auto left = folder.Write("left.urdf",
        UrdfText({{"base_link", {MeshGeometry(meshes + "base_link.stl")}},
            {"link1", {MeshGeometry(meshes + "link1.stl"), box}},
            {"link2", {box, MeshGeometry(meshes + "link2.stl")}}, {"link3", {}}, {"link4", {cylinder}}}));
    const auto right = folder.Write("right.urdf",
        UrdfText({{"base_link", {MeshGeometry(meshes + "base_link.stl")}}, {"link5", {sphere}}}));
    const std::string scope = "[varnik::zolt::SelfCollisionMonitor] ";

    {
        LogCapture log;
        SelfCollisionMonitor monitor(*pair_, {left, right});
        EXPECT_EQ(log.At(spdlog::level::warn),
            std::vector<std::string>{scope
                + "Collision elements left out of the collision model, not guarded: left robot: link1 "
                  "(second "
                  "collision element), link2 (box), link4 (cylinder); right robot: link5 (sphere)"});
    }
    {
        LogCapture log;
        SelfCollisionMonitor monitor(*pair_, {varnik::sim::SimUrdfPath(), right});
        EXPECT_EQ(log.At(spdlog::level::warn),
            std::vector<std::string>{scope
                + "Collision elements left out of the collision model, not guarded: right robot: link5 "
                  "(sphere)"});
    }
    {
        LogCapture log;
        SelfCollisionMonitor monitor(*pair_, {varnik::sim::SimUrdfPath(), varnik::sim::SimUrdfPath()});
        EXPECT_TRUE(log.At(spdlog::level::warn).empty()); // every link with a collision element is guarded
    }

    const auto ghost = folder.Write("ghost.urdf",
        UrdfText({{"base_link", {MeshGeometry(meshes + "base_link.stl")}},
            {"ghost", {MeshGeometry(meshes + "link1.stl")}}, {"link4", {cylinder}}}));
    for (const bool ghost_left : {true, false}) {
        LogCapture log;
        ExpectThrowExactly<std::runtime_error>(
            [&] {
                SelfCollisionMonitor monitor(*pair_,
                    ghost_left ? std::make_pair(ghost, std::string(varnik::sim::SimUrdfPath()))
                               : std::make_pair(std::string(varnik::sim::SimUrdfPath()), ghost));
            },
            scope + "The " + (ghost_left ? "left" : "right")
                + " robot's dynamics model has no link [ghost], which carries a collision mesh");
        EXPECT_TRUE(log.At(spdlog::level::warn).empty()); // refused before anything is reported
    }
}

// Start starts three threads: the first arm's stopper, the second's, the monitor. When one cannot be started
// its std::system_error leaves unchanged and nothing is left running: Start may be called again.
TEST_F(SelfCollisionMonitorTest, AThreadThatCannotBeStartedLeavesTheMonitorStopped)
{
    if (!VARNIK_THREAD_START_STAGED) {
        GTEST_SKIP() << "the sanitizer owns pthread_create";
    }
    StartArms(kOverlapping);
    monitor_ = MakeMonitor();
    LogCapture log;
    for (const int refused : {0, 1, 2}) {
        SCOPED_TRACE("thread start " + std::to_string(refused) + " refused");
        refused_start = refused;
        try {
            monitor_->Start(10);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::system_error& error) {
            EXPECT_EQ(typeid(error), typeid(std::system_error));
            EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
        }
        refused_start = -1;
    }
    EXPECT_EQ(IdleRequests(*left_) + IdleRequests(*right_), 0u);
    monitor_->Stop();
    EXPECT_EQ(log.Count(spdlog::level::debug, kExitedLine), 0u);

    monitor_->Start(10);
    EXPECT_TRUE(WaitFor([&] { return IdleRequestsAre(1) && BothIdle(); }, kPairWait));
}

// The moved-to monitor runs; the moved-from one refuses every operation instead of touching nothing.
TEST_F(SelfCollisionMonitorTest, AMovedFromMonitorRefusesItsOperations)
{
    StartArms(kOverlapping);
    SelfCollisionMonitor moved_from(*pair_, {varnik::sim::SimUrdfPath(), varnik::sim::SimUrdfPath()});
    monitor_ = std::make_unique<SelfCollisionMonitor>(std::move(moved_from));
    const std::string failure = "Failed to access the original RobotPair instance";
    ExpectThrowExactly<std::runtime_error>(
        [&] { moved_from.Start(10); }, "[varnik::zolt::SelfCollisionMonitor::Start] " + failure);
    ExpectThrowExactly<std::runtime_error>(
        [&] { moved_from.Stop(); }, "[varnik::zolt::SelfCollisionMonitor::Stop] " + failure);
    ExpectThrowExactly<std::runtime_error>([&] { moved_from.SetMinDistance(0.1); },
        "[varnik::zolt::SelfCollisionMonitor::SetMinDistance] " + failure);

    // Move-assigned over a running monitor: that one is stopped and joined, the moved-in one takes its place.
    // (The capture goes in before any thread logs: the logger's sinks are not guarded against that.)
    SelfCollisionMonitor other(*pair_, {varnik::sim::SimUrdfPath(), varnik::sim::SimUrdfPath()});
    LogCapture log;
    monitor_->Start(10);
    EXPECT_TRUE(WaitFor([&] { return IdleRequestsAre(1); }, kPairWait));
    *monitor_ = std::move(other);
    EXPECT_EQ(log.Count(spdlog::level::debug, kExitedLine), 1u);
    ExpectThrowExactly<std::runtime_error>(
        [&] { other.Stop(); }, "[varnik::zolt::SelfCollisionMonitor::Stop] " + failure);
    pair_->SwitchMode(oka::Mode::NRT_JOINT_POSITION);
    monitor_->Start(10);
    EXPECT_TRUE(WaitFor([&] { return IdleRequestsAre(2); }, kPairWait));
    // The approach line is written after the stops are asked for, so it may still be on its way: the thread
    // ends before the capture goes.
    monitor_->Stop();
}

// The monitor keeps the two robots itself: the RobotPair may go first.
TEST_F(SelfCollisionMonitorTest, KeepsWorkingAfterThePairIsDestroyed)
{
    StartArms(kUpright);
    monitor_ = MakeMonitor();
    monitor_->Start(10);
    pair_.reset();
    monitor_->SetMinDistance(0.3);
    EXPECT_TRUE(WaitFor([&] { return IdleRequestsAre(1) && BothIdle(); }, kPairWait));
    monitor_.reset();
}

} // namespace
} // namespace varnik::zolt::test
