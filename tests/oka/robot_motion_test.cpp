// Motion commands against a simulated arm: for every operation the mode check, the size and value checks
// with their exact messages, values on a bound accepted, and the exact command the controller receives
// with its sequence number (nothing at all when a check fails); then the timeliness fault, which turns
// exactly one streaming call into an error.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "robot_test_support.h"

namespace varnik::oka {
namespace {

using std::chrono::milliseconds;
using test::AssertThrowsExactly;
using test::ExpectThrowExactly;
using test::SharedArmTest;
using test::WaitFor;

// Quiet NaN passes a size check but must fail the value check that names the parameter, as the
// "NaN" cases below expect.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Same value as std::numeric_limits<double>::epsilon(). The cases show it is the smallest limit
// the send operations accept: exactly this value goes out, and half of it is refused.
constexpr double kEpsilon = 2.220446049250313e-16; // 2^-52

// Builds expected values with the same double-to-float narrowing the command fields hold. Exact
// EXPECT_EQ comparisons then work: 0.1 becomes the float nearest 0.1, which would never equal the
// double 0.1.
std::vector<float> Floats(const std::vector<double>& values)
{
    std::vector<float> floats;
    for (const double value : values) {
        floats.push_back(static_cast<float>(value));
    }
    return floats;
}

// Fixed-length overload for poses and wrenches. N is deduced from the argument, so a 7-element
// pose yields a 7-element float array.
template <std::size_t N> std::array<float, N> Floats(const std::array<double, N>& values)
{
    std::array<float, N> floats{};
    for (std::size_t i = 0; i < N; ++i) {
        floats[i] = static_cast<float>(values[i]);
    }
    return floats;
}

// Prefix every operation puts before its message, trailing space included.
// Scope("SendJointPosition") gives "[varnik::oka::Robot::SendJointPosition] ", so a message can
// simply be appended.
std::string Scope(const std::string& member) { return "[varnik::oka::Robot::" + member + "] "; }

// Switches and waits until the controller's real-time states report the new mode, which the operations
// read.
void SwitchTo(Robot& robot, Mode mode)
{
    robot.SwitchMode(mode);
    // EXPECT rather than ASSERT lets a slow switch be recorded without ending the helper. Run then
    // asserts the mode before using it.
    EXPECT_TRUE(test::WaitFor([&] { return robot.mode() == mode; })) << "mode " << static_cast<int>(mode);
}

// Compares every field of the joint half exactly, including the two disable flags. Fields an
// operation leaves unset must match the defaults given in the case.
void ExpectSameJoint(const sim::MotionCommand::Joint& got, const sim::MotionCommand::Joint& want)
{
    EXPECT_EQ(got.torque, want.torque);
    EXPECT_EQ(got.position, want.position);
    EXPECT_EQ(got.velocity, want.velocity);
    EXPECT_EQ(got.acceleration, want.acceleration);
    EXPECT_EQ(got.max_vel, want.max_vel);
    EXPECT_EQ(got.max_acc, want.max_acc);
    EXPECT_EQ(got.disable_gravity_comp, want.disable_gravity_comp);
    EXPECT_EQ(got.disable_soft_limit, want.disable_soft_limit);
}

// Same exact comparison for the Cartesian half. An operation that sends only a target must leave
// acceleration at its default.
void ExpectSameCartesian(const sim::MotionCommand::Cartesian& got, const sim::MotionCommand::Cartesian& want)
{
    EXPECT_EQ(got.pose, want.pose);
    EXPECT_EQ(got.wrench, want.wrench);
    EXPECT_EQ(got.velocity, want.velocity);
    EXPECT_EQ(got.acceleration, want.acceleration);
    EXPECT_EQ(got.max_linear_vel, want.max_linear_vel);
    EXPECT_EQ(got.max_angular_vel, want.max_angular_vel);
    EXPECT_EQ(got.max_linear_acc, want.max_linear_acc);
    EXPECT_EQ(got.max_angular_acc, want.max_angular_acc);
}

// A case either throws (exact type and message) and sends nothing, or sends one command whose both halves
// are given in full (the half an operation does not set stays at its defaults after a mode switch).
struct Case {
    std::string name;
    Mode mode;
    std::function<void(Robot&)> call;
    // Set only for failing cases. Holding a type_index lets the check demand the exact thrown
    // type, not just a base of it.
    std::optional<std::type_index> error;
    // Full expected text, scope prefix included. Empty for cases that send.
    std::string message;
    // Value-initialized, so for a Cartesian case this is the all-default joint half the command
    // must carry.
    sim::MotionCommand::Joint joint{};
    sim::MotionCommand::Cartesian cartesian{};
};

// The expected halves are left empty. They are never read, because Run stops at the throw check
// for any case with an error.
template <typename Error>
Case Fails(std::string name, Mode mode, std::function<void(Robot&)> call, std::string message)
{
    return {
        std::move(name), mode, std::move(call), std::type_index(typeid(Error)), std::move(message), {}, {}};
}

// No error and an empty message mark this as a sending case. The Cartesian half stays default.
Case SendsJoint(
    std::string name, Mode mode, std::function<void(Robot&)> call, sim::MotionCommand::Joint joint)
{
    return {std::move(name), mode, std::move(call), std::nullopt, "", std::move(joint), {}};
}

// Mirror of SendsJoint: the joint half stays default.
Case SendsCartesian(
    std::string name, Mode mode, std::function<void(Robot&)> call, sim::MotionCommand::Cartesian cartesian)
{
    return {std::move(name), mode, std::move(call), std::nullopt, "", {}, cartesian};
}

class RobotMotionTest : public SharedArmTest {
protected:
    // Waits for the controller to have received `count` commands in all and returns them.
    static std::vector<sim::MotionCommand> AwaitCommands(std::size_t count)
    {
        // Waits for at least `count`, not exactly. Callers that need the exact number assert the
        // size themselves, so one extra command still shows up as a failure.
        EXPECT_TRUE(WaitFor([&] { return simulator().motion_command_count() >= count; }))
            << "received " << simulator().motion_command_count() << " of " << count;
        // Returns every command recorded since the last ClearRecords, oldest first.
        return simulator().motion_commands();
    }

