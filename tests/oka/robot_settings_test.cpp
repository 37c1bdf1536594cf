// Controller settings against a simulated arm: for every operation the mode check, the size and value
// checks with their exact messages, values on a bound accepted, and the exact argument slots that reach
// the controller (nothing at all when a check fails).

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "robot_test_support.h"

namespace varnik::oka {
namespace {

namespace procedure = oka_impl::procedure;
using test::AssertThrowsExactly;
using test::ExpectThrowExactly;
using test::SharedArmTest;
using test::SimulatedArm;

// NaN is used as an input probe, and infinity sets the direction of the std::nextafter steps past
// each bound.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The slots one procedure is expected to carry; long_string_arg and file_arg are always empty.
struct Slots {
    // The identifier and the three slot lists are compared one by one against the single recorded
    // request in Run.
    uint16_t procedure_id = 0;
    std::vector<int32_t> ints;
    std::vector<float> floats;
    std::vector<std::string> strings;
};

// Either the slots sent or the exception thrown (exact type and message).
struct Expected {
    // Set only for cases that must reach the controller; Run then requires exactly one request
    // that matches it.
    std::optional<Slots> sent;
    // When set, the call must throw exactly this type with this message, and sent stays empty, so
    // Run also requires that nothing was recorded.
    std::optional<std::type_index> error;
    std::string message;
};

Expected Sent(
    uint16_t id, std::vector<int32_t> ints, std::vector<float> floats, std::vector<std::string> strings = {})
{
    // A success expectation, with no error type and an empty message.
    return {Slots{id, std::move(ints), std::move(floats), std::move(strings)}, std::nullopt, ""};
}

template <typename Error> Expected Throws(const std::string& message)
{
    // A failure expectation, with no slots.
    return {std::nullopt, std::type_index(typeid(Error)), message};
}

// name labels the trace, and mode is switched to before call runs. expected is either the slots
// sent or the exact exception.
struct Case {
    std::string name;
    Mode mode;
    std::function<void(Robot&)> call;
    Expected expected;
};

std::vector<float> Floats(const std::vector<double>& values)
{
    std::vector<float> floats;
    for (const double value : values) {
        // Each value is narrowed to float, as the recorded float_args are, so the exact comparison
        // in Run compares like with like. For example, 0.3 becomes the nearest float, not 0.3
        // exactly.
        floats.push_back(static_cast<float>(value));
    }
    return floats;
}

template <typename... Vectors> std::vector<float> Concat(const Vectors&... vectors)
{
    // The comma fold appends each argument in order, so Concat(Floats(K_q), Floats(Z_q)) gives the
    // eight stiffness values followed by the eight damping values.
    std::vector<float> all;
    (all.insert(all.end(), vectors.begin(), vectors.end()), ...);
    return all;
}

// Builds the message prefix. For example, Scope("SetMaxContactTorque") gives
// "[varnik::oka::Robot::SetMaxContactTorque] ", and the trailing space comes before the message
// text.
std::string Scope(const std::string& member) { return "[varnik::oka::Robot::" + member + "] "; }

// Switches and waits until the controller's real-time states report the new mode, which the operations
// read.
void SwitchTo(Robot& robot, Mode mode)
{
    robot.SwitchMode(mode);
    // A failed wait is only recorded here, and each caller decides whether to stop.
    EXPECT_TRUE(test::WaitFor([&] { return robot.mode() == mode; })) << "mode " << static_cast<int>(mode);
}

// One arm with an external axis (DoF 8), so that the infinite stiffness limit of the axis is exercised.
class RobotSettingsTest : public SharedArmTest {
protected:
    // Runs once for the whole suite, so every test below shares this arm, and its mode carries
    // over from one test to the next.
    static void SetUpTestSuite()
    {
        sim::ArmSimulator::Options options;
        // One external axis makes the arm report DoF 8, which JointSpaceSettings asserts.
        options.dof_e = 1;
        StartArm(options);
    }

