// Motion commands: streamed real-time commands and non-real-time targets. Each call checks that the arm
// is connected, the control mode and its arguments, builds a fresh command part, and publishes it with the
// next sequence number. Nothing is awaited and the success path logs nothing: the streamed commands run in
// the caller's control loop.

#include <array>
#include <cstddef>
#include <vector>

#include "oka_msgs/msg/CartesianCommands.h"
#include "oka_msgs/msg/JointCommands.h"
#include "robot_impl.h"

namespace varnik::oka {

namespace {

// Every real value goes out as a 32-bit float, rounded to nearest, after the checks on the doubles (which
// refuse anything the float cannot hold).
void AssignFloats(const std::vector<double>& values, std::vector<float>& floats)
{
    floats.clear();
    for (const double value : values) {
        floats.push_back(static_cast<float>(value));
    }
}

// The calling thread's joint record, back at its defaults (every sequence empty, both flags false).
// Streamed commands run at the control loop's rate; reusing the sequences' storage keeps the allocator
// off that path. The record is only borrowed for the duration of one call.
oka_msgs::msg::JointCommands& FreshJointCommands()
{
    thread_local oka_msgs::msg::JointCommands commands;
    for (auto* sequence : {&commands.torque(), &commands.position(), &commands.velocity(),
             &commands.acceleration(), &commands.max_vel(), &commands.max_acc()}) {
        sequence->clear();
    }
    commands.disable_gravity_comp(false);
    commands.disable_soft_limit(false);
    return commands;
}

template <std::size_t N> void CopyToFloats(const std::array<double, N>& values, std::array<float, N>& floats)
{
    for (std::size_t i = 0; i < N; ++i) {
        floats[i] = static_cast<float>(values[i]);
    }
}

// The timeliness monitor raises the fault once per reached limit; exactly one streaming call reports it
// and takes it down, so the next call proceeds. exchange rather than load-then-store, so that a fault
// raised between the two is not silently dropped.
void ReportTimelinessFault(oka_impl::OKAClient& client)
{
    if (client.timeliness_fault.load() && client.timeliness_fault.exchange(false)) {
        OperationScope().ThrowRuntimeError("Timeliness failure counter has reached limit");
    }
}

void CheckPositiveLimits(
    const OperationScope& scope, const std::vector<double>& max_vel, const std::vector<double>& max_acc)
{
    for (const auto* limits : {&max_vel, &max_acc}) {
        for (const double limit : *limits) {
            if (!IsPositive(limit)) {
                scope.ThrowInvalidArgument("Input parameters [max_vel] and [max_acc] must be greater than 0");
            }
        }
    }
}

} // namespace

// ----- Facade -----

void Robot::StreamJointTorque(
    const std::vector<double>& torques, bool enable_gravity_comp, bool enable_soft_limits)
{
    pimpl_->StreamJointTorque(torques, enable_gravity_comp, enable_soft_limits);
}

void Robot::StreamJointPosition(const std::vector<double>& positions, const std::vector<double>& velocities,
    const std::vector<double>& accelerations)
{
    pimpl_->StreamJointPosition(positions, velocities, accelerations);
}

void Robot::StreamCartesianMotionForce(const std::array<double, 7>& pose, const std::array<double, 6>& wrench,
    const std::array<double, 6>& velocity, const std::array<double, 6>& acceleration)
{
    pimpl_->StreamCartesianMotionForce(pose, wrench, velocity, acceleration);
}

void Robot::SendJointPosition(const std::vector<double>& positions, const std::vector<double>& velocities,
    const std::vector<double>& max_vel, const std::vector<double>& max_acc)
{
    pimpl_->SendJointPosition(positions, velocities, max_vel, max_acc);
}

void Robot::SendCartesianMotionForce(const std::array<double, 7>& pose, const std::array<double, 6>& wrench,
    const std::array<double, 6>& velocity, double max_linear_vel, double max_angular_vel,
    double max_linear_acc, double max_angular_acc)
{
    pimpl_->SendCartesianMotionForce(
        pose, wrench, velocity, max_linear_vel, max_angular_vel, max_linear_acc, max_angular_acc);
}

// ----- Streamed commands -----

void Robot::Impl::StreamJointTorque(
    const std::vector<double>& torques, bool enable_gravity_comp, bool enable_soft_limits)
{
    const OperationScope scope("StreamJointTorque");
    RequireConnected(scope);
    RequireMode(scope, {Mode::RT_JOINT_TORQUE});
    ReportTimelinessFault(*client);
    scope.CheckSize(torques, DoF(), "torques");
    scope.CheckSendable(torques, "torques");

    auto& commands = FreshJointCommands();
    AssignFloats(torques, commands.torque());
    commands.disable_gravity_comp(!enable_gravity_comp);
    commands.disable_soft_limit(!enable_soft_limits);
    // A failed write is logged by the publisher; the command is not acknowledged either way.
    PublishJointCommands(commands);
}

void Robot::Impl::StreamJointPosition(const std::vector<double>& positions,
    const std::vector<double>& velocities, const std::vector<double>& accelerations)
{
    const OperationScope scope("StreamJointPosition");
    RequireConnected(scope);
    RequireMode(scope, {Mode::RT_JOINT_IMPEDANCE, Mode::RT_JOINT_POSITION});
    ReportTimelinessFault(*client);
    scope.CheckSize(positions, DoF(), "positions");
    scope.CheckSize(velocities, DoF(), "velocities");
    scope.CheckSize(accelerations, DoF(), "accelerations");
    scope.CheckSendable(positions, "positions");
    scope.CheckSendable(velocities, "velocities");
    scope.CheckSendable(accelerations, "accelerations");

    auto& commands = FreshJointCommands();
    AssignFloats(positions, commands.position());
    AssignFloats(velocities, commands.velocity());
    AssignFloats(accelerations, commands.acceleration());
    commands.torque().assign(DoF(), 0.0F);
    PublishJointCommands(commands);
}

void Robot::Impl::StreamCartesianMotionForce(const std::array<double, 7>& pose,
    const std::array<double, 6>& wrench, const std::array<double, 6>& velocity,
    const std::array<double, 6>& acceleration)
{
    const OperationScope scope("StreamCartesianMotionForce");
    RequireConnected(scope);
    RequireMode(scope, {Mode::RT_CARTESIAN_MOTION_FORCE});
    ReportTimelinessFault(*client);
    scope.CheckSendable(pose, "pose");
    scope.CheckSendable(wrench, "wrench");
    scope.CheckSendable(velocity, "velocity");
    scope.CheckSendable(acceleration, "acceleration");

    oka_msgs::msg::CartesianCommands commands;
    CopyToFloats(pose, commands.pose());
    CopyToFloats(wrench, commands.wrench());
    CopyToFloats(velocity, commands.velocity());
    CopyToFloats(acceleration, commands.acceleration());
    PublishCartesianCommands(commands);
}

// ----- Non-real-time targets -----

void Robot::Impl::SendJointPosition(const std::vector<double>& positions,
    const std::vector<double>& velocities, const std::vector<double>& max_vel,
    const std::vector<double>& max_acc)
{
    const OperationScope scope("SendJointPosition");
    RequireConnected(scope);
    RequireMode(scope, {Mode::NRT_JOINT_IMPEDANCE, Mode::NRT_JOINT_POSITION});
    scope.CheckSize(positions, DoF(), "positions");
    scope.CheckSize(velocities, DoF(), "velocities");
    scope.CheckSize(max_vel, DoF(), "max_vel");
    scope.CheckSize(max_acc, DoF(), "max_acc");
    scope.CheckSendable(positions, "positions");
    scope.CheckSendable(velocities, "velocities");
    scope.CheckSendable(max_vel, "max_vel");
    scope.CheckSendable(max_acc, "max_acc");
    CheckPositiveLimits(scope, max_vel, max_acc);

    auto& commands = FreshJointCommands();
    AssignFloats(positions, commands.position());
    AssignFloats(velocities, commands.velocity());
    AssignFloats(max_vel, commands.max_vel());
    AssignFloats(max_acc, commands.max_acc());
    PublishJointCommands(commands);
}

void Robot::Impl::SendCartesianMotionForce(const std::array<double, 7>& pose,
    const std::array<double, 6>& wrench, const std::array<double, 6>& velocity, double max_linear_vel,
    double max_angular_vel, double max_linear_acc, double max_angular_acc)
{
    const OperationScope scope("SendCartesianMotionForce");
    RequireConnected(scope);
    RequireMode(scope, {Mode::NRT_CARTESIAN_MOTION_FORCE, Mode::NRT_SUPER_PRIMITIVE});
    scope.CheckSendable(pose, "pose");
    scope.CheckSendable(wrench, "wrench");
    scope.CheckSendable(velocity, "velocity");
    scope.CheckSendable(max_linear_vel, "max_linear_vel");
    scope.CheckSendable(max_angular_vel, "max_angular_vel");
    scope.CheckSendable(max_linear_acc, "max_linear_acc");
    scope.CheckSendable(max_angular_acc, "max_angular_acc");
    for (const double limit : {max_linear_vel, max_angular_vel, max_linear_acc, max_angular_acc}) {
        if (!IsPositive(limit)) {
            scope.ThrowInvalidArgument("Input parameters [max_linear_vel, max_angular_vel, max_linear_acc, "
                                       "max_angular_acc] must be greater than 0");
        }
    }

    oka_msgs::msg::CartesianCommands commands;
    CopyToFloats(pose, commands.pose());
    CopyToFloats(wrench, commands.wrench());
    CopyToFloats(velocity, commands.velocity());
    commands.max_linear_vel(static_cast<float>(max_linear_vel));
    commands.max_angular_vel(static_cast<float>(max_angular_vel));
    commands.max_linear_acc(static_cast<float>(max_linear_acc));
    commands.max_angular_acc(static_cast<float>(max_angular_acc));
    PublishCartesianCommands(commands);
}

} // namespace varnik::oka
