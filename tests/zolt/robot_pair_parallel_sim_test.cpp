// A robot pair against two simulated controllers: the operations that run on both arms at once. The two arms'
// requests must overlap in time, the selecting forms must reach only the selected arms, and Cartesian targets
// must arrive in each arm's base frame.

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_support.h"
#include "test_support.h"
#include "varnik/oka/robot.h"
#include "varnik/oka_impl/remote_ids.h"
#include "varnik/zolt/robot_pair.h"

namespace varnik::zolt::test {
namespace {

using oka::Mode;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace procedure = oka_impl::procedure;

sim::ReplyRule Refuse() { return sim::ReplyRule{false, milliseconds(0), true, std::nullopt, -1}; }
sim::ReplyRule Delay(milliseconds delay) { return sim::ReplyRule{false, delay, false, std::nullopt, -1}; }

// The requested modes of the switch requests an arm received.
std::vector<int> Switches(const sim::ArmSimulator& arm)
{
    std::vector<int> modes;
    for (const auto& request : arm.requests(procedure::kSwitchCtrlMode)) {
        modes.push_back(request.int_args.empty() ? -1 : request.int_args[0]);
    }
    return modes;
}

milliseconds Gap(steady_clock::time_point a, steady_clock::time_point b)
{
    return std::chrono::duration_cast<milliseconds>(a > b ? a - b : b - a);
}

class RobotPairInParallel : public SimulatedPairTest {
protected:
    static void SetUpTestSuite() { StartPair({{{0, 0.5, 0}}, {{0, -0.5, 0}}}); }
    void TearDown() override
    {
        for (auto* arm : {left_, right_}) {
            arm->ClearReplyRules();
            arm->SetFault(false);
            arm->SetRecoveryReach(1.0);
            arm->SetSafetyBoardState(12);
        }
        ASSERT_TRUE(WaitFor([] { return pair_->operational(); }, kPairWait));
        pair_->Stop();
    }
    // Switches both arms and waits until the pair sees the mode.
    static void SwitchBoth(Mode mode)
    {
        pair_->SwitchMode(mode);
        ASSERT_TRUE(WaitFor([mode] { return pair_->mode() == std::pair{mode, mode}; }, kPairWait));
        ClearRecords();
    }
};

TEST_F(RobotPairInParallel, ClearFaultWaitsOnBothArmsAtOnce)
{
    // A fault that stays keeps each arm waiting for the whole time-out: together that is one time-out, not
    // two.
    left_->SetFault(true, false);
    right_->SetFault(true, false);
    ASSERT_TRUE(WaitFor([] { return pair_->which_fault() == std::pair{true, true}; }, kPairWait));
    const auto start = steady_clock::now();
    EXPECT_EQ(pair_->ClearFault(2), (std::pair{false, false}));
    const auto elapsed = steady_clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(2000));
    EXPECT_LT(elapsed, milliseconds(3500));
    ASSERT_EQ(left_->requests(procedure::kClearFault).size(), 1u);
    ASSERT_EQ(right_->requests(procedure::kClearFault).size(), 1u);
    EXPECT_LT(Gap(left_->requests(procedure::kClearFault)[0].received,
                  right_->requests(procedure::kClearFault)[0].received),
        milliseconds(500));