    // Runs each case in its mode, switching only when the mode changes.
    static void Run(const std::vector<Case>& cases)
    {
        // Cases run in list order, so each case's mode is also the mode the next case starts from.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (robot_->mode() != c.mode) {
                SwitchTo(*robot_, c.mode);
                // Stops this run if the switch did not take, since every later case would then
                // fail for that reason alone.
                ASSERT_EQ(robot_->mode(), c.mode);
            }
            // Cleared per case, so the request check sees only this call.
            simulator().ClearRecords();
            if (c.expected.error) {
                // ASSERT_NO_FATAL_FAILURE stops the run at the first mismatch in exception type or
                // message.
                ASSERT_NO_FATAL_FAILURE(
                    AssertThrowsExactly([&] { c.call(*robot_); }, *c.expected.error, c.expected.message));
            } else {
                // An unexpected exception here escapes to the test and fails it.
                c.call(*robot_);
            }
            // A remote call returns only after the reply, so whatever was sent is recorded by now.
            const auto requests = simulator().requests();
            // A failing case must have sent nothing. gtest builds the streamed identifier only
            // when the check fails, which is only when a request exists, so front() is never read
            // from an empty list.
            if (!c.expected.sent) {
                EXPECT_TRUE(requests.empty()) << "sent procedure " << requests.front().procedure_id;
                continue;
            }
            // A success case sends exactly one request.
            ASSERT_EQ(requests.size(), 1U);
            const auto& request = requests.front();
            const Slots& slots = *c.expected.sent;
            EXPECT_EQ(request.procedure_id, slots.procedure_id);
            EXPECT_EQ(request.int_args, slots.ints);
            EXPECT_EQ(request.float_args, slots.floats);
            EXPECT_EQ(request.string_args, slots.strings);
            // These two slots stay empty for every procedure these cases reach.
            EXPECT_EQ(request.long_string_arg, "");
            EXPECT_EQ(request.file_arg, "");
        }
    }
};

