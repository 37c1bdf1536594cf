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

    void Enable();
    void Brake(bool engage);
    std::pair<oka::PlanInfo, oka::PlanInfo> plan_info() const;
    std::pair<std::vector<std::string>, std::vector<std::string>> plan_list() const;
    void SetBreakpointMode(std::pair<bool, bool> is_enabled);
    void StepBreakpoint(std::pair<bool, bool> selected);
    void SetVelocityScale(std::pair<unsigned int, unsigned int> velocity_scale);
    void LockExternalAxes(std::pair<bool, bool> lock);
    void SyncWithPositioner(std::pair<bool, bool> sync);
    void StreamJointTorque(const std::pair<std::vector<double>, std::vector<double>>& torques,
        std::pair<bool, bool> enable_gravity_comp, std::pair<bool, bool> enable_soft_limits);
    void StreamJointPosition(const std::pair<std::vector<double>, std::vector<double>>& positions,
        const std::pair<std::vector<double>, std::vector<double>>& velocities,
        const std::pair<std::vector<double>, std::vector<double>>& accelerations);
    // `pose` in the world frame.
    void StreamCartesianMotionForce(const std::pair<std::array<double, 7>, std::array<double, 7>>& pose,
        const std::pair<std::array<double, 6>, std::array<double, 6>>& wrench,
        const std::pair<std::array<double, 6>, std::array<double, 6>>& velocity,
        const std::pair<std::array<double, 6>, std::array<double, 6>>& acceleration);

    // ----- Both arms at once -----

    // Each arm's ClearFault(timeout_sec) result.
    std::pair<bool, bool> ClearFault(unsigned int timeout_sec);
    // Switches the selected arms to IDLE. Fails with "[varnik::zolt::RobotPair::Stop](first) Failed to stop
    // the robot" (or "(second)") whatever the arm reported.
    void Stop(std::pair<bool, bool> selected);
    void Stop();
    void RunAutoRecovery();
    void SwitchMode(const std::pair<oka::Mode, oka::Mode>& modes);
    void SwitchMode(oka::Mode mode);
    // An arm whose map is empty is left alone.
    void SetGlobalVariables(const std::pair<ParamValues, ParamValues>& global_vars);
    std::pair<ParamValues, ParamValues> global_variables() const;
    std::pair<ParamValues, ParamValues> primitive_states() const;
    void ExecutePlan(
        std::pair<unsigned int, unsigned int> indices, bool continue_exec, bool block_until_started);
    void ExecutePlan(
        const std::pair<std::string, std::string>& names, bool continue_exec, bool block_until_started);
    void PausePlan(std::pair<bool, bool> pause);
    void StopPlan(std::pair<bool, bool> selected);
    void StopPlan();
    void ExecutePrimitive(const std::pair<std::string, std::string>& primitive_names,
        const std::pair<ParamValues, ParamValues>& input_params, bool block_until_started);
    void SendJointPosition(const std::pair<std::vector<double>, std::vector<double>>& positions,
        const std::pair<std::vector<double>, std::vector<double>>& velocities,
        const std::pair<std::vector<double>, std::vector<double>>& max_vel,
        const std::pair<std::vector<double>, std::vector<double>>& max_acc);
    // `poses` in the world frame.
    void SendCartesianMotionForce(const std::pair<std::array<double, 7>, std::array<double, 7>>& poses,
        const std::pair<std::array<double, 6>, std::array<double, 6>>& wrenches,
        const std::pair<std::array<double, 6>, std::array<double, 6>>& velocities,
        std::pair<double, double> max_linear_vel, std::pair<double, double> max_angular_vel,
        std::pair<double, double> max_linear_acc, std::pair<double, double> max_angular_acc);
    void SetJointImpedance(const std::pair<std::vector<double>, std::vector<double>>& K_q,
        const std::pair<std::vector<double>, std::vector<double>>& Z_q);
    void SetMaxContactTorque(const std::pair<std::vector<double>, std::vector<double>>& max_torques);
    void SetJointInertiaScale(const std::pair<std::vector<double>, std::vector<double>>& inertia_scales);
    void SetCartesianImpedance(const std::pair<std::array<double, 6>, std::array<double, 6>>& K_x,
        const std::pair<std::array<double, 6>, std::array<double, 6>>& Z_x);
    void SetMaxContactWrench(const std::pair<std::array<double, 6>, std::array<double, 6>>& max_wrench);
    void SetNullSpacePosture(const std::pair<std::vector<double>, std::vector<double>>& ref_positions);
    void SetNullSpaceObjectives(std::pair<double, double> linear_manipulability,
        std::pair<double, double> angular_manipulability, std::pair<double, double> ref_positions_tracking);
    void SetForceControlAxis(const std::pair<std::array<bool, 6>, std::array<bool, 6>>& enabled_axes,
        const std::pair<std::array<double, 3>, std::array<double, 3>>& max_linear_vel);
    void SetForceControlFrame(std::pair<oka::CoordType, oka::CoordType> root_coord,
        const std::pair<std::array<double, 7>, std::array<double, 7>>& T_in_root);
    void SetPassiveForceControl(std::pair<bool, bool> is_enabled);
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
