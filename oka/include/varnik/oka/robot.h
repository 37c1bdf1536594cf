#pragma once

// Public handle of one robot arm. Every operation checks the arm's control mode and its arguments, then
// talks to the arm controller through the robot's client; failures are reported by exceptions only, and
// every message starts with the scope of the member that raised it, e.g.
// "[varnik::oka::Robot::SwitchMode] Invalid control mode input".

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnik/oka/data_types.h"

namespace varnik::oka {

class Model;
class Gripper;
class Device;

class Robot {
public:
    // Connects to the arm with the given serial number ("<type>-<number>" or "<type>_<number>", spaces
    // ignored) over the named network interfaces. Returns when the arm is connected (unless lite), its
    // version accepted and its information read. A lite robot starts no heartbeat, motion commands, stream
    // data, event log or monitor threads and never reports connected.
    Robot(const std::string& serial_number, const std::vector<std::string>& network_interface_whitelist,
        bool verbose, bool lite);

    // Makes no remote call and does not stop the arm; the connection ends when the last Model, Gripper or
    // Device built on this robot releases it as well.
    virtual ~Robot();

    Robot(const Robot&) = delete;
    Robot& operator=(const Robot&) = delete;

    // ----- Construction flags and status (no remote call, never throws) -----

    bool lite() const;
    bool connected() const;
    RobotInfo info() const;
    // The controller's current control mode; 12 (automatic recovery) is returned although Mode names no
    // such value, any other value outside 0 to 12 gives UNKNOWN.
    Mode mode() const;
    RobotStates states() const;
    // When the latest stream sample (the source of states()) arrived, by the steady clock; empty until one
    // has, and always for a lite robot. Lets a caller tell stale states from an arm that stands still.
    std::optional<std::chrono::steady_clock::time_point> latest_stream_sample_time() const;
    bool stopped() const;
    bool operational() const;
    OperationalStatus operational_status() const;
    bool busy() const;
    bool fault() const;
    bool reduced() const;
    bool recovery() const;
    bool estop_released() const;
    bool enabling_button_pressed() const;
    std::vector<RobotEvent> event_log() const;
    std::array<bool, 18> digital_inputs() const;
    void SetTimelinessFailureLimit(unsigned int limit);

    // ----- Control modes, enabling, stopping and recovery -----

    void SwitchMode(Mode mode);
    void Stop();
    void Enable();
    // True when the arm has left its fault state within timeout_sec seconds of the request.
    bool ClearFault(unsigned int timeout_sec);
    void Brake(bool engage);
    void RunAutoRecovery();

    // ----- Motion commands (published, not acknowledged) -----

    void StreamJointTorque(
        const std::vector<double>& torques, bool enable_gravity_comp, bool enable_soft_limits);
    void StreamJointPosition(const std::vector<double>& positions, const std::vector<double>& velocities,
        const std::vector<double>& accelerations);
    void StreamCartesianMotionForce(const std::array<double, 7>& pose, const std::array<double, 6>& wrench,
        const std::array<double, 6>& velocity, const std::array<double, 6>& acceleration);
    void SendJointPosition(const std::vector<double>& positions, const std::vector<double>& velocities,
        const std::vector<double>& max_vel, const std::vector<double>& max_acc);
    void SendCartesianMotionForce(const std::array<double, 7>& pose, const std::array<double, 6>& wrench,
        const std::array<double, 6>& velocity, double max_linear_vel, double max_angular_vel,
        double max_linear_acc, double max_angular_acc);

    // ----- Controller settings -----

    void SetJointImpedance(const std::vector<double>& K_q, const std::vector<double>& Z_q);
    void SetMaxContactTorque(const std::vector<double>& max_torques);
    void SetJointInertiaScale(const std::vector<double>& inertia_scales);
    void SetCartesianImpedance(const std::array<double, 6>& K_x, const std::array<double, 6>& Z_x);
    void SetMaxContactWrench(const std::array<double, 6>& max_wrench);
    void SetNullSpacePosture(const std::vector<double>& ref_positions);
    void SetNullSpaceObjectives(
        double linear_manipulability, double angular_manipulability, double ref_positions_tracking);
    void SetForceControlAxis(
        const std::array<bool, 6>& enabled_axes, const std::array<double, 3>& max_linear_vel);
    void SetForceControlFrame(CoordType root_coord, const std::array<double, 7>& T_in_root);
    void SetPassiveForceControl(bool is_enabled);
    void SetDigitalOutputs(const std::map<unsigned int, bool>& digital_outputs);
    void LockExternalAxes(bool lock);
    void SyncWithPositioner(bool sync);

    // ----- Plans and primitives -----

    std::vector<std::string> plan_list() const;
    PlanInfo plan_info() const;
    void ExecutePlan(const std::string& plan_name, bool continue_exec, bool block_until_started);
    void ExecutePlan(unsigned int index, bool continue_exec, bool block_until_started);
    void PausePlan(bool pause);
    void StopPlan();
    void SetBreakpointMode(bool is_enabled);
    void StepBreakpoint();
    void SetVelocityScale(unsigned int velocity_scale);
    void ExecutePrimitive(const std::string& primitive_name,
        const std::map<std::string, ParamValue>& input_params, bool block_until_started);

    // ----- Global variables and primitive states -----

    std::map<std::string, ParamValue> global_variables() const;
    void SetGlobalVariables(const std::map<std::string, ParamValue>& global_vars);
    std::map<std::string, ParamValue> primitive_states() const;

    class Impl;

private:
    // The model, the gripper and the devices share the robot's client and read its type and information.
    friend class Model;
    friend class Gripper;
    friend class Device;

    std::unique_ptr<Impl> pimpl_;
};

} // namespace varnik::oka
