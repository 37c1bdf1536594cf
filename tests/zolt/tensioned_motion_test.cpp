// The tensioned two-arm motion without a network: its decisions as tables, and the whole motion on a pair
// of stand-in arms whose poses and forces the test moves as commands arrive.

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "arm_pair.h"
#include "bimanual_primitives_impl.h"
#include "fake_arm.h"
#include "tensioned_motion.h"
#include "test_support.h"

namespace varnik::zolt::test {
namespace {

using oka::Mode;
using tensioned::Pose;
using Wrench = std::array<double, 6>;

constexpr double kPi = 3.14159265358979323846;

// One received Cartesian target, as numbers.
struct Sent {
    Pose pose;
    double linear_vel, angular_vel, linear_acc, angular_acc;
};

// A stand-in arm that keeps its Cartesian targets as numbers and lets the test react to each one (move the
// reported pose, change the felt force) the way a controller would.
class CartesianArm : public FakeArm {
public:
    std::function<void(CartesianArm&)> on_command;
    // Called after every mode switch is recorded; may throw (a switch, or a stop, that fails).
    std::function<void(CartesianArm&, Mode)> on_switch;

    // Reports the mode once the switch has gone through, as a controller does.
    void SwitchMode(Mode mode)
    {
        FakeArm::SwitchMode(mode);
        if (on_switch) {
            on_switch(*this, mode);
        }
        mode_answer = mode;
    }

    void SendCartesianMotionForce(const Pose& pose, const Wrench& wrench, const Wrench& velocity,
        double max_linear_vel, double max_angular_vel, double max_linear_acc, double max_angular_acc)
    {
        FakeArm::SendCartesianMotionForce(
            pose, wrench, velocity, max_linear_vel, max_angular_vel, max_linear_acc, max_angular_acc);
        EXPECT_EQ(wrench, Wrench{});
        EXPECT_EQ(velocity, Wrench{});
        {
            std::lock_guard<std::mutex> lock(sent_mutex_);
            sent_.push_back({pose, max_linear_vel, max_angular_vel, max_linear_acc, max_angular_acc});
        }
        if (on_command) {
            on_command(*this);
        }
    }

    // When set, the external wrench states() reports (an object held between the arms).
    std::function<Wrench()> felt_wrench;

    oka::RobotStates states() const
    {
        oka::RobotStates states = FakeArm::states();
        if (felt_wrench) {
            states.ext_wrench_in_world = felt_wrench();
        }
        return states;
    }

    // The latest target only: a long motion's reaction to each command should not copy them all.
    Pose last_pose() const
    {
        std::lock_guard<std::mutex> lock(sent_mutex_);
        return sent_.back().pose;
    }

    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> lock(sent_mutex_);
        return sent_;
    }

private:
    mutable std::mutex sent_mutex_;
    std::vector<Sent> sent_;
};

using Pair = ArmPair<CartesianArm>;

std::unique_ptr<Pair> MakePair(std::pair<std::array<double, 3>, std::array<double, 3>> translations = {})
{
    auto pair = std::make_unique<Pair>();
    pair->first = std::make_shared<CartesianArm>();
    pair->second = std::make_shared<CartesianArm>();
    pair->translations_in_world = translations;
    for (auto* arm : {pair->first.get(), pair->second.get()}) {
        arm->mode_answer = Mode::NRT_CARTESIAN_MOTION_FORCE;
    }
    return pair;
}

// The stand-ins answer at once, so the cycles need no pause between them.
tensioned::Request MakeRequest(ReferenceArm ref_arm, const Pose& target, double tension = 0.0)
{
    return {ref_arm, target, tension, {0.2, 0.3, 1.5, 4.0}, std::chrono::milliseconds(0)};
}

Pose RotatedAboutZ(double x, double y, double z, double angle)
{
    return {x, y, z, std::cos(angle / 2), 0, 0, std::sin(angle / 2)};
}

// What an arm with its base at `base` is sent for a world pose: the position less the base.
Pose InBase(Pose pose, const std::array<double, 3>& base)
{
    for (int i = 0; i < 3; ++i) {
        pose[i] -= base[i];
    }
    return pose;
}

void ExpectPoseNear(const Pose& actual, const Pose& expected, double tolerance = 1e-12)
{
    // q and -q are one orientation.
    const double sign = actual[3] * expected[3] + actual[4] * expected[4] + actual[5] * expected[5]
                + actual[6] * expected[6]
            < 0
        ? -1.0
        : 1.0;
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_NEAR(actual[i], (i < 3 ? 1.0 : sign) * expected[i], tolerance) << "element " << i;
    }
}

// ----- Decisions -----