TEST_F(RobotSettingsTest, JointSpaceSettings)
{
    const RobotInfo info = robot_->info();
    ASSERT_EQ(info.DoF, 8);
    ASSERT_EQ(info.K_q_max.size(), 8U);
    // The infinite limit at index 0 is what lets K_q[0] take 1e30 below.
    ASSERT_TRUE(std::isinf(info.K_q_max[0]));
    const std::size_t dof = 8;

    // On every bound: stiffness at the limit (and huge on the external axis), damping 0.3 and 0.8.
    std::vector<double> K_q = info.K_q_max;
    // A huge but finite stiffness is accepted against an infinite limit.
    K_q[0] = 1e30;
    // Zero is the lower stiffness bound and must be accepted.
    K_q[1] = 0.0;
    // Damping values 0.3 and 0.8 sit on the ends of the accepted range, and the rest lie inside
    // it.
    const std::vector<double> Z_q = {0.3, 0.8, 0.5, 0.3, 0.8, 0.55, 0.7, 0.4};
    const std::vector<double> too_stiff = [&] {
        auto values = K_q;
        // This is the smallest double above joint 2's limit. The limit itself is inclusive, and
        // even one step past it is refused.
        values[2] = std::nextafter(info.K_q_max[2], kInf);
        return values;
    }();
    // Copies the vector and replaces one element, so K_q and Z_q stay unchanged for later cases.
    const auto with = [](std::vector<double> values, std::size_t i, double value) {
        values[i] = value;
        return values;
    };
    // Seven and nine elements: one too short and one too long for DoF 8.
    const std::vector<double> short_vector(dof - 1, 0.5);
    const std::vector<double> long_vector(dof + 1, 0.5);

    const std::string impedance = Scope("SetJointImpedance");
    const std::string torque = Scope("SetMaxContactTorque");
    const std::string inertia = Scope("SetJointInertiaScale");
    // Out-of-range messages shared by several cases below.
    const std::string range_K = impedance + "Input parameter [K_q] contains value outside the valid range";
    const std::string range_Z = impedance + "Input parameter [Z_q] contains value outside the valid range";

    const Expected torque_range = Throws<std::invalid_argument>(
        torque + "Input parameter [max_torques] contains value outside the valid range");
    // Uses tau_max itself with joint 3 at zero, so both ends of the torque range go out in one
    // accepted call.
    std::vector<double> max_torques = info.tau_max;
    max_torques[3] = 0.0;
    // 0.75 and 1.0 are the ends of the accepted inertia scale range, and the other values lie
    // between them.
    const std::vector<double> scales = {0.75, 1.0, 0.8, 0.9, 0.75, 1.0, 0.99, 0.76};

    // In the K_q size case both vectors have the wrong size but the K_q message is expected, so
    // K_q size is checked before Z_q size. An empty Z_q is accepted in RT_JOINT_IMPEDANCE and sent
    // as 0.7 for all eight joints.
    const std::vector<Case> cases = {
        // SetJointImpedance
        {"impedance: wrong mode", Mode::NRT_JOINT_POSITION, [&](Robot& r) { r.SetJointImpedance(K_q, Z_q); },
            Throws<std::logic_error>(impedance + "Robot is not in an applicable control mode")},
        {"impedance: K_q size", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointImpedance(short_vector, long_vector); },
            Throws<std::invalid_argument>(impedance + "Size of input vector [K_q] does not match robot DoF")},
        {"impedance: Z_q size", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointImpedance(K_q, long_vector); },
            Throws<std::invalid_argument>(impedance + "Size of input vector [Z_q] does not match robot DoF")},
        {"impedance: K_q above its limit", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointImpedance(too_stiff, Z_q); }, Throws<std::invalid_argument>(range_K)},
        {"impedance: negative K_q", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointImpedance(with(K_q, 5, -1e-9), Z_q); },
            Throws<std::invalid_argument>(range_K)},
        {"impedance: NaN K_q on the external axis", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointImpedance(with(K_q, 0, kNaN), Z_q); },
            Throws<std::invalid_argument>(
                impedance + "Input parameter [K_q] holds a value that is not a number or infinite")},
        // Joint by joint: K then Z of joint 0 come before K of joint 2.
        {"impedance: Z_q of an earlier joint first", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointImpedance(too_stiff, with(Z_q, 0, 0.2)); },
            Throws<std::invalid_argument>(range_Z)},
        {"impedance: K_q before Z_q of the same joint", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointImpedance(too_stiff, with(Z_q, 2, 0.2)); },
            Throws<std::invalid_argument>(range_K)},
        {"impedance: Z_q above 0.8", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointImpedance(K_q, with(Z_q, 3, 0.81)); },
            Throws<std::invalid_argument>(range_Z)},
        {"impedance: NaN Z_q", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointImpedance(K_q, with(Z_q, 7, kNaN)); },
            Throws<std::invalid_argument>(
                impedance + "Input parameter [Z_q] holds a value that is not a number or infinite")},
        {"impedance: bounds accepted", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointImpedance(K_q, Z_q); },
            Sent(procedure::kSetJointImpedance, {}, Concat(Floats(K_q), Floats(Z_q)))},
        {"impedance: empty Z_q is 0.7 everywhere", Mode::RT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointImpedance(K_q, {}); },
            Sent(procedure::kSetJointImpedance, {},
                Concat(Floats(K_q), Floats(std::vector<double>(dof, 0.7))))},
        {"impedance: empty Z_q does not hide a K_q size error", Mode::RT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointImpedance(long_vector, {}); },
            Throws<std::invalid_argument>(impedance + "Size of input vector [K_q] does not match robot DoF")},

        // SetMaxContactTorque
        {"torque: wrong mode", Mode::IDLE, [&](Robot& r) { r.SetMaxContactTorque(max_torques); },
            Throws<std::logic_error>(torque + "Robot is not in an applicable control mode")},
        {"torque: size", Mode::RT_JOINT_IMPEDANCE, [&](Robot& r) { r.SetMaxContactTorque(long_vector); },
            Throws<std::invalid_argument>(
                torque + "Size of input vector [max_torques] does not match robot DoF")},
        {"torque: above tau_max", Mode::RT_JOINT_IMPEDANCE,
            [&](Robot& r) {
                // One step past tau_max[6] is refused with the shared range message.
                r.SetMaxContactTorque(with(max_torques, 6, std::nextafter(info.tau_max[6], kInf)));
            },
            torque_range},
        {"torque: negative", Mode::RT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetMaxContactTorque(with(max_torques, 1, -0.5)); }, torque_range},
        {"torque: bounds accepted", Mode::RT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetMaxContactTorque(max_torques); },
            Sent(procedure::kSetMaxContactTorque, {}, Floats(max_torques))},

        // SetJointInertiaScale
        {"inertia: wrong mode", Mode::RT_JOINT_POSITION, [&](Robot& r) { r.SetJointInertiaScale(scales); },
            Throws<std::logic_error>(inertia + "Robot is not in an applicable control mode")},
        {"inertia: size", Mode::NRT_JOINT_IMPEDANCE, [&](Robot& r) { r.SetJointInertiaScale(short_vector); },
            Throws<std::invalid_argument>(
                inertia + "Size of input vector [inertia_scales] does not match robot DoF")},
        {"inertia: below 0.75", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointInertiaScale(with(scales, 4, 0.7499)); },
            Throws<std::invalid_argument>(
                inertia + "Input parameter [inertia_scales] contains value outside the valid range")},
        {"inertia: above 1", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointInertiaScale(with(scales, 0, 1.0001)); },
            Throws<std::invalid_argument>(
                inertia + "Input parameter [inertia_scales] contains value outside the valid range")},
        {"inertia: bounds accepted", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointInertiaScale(scales); },
            Sent(procedure::kSetJointInertiaScale, {}, Floats(scales))},
    };
    Run(cases);
}

