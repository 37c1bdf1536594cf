// Operations that run on both arms at once: one std::async task per arm (never deferred), the first arm's
// started first, both always ended before the call returns or throws. The tasks read the caller's
// arguments in place, which is safe because nothing leaves before both have ended. Included by arm_pair.h.

namespace varnik::zolt {

// Stop's clause list: whatever the arm reported, the caller learns only which arm could not be stopped.
// Exceptions outside std::exception pass unchanged.
struct FailedToStop {
    [[noreturn]] static void Raise(const std::exception_ptr& error, const std::string& prefix)
    {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception&) {
            throw std::runtime_error(prefix + " Failed to stop the robot");
        }
    }
};

template <typename Arm>
auto ArmPair<Arm>::ClearFault(unsigned int timeout_sec) -> PerArm<bool>
{
    return InParallel<Catch<Runtime>>("ClearFault", [&](Arm& arm, auto) { return arm.ClearFault(timeout_sec); });
}

// The pair stops an arm by switching it to IDLE, not through the arm's own Stop.
template <typename Arm>
void ArmPair<Arm>::Stop(PerArm<bool> selected)
{
    InParallelOn<FailedToStop>("Stop", selected, [](Arm& arm, auto) { arm.SwitchMode(oka::Mode::IDLE); });
}

template <typename Arm>
void ArmPair<Arm>::Stop()
{
    Stop({true, true});
}

template <typename Arm>
void ArmPair<Arm>::RunAutoRecovery()
{
    InParallel<Catch<Runtime>>("RunAutoRecovery", [](Arm& arm, auto) { arm.RunAutoRecovery(); });
}

template <typename Arm>
void ArmPair<Arm>::SwitchMode(const PerArm<oka::Mode>& modes)
{
    InParallel<Catch<Invalid, Logic, Runtime>>("SwitchMode", [&](Arm& arm, auto of) { arm.SwitchMode(of(modes)); });
}

template <typename Arm>
void ArmPair<Arm>::SwitchMode(oka::Mode mode)
{
    SwitchMode(PerArm<oka::Mode>{mode, mode});
}

// An arm with nothing to set is left alone, so the single-arm refusal of an empty map never shows here.
template <typename Arm>
void ArmPair<Arm>::SetGlobalVariables(const PerArm<ParamValues>& global_vars)
{
    InParallel<Catch<Length, Invalid, Runtime>>("SetGlobalVariables", [&](Arm& arm, auto of) {
        if (!of(global_vars).empty()) {
            arm.SetGlobalVariables(of(global_vars));
        }
    });
}

template <typename Arm>
auto ArmPair<Arm>::global_variables() const -> PerArm<ParamValues>
{
    return InParallel<Catch<Runtime>>("global_variables", [](Arm& arm, auto) { return arm.global_variables(); });
}

template <typename Arm>
auto ArmPair<Arm>::primitive_states() const -> PerArm<ParamValues>
{
    return InParallel<Catch<Runtime>>("primitive_states", [](Arm& arm, auto) { return arm.primitive_states(); });
}

template <typename Arm>
void ArmPair<Arm>::ExecutePlan(PerArm<unsigned int> indices, bool continue_exec, bool block_until_started)
{
    InParallel<Catch<Invalid, Logic, Runtime>>("ExecutePlan", [&](Arm& arm, auto of) {
        arm.ExecutePlan(of(indices), continue_exec, block_until_started);
    });
}

template <typename Arm>
void ArmPair<Arm>::ExecutePlan(const PerArm<std::string>& names, bool continue_exec, bool block_until_started)
{
    InParallel<Catch<Invalid, Logic, Runtime>>("ExecutePlan", [&](Arm& arm, auto of) {
        arm.ExecutePlan(of(names), continue_exec, block_until_started);
    });
}

template <typename Arm>
void ArmPair<Arm>::PausePlan(PerArm<bool> pause)
{
    InParallel<Catch<Logic, Runtime>>("PausePlan", [&](Arm& arm, auto of) { arm.PausePlan(of(pause)); });
}

template <typename Arm>
void ArmPair<Arm>::StopPlan(PerArm<bool> selected)
{
    InParallelOn<Catch<Logic, Runtime>>("StopPlan", selected, [](Arm& arm, auto) { arm.StopPlan(); });
}

template <typename Arm>
void ArmPair<Arm>::StopPlan()
{
    StopPlan({true, true});
}

template <typename Arm>
void ArmPair<Arm>::ExecutePrimitive(
    const PerArm<std::string>& primitive_names, const PerArm<ParamValues>& input_params, bool block_until_started)
{
    InParallel<Catch<Length, Logic, Runtime>>("ExecutePrimitive", [&](Arm& arm, auto of) {
        arm.ExecutePrimitive(of(primitive_names), of(input_params), block_until_started);
    });
}

template <typename Arm>
void ArmPair<Arm>::SendJointPosition(const PerArm<std::vector<double>>& positions,
    const PerArm<std::vector<double>>& velocities, const PerArm<std::vector<double>>& max_vel,
    const PerArm<std::vector<double>>& max_acc)
{
    InParallel<Catch<Invalid, Logic, Runtime>>("SendJointPosition", [&](Arm& arm, auto of) {
        arm.SendJointPosition(of(positions), of(velocities), of(max_vel), of(max_acc));
    });
}