TEST(TensionedMotionDecisions, PoseVectorsBecomeNormalisedTransforms)
{
    struct Case {
        const char* name;
        Pose pose;
        Eigen::Quaterniond rotation;
    };
    const Case cases[] = {
        {"unit", {1, 2, 3, 0, 0, 0, 1}, Eigen::Quaterniond(0, 0, 0, 1)},
        {"not normalised", {1, 2, 3, 0, 0, 0, 4}, Eigen::Quaterniond(0, 0, 0, 1)},
        {"zero is the identity", {1, 2, 3, 0, 0, 0, 0}, Eigen::Quaterniond::Identity()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::Isometry3d transform = BimanualPrimitives::Impl::PoseVec2Eigen(c.pose);
        EXPECT_TRUE(transform.translation().isApprox(Eigen::Vector3d(1, 2, 3)));
        EXPECT_TRUE(transform.linear().isApprox(c.rotation.toRotationMatrix(), 1e-15));
        ExpectPoseNear(tensioned::EigenToPoseVec(transform),
            {1, 2, 3, c.rotation.w(), c.rotation.x(), c.rotation.y(), c.rotation.z()});
    }
}

TEST(TensionedMotionDecisions, TensionEndsOnlyStrictlyInsideTheBandAndStepsTowardsIt)
{
    EXPECT_EQ(tensioned::kTensionStep, 3e-5);
    const Eigen::Vector3d along_y(0, 1, 0);
    struct Case {
        Wrench force;
        double tension;
        bool reached;
        double step; // of the second TCP away from the first
    };
    const Case cases[] = {
        {{0, 10, 0, 0, 0, 0}, 10.0, true, 0}, {{0, 9.51, 0, 0, 0, 0}, 10.0, true, 0},
        {{0, 9.5, 0, 0, 0, 0}, 10.0, false, 3e-5}, // exactly 0.5 below: not yet, apart
        {{0, 10.5, 0, 0, 0, 0}, 10.0, false, -3e-5}, // exactly 0.5 above: not yet, together
        {{0, -10, 0, 0, 0, 0}, 10.0, false, 3e-5}, // pushed, not pulled
        {{7, 10, -4, 9, 9, 9}, 10.0, true, 0}, // only the force along the line counts
        {{0, 0, 0, 0, 0, 0}, -2.0, false, -3e-5}, // a compression is asked as a negative tension
    };
    for (const auto& c : cases) {
        const double error = tensioned::TensionError(c.force, along_y, c.tension);
        SCOPED_TRACE("force " + std::to_string(c.force[1]) + ", tension " + std::to_string(c.tension));
        EXPECT_EQ(tensioned::TensionReached(error), c.reached);
        if (!c.reached) {
            EXPECT_EQ(tensioned::TensionStep(error), c.step);
        }
    }
}

TEST(TensionedMotionDecisions, ArrivalNeedsBothDistanceAndAngleStrictlyInside)
{
    const double a = tensioned::kArrivalAngle;
    EXPECT_EQ(a, 3.14159265359 / 180.0);
    struct Case {
        const char* name;
        Pose measured;
        Pose target;
        bool arrived;
    };
    const Case cases[] = {
        {"same pose", {1, 2, 3, 1, 0, 0, 0}, {1, 2, 3, 1, 0, 0, 0}, true},
        {"exactly 5 mm", {0.005, 0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0}, false},
        {"just under 5 mm", {0.0049999, 0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0}, true},
        {"5 mm over three axes", {0.003, 0.004, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0}, false},
        {"just over one degree", RotatedAboutZ(0, 0, 0, a * (1 + 1e-9)), {0, 0, 0, 1, 0, 0, 0}, false},
        {"just under one degree", RotatedAboutZ(0, 0, 0, a * (1 - 1e-6)), {0, 0, 0, 1, 0, 0, 0}, true},
        {"target quaternion not normalised", RotatedAboutZ(0, 0, 0, kPi / 2), {0, 0, 0, 3, 0, 0, 3}, true},
        {"zero target quaternion is the identity", {0, 0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, true},
        {"q and -q are one orientation", {0, 0, 0, -1, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0}, true},
        {"half turn", RotatedAboutZ(0, 0, 0, kPi), {0, 0, 0, 1, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tensioned::Arrived(c.measured, c.target), c.arrived);
    }
}

TEST(TensionedMotionDecisions, AReferenceArmThatMakesNoWayForAWindowHasStoppedShort)
{
    using namespace std::chrono_literals;
    using Clock = tensioned::ProgressWatch::Clock;
    const Pose target{0.4, 0, 0.3, 1, 0, 0, 0};
    // Where the reference arm is `t` seconds after the target was sent, sampled every 20 ms.
    struct Case {
        const char* name;
        std::function<Pose(double t)> at;
        std::chrono::nanoseconds first_extra;
        double seconds; // how long the motion is watched
        std::optional<double> ends_by; // s after the target was sent; empty: never ends
        std::optional<double> not_before;
    };
    const auto approaching = [target](double speed, double from, double stop_at) {
        return [=](double t) {
            Pose pose = target;
            pose[2] += from - speed * std::min(t, stop_at);
            return pose;
        };
    };
    const auto turning = [target](double speed, double from) {
        return [=](double t) { return RotatedAboutZ(target[0], target[1], target[2], from - speed * t); };
    };
    const Case cases[] = {
        {"a carry at 1 mm/s", approaching(0.001, 0.1, 1e9), 0ns, 10.0, std::nullopt, std::nullopt},
        {"a rotation at 0.02 rad/s", turning(0.02, 1.0), 0ns, 10.0, std::nullopt, std::nullopt},
        // Last way made at 2.0 s (0.5 mm below the mark of 1.5 s): the window ends at 3.5 s.
        {"halted after 2 s at 5 cm/s", approaching(0.05, 0.2, 2.0), 0ns, 10.0, 3.52, 3.5},
        // Way last made at 3.52 s: the 0.48 mm from there to the halt at 4 s is not enough.
        {"a carry at 1 mm/s that halts", approaching(0.001, 0.1, 4.0), 0ns, 10.0, 5.04, 5.02},
        {"never moves", approaching(0.0, 0.1, 0.0), 0ns, 10.0, 1.52, 1.5},
        // The first window is longer by the time the arm takes to reach its speed.
        {"never moves, 1 s to reach its speed", approaching(0.0, 0.1, 0.0), 1s, 10.0, 2.52, 2.5},
        {"starts after 2 s, 1 s to reach its speed",
            [&](double t) { return approaching(0.01, 0.1, 1e9)(std::max(0.0, t - 2.0)); }, 1s, 10.0,
            std::nullopt, std::nullopt},
        // Jitter of a standing arm, 0.2 mm and 0.005 rad back and forth, is no way made.
        {"standing with jitter",
            [target](double t) {
                const double sign = static_cast<int>(t / 0.02) % 2 == 0 ? 1.0 : -1.0;
                Pose pose = RotatedAboutZ(
                    target[0], target[1], target[2] + 0.01 + sign * 0.0002, 0.5 + sign * 0.005);
                return pose;
            },
            0ns, 10.0, 1.52, 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point sent{};
        tensioned::ProgressWatch watch(target, tensioned::kStallWindow, c.first_extra, sent);
        std::optional<double> ended;
        for (int cycle = 1; cycle * 0.02 <= c.seconds && !ended; ++cycle) {
            const double t = cycle * 0.02;
            const auto now
                = sent + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
            try {
                watch.Observe(c.at(t), now);
            } catch (const std::runtime_error& error) {
                ended = t;
                EXPECT_EQ(std::string(error.what())
                              .rfind("[varnik::zolt::MoveTensioned] The reference arm stopped "
                                     "short of the target, ",
                                  0),
                    0u)
                    << error.what();
            }
        }
        if (!c.ends_by) {
            EXPECT_FALSE(ended) << "ended at " << *ended << " s";
            continue;
        }
        ASSERT_TRUE(ended);
        EXPECT_LE(*ended, *c.ends_by + 1e-9);
        EXPECT_GT(*ended, *c.not_before);
    }
    // The text gives what is left to go.
    tensioned::ProgressWatch watch(target, 10ms, 0ns, Clock::time_point{});
    const Pose short_of = RotatedAboutZ(0.4, 0.0123, 0.3, 0.25);
    watch.Observe(short_of, Clock::time_point{} + 5ms);
    ExpectThrowExactly<std::runtime_error>([&] { watch.Observe(short_of, Clock::time_point{} + 11ms); },
        "[varnik::zolt::MoveTensioned] The reference arm stopped short of the target, 0.0123 m and 0.2500 "
        "rad "
        "from it, with no way made for 10 ms");
    EXPECT_EQ(tensioned::RampTime({0.05, 0.5, 2.0, 5.0}), 100ms);
    EXPECT_EQ(tensioned::RampTime({0.5, 0.5, 2.0, 5.0}), 250ms);
    // The largest speed over the smallest acceleration the checks let through is bounded, not overflowed.
    EXPECT_EQ(tensioned::RampTime({3e38, 0.5, 2.220446049250313e-16, 5.0}), std::chrono::seconds(1000000));
}

TEST(TensionedMotionDecisions, ArmStatesThatEndTheCarryAreNamedWithTheirArm)
{
    struct Case {
        Mode mode;
        bool fault;
        bool estop_released;
        std::string message; // empty: the carry goes on
    };
    const Case cases[] = {
        {Mode::NRT_CARTESIAN_MOTION_FORCE, false, true, ""},
        {Mode::IDLE, false, true, "The second arm left NRT_CARTESIAN_MOTION_FORCE, it reports IDLE"},
        {Mode::NRT_JOINT_POSITION, false, true,
            "The second arm left NRT_CARTESIAN_MOTION_FORCE, it reports NRT_JOINT_POSITION"},
        {static_cast<Mode>(12), false, true,
            "The second arm left NRT_CARTESIAN_MOTION_FORCE, it reports AUTO_RECOVERY"},
        {static_cast<Mode>(40), false, true,
            "The second arm left NRT_CARTESIAN_MOTION_FORCE, it reports UNKNOWN"},
        // In this order: the mode, the fault, the emergency stop.
        {Mode::IDLE, true, false, "The second arm left NRT_CARTESIAN_MOTION_FORCE, it reports IDLE"},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, true, false, "The second arm reports a fault"},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, false, false, "The emergency stop of the second arm is pressed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto check = [&] { tensioned::RequireCarryingState("second", c.mode, c.fault, c.estop_released); };
        if (c.message.empty()) {
            EXPECT_NO_THROW(check());
        } else {
            ExpectThrowExactly<std::runtime_error>(check, "[varnik::zolt::MoveTensioned] " + c.message);
        }
    }
}

TEST(TensionedMotionDecisions, RequestsTheMotionCouldNotFinishAreRefused)
{
    const double nan = std::nan("");
    const double inf = INFINITY;
    const Pose target{0.4, 0.2, 0.3, 1, 0, 0, 0};
    struct Case {
        tensioned::Request request;
        std::string message;
    };
    const std::string scope = "[varnik::zolt::MoveTensioned] ";
    const Case cases[] = {
        {{ReferenceArm::UNKOWN, target, 5, {0.1, 0.1, 1, 1}}, "Input parameter [ref_arm] is not set"},
        {{static_cast<ReferenceArm>(3), target, 5, {0.1, 0.1, 1, 1}}, "Input parameter [ref_arm] is not set"},
        // The reference arm is judged first.
        {{ReferenceArm::UNKOWN, {nan}, nan, {0, 0, 0, 0}}, "Input parameter [ref_arm] is not set"},
        {{ReferenceArm::LEFT, {0.4, 0.2, 0.3, 1, 0, nan, 0}, 5, {0.1, 0.1, 1, 1}},
            "Input parameter [target] contains a value that is not finite"},
        {{ReferenceArm::RIGHT, {inf, 0.2, 0.3, 1, 0, 0, 0}, 5, {0.1, 0.1, 1, 1}},
            "Input parameter [target] contains a value that is not finite"},
        {{ReferenceArm::LEFT, target, nan, {0.1, 0.1, 1, 1}},
            "Input parameter [tension_force] is not finite"},
        {{ReferenceArm::LEFT, target, 5, {0, 0.1, 1, 1}},
            "Input parameter [linear_vel] must be finite and greater than 0"},
        {{ReferenceArm::LEFT, target, 5, {0.1, -0.1, 1, 1}},
            "Input parameter [angular_vel] must be finite and greater than 0"},
        {{ReferenceArm::LEFT, target, 5, {0.1, 0.1, inf, 1}},
            "Input parameter [linear_acc] must be finite and greater than 0"},
        {{ReferenceArm::LEFT, target, 5, {0.1, 0.1, 1, nan}},
            "Input parameter [angular_acc] must be finite and greater than 0"},
        {{ReferenceArm::LEFT, target, 5, {0.1, 0.1, 1, 1e-17}},
            "Input parameter [angular_acc] must be finite and greater than 0"},
        // Finite, but no 32-bit float on the wire holds it: the arm would refuse it only once the tension
        // phase had moved both arms.
        {{ReferenceArm::LEFT, {0.4, 0.2, -1e39, 1, 0, 0, 0}, 5, {0.1, 0.1, 1, 1}},
            "Input parameter [target] is outside the range the controller accepts"},
        {{ReferenceArm::RIGHT, target, 5, {0.1, 1e39, 1, 1}},
            "Input parameter [angular_vel] is outside the range the controller accepts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ExpectThrowExactly<std::invalid_argument>(
            [&] { tensioned::CheckRequest(c.request); }, scope + c.message);
    }
    EXPECT_NO_THROW(tensioned::CheckRequest({ReferenceArm::RIGHT, target, -3, {1e-3, 1e-3, 1e-3, 1e-3}}));
    const double largest = std::numeric_limits<float>::max();
    EXPECT_NO_THROW(tensioned::CheckRequest(
        {ReferenceArm::LEFT, {-largest, 0, 0, 1, 0, 0, 0}, 1e39, {largest, largest, largest, largest}}));
}

// ----- The motion on stand-in arms -----

TEST(TensionedMotion, RefusalsComeBeforeAnyModeSwitchOrCommand)
{
    auto pair = MakePair();
    pair->first->mode_answer = Mode::IDLE;
    EXPECT_THROW(
        tensioned::MoveTensioned(*pair, MakeRequest(ReferenceArm::UNKOWN, {0, 0, 0, 1, 0, 0, 0}), nullptr),
        std::invalid_argument);
    EXPECT_TRUE(pair->first->calls().empty());
    EXPECT_TRUE(pair->second->calls().empty());

    // Both TCPs at one point: only the states were read.
    pair->first->states_answer.tcp_pose = {0.4, 0, 0.3, 1, 0, 0, 0};
    pair->second->states_answer.tcp_pose = {0.4, 0, 0.3, 0, 1, 0, 0};
    ExpectThrowExactly<std::logic_error>(
        [&] {
            tensioned::MoveTensioned(
                *pair, MakeRequest(ReferenceArm::LEFT, {0, 0, 0, 1, 0, 0, 0}, 5), nullptr);
        },
        "[varnik::zolt::MoveTensioned] The two TCPs coincide, the tension direction is undefined");
    for (auto* arm : {pair->first.get(), pair->second.get()}) {
        for (const auto& call : arm->calls()) {
            EXPECT_EQ(call, "states()");
        }
    }
}

TEST(TensionedMotion, TensionPhaseStepsBothTcpsAlongTheLineUntilTheForceIsWithinTheBand)
{
    // The steps add up in the working poses, which are not read back from the arms: the commands are the
    // same whether the arms get there or lag behind.
    for (const bool arms_follow : {true, false}) {
        SCOPED_TRACE(arms_follow ? "arms go where they are sent" : "arms stay where they are");
        // Bases half a metre apart in y; both TCPs 0.4 m in front of their bases.
        auto pair = MakePair({{{0, 0.25, 0}}, {{0, -0.25, 0}}});
        pair->first->states_answer.tcp_pose = {0.4, -0.25, 0.3, 1, 0, 0, 0}; // world (0.4, 0, 0.3)
        pair->second->states_answer.tcp_pose = {0.4, 0.75, 0.3, 1, 0, 0, 0}; // world (0.4, 0.5, 0.3)
        pair->first->mode_answer = Mode::IDLE; // one arm in another mode: the pair is switched
        // The first arm feels 1 N more per command, starting from nothing, along the line towards the second.
        pair->first->on_command = [arms_follow](CartesianArm& arm) {
            if (arms_follow) {
                arm.states_answer.tcp_pose = arm.sent().back().pose;
            }
            arm.states_answer.ext_wrench_in_world[1] += 1.0;
        };
        pair->second->on_command = [arms_follow](CartesianArm& arm) {
            if (arms_follow) {
                arm.states_answer.tcp_pose = arm.sent().back().pose;
            }
        };
        // Where the first arm starts: the follow phase is short.
        const Pose target{0.4, 0, 0.3, 1, 0, 0, 0};

        tensioned::MoveTensioned(*pair, MakeRequest(ReferenceArm::LEFT, target, 3.0), nullptr);

        // 0 N, 1 N, 2 N are more than 0.5 N short of 3 N; 3 N ends the phase: three pair commands.
        for (auto* arm : {pair->first.get(), pair->second.get()}) {
            EXPECT_EQ(arm->calls().at(3), "SwitchMode(10)");
        }
        const auto first = pair->first->sent();
        const auto second = pair->second->sent();
        ASSERT_EQ(first.size(), 4u); // three tension steps, then the reference arm's target
        ASSERT_GE(second.size(), 4u); // three tension steps, then at least one follower command
        for (int k = 1; k <= 3; ++k) {
            SCOPED_TRACE("step " + std::to_string(k));
            // Apart along y by 3e-5 m per step and arm, in each arm's base frame.
            ExpectPoseNear(first[k - 1].pose, {0.4, -0.25 - k * 3e-5, 0.3, 1, 0, 0, 0});
            ExpectPoseNear(second[k - 1].pose, {0.4, 0.75 + k * 3e-5, 0.3, 1, 0, 0, 0});
            for (const auto& sent : {first[k - 1], second[k - 1]}) {
                EXPECT_EQ(sent.linear_vel, 0.5);
                EXPECT_EQ(sent.angular_vel, 1.0);
                EXPECT_EQ(sent.linear_acc, 2.0);
                EXPECT_EQ(sent.angular_acc, 5.0);
            }
        }
        // The reference arm went back to its target, 9e-5 m along y, and the follower went with it at the
        // distance of the last commanded poses.
        ExpectPoseNear(first[3].pose, {0.4, -0.25, 0.3, 1, 0, 0, 0});
        ExpectPoseNear(second[3].pose, {0.4, 0.75 + 6 * 3e-5, 0.3, 1, 0, 0, 0});
    }
}

struct FollowCase {
    const char* name;
    ReferenceArm ref_arm;
};

class TensionedFollow : public testing::TestWithParam<FollowCase> { };

TEST_P(TensionedFollow, ReferenceGetsTheTargetInItsBaseFrameAndTheFollowerKeepsTheRelativePose)
{
    const bool left_leads = GetParam().ref_arm == ReferenceArm::LEFT;
    auto pair = MakePair({{{1, 0, 0}}, {{0, -0.5, 0.1}}});
    // Start poses (base frames), turned so that the relative pose has a rotation in it; the force is
    // already within the band, so the tension phase sends nothing.
    const Pose first_start = RotatedAboutZ(0.4, 0.1, 0.3, kPi / 2);
    const Pose second_start = RotatedAboutZ(0.5, 0.6, 0.2, -kPi / 4);
    pair->first->states_answer.tcp_pose = first_start;
    pair->second->states_answer.tcp_pose = second_start;
    pair->first->states_answer.ext_wrench_in_world = {0, 0, 0.4, 0, 0, 0};
    const Pose target = RotatedAboutZ(1.4, 0.2, 0.3, kPi / 3); // world
    const Pose target_quaternion_unnormalised{1.4, 0.2, 0.3, 2 * target[3], 0, 0, 2 * target[6]};

    // The reference arm arrives as soon as it is told to go (a controller that is very quick).
    CartesianArm& reference = left_leads ? *pair->first : *pair->second;
    CartesianArm& follower = left_leads ? *pair->second : *pair->first;
    const auto reference_base
        = left_leads ? pair->translations_in_world.first : pair->translations_in_world.second;
    const auto follower_base
        = left_leads ? pair->translations_in_world.second : pair->translations_in_world.first;
    reference.on_command = [&](CartesianArm& arm) { arm.states_answer.tcp_pose = arm.sent().back().pose; };

    tensioned::MoveTensioned(*pair,
        MakeRequest(GetParam().ref_arm, target_quaternion_unnormalised, 0.0 /* within 0.5 N */), nullptr);

    for (auto* arm : {pair->first.get(), pair->second.get()}) {
        for (const auto& call : arm->calls()) {
            EXPECT_NE(call.rfind("SwitchMode", 0), 0u) << "both arms were in the mode already";
        }
    }
    // The reference arm: once, the target less its translation, its quaternion as given, the caller's limits.
    ASSERT_EQ(reference.sent().size(), 1u);
    const Sent sent = reference.sent()[0];
    EXPECT_EQ(sent.pose, InBase(target_quaternion_unnormalised, reference_base));
    EXPECT_EQ(sent.linear_vel, 0.2);
    EXPECT_EQ(sent.angular_vel, 0.3);
    EXPECT_EQ(sent.linear_acc, 1.5);
    EXPECT_EQ(sent.angular_acc, 4.0);

    // The follower: one cycle (the reference arm was found at the target), at the reference arm's measured
    // pose composed with the start's relative pose, less its own translation, with accelerations 2 and 5.
    ASSERT_EQ(follower.sent().size(), 1u);
    auto world = [](Pose pose, const std::array<double, 3>& base) {
        for (int i = 0; i < 3; ++i) {
            pose[i] += base[i];
        }
        return tensioned::PoseVec2Eigen(pose);
    };
    const Eigen::Isometry3d first_world = world(first_start, pair->translations_in_world.first);
    const Eigen::Isometry3d second_world = world(second_start, pair->translations_in_world.second);
    const Eigen::Isometry3d relative
        = left_leads ? first_world.inverse() * second_world : second_world.inverse() * first_world;
    const Pose expected
        = InBase(tensioned::EigenToPoseVec(tensioned::PoseVec2Eigen(target) * relative), follower_base);
    ExpectPoseNear(follower.sent()[0].pose, expected, 1e-9);
    EXPECT_EQ(follower.sent()[0].linear_vel, 0.2);
    EXPECT_EQ(follower.sent()[0].angular_vel, 0.3);
    EXPECT_EQ(follower.sent()[0].linear_acc, 2.0);
    EXPECT_EQ(follower.sent()[0].angular_acc, 5.0);
}

INSTANTIATE_TEST_SUITE_P(ReferenceArms, TensionedFollow,
    testing::Values(FollowCase{"Left", ReferenceArm::LEFT}, FollowCase{"Right", ReferenceArm::RIGHT}),
    [](const testing::TestParamInfo<FollowCase>& param_info) { return param_info.param.name; });

TEST(TensionedMotion, CancellationStopsBothArmsInEitherPhase)
{
    struct Case {
        const char* name;
        double felt_force; // tension asked: 3 N; exactly 0.5 N short keeps the tension phase going
        std::size_t commands_to_first; // before the cancellation on the fourth poll
    };
    const Case cases[] = {
        {"tension phase, 0.5 N short", 2.5, 3},
        {"tension phase, 0.5 N over", 3.5, 3},
        {"follow phase", 3.0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = MakePair();
        pair->first->states_answer.tcp_pose = {0.4, 0, 0.3, 1, 0, 0, 0};
        pair->second->states_answer.tcp_pose = {0.4, 0.5, 0.3, 1, 0, 0, 0};
        pair->first->states_answer.ext_wrench_in_world = {0, c.felt_force, 0, 0, 0, 0};
        int polls = 0;
        ExpectThrowExactly<std::runtime_error>(
            [&] {
                tensioned::MoveTensioned(*pair,
                    MakeRequest(ReferenceArm::LEFT, {0, 0, 0, 1, 0, 0, 0} /* never reached */, 3.0),
                    [&](bool) { return ++polls == 4; });
            },
            "[varnik::zolt::MoveTensioned] Cancelled");
        EXPECT_EQ(polls, 4);
        EXPECT_EQ(pair->first->sent().size(), c.commands_to_first);
        for (auto* arm : {pair->first.get(), pair->second.get()}) {
            EXPECT_EQ(arm->calls().back(), "SwitchMode(1)") << "stopped: switched to IDLE";
        }
    }
}

TEST(TensionedMotion, TheArrivalIsFollowedByOneLastQuestionWhoseYesStopsBothArms)
{
    for (const bool cancel_at_arrival : {false, true}) {
        SCOPED_TRACE(cancel_at_arrival ? "cancelled at the arrival" : "not cancelled");
        auto pair = MakePair();
        pair->first->states_answer.tcp_pose = {0.4, 0, 0.3, 1, 0, 0, 0};
        pair->second->states_answer.tcp_pose = {0.4, 0.5, 0.3, 1, 0, 0, 0};
        // The reference arm arrives in the third follow cycle.
        pair->second->on_command = [&](CartesianArm& arm) {
            if (arm.sent().size() == 3) {
                pair->first->states_answer.tcp_pose = {0.4, 0, 0.31, 1, 0, 0, 0};
            }
        };
        std::vector<bool> questions;
        auto move = [&] {
            tensioned::MoveTensioned(
                *pair, MakeRequest(ReferenceArm::LEFT, {0.4, 0, 0.31, 1, 0, 0, 0}), [&](bool arrived) {
                    questions.push_back(arrived);
                    return arrived && cancel_at_arrival;
                });
        };
        if (cancel_at_arrival) {
            ExpectThrowExactly<std::runtime_error>(move, "[varnik::zolt::MoveTensioned] Cancelled");
            for (auto* arm : {pair->first.get(), pair->second.get()}) {
                EXPECT_EQ(arm->calls().back(), "SwitchMode(1)") << "stopped: switched to IDLE";
            }
        } else {
            EXPECT_NO_THROW(move());
            EXPECT_EQ(pair->first->calls().back().rfind("SwitchMode", 0), std::string::npos);
        }
        // The tension phase's one cycle, four follow cycles (the arrival found in the fourth), then the last
        // question.
        EXPECT_EQ(questions, (std::vector<bool>{false, false, false, false, false, true}));
    }
}

TEST(TensionedMotion, FailuresOfTheArmsLeaveUnchanged)
{
    auto pair = MakePair();
    pair->first->states_answer.tcp_pose = {0.4, 0, 0.3, 1, 0, 0, 0};
    pair->second->states_answer.tcp_pose = {0.4, 0.5, 0.3, 1, 0, 0, 0};
    // Tension phase: the pair's wording.
    pair->second->on_command = [](CartesianArm&) {
        throw std::logic_error("[varnik::oka::Robot::SendCartesianMotionForce] Robot is not in an applicable "
                               "control mode");
    };
    ExpectThrowExactly<std::logic_error>(
        [&] {
            tensioned::MoveTensioned(
                *pair, MakeRequest(ReferenceArm::LEFT, {0, 0, 0, 1, 0, 0, 0}, 3.0), nullptr);
        },
        "[varnik::zolt::RobotPair::SendCartesianMotionForce](second) Robot is not in an applicable control "
        "mode");
    // Follow phase: the single arm's own wording.
    pair->first->states_answer.ext_wrench_in_world = {0, 3, 0, 0, 0, 0};
    ExpectThrowExactly<std::logic_error>(
        [&] {
            tensioned::MoveTensioned(
                *pair, MakeRequest(ReferenceArm::RIGHT, {0, 0, 0, 1, 0, 0, 0}, 3.0), nullptr);
        },
        "[varnik::oka::Robot::SendCartesianMotionForce] Robot is not in an applicable control mode");
}

// ----- Failing safe -----

const std::string kScope = "[varnik::zolt::MoveTensioned] ";

void ExpectBothStopped(Pair& pair)
{
    for (auto* arm : {pair.first.get(), pair.second.get()}) {
        ASSERT_FALSE(arm->calls().empty());
        EXPECT_EQ(arm->calls().back(), "SwitchMode(1)") << "stopped: switched to IDLE";
    }
}

// Two stand-in arms 0.5 m apart along y, both IDLE (so the pair is switched), the force of the first within
// the band of a 3 N request unless a test changes it.
std::unique_ptr<Pair> MakeHoldingPair()
{
    auto pair = MakePair();
    pair->first->states_answer.tcp_pose = {0.4, 0, 0.3, 1, 0, 0, 0};
    pair->second->states_answer.tcp_pose = {0.4, 0.5, 0.3, 1, 0, 0, 0};
    pair->first->states_answer.ext_wrench_in_world = {0, 3, 0, 0, 0, 0};
    pair->first->mode_answer = Mode::IDLE;
    pair->second->mode_answer = Mode::IDLE;
    return pair;
}

TEST(TensionedMotionDecisions, TensionBoundsEndAPhaseThatCannotReachItsTension)
{
    const double step = tensioned::kTensionStep;
    // The separation may change by 0.12 m either way, not more.
    for (const double change : {0.12, -0.12}) {
        tensioned::TensionBounds bounds(0.5);
        EXPECT_NO_THROW(bounds.Admit(step, 0.5 + change));
        ExpectThrowExactly<std::runtime_error>([&] { bounds.Admit(step, 0.5 + change * (1 + 1e-9)); },
            kScope + "The tension was not reached within 0.12 m of change in the TCP separation");
    }
    // Steps in one direction never count; the 40th reversal ends the phase.
    tensioned::TensionBounds onward(0.5);
    for (int k = 0; k < 1000; ++k) {
        ASSERT_NO_THROW(onward.Admit(-step, 0.5));
    }
    tensioned::TensionBounds back_and_forth(0.5);
    for (int k = 0; k < 40; ++k) { // the first step and 39 reversals
        ASSERT_NO_THROW(back_and_forth.Admit(k % 2 == 0 ? step : -step, 0.5)) << k;
    }
    ExpectThrowExactly<std::runtime_error>([&] { back_and_forth.Admit(step, 0.5); },
        kScope + "The tension error changed sign 40 times without coming within the band");
}

TEST(TensionedMotionDecisions, UnusableReadingsAreNamedWithTheirArm)
{
    const double nan = std::nan("");
    const double inf = INFINITY;
    struct Case {
        const char* name;
        std::function<void()> check;
        std::string message; // empty: accepted
    };
    const auto now = std::chrono::steady_clock::now();
    const Case cases[] = {
        {"finite pose",
            [] {
                tensioned::RequireFinitePose({1, 2, 3, 0, 0, 0, 0}, "first");
            },
            ""},
        {"NaN quaternion",
            [&] {
                tensioned::RequireFinitePose({1, 2, 3, 1, nan, 0, 0}, "second");
            },
            "The TCP pose of the second arm is not finite"},
        {"infinite position",
            [&] {
                tensioned::RequireFinitePose({1, -inf, 3, 1, 0, 0, 0}, "first");
            },
            "The TCP pose of the first arm is not finite"},
        {"finite force, infinite moment",
            [&] {
                tensioned::RequireFiniteForce({1, 2, 3, inf, nan, 0}, "first");
            },
            ""},
        {"a 1e39 N reading in the world frame",
            [&] {
                tensioned::RequireFiniteForce({nan, inf, nan}, "first");
            },
            "The measured force of the first arm is not finite"},
        {"fresh stream",
            [&] { tensioned::RequireFreshStream(now - std::chrono::milliseconds(100), now, "first"); }, ""},
        {"stale stream",
            [&] { tensioned::RequireFreshStream(now - std::chrono::milliseconds(101), now, "second"); },
            "The stream data of the second arm were not refreshed within 100 ms"},
        {"no stream yet", [&] { tensioned::RequireFreshStream(std::nullopt, now, "first"); },
            "The stream data of the first arm were not refreshed within 100 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message.empty()) {
            EXPECT_NO_THROW(c.check());
        } else {
            ExpectThrowExactly<std::runtime_error>(c.check, kScope + c.message);
        }
    }
}

TEST(TensionedMotion, ANonFiniteStartPoseIsRefusedBeforeAnySwitch)
{
    auto pair = MakeHoldingPair();
    pair->second->states_answer.tcp_pose[6] = std::nan("");
    ExpectThrowExactly<std::runtime_error>(
        [&] {
            tensioned::MoveTensioned(
                *pair, MakeRequest(ReferenceArm::LEFT, {0, 0, 0, 1, 0, 0, 0}, 3), nullptr);
        },
        kScope + "The TCP pose of the second arm is not finite");
    for (auto* arm : {pair->first.get(), pair->second.get()}) {
        for (const auto& call : arm->calls()) {
            EXPECT_EQ(call, "states()");
        }
    }
}

TEST(TensionedMotion, UnusableReadingsStopBothArmsAndFail)
{
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::function<void(Pair&)> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"NaN force while tensioning",
            [&](Pair& pair) {
                pair.first->states_answer.ext_wrench_in_world = {0, nan, 0, 0, 0, 0};
            },
            "The measured force of the first arm is not finite"},
        {"infinite force while tensioning",
            [](Pair& pair) {
                pair.first->states_answer.ext_wrench_in_world = {0, 0, -INFINITY, 0, 0, 0};
            },
            "The measured force of the first arm is not finite"},
        {"a TCP pose after the switch",
            [&](Pair& pair) {
                pair.second->on_switch = [&](CartesianArm& arm, Mode mode) {
                    if (mode == Mode::NRT_CARTESIAN_MOTION_FORCE) {
                        arm.states_answer.tcp_pose[0] = nan;
                    }
                };
            },
            "The TCP pose of the second arm is not finite"},
        {"the reference arm's TCP pose while following",
            [&](Pair& pair) {
                // The force is within the band: the first command is the reference arm's target.
                pair.first->on_command = [&](CartesianArm& arm) { arm.states_answer.tcp_pose[4] = nan; };
            },
            "The TCP pose of the first arm is not finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = MakeHoldingPair();
        c.arrange(*pair);
        ExpectThrowExactly<std::runtime_error>(
            [&] {
                tensioned::MoveTensioned(
                    *pair, MakeRequest(ReferenceArm::LEFT, {0, 0, 0, 1, 0, 0, 0}, 3.0), nullptr);
            },
            kScope + c.message);
        EXPECT_EQ(pair->first->calls().at(3), "SwitchMode(10)");
        ExpectBothStopped(*pair);
        EXPECT_TRUE(pair->second->sent().empty()) << "no command built on the bad reading";
    }
}

TEST(TensionedMotion, AFirstArmStreamThatStopsWhileTensioningStopsBothArmsAndFails)
{
    // The force stays 2.5 N short of the 3 N asked: the phase would step on until its separation bound. After
    // the third step the first arm's stream stops while it stays connected: its force is a frozen reading.
    auto pair = MakeHoldingPair();
    pair->first->states_answer.ext_wrench_in_world = {};
    pair->first->on_command = [](CartesianArm& arm) {
        if (arm.sent().size() == 3) {
            arm.stream_sample_time_answer = std::chrono::steady_clock::now() - std::chrono::milliseconds(150);
        }
    };
    ExpectThrowExactly<std::runtime_error>(
        [&] {
            tensioned::MoveTensioned(
                *pair, MakeRequest(ReferenceArm::LEFT, {0, 0, 0, 1, 0, 0, 0}, 3.0), nullptr);
        },
        kScope + "The stream data of the first arm were not refreshed within 100 ms");
    EXPECT_EQ(pair->first->sent().size(), 3u) << "no step after the stream stopped";
    EXPECT_EQ(pair->second->sent().size(), 3u);
    ExpectBothStopped(*pair);
}

// An object held between the stand-ins: a spring whose ends are where the arms were last sent, felt by the
// first arm along the line towards the second (pulled when stretched).
struct HeldSpring {
    double stiffness;
    double rest_length;
    std::mutex mutex;
    std::array<Eigen::Vector3d, 2> ends;

    void Move(int end, const Pose& pose)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ends[end] = {pose[0], pose[1], pose[2]};
    }
    Wrench ForceOnFirst()
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Eigen::Vector3d line = ends[1] - ends[0];
        const Eigen::Vector3d force = stiffness * (line.norm() - rest_length) * line.normalized();
        return {force.x(), force.y(), force.z(), 0, 0, 0};
    }
    double Tension()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stiffness * ((ends[1] - ends[0]).norm() - rest_length);
    }
};