    // Runs each case in its mode, switching only when the mode changes. A failing case must send nothing
    // and leave the sequence counter alone: the next command that goes out carries the next number and is
    // the only one the controller got since the last (commands arrive in order from one writer).
    static void Run(const std::vector<Case>& cases)
    {
        // Expected number of the last command. It is reset on each switch because numbers restart
        // there: two successive position-mode cases expect 1 and 2, and the impedance-mode case
        // that follows expects 1 again.
        uint64_t sequence = 0;
        std::size_t received = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Consecutive cases in one mode share the counters, so the list's order decides which
            // commands are numbered together.
            if (robot_->mode() != c.mode) {
                SwitchTo(*robot_, c.mode);
                ASSERT_EQ(robot_->mode(), c.mode);
                sequence = 0;
                // Dropping older records keeps `received` equal to the size of the record list.
                // The last record is then always the command just sent.
                simulator().ClearRecords();
                received = 0;
            }
            if (c.error) {
                // A failing case does not raise `received`. If it had sent anything, the next
                // sending case would find one command too many, or a number one too high.
                ASSERT_NO_FATAL_FAILURE(AssertThrowsExactly([&] { c.call(*robot_); }, *c.error, c.message));
                continue;
            }
            c.call(*robot_);
            // Counts the command before waiting, so the wait asks for the new total.
            const auto commands = AwaitCommands(++received);
            ASSERT_EQ(commands.size(), received);
            const auto& command = commands.back();
            EXPECT_EQ(command.sequence_num, ++sequence);
            ExpectSameJoint(command.joint, c.joint);
            ExpectSameCartesian(command.cartesian, c.cartesian);
        }
        // Nothing trails the last case either.
        std::this_thread::sleep_for(milliseconds(100));
        // The sleep gives a stray command from the last case time to arrive before the count is
        // compared.
        EXPECT_EQ(simulator().motion_command_count(), received);
    }
};

TEST_F(RobotMotionTest, JointCommands)
{
    // The vectors below are sized for seven joints, so the shared arm must report exactly that.
    const std::size_t dof = 7;
    ASSERT_EQ(robot_->info().DoF, 7);
    // Includes -0.0; EXPECT_EQ treats -0.0 and 0.0 as equal, so the two signs are not told apart
    // here.
    const std::vector<double> torques = {0.1, -2.5, 3.0, 0.0, 1e-3, -0.0, 7.25};
    const std::vector<double> positions = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
    const std::vector<double> velocities = {-0.1, 0.0, 0.01, 0.0, 0.0, 0.0, 0.3};
    const std::vector<double> accelerations = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, -1.0};
    // max_vel[0] here and max_acc[6] below sit exactly on the 2^-52 bound. Every sending case
    // therefore also shows the bound is inclusive.
    const std::vector<double> max_vel = {kEpsilon, 1.0, 1.0, 1.0, 1.0, 1.0, 2.0};
    const std::vector<double> max_acc = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, kEpsilon};
    // One element short, which triggers the "does not match robot DoF" message for whichever
    // parameter it is passed as.
    const std::vector<double> short_vector(dof - 1, 0.0);
    // Copy with one element replaced: with(max_vel, 3, 0.0) is max_vel with a zero at index 3.
    const auto with = [](std::vector<double> values, std::size_t i, double value) {
        values[i] = value;
        return values;
    };

    const std::string torque = Scope("StreamJointTorque");
    const std::string stream = Scope("StreamJointPosition");
    const std::string send = Scope("SendJointPosition");
    const std::string not_applicable = "Robot is not in an applicable control mode";
    // One sentence covers both limits, whichever of them is out of range.
    const std::string positive = send + "Input parameters [max_vel] and [max_acc] must be greater than 0";
    const auto size = [](const std::string& scope, const std::string& parameter) {
        return scope + "Size of input vector [" + parameter + "] does not match robot DoF";
    };

    // The switches are sent negated. (true, true) clears both disable flags, (false, false) sets
    // both, and (true, false) sets only disable_soft_limit.
    sim::MotionCommand::Joint torque_both_on;
    torque_both_on.torque = Floats(torques);
    sim::MotionCommand::Joint torque_both_off = torque_both_on;
    torque_both_off.disable_gravity_comp = true;
    torque_both_off.disable_soft_limit = true;
    sim::MotionCommand::Joint torque_mixed = torque_both_on;
    torque_mixed.disable_soft_limit = true;

    sim::MotionCommand::Joint streamed;
    streamed.position = Floats(positions);
    streamed.velocity = Floats(velocities);
    streamed.acceleration = Floats(accelerations);
    // Streaming positions also sends a torque of seven zeros, which the expected half must
    // contain.
    streamed.torque.assign(dof, 0.0F);

    // A target carries no acceleration and no torque, so both stay at their defaults.
    sim::MotionCommand::Joint target;
    target.position = Floats(positions);
    target.velocity = Floats(velocities);
    target.max_vel = Floats(max_vel);
    target.max_acc = Floats(max_acc);

    const auto stream_call = [&](Robot& r) { r.StreamJointPosition(positions, velocities, accelerations); };
    // Captures the limits by copy: with(...) returns temporaries that are gone by the time Run
    // calls the case. Positions and velocities are locals that outlive Run, so a reference is
    // enough for them.
    const auto send_call = [&](const std::vector<double>& vel, const std::vector<double>& acc) {
        return [&, vel, acc](Robot& r) { r.SendJointPosition(positions, velocities, vel, acc); };
    };

    // The "max_acc size before a max_vel value" case passes max_vel with a zero and a short
    // max_acc. It still gets the size message, so size checks run before value checks.
    const std::vector<Case> cases = {
        // StreamJointTorque: sent as given, switches negated.
        Fails<std::logic_error>(
            "torque: wrong mode", Mode::RT_JOINT_POSITION,
            [&](Robot& r) { r.StreamJointTorque(torques, true, true); }, torque + not_applicable),
        SendsJoint(
            "torque: switches on", Mode::RT_JOINT_TORQUE,
            [&](Robot& r) { r.StreamJointTorque(torques, true, true); }, torque_both_on),
        Fails<std::invalid_argument>(
            "torque: size", Mode::RT_JOINT_TORQUE,
            [&](Robot& r) { r.StreamJointTorque(short_vector, true, true); }, size(torque, "torques")),
        SendsJoint(
            "torque: switches off", Mode::RT_JOINT_TORQUE,
            [&](Robot& r) { r.StreamJointTorque(torques, false, false); }, torque_both_off),
        SendsJoint(
            "torque: gravity compensation on, soft limits off", Mode::RT_JOINT_TORQUE,
            [&](Robot& r) { r.StreamJointTorque(torques, true, false); }, torque_mixed),

        // StreamJointPosition, in both of its modes.
        Fails<std::logic_error>(
            "stream: wrong mode", Mode::RT_JOINT_TORQUE, stream_call, stream + not_applicable),
        Fails<std::invalid_argument>(
            "stream: positions size", Mode::RT_JOINT_POSITION,
            [&](Robot& r) { r.StreamJointPosition(short_vector, short_vector, short_vector); },
            size(stream, "positions")),
        Fails<std::invalid_argument>(
            "stream: velocities size", Mode::RT_JOINT_POSITION,
            [&](Robot& r) { r.StreamJointPosition(positions, short_vector, short_vector); },
            size(stream, "velocities")),
        Fails<std::invalid_argument>(
            "stream: accelerations size", Mode::RT_JOINT_POSITION,
            [&](Robot& r) { r.StreamJointPosition(positions, velocities, short_vector); },
            size(stream, "accelerations")),
        SendsJoint("stream: position mode", Mode::RT_JOINT_POSITION, stream_call, streamed),
        SendsJoint("stream: second command numbered 2", Mode::RT_JOINT_POSITION, stream_call, streamed),
        SendsJoint("stream: impedance mode", Mode::RT_JOINT_IMPEDANCE, stream_call, streamed),

        // SendJointPosition: limits must be at least 2^-52; positions and velocities are not checked.
        Fails<std::logic_error>(
            "send: wrong mode", Mode::RT_JOINT_POSITION, send_call(max_vel, max_acc), send + not_applicable),
        Fails<std::invalid_argument>(
            "send: positions size", Mode::NRT_JOINT_POSITION,
            [&](Robot& r) { r.SendJointPosition(short_vector, velocities, max_vel, max_acc); },
            size(send, "positions")),
        Fails<std::invalid_argument>(
            "send: velocities size", Mode::NRT_JOINT_POSITION,
            [&](Robot& r) { r.SendJointPosition(positions, short_vector, max_vel, max_acc); },
            size(send, "velocities")),
        Fails<std::invalid_argument>("send: max_vel size", Mode::NRT_JOINT_POSITION,
            send_call(short_vector, max_acc), size(send, "max_vel")),
        Fails<std::invalid_argument>("send: max_acc size before a max_vel value", Mode::NRT_JOINT_POSITION,
            send_call(with(max_vel, 0, 0.0), short_vector), size(send, "max_acc")),
        Fails<std::invalid_argument>(
            "send: max_vel 0", Mode::NRT_JOINT_POSITION, send_call(with(max_vel, 3, 0.0), max_acc), positive),
        Fails<std::invalid_argument>("send: max_acc negative", Mode::NRT_JOINT_POSITION,
            send_call(max_vel, with(max_acc, 2, -1.0)), positive),
        Fails<std::invalid_argument>("send: max_acc 1e-300", Mode::NRT_JOINT_POSITION,
            send_call(max_vel, with(max_acc, 5, 1e-300)), positive),
        Fails<std::invalid_argument>("send: max_vel NaN", Mode::NRT_JOINT_POSITION,
            send_call(with(max_vel, 1, kNaN), max_acc),
            send + "Input parameter [max_vel] holds a value that is not a number or infinite"),
        SendsJoint("send: 2^-52 accepted", Mode::NRT_JOINT_POSITION, send_call(max_vel, max_acc), target),
        SendsJoint("send: impedance mode", Mode::NRT_JOINT_IMPEDANCE, send_call(max_vel, max_acc), target),
    };
    // Switches first to RT_JOINT_POSITION, where the torque call is refused, and then through each
    // later case's mode in list order.
    Run(cases);
}