TEST_F(RobotSettingsTest, CartesianSettings)
{
    const RobotInfo info = robot_->info();
    const auto& K_x_max = info.K_x_max;
    // Axes 0 and 3 sit on their limits, and axes 1 and 5 sit at zero, so both stiffness bounds are
    // accepted in one call.
    const std::array<double, 6> K_x = {K_x_max[0], 0.0, 100.0, K_x_max[3], 1.5, 0.0};
    const std::array<double, 6> Z_x = {0.3, 0.8, 0.5, 0.7, 0.3, 0.8};
    // Generic, so it copies and edits std::array values as well as vectors.
    const auto with = [](auto values, std::size_t i, double value) {
        values[i] = value;
        return values;
    };
    // Starts from q_min, so joint 0 and the later joints sit on their lower limits.
    std::vector<double> posture(info.q_min.begin(), info.q_min.end());
    // Joint 1 sits on its upper limit and joint 2 midway, so both bounds and an interior value are
    // accepted together.
    posture[1] = info.q_max[1];
    posture[2] = 0.5 * (info.q_min[2] + info.q_max[2]);
    // -0.0 and 1e6 are accepted. The check refuses -1e-9 as negative, but -0.0 does not compare
    // below zero.
    const std::array<double, 6> wrench = {-0.0, 0.0, 1e6, 5.0, 0.25, 3.0};
    const std::array<double, 7> T_in_root = {0.1, -0.2, 0.3, 1.0, 0.0, 0.0, 0.0};
    // Sent as the ints 1, 0, 0, 1, 0, 1 in the same order.
    const std::array<bool, 6> axes = {true, false, false, true, false, true};

    const std::string impedance = Scope("SetCartesianImpedance");
    const std::string wrench_scope = Scope("SetMaxContactWrench");
    const std::string posture_scope = Scope("SetNullSpacePosture");
    const std::string objectives = Scope("SetNullSpaceObjectives");
    const std::string axis = Scope("SetForceControlAxis");
    const std::string frame = Scope("SetForceControlFrame");
    const std::string not_applicable = "Robot is not in an applicable control mode";
    // Unlike the other range messages, the objectives use "is outside the valid range", and they
    // name the single scalar argument.
    const auto objective_range = [&](const std::string& parameter) {
        return Throws<std::invalid_argument>(
            objectives + "Input parameter [" + parameter + "] is outside the valid range");
    };
    const auto axis_range = Throws<std::invalid_argument>(
        axis + "Input parameter [max_linear_vel] contains value outside the valid range");

    // Where several arguments are out of range, the first in argument order is named. (1.01, 2.0,
    // 0.0) reports linear_manipulability even though 2.0 and the tracking value 0.0 are out too,
    // and (1.0, -0.01, 0.0) reports angular_manipulability.
    const std::vector<Case> cases = {
        // SetCartesianImpedance
        {"cartesian impedance: wrong mode", Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetCartesianImpedance(K_x, Z_x); },
            Throws<std::logic_error>(impedance + not_applicable)},
        // Axis by axis: Z of axis 0 comes before K of axis 1.
        {"cartesian impedance: Z_x of axis 0 before K_x of axis 1", Mode::NRT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetCartesianImpedance(with(K_x, 1, -1.0), with(Z_x, 0, 0.9)); },
            Throws<std::invalid_argument>(
                impedance + "Input parameter [Z_x] contains value outside the valid range")},
        {"cartesian impedance: K_x above its limit", Mode::NRT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetCartesianImpedance(with(K_x, 3, std::nextafter(K_x_max[3], kInf)), Z_x); },
            Throws<std::invalid_argument>(
                impedance + "Input parameter [K_x] contains value outside the valid range")},
        {"cartesian impedance: NaN Z_x", Mode::NRT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetCartesianImpedance(K_x, with(Z_x, 5, kNaN)); },
            Throws<std::invalid_argument>(
                impedance + "Input parameter [Z_x] holds a value that is not a number or infinite")},
        {"cartesian impedance: bounds accepted", Mode::NRT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetCartesianImpedance(K_x, Z_x); },
            Sent(procedure::kSetCartesianImpedance, {},
                Concat(Floats({K_x.begin(), K_x.end()}), Floats({Z_x.begin(), Z_x.end()})))},

        // SetMaxContactWrench
        {"wrench: wrong mode", Mode::RT_JOINT_IMPEDANCE, [&](Robot& r) { r.SetMaxContactWrench(wrench); },
            Throws<std::logic_error>(wrench_scope + not_applicable)},
        {"wrench: slightly negative", Mode::NRT_SUPER_PRIMITIVE,
            [&](Robot& r) { r.SetMaxContactWrench(with(wrench, 2, -1e-9)); },
            Throws<std::invalid_argument>(
                wrench_scope + "Input parameter [max_wrench] contains negative value")},
        {"wrench: NaN", Mode::NRT_SUPER_PRIMITIVE,
            [&](Robot& r) { r.SetMaxContactWrench(with(wrench, 5, kNaN)); },
            Throws<std::invalid_argument>(wrench_scope
                + "Input parameter [max_wrench] holds a value that is not a number or infinite")},
        {"wrench: -0 and large values accepted", Mode::NRT_SUPER_PRIMITIVE,
            [&](Robot& r) { r.SetMaxContactWrench(wrench); },
            Sent(procedure::kSetMaxContactWrench, {}, Floats({wrench.begin(), wrench.end()}))},

        // SetNullSpacePosture
        {"posture: wrong mode", Mode::IDLE, [&](Robot& r) { r.SetNullSpacePosture(posture); },
            Throws<std::logic_error>(posture_scope + not_applicable)},
        {"posture: size", Mode::RT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetNullSpacePosture(std::vector<double>(posture.begin(), posture.end() - 1)); },
            Throws<std::invalid_argument>(
                posture_scope + "Size of input vector [ref_positions] does not match robot DoF")},
        {"posture: above q_max", Mode::RT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) {
                auto values = posture;
                values[4] = std::nextafter(info.q_max[4], kInf);
                r.SetNullSpacePosture(values);
            },
            Throws<std::invalid_argument>(
                posture_scope + "Input parameter [ref_positions] contains value outside the valid range")},
        {"posture: below q_min", Mode::RT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) {
                auto values = posture;
                values[0] = std::nextafter(info.q_min[0], -kInf);
                r.SetNullSpacePosture(values);
            },
            Throws<std::invalid_argument>(
                posture_scope + "Input parameter [ref_positions] contains value outside the valid range")},
        {"posture: bounds accepted", Mode::RT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetNullSpacePosture(posture); },
            Sent(procedure::kSetNullSpacePosture, {}, Floats(posture))},

        // SetNullSpaceObjectives
        {"objectives: wrong mode", Mode::NRT_JOINT_POSITION,
            [&](Robot& r) { r.SetNullSpaceObjectives(0.5, 0.5, 0.5); },
            Throws<std::logic_error>(objectives + not_applicable)},
        {"objectives: linear above 1", Mode::RT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetNullSpaceObjectives(1.01, 2.0, 0.0); },
            objective_range("linear_manipulability")},
        {"objectives: angular negative", Mode::RT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetNullSpaceObjectives(1.0, -0.01, 0.0); },
            objective_range("angular_manipulability")},
        {"objectives: tracking below 0.1", Mode::RT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetNullSpaceObjectives(0.0, 1.0, 0.0999); },
            objective_range("ref_positions_tracking")},
        {"objectives: NaN tracking", Mode::RT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetNullSpaceObjectives(0.0, 1.0, kNaN); },
            Throws<std::invalid_argument>(objectives
                + "Input parameter [ref_positions_tracking] holds a value that is not a number or infinite")},
        {"objectives: bounds accepted", Mode::RT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetNullSpaceObjectives(0.0, 1.0, 0.1); },
            Sent(procedure::kSetNullSpaceObjectives, {}, Floats({0.0, 1.0, 0.1}))},

        // SetForceControlAxis
        {"force axis: wrong mode", Mode::NRT_PLAN_EXECUTION,
            [&](Robot& r) {
                r.SetForceControlAxis(axes, {1.0, 1.0, 1.0});
            },
            Throws<std::logic_error>(axis + not_applicable)},
        {"force axis: below 0.005", Mode::NRT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) {
                // 0.0049 lies just below the 0.005 minimum.
                r.SetForceControlAxis(axes, {1.0, 0.0049, 1.0});
            },
            axis_range},
        {"force axis: above 2", Mode::NRT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) {
                // 2.0001 lies just above the maximum of 2.
                r.SetForceControlAxis(axes, {1.0, 1.0, 2.0001});
            },
            axis_range},
        {"force axis: bounds accepted", Mode::NRT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) {
                // 0.005 and 2.0 sit on the bounds and are accepted, and 0.1 lies inside them.
                r.SetForceControlAxis(axes, {0.005, 2.0, 0.1});
            },
            Sent(procedure::kSetForceControlAxis, {1, 0, 0, 1, 0, 1}, Floats({0.005, 2.0, 0.1}))},

        // SetForceControlFrame: an invalid frame loses to the mode check.
        {"force frame: wrong mode wins over an invalid frame", Mode::IDLE,
            [&](Robot& r) { r.SetForceControlFrame(static_cast<CoordType>(2), T_in_root); },
            Throws<std::logic_error>(frame + not_applicable)},
        {"force frame: invalid frame", Mode::NRT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetForceControlFrame(static_cast<CoordType>(-1), T_in_root); },
            Throws<std::invalid_argument>(frame + "Input parameter [root_coord] is invalid")},
        {"force frame: WORLD", Mode::NRT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetForceControlFrame(CoordType::WORLD, T_in_root); },
            Sent(procedure::kSetForceControlFrame, {}, Floats({T_in_root.begin(), T_in_root.end()}),
                {"WORLD"})},
        {"force frame: TCP", Mode::NRT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.SetForceControlFrame(CoordType::TCP, T_in_root); },
            Sent(
                procedure::kSetForceControlFrame, {}, Floats({T_in_root.begin(), T_in_root.end()}), {"TCP"})},
    };
    Run(cases);
}