// Each case on its own: the long ones take some 2000 cycles, which a sanitizer makes slow.
struct BoundsCase {
    const char* name;
    double stiffness; // N/m
    double tension; // N asked
    std::string message; // empty: carried
};

class TensionBoundsOnAHeldObject : public testing::TestWithParam<BoundsCase> { };

TEST_P(TensionBoundsOnAHeldObject, TensionPhaseEndsByItsBoundsAndStillCarriesRealObjects)
{
    const BoundsCase& c = GetParam();
    auto pair = MakeHoldingPair();
    HeldSpring spring{c.stiffness, 0.5, {}, {}};
    spring.Move(0, pair->first->states_answer.tcp_pose);
    spring.Move(1, pair->second->states_answer.tcp_pose);
    pair->first->felt_wrench = [&spring] { return spring.ForceOnFirst(); };
    for (int end : {0, 1}) {
        CartesianArm& arm = end == 0 ? *pair->first : *pair->second;
        arm.on_command = [&spring, end](CartesianArm& self) {
            self.states_answer.tcp_pose = self.last_pose();
            spring.Move(end, self.states_answer.tcp_pose);
        };
    }
    // The first arm leads 1 mm upwards.
    const Pose target{0.4, 0, 0.301, 1, 0, 0, 0};
    auto move = [&] {
        tensioned::MoveTensioned(*pair, MakeRequest(ReferenceArm::LEFT, target, c.tension), nullptr);
    };
    if (c.message.empty()) {
        ASSERT_NO_THROW(move());
        EXPECT_LT(std::abs(spring.Tension() - c.tension), tensioned::kTensionBand);
        return;
    }
    ExpectThrowExactly<std::runtime_error>(move, kScope + c.message);
    ExpectBothStopped(*pair);
    // No command went beyond the bound: each arm's last tension step is within 0.06 m of its start.
    const auto first = pair->first->sent();
    const auto second = pair->second->sent();
    ASSERT_FALSE(first.empty());
    const double separation = std::hypot(second.back().pose[1] - first.back().pose[1],
        second.back().pose[0] - first.back().pose[0], second.back().pose[2] - first.back().pose[2]);
    EXPECT_LE(std::abs(separation - 0.5), tensioned::kMaxSeparationChange + 1e-9);
    if (c.stiffness == 0.0) {
        EXPECT_GT(std::abs(separation - 0.5), tensioned::kMaxSeparationChange - 2 * tensioned::kTensionStep);
    }
}