TEST_F(RobotMotionTest, CartesianCommands)
{
    const std::array<double, 7> pose = {0.4, -0.1, 0.3, 0.0, 1.0, 0.0, 0.0};
    const std::array<double, 6> wrench = {0.0, 0.0, -5.0, 0.0, 0.0, 0.1};
    const std::array<double, 6> velocity = {0.01, 0.0, 0.0, 0.0, 0.0, -0.2};
    // Sent only by streaming; the send target leaves acceleration default.
    const std::array<double, 6> acceleration = {0.5, 0.0, 0.0, 0.0, 0.3, 0.0};
    // Not checked at all: a pose without a valid orientation goes out as it is.
    const std::array<double, 7> odd_pose = {5.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

    const std::string stream = Scope("StreamCartesianMotionForce");
    const std::string send = Scope("SendCartesianMotionForce");
    const std::string not_applicable = "Robot is not in an applicable control mode";
    // One message for all four limits, whichever is out of range.
    const std::string positive = send
        + "Input parameters [max_linear_vel, max_angular_vel, max_linear_acc, max_angular_acc] must be "
          "greater than 0";

    sim::MotionCommand::Cartesian streamed;
    streamed.pose = Floats(pose);
    streamed.wrench = Floats(wrench);
    streamed.velocity = Floats(velocity);
    streamed.acceleration = Floats(acceleration);
    sim::MotionCommand::Cartesian odd_streamed = streamed;
    odd_streamed.pose = Floats(odd_pose);

    // The send target has no acceleration field set, so it must arrive at its default.
    sim::MotionCommand::Cartesian target;
    target.pose = Floats(pose);
    target.wrench = Floats(wrench);
    target.velocity = Floats(velocity);
    target.max_linear_vel = static_cast<float>(0.1);
    // 2^-52 fits a float exactly, so the narrowed value still equals the bound.
    target.max_angular_vel = static_cast<float>(kEpsilon);
    target.max_linear_acc = static_cast<float>(2.5);
    // 1e9 shows no upper bound applies to these limits.
    target.max_angular_acc = static_cast<float>(1e9);

    const auto stream_call
        = [&](Robot& r) { r.StreamCartesianMotionForce(pose, wrench, velocity, acceleration); };
    // Each limit is captured by copy, so each case holds its own four values.
    const auto send_call = [&](double linear_vel, double angular_vel, double linear_acc, double angular_acc) {
        return [&, linear_vel, angular_vel, linear_acc, angular_acc](Robot& r) {
            r.SendCartesianMotionForce(
                pose, wrench, velocity, linear_vel, angular_vel, linear_acc, angular_acc);
        };
    };

    // kEpsilon / 2 is 2^-53, just below the accepted bound, and is refused. The last case shows
    // the super primitive mode also takes a send.
    const std::vector<Case> cases = {
        Fails<std::logic_error>(
            "stream: wrong mode", Mode::NRT_CARTESIAN_MOTION_FORCE, stream_call, stream + not_applicable),
        SendsCartesian("stream", Mode::RT_CARTESIAN_MOTION_FORCE, stream_call, streamed),
        SendsCartesian(
            "stream: unchecked values", Mode::RT_CARTESIAN_MOTION_FORCE,
            [&](Robot& r) { r.StreamCartesianMotionForce(odd_pose, wrench, velocity, acceleration); },
            odd_streamed),

        Fails<std::logic_error>("send: wrong mode", Mode::RT_CARTESIAN_MOTION_FORCE,
            send_call(0.1, kEpsilon, 2.5, 1e9), send + not_applicable),
        Fails<std::invalid_argument>("send: max_linear_vel 0", Mode::NRT_CARTESIAN_MOTION_FORCE,
            send_call(0.0, 1.0, 1.0, 1.0), positive),
        Fails<std::invalid_argument>("send: max_angular_vel below 2^-52", Mode::NRT_CARTESIAN_MOTION_FORCE,
            send_call(1.0, kEpsilon / 2, 1.0, 1.0), positive),
        Fails<std::invalid_argument>("send: max_linear_acc NaN", Mode::NRT_CARTESIAN_MOTION_FORCE,
            send_call(1.0, 1.0, kNaN, 1.0),
            send + "Input parameter [max_linear_acc] holds a value that is not a number or infinite"),
        Fails<std::invalid_argument>("send: max_angular_acc 0", Mode::NRT_CARTESIAN_MOTION_FORCE,
            send_call(1.0, 1.0, 1.0, 0.0), positive),
        SendsCartesian("send: 2^-52 accepted", Mode::NRT_CARTESIAN_MOTION_FORCE,
            send_call(0.1, kEpsilon, 2.5, 1e9), target),
        SendsCartesian("send: super primitive mode", Mode::NRT_SUPER_PRIMITIVE,
            send_call(0.1, kEpsilon, 2.5, 1e9), target),
    };
    Run(cases);
}

// Numbers run 1, 2, 3 from each mode switch, a switch to IDLE on an idle arm included, and a command
// after a switch carries nothing of the previous mode's commands.
TEST_F(RobotMotionTest, SequenceNumbersRestartAtEachSwitch)
{
    // Seven entries, matching the DoF the joint test asserts.
    const std::vector<double> zeros(7, 0.0);
    const std::vector<double> ones(7, 1.0);
    SwitchTo(*robot_, Mode::NRT_JOINT_POSITION);
    simulator().ClearRecords();
    // Three targets, expected to be numbered 1, 2, 3.
    for (int i = 0; i < 3; ++i) {
        robot_->SendJointPosition(zeros, zeros, ones, ones);
    }
    SwitchTo(*robot_, Mode::RT_JOINT_TORQUE);
    robot_->StreamJointTorque(ones, true, true);
    SwitchTo(*robot_, Mode::IDLE);
    // The second IDLE switch happens on an already idle arm, yet it must still restart numbering
    // for the Cartesian commands.
    SwitchTo(*robot_, Mode::IDLE);
    SwitchTo(*robot_, Mode::RT_CARTESIAN_MOTION_FORCE);
    // The empty braces are value-initialized arrays, so wrench, velocity and acceleration are all
    // zeros.
    robot_->StreamCartesianMotionForce({1, 1, 1, 1, 0, 0, 0}, {}, {}, {});
    robot_->StreamCartesianMotionForce({2, 2, 2, 1, 0, 0, 0}, {}, {}, {});

    // Six in all: three targets, one torque command and two Cartesian commands.
    const auto commands = AwaitCommands(6);
    ASSERT_EQ(commands.size(), 6U);
    std::vector<uint64_t> numbers;
    for (const auto& command : commands) {
        numbers.push_back(command.sequence_num);
    }
    // 1, 2, 3 for the targets, 1 for the torque command after its switch, and 1, 2 for the
    // Cartesian commands after the two IDLE switches.
    EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 1, 1, 2}));
    // The torque command right after the switch: its Cartesian half is all default.
    ExpectSameCartesian(commands[3].cartesian, {});
    // The Cartesian commands carry no joint half from the torque command.
    ExpectSameJoint(commands[4].joint, {});
    // The second Cartesian command carries its own pose, not the first one's (1.0).
    EXPECT_EQ(commands[5].cartesian.pose[0], 2.0F);
}