// The targets move into each arm's base frame here, on the caller's thread, before either task starts.
template <typename Arm>
void ArmPair<Arm>::SendCartesianMotionForce(const PerArm<std::array<double, 7>>& poses,
    const PerArm<std::array<double, 6>>& wrenches, const PerArm<std::array<double, 6>>& velocities,
    PerArm<double> max_linear_vel, PerArm<double> max_angular_vel, PerArm<double> max_linear_acc,
    PerArm<double> max_angular_acc)
{
    const PerArm<std::array<double, 7>> base_poses{ToBaseFrame(poses.first, translations_in_world.first),
        ToBaseFrame(poses.second, translations_in_world.second)};
    InParallel<Catch<Invalid, Logic, Runtime>>("SendCartesianMotionForce", [&](Arm& arm, auto of) {
        arm.SendCartesianMotionForce(of(base_poses), of(wrenches), of(velocities), of(max_linear_vel),
            of(max_angular_vel), of(max_linear_acc), of(max_angular_acc));
    });
}

template <typename Arm>
void ArmPair<Arm>::SetJointImpedance(const PerArm<std::vector<double>>& K_q, const PerArm<std::vector<double>>& Z_q)
{
    InParallel<Catch<Invalid, Logic, Runtime>>(
        "SetJointImpedance", [&](Arm& arm, auto of) { arm.SetJointImpedance(of(K_q), of(Z_q)); });
}

template <typename Arm>
void ArmPair<Arm>::SetMaxContactTorque(const PerArm<std::vector<double>>& max_torques)
{
    InParallel<Catch<Invalid, Logic, Runtime>>(
        "SetMaxContactTorque", [&](Arm& arm, auto of) { arm.SetMaxContactTorque(of(max_torques)); });
}

template <typename Arm>
void ArmPair<Arm>::SetJointInertiaScale(const PerArm<std::vector<double>>& inertia_scales)
{
    InParallel<Catch<Invalid, Logic, Runtime>>(
        "SetJointInertiaScale", [&](Arm& arm, auto of) { arm.SetJointInertiaScale(of(inertia_scales)); });
}

template <typename Arm>
void ArmPair<Arm>::SetCartesianImpedance(
    const PerArm<std::array<double, 6>>& K_x, const PerArm<std::array<double, 6>>& Z_x)
{
    InParallel<Catch<Invalid, Logic, Runtime>>(
        "SetCartesianImpedance", [&](Arm& arm, auto of) { arm.SetCartesianImpedance(of(K_x), of(Z_x)); });
}

template <typename Arm>
void ArmPair<Arm>::SetMaxContactWrench(const PerArm<std::array<double, 6>>& max_wrench)
{
    InParallel<Catch<Invalid, Logic, Runtime>>(
        "SetMaxContactWrench", [&](Arm& arm, auto of) { arm.SetMaxContactWrench(of(max_wrench)); });
}

template <typename Arm>
void ArmPair<Arm>::SetNullSpacePosture(const PerArm<std::vector<double>>& ref_positions)
{
    InParallel<Catch<Invalid, Logic, Runtime>>(
        "SetNullSpacePosture", [&](Arm& arm, auto of) { arm.SetNullSpacePosture(of(ref_positions)); });
}

template <typename Arm>
void ArmPair<Arm>::SetNullSpaceObjectives(PerArm<double> linear_manipulability,
    PerArm<double> angular_manipulability, PerArm<double> ref_positions_tracking)
{
    InParallel<Catch<Invalid, Logic, Runtime>>("SetNullSpaceObjectives", [&](Arm& arm, auto of) {
        arm.SetNullSpaceObjectives(
            of(linear_manipulability), of(angular_manipulability), of(ref_positions_tracking));
    });
}

template <typename Arm>
void ArmPair<Arm>::SetForceControlAxis(
    const PerArm<std::array<bool, 6>>& enabled_axes, const PerArm<std::array<double, 3>>& max_linear_vel)
{
    InParallel<Catch<Invalid, Logic, Runtime>>("SetForceControlAxis",
        [&](Arm& arm, auto of) { arm.SetForceControlAxis(of(enabled_axes), of(max_linear_vel)); });
}

// T_in_root reaches the arm unchanged: the force-control frame is not a world-frame target.
template <typename Arm>
void ArmPair<Arm>::SetForceControlFrame(
    PerArm<oka::CoordType> root_coord, const PerArm<std::array<double, 7>>& T_in_root)
{
    InParallel<Catch<Logic, Runtime>>("SetForceControlFrame",
        [&](Arm& arm, auto of) { arm.SetForceControlFrame(of(root_coord), of(T_in_root)); });
}

template <typename Arm>
void ArmPair<Arm>::SetPassiveForceControl(PerArm<bool> is_enabled)
{
    InParallel<Catch<Logic, Runtime>>(
        "SetPassiveForceControl", [&](Arm& arm, auto of) { arm.SetPassiveForceControl(of(is_enabled)); });
}

template <typename Arm>
void ArmPair<Arm>::SetDigitalOutputs(const PerArm<std::map<unsigned int, bool>>& digital_outputs)
{
    InParallel<Catch<Invalid, Runtime>>(
        "SetDigitalOutputs", [&](Arm& arm, auto of) { arm.SetDigitalOutputs(of(digital_outputs)); });
}

} // namespace varnik::zolt