INSTANTIATE_TEST_SUITE_P(TensionedMotion, TensionBoundsOnAHeldObject,
    testing::Values(BoundsCase{"NothingBetweenTheGrippers", 0.0, 3.0,
                        "The tension was not reached within 0.12 m of change in the TCP separation"},
        // 50 kN/m: one step crosses the band.
        BoundsCase{"Stiff50kNPerMetre", 50000.0, 4.0,
            "The tension error changed sign 40 times without coming within the band"},
        BoundsCase{"Soft200NPerMetreAskedFor20N", 200.0, 20.0, ""},
        BoundsCase{"Stiff10kNPerMetreAskedFor20N", 10000.0, 20.0, ""}),
    [](const testing::TestParamInfo<BoundsCase>& param_info) { return std::string(param_info.param.name); });
TEST(TensionedMotion, AnyFailureWhileFollowingStopsBothArmsFirst)
{
    const auto refused = [](CartesianArm& arm) {
        if (arm.sent().back().linear_vel == 0.2) { // the caller's limits: the follow phase
            throw std::logic_error(
                "[varnik::oka::Robot::SendCartesianMotionForce] Robot is not in an applicable control mode");
        }
    };
    struct Case {
        const char* name;
        ReferenceArm ref_arm;
        std::function<void(Pair&)> arrange;
        std::type_index type;
        std::string message;
    };
    const Case cases[] = {
        {"the follower's command refused", ReferenceArm::LEFT,
            [&](Pair& pair) { pair.second->on_command = refused; }, typeid(std::logic_error),
            "[varnik::oka::Robot::SendCartesianMotionForce] Robot is not in an applicable control mode"},
        {"the reference arm's target refused", ReferenceArm::RIGHT,
            [&](Pair& pair) { pair.second->on_command = refused; }, typeid(std::logic_error),
            "[varnik::oka::Robot::SendCartesianMotionForce] Robot is not in an applicable control mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = MakeHoldingPair();
        c.arrange(*pair);
        ExpectThrowExactly(
            [&] {
                tensioned::MoveTensioned(*pair, MakeRequest(c.ref_arm, {0, 0, 0, 1, 0, 0, 0}, 3.0), nullptr);
            },
            c.type, c.message);
        ExpectBothStopped(*pair);
    }
}

TEST(TensionedMotion, AFaultFoundInTheCycleThatSeesTheArrivalFailsTheCall)
{
    // The reference arm reaches its target and the follower's emergency stop is pressed at the same moment:
    // the cycle that would read the arrival checks the arms first.
    auto pair = MakeHoldingPair();
    pair->second->on_command = [&](CartesianArm& arm) {
        if (arm.sent().size() == 2) {
            pair->first->states_answer.tcp_pose = {0.4, 0, 0.31, 1, 0, 0, 0};
            arm.estop_released_answer = false;
        }
    };
    ExpectThrowExactly<std::runtime_error>(
        [&] {
            tensioned::MoveTensioned(
                *pair, MakeRequest(ReferenceArm::LEFT, {0.4, 0, 0.31, 1, 0, 0, 0}, 3.0), [](bool arrived) {
                    EXPECT_FALSE(arrived);
                    return false;
                });
        },
        "[varnik::zolt::MoveTensioned] The emergency stop of the second arm is pressed");
    for (auto* arm : {pair->first.get(), pair->second.get()}) {
        EXPECT_EQ(arm->calls().back(), "SwitchMode(1)") << "stopped: switched to IDLE";
    }
}

TEST(TensionedMotion, EveryCycleOfBothPhasesChecksBothArmsAndTheFirstFaultFoundEndsIt)
{
    // What happens to an arm; the checks that come first in the order name a lost arm, whatever its last
    // samples still say.
    struct Fault {
        const char* name;
        std::function<void(CartesianArm&)> make;
        std::string cause; // "<arm>" stands for the arm's name
    };
    const auto stale = std::chrono::steady_clock::now() - std::chrono::milliseconds(150);
    const Fault faults[] = {
        {"not connected, its last samples faulted",
            [](CartesianArm& arm) {
                arm.connected_answer = false;
                arm.fault_answer = true;
            },
            "The <arm> arm is not connected"},
        {"stream stale, its last sample IDLE",
            [stale](CartesianArm& arm) {
                arm.stream_sample_time_answer = stale;
                arm.mode_answer = Mode::IDLE;
            },
            "The stream data of the <arm> arm were not refreshed within 100 ms"},
        {"dropped to IDLE", [](CartesianArm& arm) { arm.mode_answer = Mode::IDLE; },
            "The <arm> arm left NRT_CARTESIAN_MOTION_FORCE, it reports IDLE"},
        {"faulted, emergency stop pressed",
            [](CartesianArm& arm) {
                arm.fault_answer = true;
                arm.estop_released_answer = false;
            },
            "The <arm> arm reports a fault"},
        {"emergency stop pressed", [](CartesianArm& arm) { arm.estop_released_answer = false; },
            "The emergency stop of the <arm> arm is pressed"},
    };
    for (const bool tensioning : {true, false}) {
        for (const bool first_faults : {true, false}) {
            for (const auto& fault : faults) {
                const std::string arm_name = first_faults ? "first" : "second";
                SCOPED_TRACE(std::string(tensioning ? "tension phase, " : "follow phase (the first leads), ")
                    + arm_name + " arm " + fault.name);
                auto pair = MakeHoldingPair();
                if (tensioning) {
                    pair->first->states_answer.ext_wrench_in_world = {}; // 3 N short: the phase steps on
                }
                // The fault comes with the second command to the second arm (a tension step or a follower
                // command); the reference arm never gets to its target.
                CartesianArm& faulty = first_faults ? *pair->first : *pair->second;
                pair->second->on_command = [&](CartesianArm& arm) {
                    if (arm.sent().size() == 2) {
                        fault.make(faulty);
                    }
                };
                std::string message = fault.cause;
                message.replace(message.find("<arm>"), 5, arm_name);
                ExpectThrowExactly<std::runtime_error>(
                    [&] {
                        tensioned::MoveTensioned(
                            *pair, MakeRequest(ReferenceArm::LEFT, {0, 0, 0, 1, 0, 0, 0}, 3.0), nullptr);
                    },
                    kScope + message);
                EXPECT_EQ(pair->second->sent().size(), 2u) << "no command after the fault";
                ExpectBothStopped(*pair);
            }
        }
    }
}

TEST(TensionedMotion, AReferenceArmThatHaltsShortStopsBothArmsAndFails)
{
    // The reference arm goes 2 cm of the 10 cm to its target in its first ten follow cycles, then halts with
    // nothing reported. Commands every millisecond, a window of 50 ms.
    auto pair = MakeHoldingPair();
    std::chrono::steady_clock::time_point last_way;
    pair->second->on_command = [&](CartesianArm& arm) {
        if (arm.sent().size() <= 10) {
            pair->first->states_answer.tcp_pose[2] += 0.002;
            last_way = std::chrono::steady_clock::now();
        }
    };
    tensioned::Request request = MakeRequest(ReferenceArm::LEFT, {0.4, 0, 0.4, 1, 0, 0, 0}, 3.0);
    request.command_period = std::chrono::milliseconds(1);
    request.stall_window = std::chrono::milliseconds(50);
    ExpectThrowExactly<std::runtime_error>([&] { tensioned::MoveTensioned(*pair, request, nullptr); },
        kScope
            + "The reference arm stopped short of the target, 0.0800 m and 0.0000 rad from it, with no way "
              "made "
              "for 50 ms");
    const auto ended = std::chrono::steady_clock::now();
    ExpectBothStopped(*pair);
    // Not before a whole window after the last way made.
    EXPECT_GE(ended - last_way, std::chrono::milliseconds(50));
}

TEST(TensionedMotion, AFailedStopIsLoggedWithItsArmAndTheFirstErrorStillLeaves)
{
    const std::string stop_failure = "[varnik::oka::Robot::SwitchMode] Failed to switch control mode to IDLE";
    auto failing_stop = [&](CartesianArm&, Mode mode) {
        if (mode == Mode::IDLE) {
            throw std::runtime_error(stop_failure);
        }
    };
    {
        SCOPED_TRACE("a failure while following");
        auto pair = MakeHoldingPair();
        pair->second->connected_answer = false;
        pair->second->on_switch = failing_stop;
        varnik::test::LogCapture log;
        ExpectThrowExactly<std::runtime_error>(
            [&] {
                tensioned::MoveTensioned(
                    *pair, MakeRequest(ReferenceArm::LEFT, {0, 0, 0, 1, 0, 0, 0}, 3.0), nullptr);
            },
            kScope + "The second arm is not connected");
        EXPECT_TRUE(log.Has(spdlog::level::err, kScope + "Failed to stop the second arm: " + stop_failure));
        ExpectBothStopped(*pair); // the first arm's stop went out all the same
    }
    {
        SCOPED_TRACE("a cancellation");
        auto pair = MakeHoldingPair();
        pair->first->on_switch = failing_stop;
        pair->second->on_switch = failing_stop;
        varnik::test::LogCapture log;
        ExpectThrowExactly<std::runtime_error>(
            [&] {
                tensioned::MoveTensioned(*pair, MakeRequest(ReferenceArm::LEFT, {0, 0, 0, 1, 0, 0, 0}, 3.0),
                    [](bool) { return true; });
            },
            kScope + "Cancelled, but the arms may still move. Failed to stop the first arm: " + stop_failure);
        EXPECT_TRUE(log.Has(spdlog::level::err, kScope + "Failed to stop the first arm: " + stop_failure));
        EXPECT_TRUE(log.Has(spdlog::level::err, kScope + "Failed to stop the second arm: " + stop_failure));
    }
}

TEST(TensionedMotion, WorkingPosesAreTheOnesMeasuredAfterTheSwitch)
{
    // The arms were moving at the call: by the end of the switch they have come to rest 8 cm further on in x
    // and 3 cm up (the line between them unchanged in direction).
    auto pair = MakeHoldingPair();
    pair->first->states_answer.ext_wrench_in_world = {};
    const Pose first_after{0.48, 0, 0.33, 1, 0, 0, 0};
    const Pose second_after{0.48, 0.45, 0.33, 1, 0, 0, 0};
    pair->first->on_switch = [&](CartesianArm& arm, Mode mode) {
        if (mode == Mode::NRT_CARTESIAN_MOTION_FORCE) {
            arm.states_answer.tcp_pose = first_after;
        }
    };
    pair->second->on_switch = [&](CartesianArm& arm, Mode mode) {
        if (mode == Mode::NRT_CARTESIAN_MOTION_FORCE) {
            arm.states_answer.tcp_pose = second_after;
        }
    };
    int polls = 0;
    EXPECT_THROW(tensioned::MoveTensioned(*pair, MakeRequest(ReferenceArm::LEFT, {0, 0, 0, 1, 0, 0, 0}, 3.0),
                     [&](bool) { return ++polls == 2; }),
        std::runtime_error);
    ASSERT_EQ(pair->first->sent().size(), 1u);
    ExpectPoseNear(pair->first->sent()[0].pose, {0.48, -3e-5, 0.33, 1, 0, 0, 0});
    ExpectPoseNear(pair->second->sent()[0].pose, {0.48, 0.45 + 3e-5, 0.33, 1, 0, 0, 0});
}

} // namespace
} // namespace varnik::zolt::test
