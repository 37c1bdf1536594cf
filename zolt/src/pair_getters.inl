// Getters of the pair: nothing is caught, so an arm's exception leaves with the single-arm message. Included
// by arm_pair.h.

namespace varnik::zolt {

template <typename Arm>
bool ArmPair<Arm>::connected() const
{
    return BothTrue([](Arm& arm, auto) { return arm.connected(); });
}

template <typename Arm>
bool ArmPair<Arm>::stopped() const
{
    return BothTrue([](Arm& arm, auto) { return arm.stopped(); });
}

template <typename Arm>
bool ArmPair<Arm>::operational() const
{
    return BothTrue([](Arm& arm, auto) { return arm.operational(); });
}

template <typename Arm>
bool ArmPair<Arm>::busy() const
{
    return EitherTrue([](Arm& arm, auto) { return arm.busy(); });
}

template <typename Arm>
bool ArmPair<Arm>::fault() const
{
    return EitherTrue([](Arm& arm, auto) { return arm.fault(); });
}

template <typename Arm>
auto ArmPair<Arm>::which_busy() const -> PerArm<bool>
{
    return PerArmGet([](Arm& arm, auto) { return arm.busy(); });
}

template <typename Arm>
auto ArmPair<Arm>::which_fault() const -> PerArm<bool>
{
    return PerArmGet([](Arm& arm, auto) { return arm.fault(); });
}

template <typename Arm>
auto ArmPair<Arm>::reduced() const -> PerArm<bool>
{
    return PerArmGet([](Arm& arm, auto) { return arm.reduced(); });
}

template <typename Arm>
auto ArmPair<Arm>::recovery() const -> PerArm<bool>
{
    return PerArmGet([](Arm& arm, auto) { return arm.recovery(); });
}

template <typename Arm>
auto ArmPair<Arm>::estop_released() const -> PerArm<bool>
{
    return PerArmGet([](Arm& arm, auto) { return arm.estop_released(); });
}

template <typename Arm>
auto ArmPair<Arm>::enabling_button_pressed() const -> PerArm<bool>
{
    return PerArmGet([](Arm& arm, auto) { return arm.enabling_button_pressed(); });
}

template <typename Arm>
auto ArmPair<Arm>::mode() const -> PerArm<oka::Mode>
{
    return PerArmGet([](Arm& arm, auto) { return arm.mode(); });
}

template <typename Arm>
auto ArmPair<Arm>::operational_status() const -> PerArm<oka::OperationalStatus>
{
    return PerArmGet([](Arm& arm, auto) { return arm.operational_status(); });
}

template <typename Arm>
auto ArmPair<Arm>::info() const -> PerArm<oka::RobotInfo>
{
    return PerArmGet([](Arm& arm, auto) { return arm.info(); });
}

// Only the positions of tcp_pose and flange_pose move into the world frame; orientations, velocities,
// wrenches and joint values stay as the arm reports them.
template <typename Arm>
auto ArmPair<Arm>::states() const -> PerArm<oka::RobotStates>
{
    return PerArmGet([this](Arm& arm, auto of) {
        oka::RobotStates states = arm.states();
        const Translation& translation = of(translations_in_world);
        for (std::size_t axis = 0; axis < 3; ++axis) {
            states.tcp_pose[axis] += translation[axis];
            states.flange_pose[axis] += translation[axis];
        }
        return states;
    });
}

template <typename Arm>
auto ArmPair<Arm>::event_log() const -> PerArm<std::vector<oka::RobotEvent>>
{
    return PerArmGet([](Arm& arm, auto) { return arm.event_log(); });
}

template <typename Arm>
auto ArmPair<Arm>::digital_inputs() const -> PerArm<std::array<bool, 18>>
{
    return PerArmGet([](Arm& arm, auto) { return arm.digital_inputs(); });
}

template <typename Arm>
auto ArmPair<Arm>::instances() const -> PerArm<std::shared_ptr<Arm>>
{
    return {first, second};
}

} // namespace varnik::zolt
