// The rules behind the robot's checks, on values no controller would send: message scopes and
// sentences, the stopped test at its threshold and the joint-limit check at construction.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "robot_impl.h"
#include "robot_test_support.h"

namespace varnik::oka::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default scope gives "[varnik::oka::Robot]", and a member name adds "::Name". Each check
// throws a fixed exception type with a fixed sentence. CheckDelivered refuses GENERAL_FAULT, and
// CheckReplied refuses GENERAL_WARNING.
TEST(OperationScope, MessagesCarryTheMemberScopeAndTheStandardSentences)
{
    const OperationScope robot;
    const OperationScope member("SetJointImpedance");
    EXPECT_EQ(robot.Message("Initialization complete"), "[varnik::oka::Robot] Initialization complete");
    ExpectThrowExactly<std::logic_error>([&] { member.ThrowNotApplicableMode(); },
        "[varnik::oka::Robot::SetJointImpedance] Robot is not in an applicable control mode");
    ExpectThrowExactly<std::logic_error>(
        [&] { member.ThrowNotIdle(); }, "[varnik::oka::Robot::SetJointImpedance] Robot is not in IDLE mode");
    ExpectThrowExactly<std::invalid_argument>([&] { member.CheckSize(std::vector<double>(6), 7, "K_q"); },
        "[varnik::oka::Robot::SetJointImpedance] Size of input vector [K_q] does not match robot DoF");
    ExpectThrowExactly<std::invalid_argument>([&] { member.CheckWithin(1.5, 0.0, 1.0, "ratio"); },
        "[varnik::oka::Robot::SetJointImpedance] Input parameter [ratio] is outside the valid range");
    ExpectThrowExactly<std::runtime_error>([&] { member.CheckDelivered(_MakeQelState(GENERAL_FAULT)); },
        "[varnik::oka::Robot::SetJointImpedance] Failed to deliver the request");
    ExpectThrowExactly<std::runtime_error>([&] { member.CheckReplied(_MakeQelState(GENERAL_WARNING)); },
        "[varnik::oka::Robot::SetJointImpedance] No reply from the robot");
    EXPECT_NO_THROW(member.CheckDelivered(_MakeQelState(GENERAL_OK)));
    EXPECT_NO_THROW(member.CheckSize(std::vector<double>(7), 7, "K_q"));
}

// Bounds are inclusive: -1.0 and 2.0, which sit exactly on the limits, pass. -0.0 passes a lower
// bound of 0.0 because the two compare equal. NaN fails every comparison, so it is refused in any
// position. The scalar-bound form with an upper bound of infinity accepts 1e300.
TEST(OperationScope, RangesAreInclusiveAndRefuseNaN)
{
    const OperationScope scope("SetNullPosture");
    const std::string outside
        = "[varnik::oka::Robot::SetNullPosture] Input parameter [q] contains value outside the valid range";
    const std::vector<double> lower = {-1.0, 0.0};
    const std::vector<double> upper = {1.0, 2.0};
    EXPECT_NO_THROW(scope.CheckElementsWithin(std::vector<double>{-1.0, 2.0}, lower, upper, "q"));
    EXPECT_NO_THROW(scope.CheckElementsWithin(std::vector<double>{0.5, -0.0}, lower, upper, "q"));
    EXPECT_NO_THROW(scope.CheckElementsWithin(std::vector<double>{1e300, 5.0}, 0.0, kInf, "q"));
    for (const auto& values :
        std::vector<std::vector<double>>{{1.0000001, 1.0}, {0.0, -1e-300}, {kNaN, 1.0}, {0.0, kNaN}}) {
        ExpectThrowExactly<std::invalid_argument>(
            [&] { scope.CheckElementsWithin(values, lower, upper, "q"); }, outside);
    }
    EXPECT_FALSE(IsWithin(kNaN, -kInf, kInf));
    EXPECT_FALSE(IsPositive(kNaN));
    // IsPositive needs at least kPositiveEpsilon, so a tiny positive value such as 1e-300 does not
    // count.
    EXPECT_FALSE(IsPositive(1e-300));
    EXPECT_TRUE(IsPositive(kPositiveEpsilon));
}

// The threshold on the magnitude lies between 0.017 and 0.0171, in either sign. An empty vector
// counts as stopped. NaN and -inf count as moving.
TEST(StoppedTest, NoMotorFasterThanTheThreshold)
{
    struct Case {
        std::vector<double> motor_velocity;
        bool stopped;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{0.0, 0.0, 0.0}, true},
        {{0.017, -0.017, 0.0}, true},
        {{0.0, 0.0171, 0.0}, false},
        {{0.0, 0.0, -0.0171}, false},
        {{0.0, kNaN}, false},
        {{-kInf}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Robot::Impl::MotorsStopped(c.motor_velocity), c.stopped)
            << ::testing::PrintToString(c.motor_velocity);
    }
}

// The valid info has a q_min of exactly 0.0, so zero lower limits must be accepted. Each case
// below breaks one rule: q_min must be strictly below q_max, dq_max must be above zero, negative
// tau_max is refused, NaN anywhere is refused, and each limit vector needs at least DoF entries.
TEST(JointLimitCheck, RefusesOnlyLimitsThatCannotBeRight)
{
    RobotInfo valid;
    valid.DoF = 2;
    valid.q_min = {0.0, -2.0}; // an external axis whose range starts at 0
    valid.q_max = {0.8, 2.0};
    valid.dq_max = {0.5, 2.0};
    valid.tau_max = {100.0, 50.0};
    EXPECT_TRUE(Robot::Impl::JointLimitsValid(valid));

    struct Case {
        const char* what;
        // The spoil lambdas capture nothing, so they convert to plain function pointers.
        void (*spoil)(RobotInfo&);
    };
    const std::vector<Case> cases = {
        {"q_min equal to q_max", [](RobotInfo& i) { i.q_min[1] = i.q_max[1]; }},
        {"q_min above q_max", [](RobotInfo& i) { i.q_min[0] = 1.0; }},
        {"q_min NaN", [](RobotInfo& i) { i.q_min[1] = kNaN; }},
        {"q_max NaN", [](RobotInfo& i) { i.q_max[0] = kNaN; }},
        {"dq_max zero", [](RobotInfo& i) { i.dq_max[1] = 0.0; }},
        {"dq_max NaN", [](RobotInfo& i) { i.dq_max[0] = kNaN; }},
        {"tau_max negative", [](RobotInfo& i) { i.tau_max[0] = -1.0; }},
        {"tau_max NaN", [](RobotInfo& i) { i.tau_max[1] = kNaN; }},
        {"a limit vector shorter than DoF", [](RobotInfo& i) { i.tau_max.pop_back(); }},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of the valid info, so only the one spoiled limit can
        // cause the refusal.
        RobotInfo info = valid;
        c.spoil(info);
        EXPECT_FALSE(Robot::Impl::JointLimitsValid(info)) << c.what;
    }
}

} // namespace
} // namespace varnik::oka::test
