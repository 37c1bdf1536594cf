// The tensioned two-arm motion against two simulated arms holding a spring between their TCPs: the tension
// it reaches and keeps while carrying, the commands each arm receives, arrival, the mode switch it makes only
// when needed, its refusals and its cancellation.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "sanitized.h"
#include "sim_support.h"
#include "test_support.h"
#include "varnik/oka_impl/remote_ids.h"
#include "varnik/sim/spring.h"
#include "varnik/zolt/bimanual_primitives.h"
#include "varnik/zolt/robot_pair.h"

namespace varnik::zolt::test {
namespace {

using namespace varnik::oka_impl;
using oka::Mode;
using Point = std::array<double, 3>;
using Pose = std::array<double, 7>;
using Wrench = std::array<double, 6>;

// Bases half a metre apart in y: the two TCPs start 0.5 m apart, which is the spring's rest length.
constexpr Point kFirstBase{0.0, 0.25, 0.0};
constexpr Point kSecondBase{0.0, -0.25, 0.0};
constexpr double kStiffness = 1000.0; // N/m: 1 N per millimetre of stretch
constexpr double kRestLength = 0.5;
constexpr double kTension = 3.0;
constexpr double kArrivalAngle = 0.017453292519944444; // one degree

// Caller's limits; the follow-phase commands are told from the tension phase's (0.5 m/s) by them.
constexpr double kLinearVel = 0.05;
constexpr double kAngularVel = 0.5;
constexpr double kLinearAcc = 1.0;
constexpr double kAngularAcc = 2.0;

Point Plus(const Point& a, const Point& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Point Minus(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double Length(const Point& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
Point PositionOf(const Pose& pose) { return {pose[0], pose[1], pose[2]}; }
bool AllFinite(const Pose& pose)
{
    return std::all_of(pose.begin(), pose.end(), [](double value) { return std::isfinite(value); });
}

class TensionedMotionSimTest : public SimulatedPairTest {
protected:
    static void SetUpTestSuite()
    {
        StartPair({kFirstBase, kSecondBase});
        sim::JoinBySpring(*left_, *right_, {kStiffness, kRestLength, kFirstBase, kSecondBase});
        home_ = left_->joint_positions();
    }

    void SetUp() override
    {
        for (auto* arm : {left_, right_}) {
            arm->SetReportedWrench(std::nullopt);
            arm->SetReportedTcpPose(std::nullopt);
            arm->SetMotionCommandsDropped(false);
            arm->SetMotionHeld(false);
            arm->SetStreamDataPaused(false);
            arm->SetRealtimeStatesPaused(false);
            arm->ClearReplyRules();
        }
        sim::JoinBySpring(*left_, *right_, {kStiffness, kRestLength, kFirstBase, kSecondBase});
        ASSERT_TRUE(WaitFor([] { return pair_->connected(); }, kPairWait));
        pair_->Stop();
        ASSERT_TRUE(WaitFor([] { return pair_->mode() == std::pair{Mode::IDLE, Mode::IDLE}; }, kPairWait));
        left_->SetJointPositions(home_);
        right_->SetJointPositions(home_);
        // The spring at rest once both arms have reported their new TCPs, and no bad reading of an earlier
        // test left in the client.
        ASSERT_TRUE(WaitFor(
            [] {
                const auto states = pair_->states();
                return std::abs(Tension()) < 0.05 && std::abs(states.first.ext_wrench_in_world[1]) < 0.05
                    && AllFinite(states.first.tcp_pose) && AllFinite(states.second.tcp_pose);
            },
            kPairWait));
        SimulatedPairTest::SetUp();
    }

    static Point FirstTcp() { return Plus(PositionOf(left_->tcp_pose()), kFirstBase); }
    static Point SecondTcp() { return Plus(PositionOf(right_->tcp_pose()), kSecondBase); }
    // The spring's tension from where the arms actually are.
    static double Tension() { return kStiffness * (Length(Minus(SecondTcp(), FirstTcp())) - kRestLength); }

    static bool AtRest(const sim::ArmSimulator& arm)
    {
        for (double velocity : arm.joint_velocities()) {
            if (std::abs(velocity) > 1e-6) {
                return false;
            }
        }
        return true;
    }

    // The commands an arm got with the caller's velocity: those of the follow phase.
    static std::vector<sim::MotionCommand> FollowCommands(const sim::ArmSimulator& arm)
    {
        std::vector<sim::MotionCommand> found;
        for (const auto& command : arm.motion_commands()) {
            if (command.cartesian.max_linear_vel == static_cast<float>(kLinearVel)) {
                found.push_back(command);
            }
        }
        return found;
    }

    // Both arms ended IDLE, each having been asked to switch there.
    static void ExpectBothStopped()
    {
        for (auto* arm : {left_, right_}) {
            bool asked = false;
            for (const auto& request : arm->requests(procedure::kSwitchCtrlMode)) {
                asked = asked || request.int_args == std::vector<int32_t>{1};
            }
            EXPECT_TRUE(asked) << "a stop reached " << arm->options().serial;
            EXPECT_TRUE(WaitFor([arm] { return arm->mode() == 1; }, kPairWait)) << arm->options().serial;
        }
    }

    static inline std::vector<double> home_;
};

// Records the spring's tension while it lives.
class TensionRecorder {
public:
    struct Sample {
        sim::Clock::time_point at;
        double tension;
    };
    explicit TensionRecorder(std::function<double()> tension)
        : thread_([this, tension] {
            while (!stop_) {
                const Sample sample{sim::Clock::now(), tension()};
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    samples_.push_back(sample);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        })
    {
    }
    ~TensionRecorder() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::vector<Sample> samples() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }

private:
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Sample> samples_;
    std::thread thread_;
};

TEST_F(TensionedMotionSimTest, CarriesTheObjectUnderTensionToTheTarget)
{
    // The spring shows in each arm's reported wrench, along the line between the TCPs.
    const Point first_start = FirstTcp();
    const Pose start_pose = pair_->states().first.tcp_pose;
    // Lifted 5 cm, across the spring's line, orientation kept.
    const Pose target{first_start[0], first_start[1], first_start[2] + 0.05, start_pose[3], start_pose[4],
        start_pose[5], start_pose[6]};

    BimanualPrimitives primitives(*pair_);
    TensionRecorder recorder([] { return Tension(); });
    primitives.MoveTensioned(
        ReferenceArm::LEFT, target, kTension, kLinearVel, kAngularVel, kLinearAcc, kAngularAcc);
    const Point first_at_return = FirstTcp();
    recorder.Stop();

    // The pair was switched once, from IDLE.
    EXPECT_EQ(left_->requests(procedure::kSwitchCtrlMode).size(), 1u);
    EXPECT_EQ(right_->requests(procedure::kSwitchCtrlMode).size(), 1u);

    // The reference arm: one target, the world target less its base translation, the caller's limits.
    const auto reference = FollowCommands(*left_);
    ASSERT_EQ(reference.size(), 1u);
    const auto& sent = reference[0].cartesian;
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(sent.pose[axis], target[axis] - kFirstBase[axis], 1e-6) << axis;
    }
    EXPECT_EQ(sent.max_angular_vel, static_cast<float>(kAngularVel));
    EXPECT_EQ(sent.max_linear_acc, static_cast<float>(kLinearAcc));
    EXPECT_EQ(sent.max_angular_acc, static_cast<float>(kAngularAcc));

    // Tension reached before the follow phase began, and held within the band all through the carry.
    const auto follower = FollowCommands(*right_);
    ASSERT_GE(follower.size(), 10u) << "5 cm at 5 cm/s, one command per cycle";
    for (const auto& command : follower) {
        EXPECT_EQ(command.cartesian.max_linear_acc, 2.0f);
        EXPECT_EQ(command.cartesian.max_angular_acc, 5.0f);
    }
    // The phase ends as soon as the first arm's reading comes inside the band, so coming from no tension it
    // ends just inside the band's near edge; from then on the follower keeps the distance, and so the
    // tension, while the object is carried across the spring's line.
    double reached = 0.0;
    size_t during_carry = 0;
    for (const auto& sample : recorder.samples()) {
        if (sample.at < reference[0].received) {
            reached = sample.tension;
        } else {
            ++during_carry;
            EXPECT_NEAR(sample.tension, reached, 0.2);
        }
    }
    EXPECT_GT(reached, kTension - 0.5 - 0.02);
    EXPECT_LT(reached, kTension + 0.5);
    EXPECT_GT(during_carry, 50u);

    // Arrived: within 5 mm of the target when the call returned.
    EXPECT_LT(Length(Minus(first_at_return, PositionOf(target))), 0.005);

    // Once both arms have come to rest: the reference at the target; the follower at the relative pose of
    // the end of the tension phase, except for the last stretch the reference made after the arrival test
    // (less than the 5 mm tolerance, upwards); the tension as it was.
    ASSERT_TRUE(WaitFor([] { return AtRest(*left_) && AtRest(*right_); }, kPairWait));
    EXPECT_LT(Length(Minus(FirstTcp(), PositionOf(target))), 1e-3);
    const Point offset = Minus(SecondTcp(), FirstTcp());
    // Sideways the arms stay in line, within what the simulated arm's Cartesian tracking leaves on a busy
    // machine (the same margin as along the spring's line).
    EXPECT_NEAR(offset[0], 0.0, 3e-4);
    EXPECT_NEAR(-offset[1], kRestLength + reached / kStiffness, 3e-4);
    EXPECT_LE(offset[2], 0.0);
    EXPECT_GT(offset[2], -0.005);
    EXPECT_NEAR(Tension(), reached, 0.3);
    const auto states = pair_->states();
    EXPECT_NEAR(states.first.ext_wrench_in_world[1], -Tension(), 0.05) << "pulled towards the second arm";
    EXPECT_NEAR(states.second.ext_wrench_in_world[1], Tension(), 0.05) << "pulled towards the first arm";
    for (int i = 3; i < 7; ++i) {
        EXPECT_NEAR(right_->tcp_pose()[i], start_pose[i], 1e-3) << "orientation kept";
    }
}

TEST_F(TensionedMotionSimTest, NoModeSwitchWhenBothArmsAreAlreadyInMotionForceMode)
{
    pair_->SwitchMode(Mode::NRT_CARTESIAN_MOTION_FORCE);
    ASSERT_TRUE(WaitFor(
        [] {
            return pair_->mode()
                == std::pair{Mode::NRT_CARTESIAN_MOTION_FORCE, Mode::NRT_CARTESIAN_MOTION_FORCE};
        },
        kPairWait));
    ClearRecords();
    // The second arm leads, 2 cm along x, with no tension asked (the spring is at rest).
    Pose target = pair_->states().second.tcp_pose;
    target[0] += 0.02;
    BimanualPrimitives(*pair_).MoveTensioned(
        ReferenceArm::RIGHT, target, 0.0, kLinearVel, kAngularVel, kLinearAcc, kAngularAcc);
    EXPECT_TRUE(left_->requests(procedure::kSwitchCtrlMode).empty());
    EXPECT_TRUE(right_->requests(procedure::kSwitchCtrlMode).empty());
    ASSERT_EQ(FollowCommands(*right_).size(), 1u);
    EXPECT_NEAR(FollowCommands(*right_)[0].cartesian.pose[1], target[1] - kSecondBase[1], 1e-6);
    EXPECT_FALSE(FollowCommands(*left_).empty());
    EXPECT_LT(Length(Minus(SecondTcp(), PositionOf(target))), 0.005);
}

TEST_F(TensionedMotionSimTest, RefusalsComeBeforeAnyCommand)
{
    BimanualPrimitives primitives(*pair_);
    const Pose target = pair_->states().first.tcp_pose;
    ExpectThrowExactly<std::invalid_argument>(
        [&] {
            primitives.MoveTensioned(
                ReferenceArm::UNKOWN, target, kTension, kLinearVel, kAngularVel, kLinearAcc, kAngularAcc);
        },
        "[varnik::zolt::MoveTensioned] Input parameter [ref_arm] is not set");
    ExpectThrowExactly<std::invalid_argument>(
        [&] {
            primitives.MoveTensioned(
                ReferenceArm::LEFT, target, kTension, std::nan(""), kAngularVel, kLinearAcc, kAngularAcc);
        },
        "[varnik::zolt::MoveTensioned] Input parameter [linear_vel] must be finite and greater than 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(left_->requests(procedure::kSwitchCtrlMode).empty());
    EXPECT_TRUE(right_->requests(procedure::kSwitchCtrlMode).empty());
    EXPECT_EQ(left_->motion_command_count(), 0u);
    EXPECT_EQ(right_->motion_command_count(), 0u);
}

TEST_F(TensionedMotionSimTest, CancellationStopsBothArms)
{
    // 40 N would take 40 mm of stretch, several seconds: cancelled after the tenth cycle.
    int polls = 0;
    const Pose target = pair_->states().first.tcp_pose;
    ExpectThrowExactly<std::runtime_error>(
        [&] {
            BimanualPrimitives(*pair_).MoveTensioned(ReferenceArm::LEFT, target, 40.0, kLinearVel,
                kAngularVel, kLinearAcc, kAngularAcc, [&](bool) { return ++polls > 10; });
        },
        "[varnik::zolt::MoveTensioned] Cancelled");
    EXPECT_EQ(polls, 11);
    // Ten tension steps went out (best effort: one may be lost on the way).
    EXPECT_LE(left_->motion_command_count(), 10u);
    EXPECT_GE(left_->motion_command_count(), 8u);
    EXPECT_TRUE(WaitFor([] { return left_->mode() == 1 && right_->mode() == 1; }, kPairWait))
        << "both arms IDLE";
    EXPECT_EQ(pair_->mode(), (std::pair{Mode::IDLE, Mode::IDLE}));
}

// ----- Failing safe -----

const std::string kScope = "[varnik::zolt::MoveTensioned] ";

// The test's view of a follow-phase fault: when it was made, where the reference arm was then.
struct Fault {
    sim::Clock::time_point at;
    Point reference_at;
};

TEST_F(TensionedMotionSimTest, UnusableReadingsFailTheMotionWithBothArmsStopped)
{
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::function<void()> arrange; // before the call
        std::function<void()> during; // on a thread of its own, while the call runs
        std::function<bool()> seen; // the arranged reading as the client sees it; null: nothing to travel
        double tension;
        std::string message;
    };
    const Pose bad_pose{nan, 0, 0.3, 1, 0, 0, 0};
    const auto first_force_not_finite = [] {
        const Wrench wrench = pair_->states().first.ext_wrench_in_world;
        return !(std::isfinite(wrench[0]) && std::isfinite(wrench[1]) && std::isfinite(wrench[2]));
    };
    const Case cases[] = {
        {"NaN force",
            [&] {
                left_->SetReportedWrench(Wrench{nan, 0, 0, 0, 0, 0});
            },
            nullptr, first_force_not_finite, kTension, "The measured force of the first arm is not finite"},
        // Beyond the float range: the force arrives infinite, and the world frame makes NaNs of it.
        {"1e39 N force",
            [] {
                left_->SetReportedWrench(Wrench{0, 1e39, 0, 0, 0, 0});
            },
            nullptr, first_force_not_finite, kTension, "The measured force of the first arm is not finite"},
        {"a TCP pose after the switch",
            [] {
                // The switch is made on arrival and answered late: the pose goes bad in between.
                sim::ReplyRule late;
                late.delay = std::chrono::milliseconds(300);
                late.act_before_delay = true;
                late.count = 1;
                right_->SetReplyRule(procedure::kSwitchCtrlMode, late);
            },
            [&] {
                WaitFor([] { return !right_->requests(procedure::kSwitchCtrlMode).empty(); }, kPairWait);
                right_->SetReportedTcpPose(bad_pose);
            },
            nullptr, kTension, "The TCP pose of the second arm is not finite"},
        {"the reference arm's TCP pose while following", nullptr,
            [&] {
                WaitFor([] { return FollowCommands(*right_).size() >= 5; }, kPairWait);
                left_->SetReportedTcpPose(bad_pose);
            },
            nullptr, 0.0, "The TCP pose of the first arm is not finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The previous case's bad reading has left the client.
        ASSERT_TRUE(WaitFor(
            [] {
                const auto states = pair_->states();
                return !std::isnan(states.first.tcp_pose[0]) && !std::isnan(states.second.tcp_pose[0]);
            },
            kPairWait));
        const Pose start = pair_->states().first.tcp_pose;
        const Pose target{start[0], start[1], start[2] + 0.1, start[3], start[4], start[5], start[6]};
        if (c.arrange) {
            c.arrange();
        }
        if (c.seen) {
            ASSERT_TRUE(WaitFor(c.seen, kPairWait)) << "the reading has reached the client before the call";
        }
        std::thread during(c.during ? c.during : [] {});
        ExpectThrowExactly<std::runtime_error>(
            [&] {
                BimanualPrimitives(*pair_).MoveTensioned(
                    ReferenceArm::LEFT, target, c.tension, kLinearVel, kAngularVel, kLinearAcc, kAngularAcc);
            },
            kScope + c.message);
        during.join();
        ExpectBothStopped();
    }
}

// The second arm vanishes as a controller cut off from the network does: no stream data, no real-time states,
// and it moves no more.
void Vanish(sim::ArmSimulator& arm)
{
    arm.SetStreamDataPaused(true);
    arm.SetRealtimeStatesPaused(true);
    arm.SetMotionHeld(true);
}

TEST_F(TensionedMotionSimTest, AnArmThatGoesQuietWhileTensioningStopsBothArms)
{
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::string message;
        bool stays_connected;
    };
    const Case cases[] = {
        // Its real-time states go on: it stays connected, its force reading freezes.
        {"the first arm's stream data stop", [] { left_->SetStreamDataPaused(true); },
            "The stream data of the first arm were not refreshed within 100 ms", true},
        {"the second arm vanishes", [] { Vanish(*right_); },
            "The stream data of the second arm were not refreshed within 100 ms", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // 40 N takes 40 mm of stretch, several seconds of tension steps: the fault comes after five of them.
        const Pose target = pair_->states().first.tcp_pose;
        std::optional<sim::Clock::time_point> faulted;
        std::thread injector([&] {
            if (WaitFor([] { return left_->motion_command_count() >= 5; }, kPairWait)) {
                faulted = sim::Clock::now();
                c.fault();
            }
        });
        ExpectThrowExactly<std::runtime_error>(
            [&] {
                BimanualPrimitives(*pair_).MoveTensioned(
                    ReferenceArm::LEFT, target, 40.0, kLinearVel, kAngularVel, kLinearAcc, kAngularAcc);
            },
            kScope + c.message);
        const auto ended = sim::Clock::now();
        injector.join();
        ASSERT_TRUE(faulted.has_value());
        std::cout << c.name << ": ended " << std::chrono::duration<double>(ended - *faulted).count()
                  << " s after the fault\n";
        ExpectBothStopped();
        if (c.stays_connected) {
            EXPECT_TRUE(pair_->connected()) << "only its stream stopped";
        }
        EXPECT_TRUE(FollowCommands(*left_).empty());
    }
}

TEST_F(TensionedMotionSimTest, ANonFiniteStartPoseIsRefusedBeforeAnySwitch)
{
    left_->SetReportedTcpPose(Pose{0.4, 0, std::nan(""), 1, 0, 0, 0});
    ASSERT_TRUE(WaitFor([] { return std::isnan(pair_->states().first.tcp_pose[2]); }, kPairWait));
    ClearRecords();
    ExpectThrowExactly<std::runtime_error>(
        [&] {
            BimanualPrimitives(*pair_).MoveTensioned(ReferenceArm::LEFT, {0.4, 0, 0.3, 1, 0, 0, 0}, kTension,
                kLinearVel, kAngularVel, kLinearAcc, kAngularAcc);
        },
        kScope + "The TCP pose of the first arm is not finite");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(left_->requests(procedure::kSwitchCtrlMode).empty());
    EXPECT_TRUE(right_->requests(procedure::kSwitchCtrlMode).empty());
    EXPECT_EQ(left_->motion_command_count() + right_->motion_command_count(), 0u);
}

TEST_F(TensionedMotionSimTest, AnArmLostOrStoppedWhileFollowingEndsTheCarryWithTheOtherArmStopped)
{
    struct Case {
        const char* name;
        std::function<void()> fault;
        sim::ArmSimulator* other; // the arm that must receive the stop
        std::type_index type;
        std::string message; // the whole text, or its beginning when `prefix`
        bool prefix;
        std::chrono::milliseconds stop_within; // from the fault to the other arm's stop, on a loaded machine
    };
    using std::chrono::milliseconds;
    // Under a sanitizer the client, the simulated arms and this thread run several times slower.
    const auto bound = [](long ms) { return milliseconds(varnik::test::kSanitized ? 3 * ms : ms); };
    const Case cases[] = {
        {"the follower vanishes", [] { Vanish(*right_); }, left_, typeid(std::runtime_error),
            kScope + "The stream data of the second arm were not refreshed within 100 ms", false, bound(600)},
        {"the follower's controller drops to IDLE", [] { right_->DropToIdle(); }, left_,
            typeid(std::runtime_error),
            kScope + "The second arm left NRT_CARTESIAN_MOTION_FORCE, it reports IDLE", false, bound(600)},
        {"the reference arm's controller drops to IDLE", [] { left_->DropToIdle(); }, right_,
            typeid(std::runtime_error),
            kScope + "The first arm left NRT_CARTESIAN_MOTION_FORCE, it reports IDLE", false, bound(600)},
        // The motion ends, the mode is kept.
        {"the reference arm's emergency stop is pressed", [] { left_->SetEstopPressed(true); }, right_,
            typeid(std::runtime_error), kScope + "The emergency stop of the first arm is pressed", false,
            bound(600)},
        // Nothing reported at all: as at a target it cannot reach. Found once it has made no way for 1.5 s.
        {"the reference arm's motion ends short", [] { left_->SetMotionHeld(true); }, right_,
            typeid(std::runtime_error), kScope + "The reference arm stopped short of the target, ", true,
            bound(3000)},
        {"the reference arm's stream data stop", [] { left_->SetStreamDataPaused(true); }, right_,
            typeid(std::runtime_error),
            kScope + "The stream data of the first arm were not refreshed within 100 ms", false, bound(600)},
        {"the reference arm's real-time states stop", [] { left_->SetRealtimeStatesPaused(true); }, right_,
            typeid(std::runtime_error), kScope + "The first arm is not connected", false, bound(2500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_TRUE(WaitFor([] { return pair_->connected(); }, kPairWait));
        // 20 cm up at 5 cm/s: four seconds, far longer than any of the faults takes to be seen.
        const Pose start = pair_->states().first.tcp_pose;
        const Pose target{start[0], start[1], start[2] + 0.2, start[3], start[4], start[5], start[6]};
        std::optional<Fault> fault;
        std::thread injector([&] {
            if (WaitFor([] { return FollowCommands(*right_).size() >= 10; }, kPairWait)) {
                fault = Fault{sim::Clock::now(), FirstTcp()};
                c.fault();
            }
        });
        std::string raised;
        try {
            BimanualPrimitives(*pair_).MoveTensioned(
                ReferenceArm::LEFT, target, kTension, kLinearVel, kAngularVel, kLinearAcc, kAngularAcc);
        } catch (const std::exception& error) {
            EXPECT_EQ(std::type_index(typeid(error)), c.type);
            raised = error.what();
        }
        const auto ended = sim::Clock::now();
        injector.join();
        ASSERT_TRUE(fault.has_value());
        if (c.prefix) {
            EXPECT_EQ(raised.rfind(c.message, 0), 0u) << raised;
        } else {
            EXPECT_EQ(raised, c.message);
        }
        const auto stops = IdleTimes(*c.other);
        ASSERT_FALSE(stops.empty()) << "the other arm was asked to stop";
        const auto stopped = stops.front();
        EXPECT_TRUE(WaitFor([&] { return c.other->mode() == 1; }, kPairWait));
        ASSERT_TRUE(WaitFor([] { return AtRest(*left_); }, kPairWait));
        const double moved = Length(Minus(FirstTcp(), fault->reference_at));
        const auto reaction = std::chrono::duration_cast<milliseconds>(stopped - fault->at);
        std::cout << c.name << ": the other arm was stopped " << reaction.count()
                  << " ms after the fault, the call ended "
                  << std::chrono::duration_cast<milliseconds>(ended - fault->at).count()
                  << " ms after it; the reference arm moved " << moved * 1000 << " mm after the fault\n";
        EXPECT_LT(reaction, c.stop_within);
        // The reference arm was stopped well short of its target (20 cm away): at 5 cm/s, within the bound.
        EXPECT_LT(moved, kLinearVel * std::chrono::duration<double>(c.stop_within).count() + 0.005);
        left_->SetEstopPressed(false);
        if (!pair_->operational()) {
            // A released emergency stop leaves the arm disabled until it is enabled again.
            ASSERT_TRUE(WaitFor([] { return pair_->estop_released().first; }, kPairWait));
            pair_->Enable();
            ASSERT_TRUE(WaitFor([] { return pair_->operational(); }, kPairWait));
        }
    }
}

TEST_F(TensionedMotionSimTest, HealthyCarriesArriveSlowlyOrTurningInPlace)
{
    struct Case {
        const char* name;
        std::function<Pose(const Pose&)> target; // from the reference arm's start pose
        double linear_vel, angular_vel;
    };
    const Case cases[] = {
        // 1 mm/s over 8 mm: 3 s and more of travel, two windows of the stall rule before the arrival.
        {"at 1 mm/s",
            [](const Pose& start) {
                Pose target = start;
                target[2] += 0.008;
                return target;
            },
            0.001, kAngularVel},
        // 0.2 rad about the world y axis, the line between the TCPs, at 0.1 rad/s: the follower only turns.
        {"a target that differs only in orientation",
            [](const Pose& start) {
                const Eigen::Quaterniond turned
                    = Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()))
                    * Eigen::Quaterniond(start[3], start[4], start[5], start[6]);
                return Pose{start[0], start[1], start[2], turned.w(), turned.x(), turned.y(), turned.z()};
            },
            kLinearVel, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Pose target = c.target(pair_->states().first.tcp_pose);
        const auto start = sim::Clock::now();
        EXPECT_NO_THROW(BimanualPrimitives(*pair_).MoveTensioned(
            ReferenceArm::LEFT, target, kTension, c.linear_vel, c.angular_vel, kLinearAcc, kAngularAcc));
        std::cout << c.name << ": arrived after "
                  << std::chrono::duration<double>(sim::Clock::now() - start).count() << " s\n";
        EXPECT_EQ(
            pair_->mode(), (std::pair{Mode::NRT_CARTESIAN_MOTION_FORCE, Mode::NRT_CARTESIAN_MOTION_FORCE}));
        const Pose reached = left_->tcp_pose();
        const Eigen::Quaterniond at(reached[3], reached[4], reached[5], reached[6]);
        const Eigen::Quaterniond goal(target[3], target[4], target[5], target[6]);
        EXPECT_LT(at.angularDistance(goal), kArrivalAngle);
        EXPECT_LT(Length(Minus(Plus(PositionOf(reached), kFirstBase), PositionOf(target))), 0.005);
        EXPECT_NEAR(Tension(), kTension, 0.8) << "the object still held under tension";
    }
}

} // namespace
} // namespace varnik::zolt::test
