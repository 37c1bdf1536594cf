// Real values the controller cannot take as meant, against every operation that sends joint or Cartesian
// values or controller settings: NaN and the infinities are refused as such, a finite value beyond the
// 32-bit float range of the wire as out of range, before anything is sent. Each row is first run with a
// good value, which must go out, so the refusal is owed to the bad value alone.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "robot_test_support.h"

namespace varnik::oka {
namespace {

using test::ExpectThrowExactly;
using test::SharedArmTest;
using test::WaitFor;

// NaN and both infinities are the three non-finite bad values of every row, and each must raise
// the not_a_number message; infinity also serves as the direction for std::nextafter.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The smallest doubles beyond the float range on either side, and a round one.
const double kAboveFloat = std::nextafter(static_cast<double>(std::numeric_limits<float>::max()), kInf);
// 1e39 is above the largest float, which is about 3.4e38. It is used negated, so the lower side of
// the float range is probed while kAboveFloat probes the upper side one step past the bound.
constexpr double kHuge = 1e39;

// Decides how ExpectOnlyGoodSent finds out what reached the controller: motion commands are
// counted and carry a sequence number, and remote calls appear as recorded requests.
enum class Channel { kMotion, kRemoteCall };

// One parameter of one operation: `call` puts `value` into one element of that parameter and passes valid
// values everywhere else.
struct Row {
    // Mode the arm must report before the call is made, since every operation first checks it.
    Mode mode;
    // Member and parameter names are joined into the trace and into the exact message the refusal
    // must carry.
    std::string member;
    std::string parameter;
    // A value that must be accepted and sent, written into the same element the bad values
    // replace.
    double good;
    Channel channel;
    std::function<void(Robot&, double)> call;
};

// Takes the container by value, so each call gets its own copy with one element replaced, and the
// shared vectors and arrays stay unchanged from row to row. Every index used below is less than
// the container's size.
template <typename Values> Values With(Values values, std::size_t i, double value)
{
    values[i] = value;
    return values;
}

class RobotRefusals : public SharedArmTest {
protected:
    // Sends the row's call with its good value and checks that it is the only thing the controller got
    // since the records were cleared. A motion command carries the robot's next sequence number, so a
    // command published by a refused call shows as a gap even if it was lost on the way. Returns the
    // sequence number of the command sent, 0 for a remote call.
    static uint64_t ExpectOnlyGoodSent(const Row& row, uint64_t previous_sequence)
    {
        // The good value goes into the same element the bad values will, so a refusal can only
        // come from the value, not from the element or the other arguments.
        row.call(robot(), row.good);
        if (row.channel == Channel::kRemoteCall) {
            // A remote call returns after the reply, so whatever was sent is recorded by now.
            EXPECT_EQ(simulator().requests().size(), 1U);
            return 0;
        }
        // Motion commands are recorded asynchronously, so the check waits until at least one has
        // arrived.
        EXPECT_TRUE(WaitFor([] { return simulator().motion_command_count() >= 1; }));
        // The pause gives any extra command time to arrive, so the size check below catches a
        // second command instead of passing too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A motion row must not also issue a remote request.
        EXPECT_TRUE(simulator().requests().empty());
        const auto commands = simulator().motion_commands();
        EXPECT_EQ(commands.size(), 1U);
        if (commands.empty()) {
            return 0;
        }
        // Only the second good call is compared: if the first command was numbered 41, this one
        // must be 42.
        if (previous_sequence != 0) {
            EXPECT_EQ(commands.front().sequence_num, previous_sequence + 1);
        }
        return commands.front().sequence_num;
    }
};

TEST_F(RobotRefusals, NonFiniteAndFloatOverflowingValuesAreRefusedBeforeSending)
{
    // Reads the arm description once, and its DoF sets the size of every joint vector in the rows.
    const RobotInfo info = robot().info();
    const std::size_t dof = static_cast<std::size_t>(info.DoF);
    // The rows write up to index 6 of the joint vectors, so the test needs exactly seven joints.
    ASSERT_EQ(dof, 7U);
    const std::vector<double> zeros(dof, 0.0);
    const std::vector<double> ones(dof, 1.0);
    const std::vector<double> dampings(dof, 0.5);
    // The current joint positions are sent as targets, so position commands keep the arm where it
    // already is.
    const std::vector<double> home = robot().states().link_position;
    ASSERT_EQ(home.size(), dof);
    // The current TCP pose has seven elements, and the pose rows replace index 1 or index 6.
    const std::array<double, 7> pose = robot().states().tcp_pose;
    const std::array<double, 6> six_zeros{};
    const std::array<double, 6> six_ones = {1, 1, 1, 1, 1, 1};
    // K_x and Z_x supply the untouched argument of SetCartesianImpedance, and the K_x row's good
    // value 50 replaces the 100 at index 1.
    const std::array<double, 6> K_x = {100, 100, 100, 10, 10, 10};
    const std::array<double, 6> Z_x = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    const std::array<bool, 6> axes = {true, false, false, false, false, false};
    const std::array<double, 7> frame = {0, 0, 0, 1, 0, 0, 0};

    // Short aliases keep each row on one line.
    const Channel motion = Channel::kMotion;
    const Channel remote = Channel::kRemoteCall;
    // Rows grouped by mode, so the arm switches once per group.
    const std::vector<Row> rows = {
        {Mode::RT_JOINT_TORQUE, "StreamJointTorque", "torques", 0.0, motion,
            [&](Robot& r, double v) { r.StreamJointTorque(With(zeros, 6, v), true, true); }},

        {Mode::RT_JOINT_POSITION, "StreamJointPosition", "positions", home[0], motion,
            [&](Robot& r, double v) { r.StreamJointPosition(With(home, 0, v), zeros, zeros); }},
        {Mode::RT_JOINT_POSITION, "StreamJointPosition", "velocities", 0.0, motion,
            [&](Robot& r, double v) { r.StreamJointPosition(home, With(zeros, 3, v), zeros); }},
        {Mode::RT_JOINT_POSITION, "StreamJointPosition", "accelerations", 0.0, motion,
            [&](Robot& r, double v) { r.StreamJointPosition(home, zeros, With(zeros, 5, v)); }},

        {Mode::NRT_JOINT_POSITION, "SendJointPosition", "positions", home[2], motion,
            [&](Robot& r, double v) { r.SendJointPosition(With(home, 2, v), zeros, ones, ones); }},
        {Mode::NRT_JOINT_POSITION, "SendJointPosition", "velocities", 0.0, motion,
            [&](Robot& r, double v) { r.SendJointPosition(home, With(zeros, 0, v), ones, ones); }},
        {Mode::NRT_JOINT_POSITION, "SendJointPosition", "max_vel", 1.0, motion,
            [&](Robot& r, double v) { r.SendJointPosition(home, zeros, With(ones, 6, v), ones); }},
        {Mode::NRT_JOINT_POSITION, "SendJointPosition", "max_acc", 1.0, motion,
            [&](Robot& r, double v) { r.SendJointPosition(home, zeros, ones, With(ones, 1, v)); }},

        {Mode::NRT_JOINT_IMPEDANCE, "SetJointImpedance", "K_q", 100.0, remote,
            [&](Robot& r, double v) { r.SetJointImpedance(With(zeros, 4, v), dampings); }},
        {Mode::NRT_JOINT_IMPEDANCE, "SetJointImpedance", "Z_q", 0.5, remote,
            [&](Robot& r, double v) { r.SetJointImpedance(zeros, With(dampings, 6, v)); }},
        {Mode::NRT_JOINT_IMPEDANCE, "SetMaxContactTorque", "max_torques", 1.0, remote,
            [&](Robot& r, double v) { r.SetMaxContactTorque(With(zeros, 0, v)); }},
        {Mode::NRT_JOINT_IMPEDANCE, "SetJointInertiaScale", "inertia_scales", 0.9, remote,
            [&](Robot& r, double v) { r.SetJointInertiaScale(With(ones, 2, v)); }},

        {Mode::RT_CARTESIAN_MOTION_FORCE, "StreamCartesianMotionForce", "pose", pose[1], motion,
            [&](Robot& r, double v) {
                r.StreamCartesianMotionForce(With(pose, 1, v), six_zeros, six_zeros, six_zeros);
            }},
        {Mode::RT_CARTESIAN_MOTION_FORCE, "StreamCartesianMotionForce", "wrench", 0.0, motion,
            [&](Robot& r, double v) {
                r.StreamCartesianMotionForce(pose, With(six_zeros, 2, v), six_zeros, six_zeros);
            }},
        {Mode::RT_CARTESIAN_MOTION_FORCE, "StreamCartesianMotionForce", "velocity", 0.0, motion,
            [&](Robot& r, double v) {
                r.StreamCartesianMotionForce(pose, six_zeros, With(six_zeros, 4, v), six_zeros);
            }},
        {Mode::RT_CARTESIAN_MOTION_FORCE, "StreamCartesianMotionForce", "acceleration", 0.0, motion,
            [&](Robot& r, double v) {
                r.StreamCartesianMotionForce(pose, six_zeros, six_zeros, With(six_zeros, 5, v));
            }},

        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SendCartesianMotionForce", "pose", pose[6], motion,
            [&](Robot& r, double v) {
                r.SendCartesianMotionForce(With(pose, 6, v), six_zeros, six_zeros, 1, 1, 1, 1);
            }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SendCartesianMotionForce", "wrench", 0.0, motion,
            [&](Robot& r, double v) {
                r.SendCartesianMotionForce(pose, With(six_zeros, 0, v), six_zeros, 1, 1, 1, 1);
            }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SendCartesianMotionForce", "velocity", 0.0, motion,
            [&](Robot& r, double v) {
                r.SendCartesianMotionForce(pose, six_zeros, With(six_zeros, 3, v), 1, 1, 1, 1);
            }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SendCartesianMotionForce", "max_linear_vel", 1.0, motion,
            [&](Robot& r, double v) { r.SendCartesianMotionForce(pose, six_zeros, six_zeros, v, 1, 1, 1); }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SendCartesianMotionForce", "max_angular_vel", 1.0, motion,
            [&](Robot& r, double v) { r.SendCartesianMotionForce(pose, six_zeros, six_zeros, 1, v, 1, 1); }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SendCartesianMotionForce", "max_linear_acc", 1.0, motion,
            [&](Robot& r, double v) { r.SendCartesianMotionForce(pose, six_zeros, six_zeros, 1, 1, v, 1); }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SendCartesianMotionForce", "max_angular_acc", 1.0, motion,
            [&](Robot& r, double v) { r.SendCartesianMotionForce(pose, six_zeros, six_zeros, 1, 1, 1, v); }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SetCartesianImpedance", "K_x", 50.0, remote,
            [&](Robot& r, double v) { r.SetCartesianImpedance(With(K_x, 1, v), Z_x); }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SetCartesianImpedance", "Z_x", 0.5, remote,
            [&](Robot& r, double v) { r.SetCartesianImpedance(K_x, With(Z_x, 4, v)); }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SetMaxContactWrench", "max_wrench", 1.0, remote,
            [&](Robot& r, double v) { r.SetMaxContactWrench(With(six_ones, 3, v)); }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SetNullSpacePosture", "ref_positions", home[3], remote,
            [&](Robot& r, double v) { r.SetNullSpacePosture(With(home, 3, v)); }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SetNullSpaceObjectives", "linear_manipulability", 0.5, remote,
            [&](Robot& r, double v) { r.SetNullSpaceObjectives(v, 0.5, 0.5); }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SetNullSpaceObjectives", "angular_manipulability", 0.5, remote,
            [&](Robot& r, double v) { r.SetNullSpaceObjectives(0.5, v, 0.5); }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SetNullSpaceObjectives", "ref_positions_tracking", 0.5, remote,
            [&](Robot& r, double v) { r.SetNullSpaceObjectives(0.5, 0.5, v); }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SetForceControlAxis", "max_linear_vel", 1.0, remote,
            [&](Robot& r, double v) {
                // The three velocity limits are built inline, and With copies the temporary array
                // and replaces its last element.
                r.SetForceControlAxis(axes, With(std::array<double, 3>{1, 1, 1}, 2, v));
            }},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, "SetForceControlFrame", "T_in_root", 0.1, remote,
            [&](Robot& r, double v) { r.SetForceControlFrame(CoordType::TCP, With(frame, 0, v)); }},
    };

