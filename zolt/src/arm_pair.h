#pragma once

// The paired operations, written once over the arm type: RobotPair::Impl is ArmPair<varnik::oka::Robot>,
// and the tests run the very same operations on stand-in arms. Each operation names its single-arm call, its
// form of dispatch (dispatch.h) and its clause list; none catches anything itself. The operations live in
// one file per group:
//   pair_getters.inl          both-true, either-true and per-arm getters, world-frame states
//   pair_sequential_ops.inl   first arm, then second, on the caller's thread
//   pair_parallel_ops.inl     both arms at once, one thread per arm
//
// Members are written only while the pair is built; afterwards every operation only reads them, so the
// operations may run on several threads at once without a lock. Destruction releases `second`, then
// `first` (reverse order of declaration).

#include <array>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.h"
#include "varnik/oka/data_types.h"

namespace varnik::zolt {

// Scope of every message the pair raises; an operation adds "::" and its name.
inline constexpr const char* kRobotPairScope = "varnik::zolt::RobotPair";

template <typename Arm> class ArmPair {
public:
    using ParamValues = std::map<std::string, oka::ParamValue>;
    template <typename T> using PerArm = std::pair<T, T>;
    using Translation = std::array<double, 3>;

    ArmPair() = default;
    virtual ~ArmPair() = default;
    ArmPair(const ArmPair&) = delete;
    ArmPair& operator=(const ArmPair&) = delete;

    std::shared_ptr<Arm> first;
    std::shared_ptr<Arm> second;
    // Position of each arm's base in the world frame; the bases are taken as parallel to the world frame.
    PerArm<Translation> translations_in_world{};

    // `pose` (x, y, z, then the quaternion) moved from the world frame into the base frame of the arm
    // translated by `translation`: the one conversion of every world pose sent to a single arm.
    static std::array<double, 7> ToBaseFrame(std::array<double, 7> pose, const Translation& translation)
    {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            pose[axis] -= translation[axis];
        }
        return pose;
    }

    // ----- pair_getters.inl -----

    bool connected() const;
    bool stopped() const;
    bool operational() const;
    bool busy() const;
    bool fault() const;
    PerArm<bool> which_busy() const;
    PerArm<bool> which_fault() const;
    PerArm<bool> reduced() const;
    PerArm<bool> recovery() const;
    PerArm<bool> estop_released() const;
    PerArm<bool> enabling_button_pressed() const;
    PerArm<oka::Mode> mode() const;
    PerArm<oka::OperationalStatus> operational_status() const;
    PerArm<oka::RobotInfo> info() const;
    PerArm<oka::RobotStates> states() const;
    PerArm<std::vector<oka::RobotEvent>> event_log() const;
    PerArm<std::array<bool, 18>> digital_inputs() const;
    PerArm<std::shared_ptr<Arm>> instances() const;

    // ----- pair_sequential_ops.inl -----

    void Enable();
    void Brake(bool engage);
    PerArm<oka::PlanInfo> plan_info() const;
    PerArm<std::vector<std::string>> plan_list() const;
    void SetBreakpointMode(PerArm<bool> is_enabled);
    void StepBreakpoint(PerArm<bool> selected);
    void SetVelocityScale(PerArm<unsigned int> velocity_scale);
    void LockExternalAxes(PerArm<bool> lock);
    void SyncWithPositioner(PerArm<bool> sync);
    void StreamJointTorque(const PerArm<std::vector<double>>& torques, PerArm<bool> enable_gravity_comp,
        PerArm<bool> enable_soft_limits);
    void StreamJointPosition(const PerArm<std::vector<double>>& positions,
        const PerArm<std::vector<double>>& velocities, const PerArm<std::vector<double>>& accelerations);
    void StreamCartesianMotionForce(const PerArm<std::array<double, 7>>& pose,
        const PerArm<std::array<double, 6>>& wrench, const PerArm<std::array<double, 6>>& velocity,
        const PerArm<std::array<double, 6>>& acceleration);

    // ----- pair_parallel_ops.inl -----

