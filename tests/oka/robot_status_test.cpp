// Robot status against a simulated arm: the operational-status mapping and the flags derived from the
// same stream data, the stopped test, the inputs, the program flag and the event log.

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "robot_test_support.h"

namespace varnik::oka::test {
namespace {

namespace procedure = oka_impl::procedure;
using std::chrono::milliseconds;

// All tests of this suite share one simulated arm and one connected robot, so a test that changes
// the simulator, the mode or a limit puts it back before it ends; a leftover e-stop, board state
// or mode would fail the tests after it.
class RobotStatus : public SharedArmTest { };

// Checks the values right after connect: idle, ready, standing, e-stop released, no fault and no
// program running, with seven entries in each of the two streamed vectors.
TEST_F(RobotStatus, ConnectedRobotStartsReadyAndStanding)
{
    EXPECT_TRUE(robot().connected());
    EXPECT_EQ(robot().mode(), Mode::IDLE);
    EXPECT_EQ(robot().operational_status(), OperationalStatus::READY);
    EXPECT_TRUE(robot().operational());
    EXPECT_TRUE(robot().stopped());
    EXPECT_TRUE(robot().estop_released());
    EXPECT_FALSE(robot().fault());
    EXPECT_FALSE(robot().busy());
    EXPECT_EQ(robot().states().link_position.size(), 7U);
    EXPECT_EQ(robot().states().motor_velocity.size(), 7U);
}

TEST_F(RobotStatus, OperationalStatusFollowsSafetyBoardSystemStateAndEstop)
{
    struct Case {
        int16_t safety_board;
        uint16_t system_state;
        bool estop_pressed;
        OperationalStatus status;
        bool operational;
    };
    // The decision itself is the foundation's; these rows show that each of its three inputs is read
    // from the right place.
    const std::vector<Case> cases = {
        {136, 4, false, OperationalStatus::READY, true}, // CAT_2_STOP, STOPPED_EXTERNAL_AUTO
        {12, 5, false, OperationalStatus::READY, true}, // NORMAL, WORKING_EXTERNAL_AUTO
        {12, 2, false, OperationalStatus::IN_MANUAL_MODE, false}, // STOPPED_MANUAL
        {12, 14, false, OperationalStatus::IN_FAULT, false}, // FAULT_AUTO
        {10, 14, false, OperationalStatus::IN_REDUCED_STATE, true}, // REDUCED wins over the fault
        {9, 4, false, OperationalStatus::IN_RECOVERY_STATE, false},
        {8, 4, false, OperationalStatus::UNKNOWN, false}, // SYNC
        {-1, 4, false, OperationalStatus::UNKNOWN, false},
        {72, 4, true, OperationalStatus::ESTOP_NOT_RELEASED, false}, // CAT_1_STOP, e-stop pressed
        {72, 4, false, OperationalStatus::NOT_ENABLED, false},
    };
    // Every row sets all three inputs, so no value from the row before leaks into it.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
            << "board " << c.safety_board << ", system " << c.system_state << ", e-stop " << c.estop_pressed);
        simulator().SetEstopPressed(c.estop_pressed);
        simulator().SetSafetyBoardState(c.safety_board);
        simulator().SetSystemState(c.system_state);
        // The status comes in with the stream rather than at once, so it is polled; ASSERT ends
        // the loop on a miss, since the flag checks below would then read the previous row's data.
        ASSERT_TRUE(WaitFor([&] { return robot().operational_status() == c.status; }))
            << "got " << static_cast<int>(robot().operational_status());
        EXPECT_EQ(robot().operational(), c.operational);
        // The fault flag depends only on the system state: both rows with 14 expect it, even the
        // one where board state 10 turns the status into IN_REDUCED_STATE.
        EXPECT_EQ(robot().fault(), c.system_state >= 13 && c.system_state <= 15);
        EXPECT_EQ(robot().reduced(), c.safety_board == 10);
        EXPECT_EQ(robot().recovery(), c.safety_board == 9);
        EXPECT_EQ(robot().estop_released(), !c.estop_pressed);
    }
    // Restores the state the suite started from, since the later tests share this arm.
    simulator().SetEstopPressed(false);
    simulator().SetSafetyBoardState(12);
    simulator().SetSystemState(4);
    ASSERT_TRUE(WaitFor([&] { return robot().operational(); }));
}

TEST_F(RobotStatus, StoppedFollowsTheMotors)
{
    const RobotInfo info = robot().info();
    robot().SwitchMode(Mode::NRT_JOINT_POSITION);
    std::vector<double> target = simulator().joint_positions();
    // Aims joint 0 at 0.01 inside whichever of its limits lies farther from the current position,
    // so the move is long enough to be seen while running.
    target[0] = (target[0] - info.q_min[0] > info.q_max[0] - target[0]) ? info.q_min[0] + 0.01
                                                                        : info.q_max[0] - 0.01;
    const std::vector<double> zeros(target.size(), 0.0);
    robot().SendJointPosition(
        target, zeros, std::vector<double>(target.size(), 0.1), std::vector<double>(target.size(), 1.0));
    EXPECT_TRUE(WaitFor([&] { return !robot().stopped(); }));
    EXPECT_GT(std::abs(robot().states().motor_velocity[0]), 0.017);
    // Stop leaves the robot standing again, which the later tests on the shared arm expect.
    robot().Stop();
    EXPECT_TRUE(WaitFor([&] { return robot().stopped(); }));
}

