#pragma once

// Two arms acting as one: the first (left) and the second (right) arm of a dual-arm cell, each a
// varnik::oka::Robot. Every operation applies the single-arm operation of the same name to both arms, either
// one after the other on the caller's thread (getters, streaming, the operations whose effects must be
// ordered) or on both arms at once, one thread per arm, joined before the call returns.
//
// Per-arm arguments and results are std::pairs, `first` for the first arm. An arm's failure is reported as
// the pair's: the single-arm message after its scope, re-prefixed with the pair's scope and the arm, as in
// "[varnik::zolt::RobotPair::Enable](second) Failed to deliver the request", and re-thrown as exactly the
// type of the operation's catching clause. When both arms fail, only the first arm's error is reported.
// Each member's "Throws:" note lists those clauses (std:: types); an exception of another type (e.g.
// std::bad_alloc) passes unchanged; an overload shares the note above it. The getters catch nothing and
// throw what the arm throws.
// Nothing one arm did is undone when the other fails.
//
// World frame: each arm's base is translated (not rotated) from the common world frame by its
// translations_in_world. states() reports tcp_pose and flange_pose positions in the world frame, and the
// Cartesian motion-force targets are given in it; no other value is converted.
//
// The pair takes no lock and keeps no state beyond its two robots and translations: concurrent callers reach
// the robots directly (a collision monitor may call states() and Stop() while the caller streams).

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "varnik/oka/data_types.h"

namespace varnik::oka {
class Robot;
}

namespace varnik::zolt {

class GripperPair;
class BimanualPrimitives;
class SelfCollisionMonitor;

class RobotPair {
public:
    using ParamValues = std::map<std::string, oka::ParamValue>;

    // Connects both arms at once and returns when both are connected. The whitelist goes unchanged to both
    // robots. If an arm cannot be connected the error names it ("[varnik::zolt::RobotPair](first)" ...),
    // after both connection attempts have ended; when both fail, the first arm's error is reported.
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    RobotPair(const std::pair<std::string, std::string>& robots_sn,
        const std::pair<std::array<double, 3>, std::array<double, 3>>& translations_in_world,
        const std::vector<std::string>& network_interface_whitelist);

    // Releases the second robot, then the first; a robot still held through instances() lives on.
    virtual ~RobotPair();

    RobotPair(const RobotPair&) = delete;
    RobotPair& operator=(const RobotPair&) = delete;
    RobotPair(RobotPair&&) = delete;
    RobotPair& operator=(RobotPair&&) = delete;

    // ----- Getters: nothing caught, an arm's exception leaves unchanged -----

    bool connected() const; // both
    bool stopped() const; // both
    bool operational() const; // both
    bool busy() const; // either
    bool fault() const; // either
    std::pair<bool, bool> which_busy() const;
    std::pair<bool, bool> which_fault() const;
    std::pair<bool, bool> reduced() const;
    std::pair<bool, bool> recovery() const;
    std::pair<bool, bool> estop_released() const;
    std::pair<bool, bool> enabling_button_pressed() const;
    std::pair<oka::Mode, oka::Mode> mode() const;
    std::pair<oka::OperationalStatus, oka::OperationalStatus> operational_status() const;
    std::pair<oka::RobotInfo, oka::RobotInfo> info() const;
    // tcp_pose and flange_pose positions in the world frame; everything else as each arm reports it.
    std::pair<oka::RobotStates, oka::RobotStates> states() const;
    std::pair<std::vector<oka::RobotEvent>, std::vector<oka::RobotEvent>> event_log() const;
    std::pair<std::array<bool, 18>, std::array<bool, 18>> digital_inputs() const;
    std::pair<std::shared_ptr<oka::Robot>, std::shared_ptr<oka::Robot>> instances() const;

    // ----- First arm, then second: a failure of the first arm skips the second -----

    // Throws: logic_error, runtime_error of an arm, re-scoped to the pair.
    void Enable();
    // Throws: logic_error, runtime_error of an arm, re-scoped to the pair.
    void Brake(bool engage);
    // Throws: logic_error, runtime_error of an arm, re-scoped to the pair.
    std::pair<oka::PlanInfo, oka::PlanInfo> plan_info() const;
    // Throws: runtime_error of an arm, re-scoped to the pair.
    std::pair<std::vector<std::string>, std::vector<std::string>> plan_list() const;
    // Throws: logic_error, runtime_error of an arm, re-scoped to the pair.
    void SetBreakpointMode(std::pair<bool, bool> is_enabled);
    // Throws: logic_error, runtime_error of an arm, re-scoped to the pair.
    void StepBreakpoint(std::pair<bool, bool> selected);
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    void SetVelocityScale(std::pair<unsigned int, unsigned int> velocity_scale);
    // Throws: runtime_error of an arm, re-scoped to the pair.
    void LockExternalAxes(std::pair<bool, bool> lock);
    // Throws: runtime_error of an arm, re-scoped to the pair.
    void SyncWithPositioner(std::pair<bool, bool> sync);
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    void StreamJointTorque(const std::pair<std::vector<double>, std::vector<double>>& torques,
        std::pair<bool, bool> enable_gravity_comp, std::pair<bool, bool> enable_soft_limits);
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    void StreamJointPosition(const std::pair<std::vector<double>, std::vector<double>>& positions,
        const std::pair<std::vector<double>, std::vector<double>>& velocities,
        const std::pair<std::vector<double>, std::vector<double>>& accelerations);
    // `pose` in the world frame.
    // Throws: logic_error, runtime_error of an arm, re-scoped to the pair.
    void StreamCartesianMotionForce(const std::pair<std::array<double, 7>, std::array<double, 7>>& pose,
        const std::pair<std::array<double, 6>, std::array<double, 6>>& wrench,
        const std::pair<std::array<double, 6>, std::array<double, 6>>& velocity,
        const std::pair<std::array<double, 6>, std::array<double, 6>>& acceleration);