TEST_F(RobotSettingsTest, ModeFreeAndIdleOnlySettings)
{
    const std::string passive = Scope("SetPassiveForceControl");
    const std::string outputs = Scope("SetDigitalOutputs");
    const std::string lock = Scope("LockExternalAxes");
    // Ports not named in the map go out as -1. With 18 slots, the valid port indices are 0 to 17.
    std::vector<int32_t> ports(18, -1);
    // The map below sets port 3 true and port 17 false, which appear here as 1 and 0.
    ports[3] = 1;
    ports[17] = 0;

    const std::vector<Case> cases = {
        {"passive: not idle", Mode::NRT_CARTESIAN_MOTION_FORCE,
            [](Robot& r) { r.SetPassiveForceControl(true); },
            Throws<std::logic_error>(passive + "Robot is not in IDLE mode")},
        {"lock: not idle", Mode::NRT_CARTESIAN_MOTION_FORCE, [](Robot& r) { r.LockExternalAxes(true); },
            Throws<std::logic_error>(lock + "Robot is not in IDLE mode")},
        // Sent in any mode.
        {"outputs: empty map", Mode::NRT_CARTESIAN_MOTION_FORCE, [](Robot& r) { r.SetDigitalOutputs({}); },
            Sent(procedure::kSetDigitalOutputs, std::vector<int32_t>(18, -1), {})},
        {"outputs: port 18", Mode::NRT_CARTESIAN_MOTION_FORCE,
            [](Robot& r) {
                // One bad index refuses the whole map, so the valid entry for port 0 is not sent
                // either.
                r.SetDigitalOutputs({{0, true}, {18, true}});
            },
            Throws<std::invalid_argument>(outputs + "Input map contains port index outside the valid range")},
        {"sync on", Mode::NRT_CARTESIAN_MOTION_FORCE, [](Robot& r) { r.SyncWithPositioner(true); },
            Sent(procedure::kSyncWithPositioner, {1}, {})},
        {"passive on", Mode::IDLE, [](Robot& r) { r.SetPassiveForceControl(true); },
            Sent(procedure::kSetPassiveForceControl, {1}, {})},
        {"passive off", Mode::IDLE, [](Robot& r) { r.SetPassiveForceControl(false); },
            Sent(procedure::kSetPassiveForceControl, {0}, {})},
        {"lock", Mode::IDLE, [](Robot& r) { r.LockExternalAxes(true); },
            Sent(procedure::kLockExternalAxes, {1}, {})},
        {"unlock", Mode::IDLE, [](Robot& r) { r.LockExternalAxes(false); },
            Sent(procedure::kLockExternalAxes, {0}, {})},
        {"outputs: ports 3 and 17", Mode::IDLE,
            [](Robot& r) {
                // The entries are listed out of order, but the slots are filled by port index.
                r.SetDigitalOutputs({{17, false}, {3, true}});
            },
            Sent(procedure::kSetDigitalOutputs, ports, {})},
        {"sync off", Mode::IDLE, [](Robot& r) { r.SyncWithPositioner(false); },
            Sent(procedure::kSyncWithPositioner, {0}, {})},
    };
    Run(cases);
}