TEST_F(RobotStatus, InputsProgramFlagAndModeAreReadThrough)
{
    // Eighteen inputs with the first, sixth and last set, so a shifted or shortened array would
    // not compare equal.
    std::array<bool, 18> inputs{};
    inputs[0] = inputs[5] = inputs[17] = true;
    simulator().SetDigitalInputs(inputs);
    simulator().SetEnablingButton(true);
    simulator().SetProgramRunning(true);
    EXPECT_TRUE(WaitFor([&] { return robot().digital_inputs() == inputs; }));
    EXPECT_TRUE(WaitFor([&] { return robot().enabling_button_pressed(); }));
    EXPECT_TRUE(WaitFor([&] { return robot().busy(); }));
    // Both are cleared again before the mode checks, returning the shared simulator to its start.
    simulator().SetEnablingButton(false);
    simulator().SetProgramRunning(false);
    EXPECT_TRUE(WaitFor([&] { return !robot().enabling_button_pressed() && !robot().busy(); }));

    robot().SwitchMode(Mode::NRT_SUPER_PRIMITIVE);
    EXPECT_EQ(robot().mode(), Mode::NRT_SUPER_PRIMITIVE);
    // Stop alone brings the mode back to IDLE, and the mode is read back at once without waiting.
    robot().Stop();
    EXPECT_EQ(robot().mode(), Mode::IDLE);
}

TEST_F(RobotStatus, EventLogKeepsEveryEventInOrder)
{
    ASSERT_TRUE(simulator().WaitForClient(milliseconds(2000)));
    // Events from earlier tests may already sit in the log, so the new ones are located from the
    // size taken before emitting.
    const auto before = robot().event_log().size();
    sim::Event first;
    first.id = 101;
    first.description = "first";
    // The second event starts as a copy of the first and changes only id, level and description;
    // the checks then show order by position and that the level is carried.
    sim::Event second = first;
    second.id = 102;
    second.level = 2;
    second.description = "second";
    ASSERT_TRUE(simulator().EmitEvent(first));
    ASSERT_TRUE(simulator().EmitEvent(second));
    ASSERT_TRUE(WaitFor([&] { return robot().event_log().size() == before + 2; }));
    const auto events = robot().event_log();
    EXPECT_EQ(events[before].id, 101);
    EXPECT_EQ(events[before].description, "first");
    EXPECT_EQ(events[before + 1].id, 102);
    EXPECT_EQ(events[before + 1].level, 2);
}

TEST_F(RobotStatus, BrakeIsOnlyForTheMedicalType)
{
    ASSERT_TRUE(robot().stopped());
    for (const bool engage : {true, false}) {
        // Both values of the flag throw the same logic_error on this arm type.
        ExpectThrowExactly<std::logic_error>([&] { robot().Brake(engage); },
            "[varnik::oka::Robot::Brake] This function is only available to medical robots");
    }
    // No brake request reached the arm, so the refusal happens in the client before anything is
    // sent.
    EXPECT_EQ(arm_->RequestCount(procedure::kBrake), 0U);
}

TEST_F(RobotStatus, TimelinessFailureLimitReachesTheClient)
{
    // A limit of 0 would report a fault on every tick without any failure: refused, the limit unchanged.
    robot().SetTimelinessFailureLimit(1000);
    // Because 1000 was set just before, the no-fault run below also shows that the refused 0 left
    // the limit in place.
    ExpectThrowExactly<std::invalid_argument>([&] { robot().SetTimelinessFailureLimit(0); },
        "[varnik::oka::Robot::SetTimelinessFailureLimit] Input parameter [limit] is outside the valid range");

    // Far more late samples than the default limit of 3, far fewer than the limit set: no fault.
    robot().SwitchMode(Mode::RT_JOINT_TORQUE);
    // 300 ms of late samples, then 50 ms of good ones before the stream call that would report a
    // reached limit.
    simulator().SetTimelinessFailed(true);
    std::this_thread::sleep_for(milliseconds(300));
    simulator().SetTimelinessFailed(false);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_NO_THROW(robot().StreamJointTorque(std::vector<double>(7, 0.0), true, true));

    // A limit of 1 reports the first failure.
    robot().SetTimelinessFailureLimit(1);
    simulator().SetTimelinessFailed(true);
    std::this_thread::sleep_for(milliseconds(100));
    simulator().SetTimelinessFailed(false);
    // With a limit of 1, 100 ms of failures is enough for the next stream call to throw.
    ExpectThrowExactly<std::runtime_error>(
        [&] { robot().StreamJointTorque(std::vector<double>(7, 0.0), true, true); },
        "[varnik::oka::Robot] Timeliness failure counter has reached limit");
    // Puts back the default limit of 3 and the IDLE mode for the shared arm.
    robot().SetTimelinessFailureLimit(3);
    robot().Stop();
}

} // namespace
} // namespace varnik::oka::test