    // Each arm's own answer comes back in its place.
    right_->SetFault(true, true);
    EXPECT_EQ(pair_->ClearFault(2), (std::pair{false, true}));
}

TEST_F(RobotPairInParallel, RemoteRequestsOverlap)
{
    // Each controller holds its switch reply for a second; in sequence the second request would come after
    // it.
    const milliseconds hold(1000);
    left_->SetReplyRule(procedure::kSwitchCtrlMode, Delay(hold));
    right_->SetReplyRule(procedure::kSwitchCtrlMode, Delay(hold));
    const auto start = steady_clock::now();
    pair_->SwitchMode(Mode::NRT_JOINT_POSITION);
    const auto elapsed = steady_clock::now() - start;
    ASSERT_EQ(Switches(*left_), std::vector<int>{6});
    ASSERT_EQ(Switches(*right_), std::vector<int>{6});
    EXPECT_LT(Gap(left_->requests(procedure::kSwitchCtrlMode)[0].received,
                  right_->requests(procedure::kSwitchCtrlMode)[0].received),
        hold);
    EXPECT_LT(elapsed, 2 * hold - milliseconds(200));
}

TEST_F(RobotPairInParallel, SelectingFormsReachOnlyTheSelectedArms)
{
    SwitchBoth(Mode::NRT_JOINT_POSITION);
    pair_->Stop({false, false});
    pair_->Stop({false, true});
    EXPECT_TRUE(Switches(*left_).empty());
    EXPECT_EQ(Switches(*right_), std::vector<int>{1});
    EXPECT_TRUE(WaitFor(
        [] {
            return pair_->mode() == std::pair{Mode::NRT_JOINT_POSITION, Mode::IDLE};
        },
        kPairWait));

    // The arm's own words never reach the caller of Stop.
    SwitchBoth(Mode::NRT_JOINT_POSITION);
    right_->SetReplyRule(procedure::kSwitchCtrlMode, Refuse());
    ExpectThrowExactly<std::runtime_error>(
        [] { pair_->Stop(); }, "[varnik::zolt::RobotPair::Stop](second) Failed to stop the robot");
    EXPECT_EQ(Switches(*left_), std::vector<int>{1});
    right_->ClearReplyRules();

    SwitchBoth(Mode::NRT_PLAN_EXECUTION);
    pair_->StopPlan({false, false});
    pair_->StopPlan({true, false});
    EXPECT_EQ(left_->requests(procedure::kStopPlan).size(), 1u);
    EXPECT_TRUE(right_->requests(procedure::kStopPlan).empty());
    pair_->StopPlan();
    EXPECT_EQ(left_->requests(procedure::kStopPlan).size(), 2u);
    EXPECT_EQ(right_->requests(procedure::kStopPlan).size(), 1u);
}

TEST_F(RobotPairInParallel, FailureOfOneArmLeavesTheOthersEffect)
{
    // Both arms refuse the mode; only the first arm's error leaves, and only after the second has answered.
    SwitchBoth(Mode::NRT_JOINT_POSITION);
    left_->SetReplyRule(procedure::kSwitchCtrlMode, Refuse());
    right_->SetReplyRule(procedure::kSwitchCtrlMode, Delay(milliseconds(300)));
    ExpectThrowExactly<std::runtime_error>([] { pair_->SwitchMode(Mode::NRT_PLAN_EXECUTION); },
        "[varnik::zolt::RobotPair::SwitchMode](first) Failed to switch control mode to IDLE");
    EXPECT_EQ(Switches(*right_), (std::vector<int>{1, 7}));
    EXPECT_TRUE(WaitFor([] { return pair_->mode().second == Mode::NRT_PLAN_EXECUTION; }, kPairWait));
}

// Recovery counts by its effect on each arm: the first arm brings its joint back, the second reports the
// recovery mode and moves nothing, and the pair names the second.
TEST_F(RobotPairInParallel, RecoveryThatLeavesAJointOutsideNamesTheArm)
{
    const auto [left_info, right_info] = pair_->info();
    const std::vector<double> left_home = left_->joint_positions();
    const std::vector<double> right_home = right_->joint_positions();
    std::vector<double> left_start = left_home;
    std::vector<double> right_start = right_home;
    left_start[1] = left_info.q_max[1] + 0.1;
    right_start[1] = right_info.q_max[1] + 0.1;
    left_->SetJointPositions(left_start);
    right_->SetJointPositions(right_start);
    right_->SetRecoveryReach(0.0);
    left_->SetSafetyBoardState(9);
    right_->SetSafetyBoardState(9);
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto states = pair_->states();
            return pair_->recovery() == std::pair{true, true}
            && states.first.link_position[1] > left_info.q_max[1]
                && states.second.link_position[1] > right_info.q_max[1];
        },
        kPairWait));
    ClearRecords();

    ExpectThrowExactly<std::runtime_error>([] { pair_->RunAutoRecovery(); },
        "[varnik::zolt::RobotPair::RunAutoRecovery](second) Joint [1] is still outside its limits after "
        "automatic recovery");
    EXPECT_EQ(Switches(*left_), std::vector<int>{12});
    EXPECT_EQ(Switches(*right_), std::vector<int>{12});
    EXPECT_NEAR(left_->joint_positions()[1], left_info.q_max[1] - 0.18, 1e-3);
    EXPECT_EQ(right_->joint_positions()[1], right_start[1]);

    right_->SetRecoveryReach(1.0);
    left_->SetSafetyBoardState(12);
    right_->SetSafetyBoardState(12);
    ASSERT_TRUE(WaitFor([] { return pair_->operational(); }, kPairWait));
    pair_->Stop();
    left_->SetJointPositions(left_home);
    right_->SetJointPositions(right_home);
}

