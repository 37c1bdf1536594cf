// One arm under controller faults: late and foreign replies, a controller that acknowledges a switch it never
// shows, request endpoints that are gone while the controller restarts, and real-time states that stop. What
// the robot reports must be what happened.

#include <array>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "robot_test_support.h"
#include "varnik/oka_impl/remote_ids.h"

namespace varnik::oka::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace procedure = oka_impl::procedure;
namespace data_request = oka_impl::data_request;

// The controller carries the request out at once and answers `delay` later, once.
sim::ReplyRule LateReply(milliseconds delay)
{
    sim::ReplyRule rule;
    rule.delay = delay;
    rule.act_before_delay = true;
    rule.count = 1;
    return rule;
}

sim::ReplyRule ForeignReplyFirst(uint32_t foreign_id)
{
    sim::ReplyRule rule;
    rule.foreign_reply_first = foreign_id;
    return rule;
}

std::array<std::string, 8> PlanTexts(const std::string& name)
{
    return {name, "node", "-", "-", "-", "-", "0.5", "1"};
}

class RobotUnderFaults : public SharedArmTest {
protected:
    void SetUp() override { simulator().ClearRecords(); }

    // Back to a talking, idle arm.
    void TearDown() override
    {
        simulator().ClearReplyRules();
        simulator().SetReportedMode(std::nullopt);
        simulator().SetRequestEndpointsPresent(true);
        simulator().SetRealtimeStatesPaused(false);
        simulator().SetPlanInfo(std::nullopt);
        ASSERT_TRUE(WaitFor([] { return robot().connected(); }, milliseconds(3000)));
        robot().Stop();
    }
};

// A switch whose reply comes after the time-out has still happened; the stop that follows is refused, and
// the switch's late success reply arrives while the stop waits. The stop must not pass for done: the arm
// never reports IDLE.
TEST_F(RobotUnderFaults, LateSwitchReplyDoesNotMakeARefusedStopSucceed)
{
    simulator().SetReplyRule(procedure::kSwitchCtrlMode, LateReply(milliseconds(2500)));
    ExpectThrowExactly<std::runtime_error>([] { robot().SwitchMode(Mode::NRT_JOINT_POSITION); },
        "[varnik::oka::Robot::SwitchMode] Failed to switch control mode to [NRT_JOINT_POSITION]");
    ASSERT_TRUE(WaitFor([] { return robot().mode() == Mode::NRT_JOINT_POSITION; }));

    sim::ReplyRule refuse;
    refuse.refuse = true;
    simulator().SetReplyRule(procedure::kSwitchCtrlMode, refuse);
    ExpectThrowExactly<std::runtime_error>(
        [] { robot().Stop(); }, "[varnik::oka::Robot::Stop] Failed to stop the robot");
    EXPECT_EQ(simulator().mode(), static_cast<uint16_t>(Mode::NRT_JOINT_POSITION));
    EXPECT_EQ(simulator().requests(procedure::kSwitchCtrlMode).size(), 2u);
}

// The controller acknowledges every switch but its real-time states keep reporting the old mode: each step
// fails with its own sentence about a second after the acknowledgement.
TEST_F(RobotUnderFaults, SwitchThatIsNeverReportedFails)
{
    simulator().SetReportedMode(simulator().mode());
    auto start = steady_clock::now();
    ExpectThrowExactly<std::runtime_error>([] { robot().SwitchMode(Mode::NRT_PLAN_EXECUTION); },
        "[varnik::oka::Robot::SwitchMode] Failed to switch control mode to [NRT_PLAN_EXECUTION]");
    EXPECT_GE(steady_clock::now() - start, milliseconds(1000));
    EXPECT_LT(steady_clock::now() - start, milliseconds(1900));
    EXPECT_EQ(simulator().mode(), static_cast<uint16_t>(Mode::NRT_PLAN_EXECUTION));

    // Now the arm shows its mode but not the step to IDLE.
    simulator().SetReportedMode(std::nullopt);
    ASSERT_TRUE(WaitFor([] { return robot().mode() == Mode::NRT_PLAN_EXECUTION; }));
    simulator().SetReportedMode(simulator().mode());
    ExpectThrowExactly<std::runtime_error>([] { robot().SwitchMode(Mode::NRT_JOINT_POSITION); },
        "[varnik::oka::Robot::SwitchMode] Failed to switch control mode to IDLE");
    EXPECT_EQ(simulator().requests(procedure::kSwitchCtrlMode).size(), 2u) << "no step after the failed one";

    simulator().SetReportedMode(std::nullopt);
    robot().SwitchMode(Mode::NRT_PLAN_EXECUTION);
    simulator().SetReportedMode(simulator().mode());
    start = steady_clock::now();
    ExpectThrowExactly<std::runtime_error>(
        [] { robot().Stop(); }, "[varnik::oka::Robot::Stop] Failed to stop the robot");
    EXPECT_GE(steady_clock::now() - start, milliseconds(1000));
}

