// Operations that run the first arm and then the second on the caller's thread; a failure of the first arm
// skips the second, and nothing the first did is undone when the second fails. The streaming commands are
// here because they start no thread: one call publishes the first arm's command, then the second's. Included
// by arm_pair.h.

namespace varnik::zolt {

template <typename Arm>
void ArmPair<Arm>::Enable()
{
    InSequence<Catch<Logic, Runtime>>("Enable", [](Arm& arm, auto) { arm.Enable(); });
}

template <typename Arm>
void ArmPair<Arm>::Brake(bool engage)
{
    InSequence<Catch<Logic, Runtime>>("Brake", [&](Arm& arm, auto) { arm.Brake(engage); });
}

template <typename Arm>
auto ArmPair<Arm>::plan_info() const -> PerArm<oka::PlanInfo>
{
    return InSequence<Catch<Logic, Runtime>>("plan_info", [](Arm& arm, auto) { return arm.plan_info(); });
}

template <typename Arm>
auto ArmPair<Arm>::plan_list() const -> PerArm<std::vector<std::string>>
{
    return InSequence<Catch<Runtime>>("plan_list", [](Arm& arm, auto) { return arm.plan_list(); });
}

template <typename Arm>
void ArmPair<Arm>::SetBreakpointMode(PerArm<bool> is_enabled)
{
    InSequence<Catch<Logic, Runtime>>(
        "SetBreakpointMode", [&](Arm& arm, auto of) { arm.SetBreakpointMode(of(is_enabled)); });
}

template <typename Arm>
void ArmPair<Arm>::StepBreakpoint(PerArm<bool> selected)
{
    InSequenceOn<Catch<Logic, Runtime>>("StepBreakpoint", selected, [](Arm& arm, auto) { arm.StepBreakpoint(); });
}

template <typename Arm>
void ArmPair<Arm>::SetVelocityScale(PerArm<unsigned int> velocity_scale)
{
    InSequence<Catch<Invalid, Logic, Runtime>>(
        "SetVelocityScale", [&](Arm& arm, auto of) { arm.SetVelocityScale(of(velocity_scale)); });
}

template <typename Arm>
void ArmPair<Arm>::LockExternalAxes(PerArm<bool> lock)
{
    InSequence<Catch<Runtime>>("LockExternalAxes", [&](Arm& arm, auto of) { arm.LockExternalAxes(of(lock)); });
}

template <typename Arm>
void ArmPair<Arm>::SyncWithPositioner(PerArm<bool> sync)
{
    InSequence<Catch<Runtime>>("SyncWithPositioner", [&](Arm& arm, auto of) { arm.SyncWithPositioner(of(sync)); });
}

template <typename Arm>
void ArmPair<Arm>::StreamJointTorque(
    const PerArm<std::vector<double>>& torques, PerArm<bool> enable_gravity_comp, PerArm<bool> enable_soft_limits)
{
    InSequence<Catch<Invalid, Logic, Runtime>>("StreamJointTorque", [&](Arm& arm, auto of) {
        arm.StreamJointTorque(of(torques), of(enable_gravity_comp), of(enable_soft_limits));
    });
}

template <typename Arm>
void ArmPair<Arm>::StreamJointPosition(const PerArm<std::vector<double>>& positions,
    const PerArm<std::vector<double>>& velocities, const PerArm<std::vector<double>>& accelerations)
{
    InSequence<Catch<Invalid, Logic, Runtime>>("StreamJointPosition", [&](Arm& arm, auto of) {
        arm.StreamJointPosition(of(positions), of(velocities), of(accelerations));
    });
}

template <typename Arm>
void ArmPair<Arm>::StreamCartesianMotionForce(const PerArm<std::array<double, 7>>& pose,
    const PerArm<std::array<double, 6>>& wrench, const PerArm<std::array<double, 6>>& velocity,
    const PerArm<std::array<double, 6>>& acceleration)
{
    InSequence<Catch<Logic, Runtime>>("StreamCartesianMotionForce", [&](Arm& arm, auto of) {
        arm.StreamCartesianMotionForce(
            ToBaseFrame(of(pose), of(translations_in_world)), of(wrench), of(velocity), of(acceleration));
    });
}

} // namespace varnik::zolt