// An arm that acknowledges the stop but never reports IDLE is not stopped, and a silent arm takes no motion
// command: the pair names the arm.
TEST_F(RobotPairInParallel, ArmsThatCannotShowTheirStateAreNamed)
{
    SwitchBoth(Mode::NRT_JOINT_POSITION);
    left_->SetReportedMode(left_->mode());
    ExpectThrowExactly<std::runtime_error>(
        [] { pair_->Stop(); }, "[varnik::zolt::RobotPair::Stop](first) Failed to stop the robot");
    left_->SetReportedMode(std::nullopt);
    ASSERT_TRUE(WaitFor([] { return pair_->mode() == std::pair{Mode::IDLE, Mode::IDLE}; }));

    SwitchBoth(Mode::NRT_JOINT_POSITION);
    right_->SetRealtimeStatesPaused(true);
    ASSERT_TRUE(WaitFor([] { return !pair_->instances().second->connected(); }, milliseconds(3000)));
    const std::vector<double> here = left_->joint_positions();
    const std::vector<double> limits(here.size(), 1.0);
    ExpectThrowExactly<std::runtime_error>(
        [&] {
            pair_->SendJointPosition({here, here}, {limits, limits}, {limits, limits}, {limits, limits});
        },
        "[varnik::zolt::RobotPair::SendJointPosition](second) Robot is not connected");
    EXPECT_EQ(right_->motion_command_count(), 0u);
    right_->SetRealtimeStatesPaused(false);
    ASSERT_TRUE(WaitFor([] { return pair_->connected(); }, milliseconds(3000)));
}

TEST_F(RobotPairInParallel, CartesianTargetsArriveInEachBaseFrame)
{
    SwitchBoth(Mode::NRT_CARTESIAN_MOTION_FORCE);
    const std::array<double, 7> world{0.4, 0, 0.3, 0, 1, 0, 0};
    const std::array<double, 6> zeros{};
    pair_->SendCartesianMotionForce(
        {world, world}, {zeros, zeros}, {zeros, zeros}, {0.5, 0.25}, {1, 1}, {2, 2}, {5, 5});
    ASSERT_TRUE(WaitFor(
        [] { return left_->motion_command_count() > 0 && right_->motion_command_count() > 0; }, kPairWait));
    const auto left = left_->motion_commands().back().cartesian;
    const auto right = right_->motion_commands().back().cartesian;
    const std::array<float, 7> left_expected{0.4f, -0.5f, 0.3f, 0, 1, 0, 0};
    const std::array<float, 7> right_expected{0.4f, 0.5f, 0.3f, 0, 1, 0, 0};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_FLOAT_EQ(left.pose[i], left_expected[i]) << i;
        EXPECT_FLOAT_EQ(right.pose[i], right_expected[i]) << i;
    }
    EXPECT_FLOAT_EQ(left.max_linear_vel, 0.5f);
    EXPECT_FLOAT_EQ(right.max_linear_vel, 0.25f);
}