// A reply under another id during a call (the controller answering another client of the arm) is passed
// over: both services' calls take their own reply that follows it.
TEST_F(RobotUnderFaults, ForeignRepliesDuringACallAreIgnored)
{
    robot().SwitchMode(Mode::NRT_PLAN_EXECUTION); // plan information needs it
    simulator().SetPlans({"first", "second"});
    simulator().SetPlanInfo(PlanTexts("own"));
    simulator().SetReplyRule(procedure::kPlanList, ForeignReplyFirst(procedure::kExecutePlan));
    simulator().SetDataReplyRule(data_request::kPlanInfo, ForeignReplyFirst(data_request::kPrimitiveStates));
    EXPECT_EQ(robot().plan_list(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(robot().plan_info().plan_text_1, "own");
}

// A call that times out on a late reply, then a second call of the same procedure once that reply has
// landed: the second call gets its own reply's content, on both services.
TEST_F(RobotUnderFaults, LateReplyNeverAnswersTheNextCall)
{
    robot().SwitchMode(Mode::NRT_PLAN_EXECUTION); // plan information needs it
    simulator().SetPlans({"before"});
    simulator().SetPlanInfo(PlanTexts("before"));
    simulator().SetReplyRule(procedure::kPlanList, LateReply(milliseconds(2500)));
    simulator().SetDataReplyRule(data_request::kPlanInfo, LateReply(milliseconds(2500)));
    auto plans = std::async(std::launch::async, [] {
        ExpectThrowExactly<std::runtime_error>(
            [] { robot().plan_list(); }, "[varnik::oka::Robot::plan_list] No reply from the robot");
    });
    ExpectThrowExactly<std::runtime_error>(
        [] { robot().plan_info(); }, "[varnik::oka::Robot::plan_info] No reply from the robot");
    plans.get();
    std::this_thread::sleep_for(milliseconds(800)); // both late replies land while nobody waits

    simulator().SetPlans({"after"});
    simulator().SetPlanInfo(PlanTexts("after"));
    EXPECT_EQ(robot().plan_list(), std::vector<std::string>{"after"});
    EXPECT_EQ(robot().plan_info().plan_text_1, "after");
}

// A read times out on a reply 3 s late (past the 2 s time-out), and the next read of the same procedure is
// waiting when that late reply lands. The controller names in every reply the request it answers, so the
// late reply is not taken for the next read's: each next read returns the value of its own time.
TEST_F(RobotUnderFaults, LateReplyDuringTheNextCallOfTheSameProcedureIsNotItsAnswer)
{
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const std::string before = std::to_string(round * 10);
        const std::string after = std::to_string(round * 10 + 1);
        simulator().SetGlobalVariables({{"value", before}});
        simulator().SetReplyRule(procedure::kGlobalVariableList, LateReply(milliseconds(3000)));
        ExpectThrowExactly<std::runtime_error>([] { robot().global_variables(); },
            "[varnik::oka::Robot::global_variables] No reply from the robot");
        simulator().SetGlobalVariables({{"value", after}});
        const auto globals = robot().global_variables();
        EXPECT_EQ(std::get<int>(globals.at("value")), std::stoi(after));
    }
    EXPECT_EQ(simulator().requests(procedure::kGlobalVariableList).size(), 6u);
}

// Calls made while the controller's request endpoints are gone (it is restarting) wait for them and are
// answered once they are back, within the call's time-out.
TEST_F(RobotUnderFaults, CallsWaitForRestartingRequestEndpoints)
{
    robot().SwitchMode(Mode::NRT_PLAN_EXECUTION); // plan information needs it
    simulator().SetPlans({"plan"});
    simulator().SetPlanInfo(PlanTexts("plan"));
    simulator().SetRequestEndpointsPresent(false);
    std::this_thread::sleep_for(milliseconds(300)); // the client sees them go
    const auto start = steady_clock::now();
    auto plans = std::async(std::launch::async, [] { return robot().plan_list(); });
    auto info = std::async(std::launch::async, [] { return robot().plan_info(); });
    std::this_thread::sleep_for(milliseconds(600));
    simulator().SetRequestEndpointsPresent(true);
    EXPECT_EQ(plans.get(), std::vector<std::string>{"plan"});
    EXPECT_EQ(info.get().plan_text_1, "plan");
    EXPECT_GE(steady_clock::now() - start, milliseconds(600));
    EXPECT_EQ(simulator().requests(procedure::kPlanList).size(), 1u);
}

// With the real-time states stopped the robot is not connected: every motion command refuses, whatever the
// mode, and nothing reaches the controller. Once the states are back the commands are checked as usual.
TEST_F(RobotUnderFaults, MotionCommandsRefuseADisconnectedArm)
{
    const std::vector<double> joints(robot().info().DoF, 0.0);
    const std::vector<double> limits(joints.size(), 1.0);
    const std::array<double, 7> pose{0.4, 0, 0.4, 1, 0, 0, 0};
    const std::array<double, 6> six{};
    struct Command {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Command> commands{
        {"StreamJointTorque", [&] { robot().StreamJointTorque(joints, true, true); }},
        {"StreamJointPosition", [&] { robot().StreamJointPosition(joints, joints, joints); }},
        {"StreamCartesianMotionForce", [&] { robot().StreamCartesianMotionForce(pose, six, six, six); }},
        {"SendJointPosition", [&] { robot().SendJointPosition(joints, joints, limits, limits); }},
        {"SendCartesianMotionForce", [&] { robot().SendCartesianMotionForce(pose, six, six, 1, 1, 1, 1); }},
    };

    robot().SwitchMode(Mode::NRT_JOINT_POSITION);
    simulator().SetRealtimeStatesPaused(true);
    ASSERT_TRUE(WaitFor([] { return !robot().connected(); }, milliseconds(3000)));
    const uint64_t received = simulator().motion_command_count();
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        ExpectThrowExactly<std::runtime_error>(
            command.call, std::string("[varnik::oka::Robot::") + command.name + "] Robot is not connected");
    }
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(simulator().motion_command_count(), received);

    simulator().SetRealtimeStatesPaused(false);
    ASSERT_TRUE(WaitFor([] { return robot().connected(); }, milliseconds(3000)));
    ExpectThrowExactly<std::logic_error>(commands[0].call,
        "[varnik::oka::Robot::StreamJointTorque] Robot is not in an applicable control mode");
    commands[3].call();
    EXPECT_TRUE(WaitFor([&] { return simulator().motion_command_count() == received + 1; }));
}

} // namespace
} // namespace varnik::oka::test