// The controller reports late real-time commands until the client's limit is reached: the next streaming
// call reports it (once), and the call after that goes through. A call refused for its mode does not
// consume the fault, and non-real-time targets do not look at it.
TEST_F(RobotMotionTest, TimelinessFaultFailsOneStreamingCall)
{
    const std::vector<double> zeros(7, 0.0);
    const std::vector<double> ones(7, 1.0);
    // Unlike the other messages, this one has no member name in its prefix.
    const std::string timeliness = "[varnik::oka::Robot] Timeliness failure counter has reached limit";
    // With a limit of 1, a single late report reaches the limit.
    robot_->SetTimelinessFailureLimit(1);

    // Raises the fault for 200 ms and then clears it. The second sleep lets reports already on
    // their way arrive, so none raise the fault again later.
    const auto raise_fault = [&] {
        simulator().SetTimelinessFailed(true);
        std::this_thread::sleep_for(milliseconds(200));
        simulator().SetTimelinessFailed(false);
        // Let the last late reports drain, so that the fault is raised no more after this.
        std::this_thread::sleep_for(milliseconds(200));
    };

    SwitchTo(*robot_, Mode::RT_JOINT_POSITION);
    simulator().ClearRecords();
    raise_fault();
    // Refused for its mode while the fault is pending. The position call next must still see the
    // fault.
    ExpectThrowExactly<std::logic_error>([&] { robot_->StreamJointTorque(zeros, true, true); },
        Scope("StreamJointTorque") + "Robot is not in an applicable control mode");
    // The first streaming call in an applicable mode takes the fault and throws.
    ExpectThrowExactly<std::runtime_error>(
        [&] { robot_->StreamJointPosition(zeros, zeros, zeros); }, timeliness);
    // The fault was reported once, so this call goes out.
    robot_->StreamJointPosition(zeros, zeros, zeros);
    const auto commands = AwaitCommands(1);
    ASSERT_EQ(commands.size(), 1U);
    // The refused calls used no number.
    EXPECT_EQ(commands.front().sequence_num, 1U);

    SwitchTo(*robot_, Mode::RT_CARTESIAN_MOTION_FORCE);
    raise_fault();
    ExpectThrowExactly<std::runtime_error>(
        [&] {
            robot_->StreamCartesianMotionForce({0, 0, 0, 1, 0, 0, 0}, {}, {}, {});
        },
        timeliness);
    EXPECT_NO_THROW(robot_->StreamCartesianMotionForce({0, 0, 0, 1, 0, 0, 0}, {}, {}, {}));

    // In a non-real-time mode the pending fault is left alone.
    SwitchTo(*robot_, Mode::NRT_JOINT_POSITION);
    raise_fault();
    // SendJointPosition ignores the fault, which stays pending.
    EXPECT_NO_THROW(robot_->SendJointPosition(zeros, zeros, ones, ones));
    SwitchTo(*robot_, Mode::RT_JOINT_TORQUE);
    // The fault survives the switch to RT_JOINT_TORQUE and fails the first streaming call there.
    ExpectThrowExactly<std::runtime_error>([&] { robot_->StreamJointTorque(zeros, true, true); }, timeliness);
    EXPECT_NO_THROW(robot_->StreamJointTorque(zeros, true, true));
    // Raises the limit at the end, so later tests on the shared arm do not run with a limit of 1.
    robot_->SetTimelinessFailureLimit(3);
}

} // namespace
} // namespace varnik::oka
