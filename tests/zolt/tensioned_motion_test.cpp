// The tensioned two-arm motion without a network: its decisions as tables, and the whole motion on a pair
// of stand-in arms whose poses and forces the test moves as commands arrive.

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

tensioned::Request MakeRequest(ReferenceArm ref_arm, const Pose& target, double tension = 0.0)
{
    return {ref_arm, target, tension, {0.2, 0.3, 1.5, 4.0}};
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
                    [&] { return ++polls == 4; });
            },
            "[varnik::zolt::MoveTensioned] Cancelled");
        EXPECT_EQ(polls, 4);
        EXPECT_EQ(pair->first->sent().size(), c.commands_to_first);
        for (auto* arm : {pair->first.get(), pair->second.get()}) {
            EXPECT_EQ(arm->calls().back(), "SwitchMode(1)") << "stopped: switched to IDLE";
        }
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

} // namespace
} // namespace varnik::zolt::test
