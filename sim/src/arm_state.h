// The simulated arm itself, without any networking: joint-space motion, safety and system state, the
// controller's stores (global variables, plans, tools, devices) and the answers to every procedure.
// Not thread-safe: the simulator holds its own mutex around every call.
#pragma once

#include "kinematics.h"
#include "varnik/sim/arm_simulator.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace varnik::sim {

struct OperationsReply {
    bool success = false;
    std::vector<int32_t> ints;
    std::vector<float> floats;
    std::vector<std::string> strings;
    std::string file;
    ToolData tool{"", 0.0, {}, {}, {}};
};

struct DataReply {
    bool success = false;
    std::vector<std::string> strings;
    std::vector<float> floats;
};

struct RealtimeSample {
    bool program_running = false;
    bool timeliness_failed = false;
    uint16_t ctrl_mode = 0;
    float gripper_width = 0, gripper_force = 0;
    bool gripper_moving = false;
};

struct StreamSample {
    uint16_t system_state = 0;
    int16_t safety_state = 0;
    std::array<bool, 8> safety_inputs{};
    std::array<bool, 18> digital_inputs{};
    std::vector<double> position, velocity, torque, temperature;
    std::array<double, 7> tcp_pose{}, flange_pose{};
    std::array<double, 6> tcp_velocity{};
};

// Controller codes the simulation uses (same numbers as the client's enumerations).
namespace code {
constexpr uint16_t kIdle = 1, kRtJointTorque = 2, kRtJointImpedance = 3, kNrtJointImpedance = 4,
                   kRtJointPosition = 5, kNrtJointPosition = 6, kNrtPlanExecution = 7,
                   kNrtPrimitiveExecution = 8, kRtCartesian = 9, kNrtCartesian = 10, kNrtSuperPrimitive = 11,
                   kAutoRecovery = 12;
constexpr uint16_t kStoppedExternalAuto = 4, kWorkingExternalAuto = 5, kFaultExternalAuto = 15;
constexpr int16_t kBoardRecovery = 9, kBoardNormal = 12, kBoardCat1Stop = 72;
constexpr size_t kEstopInput = 7, kEnablingButtonInput = 5;
} // namespace code

extern const char* const kGripperDevice;

class ArmState {
public:
    ArmState(int dof_e, int dof, const std::string& version, const std::string& info_string,
        std::vector<double> initial_positions, int plan_duration_ms);

    // ---- wire-facing ----
    OperationsReply HandleOperation(const OperationsRequest& request, Clock::time_point now);
    DataReply HandleDataRequest(uint16_t request_id, Clock::time_point now);
    void OnMotionCommand(const MotionCommand& command);
    void Step(Clock::time_point now); // advances the motion to `now`
    RealtimeSample realtime_sample() const;
    StreamSample stream_sample(Clock::time_point now) const;