    PerArm<bool> ClearFault(unsigned int timeout_sec);
    void Stop(PerArm<bool> selected);
    void Stop();
    void RunAutoRecovery();
    void SwitchMode(const PerArm<oka::Mode>& modes);
    void SwitchMode(oka::Mode mode);
    void SetGlobalVariables(const PerArm<ParamValues>& global_vars);
    PerArm<ParamValues> global_variables() const;
    PerArm<ParamValues> primitive_states() const;
    void ExecutePlan(PerArm<unsigned int> indices, bool continue_exec, bool block_until_started);
    void ExecutePlan(const PerArm<std::string>& names, bool continue_exec, bool block_until_started);
    void PausePlan(PerArm<bool> pause);
    void StopPlan(PerArm<bool> selected);
    void StopPlan();
    void ExecutePrimitive(const PerArm<std::string>& primitive_names, const PerArm<ParamValues>& input_params,
        bool block_until_started);
    void SendJointPosition(const PerArm<std::vector<double>>& positions,
        const PerArm<std::vector<double>>& velocities, const PerArm<std::vector<double>>& max_vel,
        const PerArm<std::vector<double>>& max_acc);
    void SendCartesianMotionForce(const PerArm<std::array<double, 7>>& poses,
        const PerArm<std::array<double, 6>>& wrenches, const PerArm<std::array<double, 6>>& velocities,
        PerArm<double> max_linear_vel, PerArm<double> max_angular_vel, PerArm<double> max_linear_acc,
        PerArm<double> max_angular_acc);
    void SetJointImpedance(const PerArm<std::vector<double>>& K_q, const PerArm<std::vector<double>>& Z_q);
    void SetMaxContactTorque(const PerArm<std::vector<double>>& max_torques);
    void SetJointInertiaScale(const PerArm<std::vector<double>>& inertia_scales);
    void SetCartesianImpedance(
        const PerArm<std::array<double, 6>>& K_x, const PerArm<std::array<double, 6>>& Z_x);
    void SetMaxContactWrench(const PerArm<std::array<double, 6>>& max_wrench);
    void SetNullSpacePosture(const PerArm<std::vector<double>>& ref_positions);
    void SetNullSpaceObjectives(PerArm<double> linear_manipulability, PerArm<double> angular_manipulability,
        PerArm<double> ref_positions_tracking);
    void SetForceControlAxis(
        const PerArm<std::array<bool, 6>>& enabled_axes, const PerArm<std::array<double, 3>>& max_linear_vel);
    void SetForceControlFrame(
        PerArm<oka::CoordType> root_coord, const PerArm<std::array<double, 7>>& T_in_root);
    void SetPassiveForceControl(PerArm<bool> is_enabled);
    void SetDigitalOutputs(const PerArm<std::map<unsigned int, bool>>& digital_outputs);

protected:
    // Clause types, so that each operation's list reads as a list.
    using Invalid = std::invalid_argument;
    using Length = std::length_error;
    using Logic = std::logic_error;
    using Runtime = std::runtime_error;
    template <typename... Clauses> using Catch = dispatch::Catch<Clauses...>;

    // The forms of dispatch.h over this pair's arms: `call(arm, of)` runs the single-arm call on `arm`,
    // taking that arm's arguments with `of(...)`.
    template <typename Clauses, typename Call> auto InSequence(const char* name, Call&& call) const
    {
        return dispatch::InSequence<Clauses>(ScopeOf(name), OnArm(call));
    }
    template <typename Clauses, typename Call>
    void InSequenceOn(const char* name, PerArm<bool> selected, Call&& call) const
    {
        dispatch::InSequenceOn<Clauses>(ScopeOf(name), selected, OnArm(call));
    }
    template <typename Clauses, typename Call> auto InParallel(const char* name, Call&& call) const
    {
        return dispatch::InParallel<Clauses>(ScopeOf(name), OnArm(call));
    }
    template <typename Clauses, typename Call>
    void InParallelOn(const char* name, PerArm<bool> selected, Call&& call) const
    {
        dispatch::InParallelOn<Clauses>(ScopeOf(name), selected, OnArm(call));
    }
    template <typename Call> auto PerArmGet(Call&& call) const { return dispatch::PerArm(OnArm(call)); }
    template <typename Call> bool BothTrue(Call&& call) const { return dispatch::BothTrue(OnArm(call)); }
    template <typename Call> bool EitherTrue(Call&& call) const { return dispatch::EitherTrue(OnArm(call)); }

private:
    static dispatch::Scope ScopeOf(const char* name) { return {kRobotPairScope, name}; }

    template <typename Call> auto OnArm(Call& call) const
    {
        return [this, &call](auto of) -> decltype(auto) { return call(*of(*this), of); };
    }
};

} // namespace varnik::zolt

#include "pair_getters.inl"
#include "pair_parallel_ops.inl"
#include "pair_sequential_ops.inl"