    // ----- Both arms at once -----

    // Each arm's ClearFault(timeout_sec) result.
    // Throws: runtime_error of an arm, re-scoped to the pair.
    std::pair<bool, bool> ClearFault(unsigned int timeout_sec);
    // Switches the selected arms to IDLE. Fails with "[varnik::zolt::RobotPair::Stop](first) Failed to stop
    // the robot" (or "(second)") whatever the arm reported.
    // Throws: runtime_error "Failed to stop the robot" of an arm, whatever the arm threw.
    void Stop(std::pair<bool, bool> selected);
    void Stop();
    // Throws: runtime_error of an arm, re-scoped to the pair.
    void RunAutoRecovery();
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    void SwitchMode(const std::pair<oka::Mode, oka::Mode>& modes);
    void SwitchMode(oka::Mode mode);
    // An arm whose map is empty is left alone.
    // Throws: length_error, invalid_argument, runtime_error of an arm, re-scoped to the pair.
    void SetGlobalVariables(const std::pair<ParamValues, ParamValues>& global_vars);
    // Throws: runtime_error of an arm, re-scoped to the pair.
    std::pair<ParamValues, ParamValues> global_variables() const;
    // Throws: runtime_error of an arm, re-scoped to the pair.
    std::pair<ParamValues, ParamValues> primitive_states() const;
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    void ExecutePlan(
        std::pair<unsigned int, unsigned int> indices, bool continue_exec, bool block_until_started);
    void ExecutePlan(
        const std::pair<std::string, std::string>& names, bool continue_exec, bool block_until_started);
    // Throws: logic_error, runtime_error of an arm, re-scoped to the pair.
    void PausePlan(std::pair<bool, bool> pause);
    // Throws: logic_error, runtime_error of an arm, re-scoped to the pair.
    void StopPlan(std::pair<bool, bool> selected);
    void StopPlan();
    // Throws: length_error, logic_error, runtime_error of an arm, re-scoped to the pair.
    void ExecutePrimitive(const std::pair<std::string, std::string>& primitive_names,
        const std::pair<ParamValues, ParamValues>& input_params, bool block_until_started);
    // Throws: invalid_argument, logic_error of an arm, re-scoped to the pair.
    void SendJointPosition(const std::pair<std::vector<double>, std::vector<double>>& positions,
        const std::pair<std::vector<double>, std::vector<double>>& velocities,
        const std::pair<std::vector<double>, std::vector<double>>& max_vel,
        const std::pair<std::vector<double>, std::vector<double>>& max_acc);
    // `poses` in the world frame.
    // Throws: invalid_argument, logic_error of an arm, re-scoped to the pair.
    void SendCartesianMotionForce(const std::pair<std::array<double, 7>, std::array<double, 7>>& poses,
        const std::pair<std::array<double, 6>, std::array<double, 6>>& wrenches,
        const std::pair<std::array<double, 6>, std::array<double, 6>>& velocities,
        std::pair<double, double> max_linear_vel, std::pair<double, double> max_angular_vel,
        std::pair<double, double> max_linear_acc, std::pair<double, double> max_angular_acc);
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    void SetJointImpedance(const std::pair<std::vector<double>, std::vector<double>>& K_q,
        const std::pair<std::vector<double>, std::vector<double>>& Z_q);
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    void SetMaxContactTorque(const std::pair<std::vector<double>, std::vector<double>>& max_torques);
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    void SetJointInertiaScale(const std::pair<std::vector<double>, std::vector<double>>& inertia_scales);
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    void SetCartesianImpedance(const std::pair<std::array<double, 6>, std::array<double, 6>>& K_x,
        const std::pair<std::array<double, 6>, std::array<double, 6>>& Z_x);
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    void SetMaxContactWrench(const std::pair<std::array<double, 6>, std::array<double, 6>>& max_wrench);
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    void SetNullSpacePosture(const std::pair<std::vector<double>, std::vector<double>>& ref_positions);
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    void SetNullSpaceObjectives(std::pair<double, double> linear_manipulability,
        std::pair<double, double> angular_manipulability, std::pair<double, double> ref_positions_tracking);
    // Throws: invalid_argument, logic_error, runtime_error of an arm, re-scoped to the pair.
    void SetForceControlAxis(const std::pair<std::array<bool, 6>, std::array<bool, 6>>& enabled_axes,
        const std::pair<std::array<double, 3>, std::array<double, 3>>& max_linear_vel);
    // Throws: logic_error, runtime_error of an arm, re-scoped to the pair.
    void SetForceControlFrame(std::pair<oka::CoordType, oka::CoordType> root_coord,
        const std::pair<std::array<double, 7>, std::array<double, 7>>& T_in_root);
    // Throws: logic_error, runtime_error of an arm, re-scoped to the pair.
    void SetPassiveForceControl(std::pair<bool, bool> is_enabled);
    // Throws: invalid_argument, runtime_error of an arm, re-scoped to the pair.
    void SetDigitalOutputs(
        const std::pair<std::map<unsigned int, bool>, std::map<unsigned int, bool>>& digital_outputs);

    class Impl;

private:
    // They read the two robots and the base translations of the pair they are built on.
    friend class GripperPair;
    friend class BimanualPrimitives;
    friend class SelfCollisionMonitor;

    std::unique_ptr<Impl> pimpl_;
};

} // namespace varnik::zolt