    // ---- knobs ----
    void SetEstopPressed(bool pressed);
    void SetFault(bool active, bool clearable);
    void SetSafetyBoardState(int16_t state) { safety_board_ = state; }
    void SetSystemState(uint16_t state) { system_override_ = state; }
    void SetTimelinessFailed(bool failed) { timeliness_failed_ = failed; }
    void SetProgramRunning(bool running) { program_override_ = running; }
    void SetVersion(const std::string& version) { version_ = version; }
    void SetJointPositions(const std::vector<double>& positions);
    void SetGlobalVariables(const std::map<std::string, std::string>& variables) { globals_ = variables; }
    void SetPlans(const std::vector<std::string>& plans) { plans_ = plans; }
    void SetPrimitiveStates(std::optional<std::vector<std::string>> lines)
    {
        primitive_states_override_ = std::move(lines);
    }
    void SetPlanInfo(std::optional<std::array<std::string, 8>> texts)
    {
        plan_info_override_ = std::move(texts);
    }
    void SetManipulability(std::optional<std::vector<float>> values)
    {
        manipulability_override_ = std::move(values);
    }
    void SetReachability(std::optional<std::pair<bool, std::vector<double>>> reply)
    {
        reachability_override_ = std::move(reply);
    }
    void SetUrdf(std::optional<std::string> text) { urdf_ = text ? std::move(*text) : chain_.Urdf(); }
    void SetTool(const ToolData& tool);
    void SetDigitalInputs(const std::array<bool, 18>& inputs) { digital_inputs_ = inputs; }
    void SetEnablingButton(bool pressed) { enabling_button_ = pressed; }
    void SetGripperWidth(double width);
    // Width of the object between the fingers: a closing motion stops there and presses with the commanded
    // force. nullopt: nothing to hold, the fingers close to their target.
    void SetGripperObjectWidth(std::optional<double> width) { gripper_.object_width = width; }
    // Sets one parameter of the gripper device (added at the end when new), or removes it for nullopt.
    void SetGripperParameter(const std::string& name, std::optional<double> value);
    // The controller leaves its mode for IDLE on its own and holds where it is.
    void DropToIdle()
    {
        mode_ = code::kIdle;
        Halt();
    }
    // The arm stands where it is and ignores motion commands while held; nothing of it is reported.
    void SetMotionHeld(bool held)
    {
        held_ = held;
        if (held)
            Halt();
    }
    // Fraction of the way to a recovery target that the joints go (1: all of it).
    void SetRecoveryReach(double fraction) { recovery_reach_ = fraction; }

    // ---- state ----
    const Chain& chain() const { return chain_; }
    uint16_t mode() const { return mode_; }
    const std::vector<double>& q() const { return q_; }
    const std::vector<double>& dq() const { return dq_; }
    std::array<double, 7> tcp_pose() const;
    std::array<double, 7> flange_pose() const;
    const std::map<std::string, std::string>& global_variables() const { return globals_; }
    const std::array<int, 18>& digital_outputs() const { return digital_outputs_; }
    std::map<std::string, bool> devices() const;
    double gripper_width() const { return gripper_.width; }
    double gripper_force() const { return gripper_.force; }
    bool program_running() const;
    const std::string& urdf() const { return urdf_; }

private:
    using DeviceValue = std::variant<int, double, std::string, std::vector<double>, std::vector<std::string>>;
    struct Device {
        bool enabled = false;
        std::vector<std::pair<std::string, DeviceValue>> params;
    };
    // The fingers move at `speed` towards `target`. They press with `target_force` only while they hold
    // the object (a closing motion that reached `object_width`); a free motion ends with no force.
    struct Gripper {
        double width = 0.04, target = 0.04, speed = 0.05, force = 0.0, target_force = 0.0;
        std::optional<double> object_width;
        bool initialised = false;
        bool moving = false;
    };
    // A real parameter of the gripper device ("minWidth": where a grasp without an object ends; "maxWidth":
    // where initialisation opens to), or `fallback` when it is not set.
    double GripperParameter(const std::string& name, double fallback) const;
    // Advances the fingers by dt seconds.
    void StepGripper(double dt);
    struct JointTarget {
        std::vector<double> position, max_vel;
    };
    struct CartesianTarget {
        Eigen::Isometry3d pose;
        double max_lin = 0, max_ang = 0;
    };
    struct Program { // a running plan or primitive
        std::string name;
        bool primitive = false;
        Clock::time_point started, ends;
        bool paused = false;
        Clock::time_point paused_at;
        bool finished = false;
    };
    using Handler = OperationsReply (ArmState::*)(const OperationsRequest&, Clock::time_point);
    static const std::map<uint16_t, Handler>& Procedures();

    bool Operational() const; // READY: no e-stop, no fault, safety board NORMAL or REDUCED
    bool SizeIs(const std::vector<float>& v, size_t n) const { return v.size() == n; }
    void Halt(); // drop every motion target: the arm holds where it is
    Eigen::Isometry3d ToolFrame() const;
    int dof() const { return chain_.size(); }

