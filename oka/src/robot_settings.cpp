// Controller settings: each operation checks the control mode where the setting needs one, then its
// arguments against fixed bounds or the robot's limits, and sends one remote procedure. The controller
// confirms the procedure; nothing is read back, and the robot object keeps no state of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "robot_impl.h"

namespace varnik::oka {

namespace {

// Fixed bounds, inclusive.
constexpr double kMinDamping = 0.3;
// Shared by the joint Z_q and Cartesian Z_x checks, so both dampings run from 0.3 to 0.8; the
// joint default of 0.7 lies inside that range.
constexpr double kMaxDamping = 0.8;
// Joint damping of every joint when none is given.
constexpr double kDefaultJointDamping = 0.7;
// Inertia scales run from 0.75 to 1.0, so a scale of 0.5 or 1.2 is refused before anything is
// sent.
constexpr double kMinInertiaScale = 0.75;
constexpr double kMaxInertiaScale = 1.0;
// Only a floor is named here: the ceiling of ref_positions_tracking is the literal 1.0 in
// SetNullSpaceObjectives. Both manipulability weights there run from 0.0 to 1.0.
constexpr double kMinRefPositionsTracking = 0.1;
// Applies to each of the three max_linear_vel components in SetForceControlAxis.
constexpr double kMinForceControlVel = 0.005;
constexpr double kMaxForceControlVel = 2.0;
// SetDigitalOutputs sends exactly this many port entries, so valid port indices are 0 to 17.
constexpr std::size_t kDigitalOutputPorts = 18;

// Modes that accept joint-space and Cartesian settings. A namespace-scope initializer list keeps its
// elements for the whole program.
const std::initializer_list<Mode> kJointImpedanceModes
    = {Mode::RT_JOINT_IMPEDANCE, Mode::NRT_JOINT_IMPEDANCE};
// SetCartesianImpedance, SetMaxContactWrench and the null-space and force-control settings accept
// one of these three modes.
const std::initializer_list<Mode> kCartesianModes
    = {Mode::RT_CARTESIAN_MOTION_FORCE, Mode::NRT_CARTESIAN_MOTION_FORCE, Mode::NRT_SUPER_PRIMITIVE};

// Every real value goes out as a 32-bit float, rounded to nearest, after the checks on the doubles (each
// operation first refuses what the float cannot hold, then checks its ranges).
template <typename Container> void AppendFloats(const Container& values, std::vector<float>& floats)
{
    // Appends rather than replaces, so two containers can be packed one after the other into one
    // float list. The impedance settings do this, stiffness first and then damping. It works for
    // both std::vector and std::array of doubles.
    for (const double value : values) {
        floats.push_back(static_cast<float>(value));
    }
}

// Reserves once, then keeps the order: element i becomes float i.
template <typename Container> std::vector<float> ToFloats(const Container& values)
{
    std::vector<float> floats;
    floats.reserve(values.size());
    AppendFloats(values, floats);
    return floats;
}

// Flags travel in the integer list as 1 or 0.
int32_t ToInt(bool value) { return value ? 1 : 0; }

} // namespace

// ----- Facade -----

void Robot::SetJointImpedance(const std::vector<double>& K_q, const std::vector<double>& Z_q)
{
    // Each facade method forwards to the Impl member of the same name, and every check happens
    // there.
    pimpl_->SetJointImpedance(K_q, Z_q);
}

void Robot::SetMaxContactTorque(const std::vector<double>& max_torques)
{
    pimpl_->SetMaxContactTorque(max_torques);
}

void Robot::SetJointInertiaScale(const std::vector<double>& inertia_scales)
{
    pimpl_->SetJointInertiaScale(inertia_scales);
}

void Robot::SetCartesianImpedance(const std::array<double, 6>& K_x, const std::array<double, 6>& Z_x)
{
    pimpl_->SetCartesianImpedance(K_x, Z_x);
}

void Robot::SetMaxContactWrench(const std::array<double, 6>& max_wrench)
{
    pimpl_->SetMaxContactWrench(max_wrench);
}

void Robot::SetNullSpacePosture(const std::vector<double>& ref_positions)
{
    pimpl_->SetNullSpacePosture(ref_positions);
}

void Robot::SetNullSpaceObjectives(
    double linear_manipulability, double angular_manipulability, double ref_positions_tracking)
{
    pimpl_->SetNullSpaceObjectives(linear_manipulability, angular_manipulability, ref_positions_tracking);
}

void Robot::SetForceControlAxis(
    const std::array<bool, 6>& enabled_axes, const std::array<double, 3>& max_linear_vel)
{
    pimpl_->SetForceControlAxis(enabled_axes, max_linear_vel);
}

void Robot::SetForceControlFrame(CoordType root_coord, const std::array<double, 7>& T_in_root)
{
    pimpl_->SetForceControlFrame(root_coord, T_in_root);
}

void Robot::SetPassiveForceControl(bool is_enabled) { pimpl_->SetPassiveForceControl(is_enabled); }

void Robot::SetDigitalOutputs(const std::map<unsigned int, bool>& digital_outputs)
{
    pimpl_->SetDigitalOutputs(digital_outputs);
}

void Robot::LockExternalAxes(bool lock) { pimpl_->LockExternalAxes(lock); }

void Robot::SyncWithPositioner(bool sync) { pimpl_->SyncWithPositioner(sync); }

// ----- Joint-space settings -----

void Robot::Impl::SetJointImpedance(const std::vector<double>& K_q, const std::vector<double>& Z_q)
{
    const OperationScope scope("SetJointImpedance");
    // The default damping stands in before any check, so an empty Z_q always passes them.
    const std::vector<double> damping = Z_q.empty() ? std::vector<double>(DoF(), kDefaultJointDamping) : Z_q;
    // A wrong mode is refused before any size or range check. The damping fill-in above happens
    // first but cannot throw.
    RequireMode(scope, kJointImpedanceModes);
    // The per-type stiffness limits can be shorter than DoF (an arm whose external axes the type table
    // does not cover); refuse rather than compare against limits that do not exist.
    if (info.K_q_max.size() < DoF()) {
        scope.ThrowLogicError(
            "Robot information holds no joint stiffness limit [K_q_max] for one or more joints");
    }
    // Sizes are checked before the loop below indexes K_q[i], damping[i] and K_q_max[i] for every
    // i below DoF.
    scope.CheckSize(K_q, DoF(), "K_q");
    // An empty Z_q has been replaced by DoF defaults and always matches. A non-empty Z_q of the
    // wrong length is still reported under the name Z_q.
    scope.CheckSize(damping, DoF(), "Z_q");
    scope.CheckSendable(K_q, "K_q");
    scope.CheckSendable(damping, "Z_q");
    for (std::size_t i = 0; i < DoF(); ++i) {
        // Each joint's stiffness is bounded by its own K_q_max entry. For DoF 7, seven
        // stiffness/damping pairs are checked, and the first value out of range throws.
        scope.CheckElementWithin(K_q[i], 0.0, info.K_q_max[i], "K_q");
        scope.CheckElementWithin(damping[i], kMinDamping, kMaxDamping, "Z_q");
    }

    // One list of 2*DoF floats. For DoF 7, K_q fills slots 0-6 and damping fills slots 7-13.
    std::vector<float> floats;
    floats.reserve(2 * DoF());
    AppendFloats(K_q, floats);
    AppendFloats(damping, floats);
    scope.CheckDelivered(
        client->operations_rpc.GeneralCall(procedure::kSetJointImpedance, "", {}, floats, {}, ""));
}

void Robot::Impl::SetMaxContactTorque(const std::vector<double>& max_torques)
{
    const OperationScope scope("SetMaxContactTorque");
    RequireMode(scope, kJointImpedanceModes);
    scope.CheckSize(max_torques, DoF(), "max_torques");
    scope.CheckSendable(max_torques, "max_torques");
    scope.CheckElementsWithin(max_torques, 0.0, info.tau_max, "max_torques");
    // The DoF torques go out in the float list alone, with no integers or strings.
    scope.CheckDelivered(client->operations_rpc.GeneralCall(
        procedure::kSetMaxContactTorque, "", {}, ToFloats(max_torques), {}, ""));
}

void Robot::Impl::SetJointInertiaScale(const std::vector<double>& inertia_scales)
{
    const OperationScope scope("SetJointInertiaScale");
    RequireMode(scope, kJointImpedanceModes);
    scope.CheckSize(inertia_scales, DoF(), "inertia_scales");
    scope.CheckSendable(inertia_scales, "inertia_scales");
    scope.CheckElementsWithin(inertia_scales, kMinInertiaScale, kMaxInertiaScale, "inertia_scales");
    scope.CheckDelivered(client->operations_rpc.GeneralCall(
        procedure::kSetJointInertiaScale, "", {}, ToFloats(inertia_scales), {}, ""));
}

// ----- Cartesian settings -----

void Robot::Impl::SetCartesianImpedance(const std::array<double, 6>& K_x, const std::array<double, 6>& Z_x)
{
    const OperationScope scope("SetCartesianImpedance");
    // Cartesian arrays have a fixed length of 6, so unlike the joint settings there is no size
    // check.
    RequireMode(scope, kCartesianModes);
    scope.CheckSendable(K_x, "K_x");
    scope.CheckSendable(Z_x, "Z_x");
    for (std::size_t i = 0; i < K_x.size(); ++i) {
        // Each of the six stiffness components is bounded by its own K_x_max entry, while all six
        // damping components share the fixed 0.3..0.8 bounds.
        scope.CheckElementWithin(K_x[i], 0.0, info.K_x_max[i], "K_x");
        scope.CheckElementWithin(Z_x[i], kMinDamping, kMaxDamping, "Z_x");
    }

    // Twelve floats: K_x fills slots 0-5 and Z_x fills slots 6-11.
    std::vector<float> floats;
    floats.reserve(K_x.size() + Z_x.size());
    AppendFloats(K_x, floats);
    AppendFloats(Z_x, floats);
    scope.CheckDelivered(
        client->operations_rpc.GeneralCall(procedure::kSetCartesianImpedance, "", {}, floats, {}, ""));
}

void Robot::Impl::SetMaxContactWrench(const std::array<double, 6>& max_wrench)
{
    const OperationScope scope("SetMaxContactWrench");
    RequireMode(scope, kCartesianModes);
    scope.CheckSendable(max_wrench, "max_wrench");
    for (const double value : max_wrench) {
        // -0.0 is not below 0; NaN is refused.
        if (!(value >= 0.0)) {
            scope.ThrowInvalidArgument("Input parameter [max_wrench] contains negative value");
        }
    }
    scope.CheckDelivered(client->operations_rpc.GeneralCall(
        procedure::kSetMaxContactWrench, "", {}, ToFloats(max_wrench), {}, ""));
}

void Robot::Impl::SetNullSpacePosture(const std::vector<double>& ref_positions)
{
    const OperationScope scope("SetNullSpacePosture");
    RequireMode(scope, kCartesianModes);
    scope.CheckSize(ref_positions, DoF(), "ref_positions");
    scope.CheckSendable(ref_positions, "ref_positions");
    // A posture outside q_min..q_max throws before anything is sent.
    scope.CheckElementsWithin(ref_positions, info.q_min, info.q_max, "ref_positions");
    scope.CheckDelivered(client->operations_rpc.GeneralCall(
        procedure::kSetNullSpacePosture, "", {}, ToFloats(ref_positions), {}, ""));
}

void Robot::Impl::SetNullSpaceObjectives(
    double linear_manipulability, double angular_manipulability, double ref_positions_tracking)
{
    const OperationScope scope("SetNullSpaceObjectives");
    RequireMode(scope, kCartesianModes);
    scope.CheckSendable(linear_manipulability, "linear_manipulability");
    scope.CheckSendable(angular_manipulability, "angular_manipulability");
    scope.CheckSendable(ref_positions_tracking, "ref_positions_tracking");
    // For example, (0.5, 0.5, 0.05) is refused on the third value, which is below its 0.1 floor.
    scope.CheckWithin(linear_manipulability, 0.0, 1.0, "linear_manipulability");
    scope.CheckWithin(angular_manipulability, 0.0, 1.0, "angular_manipulability");
    scope.CheckWithin(ref_positions_tracking, kMinRefPositionsTracking, 1.0, "ref_positions_tracking");
    // Three floats in argument order: linear, angular, tracking.
    const std::vector<float> floats = {static_cast<float>(linear_manipulability),
        static_cast<float>(angular_manipulability), static_cast<float>(ref_positions_tracking)};
    scope.CheckDelivered(
        client->operations_rpc.GeneralCall(procedure::kSetNullSpaceObjectives, "", {}, floats, {}, ""));
}

void Robot::Impl::SetForceControlAxis(
    const std::array<bool, 6>& enabled_axes, const std::array<double, 3>& max_linear_vel)
{
    const OperationScope scope("SetForceControlAxis");
    RequireMode(scope, kCartesianModes);
    scope.CheckSendable(max_linear_vel, "max_linear_vel");
    // All three velocity limits are checked, whichever axes are enabled.
    scope.CheckElementsWithin(max_linear_vel, kMinForceControlVel, kMaxForceControlVel, "max_linear_vel");

    // Six integer flags, 1 or 0, in the order of enabled_axes. The same call carries the three
    // velocity floats.
    std::vector<int32_t> ints;
    ints.reserve(enabled_axes.size());
    for (const bool enabled : enabled_axes) {
        ints.push_back(ToInt(enabled));
    }
    scope.CheckDelivered(client->operations_rpc.GeneralCall(
        procedure::kSetForceControlAxis, "", ints, ToFloats(max_linear_vel), {}, ""));
}

void Robot::Impl::SetForceControlFrame(CoordType root_coord, const std::array<double, 7>& T_in_root)
{
    const OperationScope scope("SetForceControlFrame");
    RequireMode(scope, kCartesianModes);
    std::string root_name;
    // Only WORLD and TCP map to a name for the string list. Any other CoordType value throws
    // before the pose is checked.
    switch (root_coord) {
    case CoordType::WORLD:
        root_name = "WORLD";
        break;
    case CoordType::TCP:
        root_name = "TCP";
        break;
    default:
        scope.ThrowInvalidArgument("Input parameter [root_coord] is invalid");
    }
    scope.CheckSendable(T_in_root, "T_in_root");
    // Seven pose floats go in the float list, and the frame name is the only string.
    scope.CheckDelivered(client->operations_rpc.GeneralCall(
        procedure::kSetForceControlFrame, "", {}, ToFloats(T_in_root), {root_name}, ""));
}

void Robot::Impl::SetPassiveForceControl(bool is_enabled)
{
    const OperationScope scope("SetPassiveForceControl");
    // Needs the robot to be idle rather than in a particular control mode, unlike the
    // force-control settings above.
    RequireIdle(scope);
    scope.CheckDelivered(client->operations_rpc.GeneralCall(
        procedure::kSetPassiveForceControl, "", {ToInt(is_enabled)}, {}, {}, ""));
}

// ----- Inputs and outputs, external axes -----

void Robot::Impl::SetDigitalOutputs(const std::map<unsigned int, bool>& digital_outputs)
{
    const OperationScope scope("SetDigitalOutputs");
    // -1 leaves a port as it is.
    std::vector<int32_t> ports(kDigitalOutputPorts, -1);
    for (const auto& [port, value] : digital_outputs) {
        // Port indices are unsigned, so only the upper end needs checking: port 18 throws. The
        // whole map is walked before the send, so one bad entry means nothing is sent.
        if (port >= kDigitalOutputPorts) {
            scope.ThrowInvalidArgument("Input map contains port index outside the valid range");
        }
        // A map cannot hold a port twice, and ports absent from it keep -1.
        ports[port] = ToInt(value);
    }
    // All 18 entries are always sent, so an empty map sends eighteen -1 values.
    scope.CheckDelivered(
        client->operations_rpc.GeneralCall(procedure::kSetDigitalOutputs, "", ports, {}, {}, ""));
}

void Robot::Impl::LockExternalAxes(bool lock)
{
    const OperationScope scope("LockExternalAxes");
    // Like SetPassiveForceControl, this checks for idle rather than a mode.
    RequireIdle(scope);
    scope.CheckDelivered(
        client->operations_rpc.GeneralCall(procedure::kLockExternalAxes, "", {ToInt(lock)}, {}, {}, ""));
}

void Robot::Impl::SyncWithPositioner(bool sync)
{
    const OperationScope scope("SyncWithPositioner");
    // No mode or idle check is made here, so the flag goes out whatever the robot is doing.
    scope.CheckDelivered(
        client->operations_rpc.GeneralCall(procedure::kSyncWithPositioner, "", {ToInt(sync)}, {}, {}, ""));
}

} // namespace varnik::oka
