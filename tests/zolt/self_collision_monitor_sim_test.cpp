// The self-collision monitor against two simulated arms standing side by side, 0.7 m apart along y, each
// turned towards the other (joint 1 at -90 and +90 degrees) so that bending joint 2 leans it over the gap.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_fixtures.h"
#include "sim_support.h"
#include "test_checks.h"
#include "varnik/oka/modes.h"
#include "varnik/oka/robot.h"
#include "varnik/oka_impl/remote_ids.h"
#include "varnik/zolt/robot_pair.h"
#include "varnik/zolt/self_collision_monitor.h"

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

    std::unique_ptr<SelfCollisionMonitor> MakeMonitor(const std::string& left_urdf = VARNIK_SIM_URDF)
    {
        return std::make_unique<SelfCollisionMonitor>(
            *pair_, std::make_pair(left_urdf, std::string(VARNIK_SIM_URDF)));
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
    // The stop has returned (each arm's deceleration wait is its last step), so the next cycles measure.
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
// The arms touch at a lean of 0.137 rad, 0.27 s after the lean began.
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
        Drive(kDeep);
        ASSERT_TRUE(
            WaitFor([&] { return IdleRequests(*left_) >= 1 && IdleRequests(*right_) >= 1; }, kPairWait));
        ASSERT_TRUE(WaitFor([&] { return BothIdle(); }, kPairWait));
        // The simulator halts an arm on its switch to IDLE: where it stands is where the stop reached it.
        const double left_lean = left_->joint_positions()[1];
        const double right_lean = right_->joint_positions()[1];
        std::printf("lean at the stop: left %.3f rad, right %.3f rad\n", left_lean, right_lean);
        EXPECT_LT(left_lean, kContact);
        EXPECT_LT(right_lean, kContact);
        monitor_.reset();
        pair_.reset();
    }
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