    // Procedures (operations service); each checks its own slots.
    OperationsReply Enable(const OperationsRequest&, Clock::time_point);
    OperationsReply ClearFault(const OperationsRequest&, Clock::time_point);
    OperationsReply Version(const OperationsRequest&, Clock::time_point);
    OperationsReply Urdf(const OperationsRequest&, Clock::time_point);
    OperationsReply Info(const OperationsRequest&, Clock::time_point);
    OperationsReply SwitchMode(const OperationsRequest&, Clock::time_point);
    OperationsReply DigitalOutputs(const OperationsRequest&, Clock::time_point);
    OperationsReply OneFlag(const OperationsRequest&, Clock::time_point);
    OperationsReply Reachability(const OperationsRequest&, Clock::time_point);
    OperationsReply GlobalVariables(const OperationsRequest&, Clock::time_point);
    OperationsReply AssignGlobalVariables(const OperationsRequest&, Clock::time_point);
    OperationsReply VelocityScale(const OperationsRequest&, Clock::time_point);
    OperationsReply ExecutePrimitive(const OperationsRequest&, Clock::time_point);
    OperationsReply ExecutePlan(const OperationsRequest&, Clock::time_point);
    OperationsReply PlanList(const OperationsRequest&, Clock::time_point);
    OperationsReply PausePlan(const OperationsRequest&, Clock::time_point);
    OperationsReply ResumePlan(const OperationsRequest&, Clock::time_point);
    OperationsReply StopPlan(const OperationsRequest&, Clock::time_point);
    OperationsReply StepBreakpoint(const OperationsRequest&, Clock::time_point);
    OperationsReply ToolInUse(const OperationsRequest&, Clock::time_point);
    OperationsReply NamedTool(const OperationsRequest&, Clock::time_point);
    OperationsReply ToolCalibration(const OperationsRequest&, Clock::time_point);
    OperationsReply DeviceList(const OperationsRequest&, Clock::time_point);
    OperationsReply EnableDevice(const OperationsRequest&, Clock::time_point);
    OperationsReply CommandDevice(const OperationsRequest&, Clock::time_point);
    OperationsReply DeviceParamNames(const OperationsRequest&, Clock::time_point);
    OperationsReply DeviceParam(const OperationsRequest&, Clock::time_point);
    OperationsReply WorkCoordPose(const OperationsRequest&, Clock::time_point);
    OperationsReply FloatSetting(const OperationsRequest&, Clock::time_point);
    OperationsReply ForceControlAxis(const OperationsRequest&, Clock::time_point);
    OperationsReply ForceControlFrame(const OperationsRequest&, Clock::time_point);

    std::vector<float> Manipulability() const;

    Chain chain_;
    std::string version_;
    std::string info_string_;
    std::string urdf_;
    int plan_duration_ms_;
    std::vector<double> lower_, upper_, dq_max_, tau_max_;

    uint16_t mode_ = code::kIdle;
    std::vector<double> q_, dq_, q_at_last_step_;
    std::optional<Clock::time_point> last_step_;
    std::optional<JointTarget> joint_target_;
    std::optional<CartesianTarget> cartesian_target_;

    bool estop_ = false;
    bool held_ = false;
    bool enabling_button_ = false;
    bool fault_ = false;
    bool fault_clearable_ = true;
    int16_t safety_board_ = code::kBoardNormal;
    std::optional<uint16_t> system_override_;
    bool timeliness_failed_ = false;
    std::optional<bool> program_override_;

    std::map<std::string, std::string> globals_;
    std::vector<std::string> plans_;
    std::optional<Program> program_;
    bool breakpoint_mode_ = false;
    int velocity_scale_ = 100;
    std::optional<std::vector<std::string>> primitive_states_override_;
    std::optional<std::array<std::string, 8>> plan_info_override_;
    std::optional<std::vector<float>> manipulability_override_;
    std::optional<std::pair<bool, std::vector<double>>> reachability_override_;

    ToolData tool_;
    std::map<std::string, ToolData> tools_;
    std::map<std::string, Device> devices_;
    Gripper gripper_;
    std::array<int, 18> digital_outputs_;
    std::array<bool, 18> digital_inputs_{};
    double recovery_reach_ = 1.0;
};

} // namespace varnik::sim