// A refused or unanswered procedure fails every operation with its own scope; the request was sent.
TEST_F(RobotSettingsTest, RefusedRequestFailsEachSetting)
{
    const RobotInfo info = robot_->info();
    // The values are chosen to pass every check, so the only failure left is the refused reply.
    const std::vector<double> half(8, 0.5);
    const std::vector<double> scales(8, 0.9);
    // member gives both the trace and the expected scope, and procedure_id selects the reply rule
    // and the request filter.
    struct Refused {
        const char* member;
        uint16_t procedure_id;
        Mode mode;
        std::function<void(Robot&)> call;
    };
    const std::vector<Refused> operations = {
        {"SetJointImpedance", procedure::kSetJointImpedance, Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointImpedance(half, {}); }},
        {"SetMaxContactTorque", procedure::kSetMaxContactTorque, Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetMaxContactTorque(half); }},
        {"SetJointInertiaScale", procedure::kSetJointInertiaScale, Mode::NRT_JOINT_IMPEDANCE,
            [&](Robot& r) { r.SetJointInertiaScale(scales); }},
        {"SetCartesianImpedance", procedure::kSetCartesianImpedance, Mode::NRT_SUPER_PRIMITIVE,
            [](Robot& r) {
                r.SetCartesianImpedance({}, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5});
            }},
        {"SetMaxContactWrench", procedure::kSetMaxContactWrench, Mode::NRT_SUPER_PRIMITIVE,
            [](Robot& r) { r.SetMaxContactWrench({}); }},
        {"SetNullSpacePosture", procedure::kSetNullSpacePosture, Mode::NRT_SUPER_PRIMITIVE,
            [&](Robot& r) { r.SetNullSpacePosture(info.q_max); }},
        {"SetNullSpaceObjectives", procedure::kSetNullSpaceObjectives, Mode::NRT_SUPER_PRIMITIVE,
            [](Robot& r) { r.SetNullSpaceObjectives(0.5, 0.5, 0.5); }},
        {"SetForceControlAxis", procedure::kSetForceControlAxis, Mode::NRT_SUPER_PRIMITIVE,
            [](Robot& r) {
                r.SetForceControlAxis({}, {1.0, 1.0, 1.0});
            }},
        {"SetForceControlFrame", procedure::kSetForceControlFrame, Mode::NRT_SUPER_PRIMITIVE,
            [](Robot& r) { r.SetForceControlFrame(CoordType::TCP, {}); }},
        {"SetDigitalOutputs", procedure::kSetDigitalOutputs, Mode::NRT_SUPER_PRIMITIVE,
            [](Robot& r) {
                r.SetDigitalOutputs({{1, true}});
            }},
        {"SyncWithPositioner", procedure::kSyncWithPositioner, Mode::NRT_SUPER_PRIMITIVE,
            [](Robot& r) { r.SyncWithPositioner(true); }},
        {"SetPassiveForceControl", procedure::kSetPassiveForceControl, Mode::IDLE,
            [](Robot& r) { r.SetPassiveForceControl(false); }},
        {"LockExternalAxes", procedure::kLockExternalAxes, Mode::IDLE,
            [](Robot& r) { r.LockExternalAxes(false); }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.member);
        if (robot_->mode() != operation.mode) {
            SwitchTo(*robot_, operation.mode);
        }
        // The rule refuses only the next request of this procedure, because count is 1.
        sim::ReplyRule refuse;
        refuse.refuse = true;
        refuse.count = 1;
        // The rule is set before the records are cleared. The refusal expected below shows that
        // clearing leaves the rule in place.
        simulator().SetReplyRule(operation.procedure_id, refuse);
        simulator().ClearRecords();
        // Every operation turns the refusal into runtime_error, with its own scope and the same
        // text.
        ExpectThrowExactly<std::runtime_error>(
            [&] { operation.call(*robot_); }, Scope(operation.member) + "Failed to deliver the request");
        // Requests are filtered by this procedure. Exactly one means the failure came after
        // sending, not from an input check.
        EXPECT_EQ(simulator().requests(operation.procedure_id).size(), 1U);
        // The rule was for one request only: the same call now goes through.
        EXPECT_NO_THROW(operation.call(*robot_));
    }
}