TEST_F(RobotPairInParallel, GlobalVariablesPerArm)
{
    left_->SetGlobalVariables({{"count", "1"}});
    right_->SetGlobalVariables({{"count", "2"}, {"label", "x"}});
    const auto read = pair_->global_variables();
    ASSERT_EQ(read.first.size(), 1u);
    ASSERT_EQ(read.second.size(), 2u);
    EXPECT_EQ(std::get<int>(read.first.at("count")), 1);
    EXPECT_EQ(std::get<int>(read.second.at("count")), 2);

    // An arm with nothing to set is not asked at all.
    pair_->SetGlobalVariables({{}, {{"count", 5}}});
    EXPECT_TRUE(left_->requests(procedure::kGlobalVariableAssignment).empty());
    EXPECT_EQ(right_->requests(procedure::kGlobalVariableAssignment).size(), 1u);
    EXPECT_EQ(right_->global_variables().at("count"), "5");
    pair_->SetGlobalVariables({});
    EXPECT_TRUE(left_->requests(procedure::kGlobalVariableAssignment).empty());
    EXPECT_EQ(right_->requests(procedure::kGlobalVariableAssignment).size(), 1u);
}

// A value holding NaN or an infinity is refused by the arm it was meant for before that arm is asked
// anything, in the pair's wording of each operation: a primitive's invalid argument leaves as a logic error,
// a global variable's as an invalid argument. The other arm, given good values, goes ahead.
TEST_F(RobotPairInParallel, NonFiniteValuesAreRefusedByTheirArm)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    oka::JPos joints;
    joints.q_e[2] = -inf;
    const RobotPair::ParamValues good{{"v", 0.5}};
    struct Case {
        const char* name;
        RobotPair::ParamValues first;
        RobotPair::ParamValues second;
        const char* arm; // the arm named in the refusal
        std::size_t first_sends; // requests of one call that reach each arm
        std::size_t second_sends;
    };
    const std::vector<Case> cases = {
        {"first arm", {{"v", nan}}, good, "first", 0, 1},
        {"second arm", good, {{"v", joints}}, "second", 1, 0},
        {"both arms: the first is named", {{"v", std::vector<double>{1, inf}}}, {{"v", nan}}, "first", 0, 0},
    };
    const std::string sentence = "holds a value that is not a number or infinite";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        SwitchBoth(Mode::NRT_PRIMITIVE_EXECUTION);
        ExpectThrowExactly<std::logic_error>(
            [&] {
                pair_->ExecutePrimitive({"P", "P"}, {c.first, c.second}, false);
            },
            std::string("[varnik::zolt::RobotPair::ExecutePrimitive](") + c.arm
                + ") Input map [input_params] " + sentence);
        EXPECT_EQ(left_->requests().size(), c.first_sends);
        EXPECT_EQ(right_->requests().size(), c.second_sends);

        for (auto* arm : {left_, right_}) {
            arm->SetGlobalVariables({{"v", "0"}});
        }
        SwitchBoth(Mode::IDLE);
        ExpectThrowExactly<std::invalid_argument>(
            [&] {
                pair_->SetGlobalVariables({c.first, c.second});
            },
            std::string("[varnik::zolt::RobotPair::SetGlobalVariables](") + c.arm
                + ") Input map [global_vars] " + sentence);
        // The good arm reads its variables and assigns; the refusing one is not even asked for its list.
        EXPECT_EQ(left_->requests().size(), 2 * c.first_sends);
        EXPECT_EQ(right_->requests().size(), 2 * c.second_sends);
    }
}

} // namespace
} // namespace varnik::zolt::test