    // Message endings: the full text is the member scope, then the parameter name, then one of
    // these.
    const std::string not_a_number = "holds a value that is not a number or infinite";
    const std::string beyond_float = "is outside the range the controller accepts";
    // Each bad value is paired with the ending it must raise. The non-finite values take
    // not_a_number, and the finite values past the float range take beyond_float.
    const std::vector<std::pair<double, std::string>> bad_values = {
        {kNaN, not_a_number},
        {kInf, not_a_number},
        {-kInf, not_a_number},
        {kAboveFloat, beyond_float},
        {-kHuge, beyond_float},
    };

    // Each row switches mode if needed, makes one good call, makes five refused calls, and then
    // makes a second good call.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.member + " [" + row.parameter + "]");
        // Rows are grouped by mode, so the switch and the wait happen once per group.
        if (robot().mode() != row.mode) {
            robot().SwitchMode(row.mode);
            // ASSERT ends the whole test if the mode is never reported, because every later row
            // would then fail on the mode check instead.
            ASSERT_TRUE(WaitFor([&] { return robot().mode() == row.mode; }));
        }
        // Clearing first means ExpectOnlyGoodSent sees only this row's first good call.
        simulator().ClearRecords();
        // Passing 0 skips the sequence comparison; the returned number is kept for the check after
        // the refusals.
        const uint64_t sequence = ExpectOnlyGoodSent(row, 0);
        // Cleared again so that anything recorded from here on comes from the refused calls or the
        // second good call.
        simulator().ClearRecords();
        for (const auto& [value, sentence] : bad_values) {
            SCOPED_TRACE(value);
            // Both the type and the full text must match exactly. For the max_vel row, for
            // example, the text is "[varnik::oka::Robot::SendJointPosition] Input parameter
            // [max_vel] " followed by the sentence.
            ExpectThrowExactly<std::invalid_argument>([&] { row.call(robot(), value); },
                "[varnik::oka::Robot::" + row.member + "] Input parameter [" + row.parameter + "] "
                    + sentence);
        }
        // Finding exactly one record since the clearing shows that the five bad calls sent
        // nothing. For motion rows, the sequence number must also follow the first good command
        // directly.
        ExpectOnlyGoodSent(row, sequence);
    }
    // Calls Stop before the shared arm is used by the next test.
    robot().Stop();
}

// The float range is the bound, not a rounding artefact: its largest value goes out as it is.
TEST_F(RobotRefusals, LargestFloatIsSent)
{
    // SetMaxContactWrench is called in the Cartesian motion-force mode, as in the refusal rows
    // above.
    robot().SwitchMode(Mode::NRT_CARTESIAN_MOTION_FORCE);
    ASSERT_TRUE(WaitFor([] { return robot().mode() == Mode::NRT_CARTESIAN_MOTION_FORCE; }));
    simulator().ClearRecords();
    // The float maximum converts to a double exactly, so this value sits on the bound itself, not
    // just below it.
    const double largest = std::numeric_limits<float>::max();
    // Only the first element matters to the check below; the others are zero, and the last one is
    // negative zero.
    robot().SetMaxContactWrench({largest, 0, 0, 0, 0, -0.0});
    const auto requests = simulator().requests();
    // A remote call returns after its reply, so the single request is already recorded.
    ASSERT_EQ(requests.size(), 1U);
    // Exact equality shows the bound value was neither refused nor altered when it was narrowed to
    // float.
    EXPECT_EQ(requests[0].float_args.front(), std::numeric_limits<float>::max());
    robot().Stop();
}

} // namespace
} // namespace varnik::oka