// An arm whose stiffness table has no entry for its external axis: the joint impedance is refused
// rather than compared with a limit that does not exist.
TEST(RobotSettingsMissingLimits, JointImpedanceRefusedWithoutStiffnessLimits)
{
    sim::ArmSimulator::Options options;
    options.dof_e = 1;
    // A separate arm with its own connection, not the shared one. Its description lists stiffness
    // limits for seven joints only.
    SimulatedArm arm("UmbrateL", options);
    const auto robot = arm.Connect();
    const RobotInfo info = robot->info();
    ASSERT_EQ(info.DoF, 8);
    // Seven limits for eight joints, so the external axis has none.
    ASSERT_EQ(info.K_q_max.size(), 7U);
    const std::string scope = Scope("SetJointImpedance");
    // Eight entries, matching DoF, so the size check passes and only the missing limit remains.
    const std::vector<double> K_q(8, 10.0);

    // The mode check still comes first.
    ExpectThrowExactly<std::logic_error>(
        [&] { robot->SetJointImpedance(K_q, {}); }, scope + "Robot is not in an applicable control mode");
    // Switches this separate robot into a mode where the operation is applicable.
    SwitchTo(*robot, Mode::NRT_JOINT_IMPEDANCE);
    arm.simulator->ClearRecords();
    // The missing limit is reported as logic_error, not as a range error on the input.
    ExpectThrowExactly<std::logic_error>([&] { robot->SetJointImpedance(K_q, {}); },
        scope + "Robot information holds no joint stiffness limit [K_q_max] for one or more joints");
    // Nothing reaches the controller for this procedure.
    EXPECT_TRUE(arm.simulator->requests(procedure::kSetJointImpedance).empty());
    // Settings that need no stiffness limit still work.
    EXPECT_NO_THROW(robot->SetJointInertiaScale(std::vector<double>(8, 1.0)));
}

} // namespace
} // namespace varnik::oka
