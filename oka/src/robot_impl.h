#pragma once

// Private implementation of varnik::oka::Robot. The facade forwards every public member to the member of
// the same name here. The operations live in one file per group:
//   robot.cpp            construction, status, control modes, enabling, stopping, recovery
//   robot_motion.cpp     motion commands
//   robot_settings.cpp   controller settings
//   robot_plans.cpp      plans and primitives
//   robot_globals.cpp    global variables and primitive states
// Each file defines both the facade's forwarders and the Impl members of its group. The text form of
// parameter values is a set of free functions (param_value_text.h): they read no robot state.
//
// Threads: any member may run on several threads at once (a monitor thread stopping the arm while the
// caller streams commands). The only robot-side state that changes after construction is the motion
// sequence counter together with the client's held motion command; both are reached only through the
// motion helpers below, under motion_mutex_. Lock order: motion_mutex_ before any lock of the client.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "robot_checks.h"
#include "varnik/base/qel_state.h"
#include "varnik/oka/data_types.h"
#include "varnik/oka/robot.h"
#include "varnik/oka_impl/oka_client.h"
#include "varnik/oka_impl/remote_ids.h"

namespace varnik::oka {

// Remote procedure ids, by the name of what they do.
namespace procedure = oka_impl::procedure;

// The version the controller must report, exactly.
inline constexpr const char* kOkaVersion = "v1.8";

// Robot type: index into kRobotTypeNames, derived once from the serial number's prefix.
enum RobotType : uint32_t {
    kRobotTypeUnknown = 0,
    kRobotTypeZerak4 = 1,
    kRobotTypeZerak4s = 2,
    kRobotTypeZerak4R = 3,
    kRobotTypeZerak4sR = 4,
    kRobotTypeZerak4M = 5,
    kRobotTypeZerak10 = 6,
    kRobotTypeZerak10s = 7,
    kRobotTypeCobaltine = 8,
    kRobotTypeUmbrateL = 9,
    kRobotTypeUmbrateH = 10,
};

inline constexpr std::array<const char*, 11> kRobotTypeNames = {
    "Unknown",
    "Zerak4",
    "Zerak4s",
    "Zerak4R",
    "Zerak4sR",
    "Zerak4M",
    "Zerak10",
    "Zerak10s",
    "Cobaltine",
    "UmbrateL",
    "UmbrateH",
};

class Robot::Impl {
public:
    // Validates the serial number, starts the client, checks the version and reads the information and
    // limits. A failure destroys what was built (the client included) before the exception leaves.
    Impl(const std::string& serial_number, const std::vector<std::string>& network_interface_whitelist,
        bool verbose, bool lite);
    virtual ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // ----- Status (robot.cpp) -----

    bool connected() const;
    Mode mode() const;
    RobotStates states() const;
    // The stopped test: no motor velocity above 0.017 in magnitude. Before the first stream sample the
    // motion is unknown, so the arm does not count as stopped.
    bool stopped() const;
    bool operational() const;
    OperationalStatus operational_status() const;
    bool busy() const;
    bool fault() const;
    bool reduced() const;
    bool recovery() const;
    // False before the first stream sample: an unknown e-stop is not a released one.
    bool estop_released() const;
    bool enabling_button_pressed() const;
    std::vector<RobotEvent> event_log() const;
    std::array<bool, 18> digital_inputs() const;
    void SetTimelinessFailureLimit(unsigned int limit);

    // ----- Control modes, enabling, stopping and recovery (robot.cpp) -----

    void SwitchMode(Mode mode);
    void Stop();
    void Enable();
    bool ClearFault(unsigned int timeout_sec);
    void Brake(bool engage);
    void RunAutoRecovery();

    // ----- Motion commands (robot_motion.cpp) -----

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

    // ----- Controller settings (robot_settings.cpp) -----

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

    // ----- Plans and primitives (robot_plans.cpp) -----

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

    // ----- Global variables and primitive states (robot_globals.cpp) -----

    std::map<std::string, ParamValue> global_variables() const;
    void SetGlobalVariables(const std::map<std::string, ParamValue>& global_vars);
    std::map<std::string, ParamValue> primitive_states() const;

    // ----- Helpers shared by every operation -----

    // Length that every joint vector must have.
    std::size_t DoF() const noexcept { return static_cast<std::size_t>(info.DoF); }

    // The controller's control mode as received (a qel::ExtCtrlMode value, the wire's 16 bits read as
    // signed); 0 before the first real-time states. An operation reads it once.
    int16_t CurrentCtrlMode() const;
    // Reads the control mode once; std::logic_error "Robot is not in an applicable control mode" in the
    // given scope unless it is one of the accepted modes.
    void RequireMode(const OperationScope& scope, std::initializer_list<Mode> accepted) const;
    // Whether the real-time states report `mode` within a second (polled every millisecond).
    bool WaitForReportedMode(int16_t mode) const;
    // Reads the control mode once; std::logic_error "Robot is not in IDLE mode" unless it is IDLE.
    void RequireIdle(const OperationScope& scope) const;
    // std::runtime_error "Robot is not connected" while the connection monitor sees no real-time states, so
    // that a motion command is never written to a silent arm. One atomic read: it is on the streaming path.
    // A lite robot runs no monitor and is not checked.
    void RequireConnected(const OperationScope& scope) const;

    // Whether a stream-data sample has arrived since the client started (never on a lite robot).
    bool StreamDataReceived() const;

    // The rule of the stopped test on one sample's motor velocities: no magnitude above 0.017 (NaN counts
    // as moving); an empty list counts as stopped.
    static bool MotorsStopped(const std::vector<double>& motor_velocity);
    // Refuses limits that cannot be right for any of the first DoF joints: q_min >= q_max,
    // dq_max <= 0, tau_max <= 0, NaN, or fewer than DoF entries.
    static bool JointLimitsValid(const RobotInfo& info);

    // Motion commands: adds 1 to the sequence counter, stores the command with the new number in the
    // client's held message and publishes it, all under motion_mutex_. Returns the publication's status;
    // the counter is not given back when the publication fails.
    QelState PublishJointCommands(const oka_msgs::msg::JointCommands& commands);
    QelState PublishCartesianCommands(const oka_msgs::msg::CartesianCommands& commands);
    // Sequence counter back to 0 and the held message back to its default, under motion_mutex_.
    void ResetMotionCommands();
    // The counter's current value (the number the last command carried).
    uint64_t motion_sequence_number() const;

    // ----- State: written by the constructor only -----

    // Shared with every Model, Gripper and Device built on the robot.
    std::shared_ptr<oka_impl::OKAClient> client;
    uint32_t robot_type = kRobotTypeUnknown;
    RobotInfo info{};
    bool verbose = false;
    bool lite = false;

private:
    mutable std::mutex motion_mutex_;
    uint64_t motion_sequence_number_ = 0; // guarded by motion_mutex_
};

} // namespace varnik::oka
