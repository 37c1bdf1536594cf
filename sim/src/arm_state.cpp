/*
 * Simulates the arm controller's state with no networking. The constructor seeds the joint
 * positions, global variables, plans, tools and devices. OnMotionCommand turns a command into
 * either a direct joint write or a joint or Cartesian target, depending on the current mode. Step
 * advances those targets and the gripper by the time elapsed, derives joint velocities from the
 * displacement and ends timed programs. realtime_sample and stream_sample report the result. The
 * knob setters change safety, fault and stored state; e-stop and fault drop every target and
 * finish any program.
 */
#include "arm_state.h"

#include <algorithm>
#include <cmath>

namespace varnik::sim {

// This name keys the gripper entry in devices_. GripperParameter reads it with at(), which relies
// on the constructor having created that entry.
const char* const kGripperDevice = "Gripper";

namespace {

// Converts any clock duration to seconds as a double, so 2 ms gives 0.002.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Speeds used when a Cartesian command gives none (the streamed Cartesian mode carries no limits).
constexpr double kDefaultLinearSpeed = 0.25; // m/s
constexpr double kDefaultAngularSpeed = 1.0; // rad/s
constexpr double kStreamedLinearSpeed = 1.0; // streamed targets are meant to be reached within a tick or two
constexpr double kStreamedAngularSpeed = 3.0;
// Step treats a Cartesian target as reached once the position error is under 0.1 mm and the
// rotation error under 1 mrad.
constexpr double kReachedPosition = 1e-4; // m
constexpr double kReachedAngle = 1e-3; // rad

} // namespace

ArmState::ArmState(int dof_e, int dof, const std::string& version, const std::string& info_string,
    std::vector<double> initial_positions, int plan_duration_ms)
    : chain_(dof_e, dof)
    , version_(version)
    , info_string_(info_string)
    , urdf_(chain_.Urdf())
    , plan_duration_ms_(plan_duration_ms)
    , lower_(chain_.lower())
    , upper_(chain_.upper())
    , dq_max_(chain_.velocity_limits())
    , tau_max_(chain_.effort_limits())
{
    // Initial positions are used only when their count equals the chain's joint count; otherwise
    // the chain's home positions are used.
    q_ = initial_positions.size() == static_cast<size_t>(chain_.size()) ? initial_positions : chain_.home();
    dq_.assign(q_.size(), 0.0);
    // Because q_at_last_step_ equals q_, the first velocity computed is zero.
    q_at_last_step_ = q_;

    globals_ = {
        {"count", "0"},
        {"ratio", "0.5"},
        {"label", "home"},
        {"target", "0.5 0 0.3 180 0 90 WORLD WORLD 0 0 0 0 0 0 0 0 0 0 0 0 0"},
    };
    plans_ = {"Startup", "PickAndPlace", "Home"};

    tools_["Flange"] = ToolData{};
    ToolData pen;
    pen.name = "PenTool";
    pen.mass = 0.3;
    pen.CoM = {0, 0, 0.05};
    pen.inertia = {2e-4, 2e-4, 1e-4, 0, 0, 0};
    pen.tcp_location = {0, 0, 0.12, 1, 0, 0, 0};
    tools_[pen.name] = pen;
    // The tool in use starts as the default Flange entry.
    tool_ = tools_["Flange"];

    devices_[kGripperDevice].params = {
        {"minWidth", 0.0},
        {"maxWidth", 0.08},
        {"minVel", 0.005},
        {"maxVel", 0.1},
        {"minForce", 5.0},
        {"maxForce", 80.0},
    };
    devices_["ForceSensor"].params = {
        {"model", std::string("FS-6")},
        {"channels", 6},
        {"range", std::vector<double>{100, 100, 100, 10, 10, 10}},
        {"units", std::vector<std::string>{"N", "Nm"}},
    };
    // Every digital output starts at -1.
    digital_outputs_.fill(-1);
}

// ---- motion
// ---------------------------------------------------------------------------------------------------

Eigen::Isometry3d ArmState::ToolFrame() const { return Chain::FromPose(tool_.tcp_location); }

// The TCP pose is the flange pose composed with the current tool's TCP frame.
std::array<double, 7> ArmState::tcp_pose() const { return Chain::ToPose(chain_.Flange(q_) * ToolFrame()); }
std::array<double, 7> ArmState::flange_pose() const { return Chain::ToPose(chain_.Flange(q_)); }

// Only the targets are dropped; q_ is untouched, so the arm holds where it stands.
void ArmState::Halt()
{
    joint_target_.reset();
    cartesian_target_.reset();
}

void ArmState::OnMotionCommand(const MotionCommand& command)
{
    if (estop_ || fault_ || held_)
        return; // a halted arm ignores motion until it is enabled, cleared or let go again
    const auto& joint = command.joint;
    const auto& cart = command.cartesian;
    const size_t n = q_.size();
    auto to_double = [](const std::array<float, 7>& pose) {
        std::array<double, 7> out{};
        std::copy(pose.begin(), pose.end(), out.begin());
        return out;
    };
    // A pose with a NaN or an infinity would poison the joint state for good: such a target is ignored.
    const bool pose_finite
        = std::all_of(cart.pose.begin(), cart.pose.end(), [](float v) { return std::isfinite(v); });
    switch (mode_) {
    // Real-time joint modes write the positions straight into q_, clamped to the limits. A command
    // for -3.5 with limits of ±2.9 gives -2.9. A command of the wrong size is ignored, and a
    // non-finite entry leaves its joint alone. No velocity cap applies; Step derives dq_ from the
    // jump.
    case code::kRtJointImpedance:
    case code::kRtJointPosition:
        if (joint.position.size() == n) {
            for (size_t i = 0; i < n; ++i) {
                if (std::isfinite(joint.position[i]))
                    q_[i] = std::clamp<double>(joint.position[i], lower_[i], upper_[i]);
            }
        }
        break;
    case code::kNrtJointImpedance:
    case code::kNrtJointPosition:
    case code::kAutoRecovery: {
        if (joint.position.size() != n)
            break;
        JointTarget target;
        for (size_t i = 0; i < n; ++i) {
            // A non-finite entry keeps its joint where it is. In recovery the target is scaled by
            // recovery_reach_: at q 1.0, a command of 2.0 and a reach of 0.5 give 1.5.
            double p = std::isfinite(joint.position[i]) ? joint.position[i] : q_[i];
            if (mode_ == code::kAutoRecovery)
                p = q_[i] + (p - q_[i]) * recovery_reach_;
            // Recovery targets lead back inside the limits from outside them, so they are not clamped.
            target.position.push_back(mode_ == code::kAutoRecovery ? p : std::clamp(p, lower_[i], upper_[i]));
            // The speed is the command's value if positive, else the joint limit. It is capped at
            // the limit and scaled by the velocity percentage. A command of 3, a limit of 2 and 50
            // % give 1.0.
            double v = i < joint.max_vel.size() && joint.max_vel[i] > 0 ? joint.max_vel[i] : dq_max_[i];
            target.max_vel.push_back(std::min<double>(v, dq_max_[i]) * velocity_scale_ / 100.0);
        }
        // Setting one kind of target clears the other, so OnMotionCommand leaves at most one
        // target active.
        joint_target_ = target;
        cartesian_target_.reset();
        break;
    }
    case code::kRtCartesian:
        if (!pose_finite)
            break;
        cartesian_target_ = CartesianTarget{
            Chain::FromPose(to_double(cart.pose)), kStreamedLinearSpeed, kStreamedAngularSpeed};
        joint_target_.reset();
        break;
    case code::kNrtCartesian:
    case code::kNrtSuperPrimitive:
        if (!pose_finite)
            break;
        // A non-positive speed limit in the command falls back to the defaults of 0.25 m/s and 1
        // rad/s.
        cartesian_target_ = CartesianTarget{Chain::FromPose(to_double(cart.pose)),
            cart.max_linear_vel > 0 ? static_cast<double>(cart.max_linear_vel) : kDefaultLinearSpeed,
            cart.max_angular_vel > 0 ? static_cast<double>(cart.max_angular_vel) : kDefaultAngularSpeed};
        joint_target_.reset();
        break;
    default: // IDLE, joint torque, plan and primitive modes: recorded, no motion
        break;
    }
}

void ArmState::Step(Clock::time_point now)
{
    // The first call only records the time and positions, since there is no interval to move over
    // yet.
    if (!last_step_) {
        last_step_ = now;
        q_at_last_step_ = q_;
        return;
    }
    const double dt = Seconds(now - *last_step_);
    // A repeated or earlier timestamp is skipped, which also keeps the velocity division below
    // away from zero.
    if (dt <= 0)
        return;

    if (joint_target_) {
        bool reached = true;
        for (size_t i = 0; i < q_.size(); ++i) {
            // Each joint moves at most max_vel·dt per step: with 0.3 rad remaining, 1 rad/s and dt
            // 0.1 it moves 0.1. The target is cleared once every joint is within 1e-9.
            const double remaining = joint_target_->position[i] - q_[i];
            const double cap = joint_target_->max_vel[i] * dt;
            q_[i] += std::clamp(remaining, -cap, cap);
            if (std::abs(joint_target_->position[i] - q_[i]) > 1e-9)
                reached = false;
        }
        if (reached)
            joint_target_.reset();
    }
    if (cartesian_target_) {
        // Each joint's step is capped at its velocity limit times dt. The Cartesian step sizes are
        // the target's speeds times dt.
        std::vector<double> caps(dq_max_);
        for (double& c : caps)
            c *= dt;
        const Eigen::Isometry3d tool = ToolFrame();
        q_ = chain_.StepTowards(q_, tool, cartesian_target_->pose, cartesian_target_->max_lin * dt,
            cartesian_target_->max_ang * dt, caps);
        const Eigen::Isometry3d now_pose = chain_.Flange(q_) * tool;
        // The rotation error is the angle of the target orientation times the current
        // orientation's inverse.
        Eigen::AngleAxisd error(cartesian_target_->pose.linear() * now_pose.linear().transpose());
        if ((cartesian_target_->pose.translation() - now_pose.translation()).norm() < kReachedPosition
            && std::abs(error.angle()) < kReachedAngle) {
            cartesian_target_.reset();
        }
    }
    // Velocities come from the whole displacement since the last step, so direct writes in the
    // real-time modes show up here as well.
    for (size_t i = 0; i < q_.size(); ++i)
        dq_[i] = (q_[i] - q_at_last_step_[i]) / dt;
    q_at_last_step_ = q_;
    last_step_ = now;

    StepGripper(dt);
    // A paused program never finishes here, whatever its end time.
    if (program_ && !program_->paused && !program_->finished && now >= program_->ends)
        program_->finished = true;
}

void ArmState::StepGripper(double dt)
{
    if (!gripper_.moving)
        return;
    const double before = gripper_.width;
    const double remaining = gripper_.target - before;
    const double cap = gripper_.speed * dt;
    double after = before + std::clamp(remaining, -cap, cap);
    // Closing onto the object: the fingers stop on it and press with the commanded force.
    const auto& object = gripper_.object_width;
    // Width 0.04, target 0, speed 0.05 and dt 0.1 give a step to 0.035. With an object of 0.036
    // this step crosses it, so the fingers stop at 0.036 and press with the target force.
    if (object && remaining < 0 && before >= *object && after <= *object) {
        gripper_.width = *object;
        gripper_.moving = false;
        gripper_.force = gripper_.target_force;
        return;
    }
    gripper_.width = after;
    gripper_.force = 0.0;
    // Within 1e-9 of the target, the width snaps to it exactly and the motion ends.
    if (std::abs(gripper_.target - after) < 1e-9) {
        gripper_.width = gripper_.target;
        gripper_.moving = false;
    }
}

// ---- status
// ---------------------------------------------------------------------------------------------------

bool ArmState::program_running() const
{
    // A set override decides alone, whether or not a program exists.
    if (program_override_)
        return *program_override_;
    return program_ && !program_->finished;
}

// E-stop or fault always makes the arm non-operational. A system override other than the two
// external-auto states leaves only board state 10 operational; otherwise the three listed board
// states are.
bool ArmState::Operational() const
{
    if (estop_ || fault_)
        return false;
    if (system_override_ && *system_override_ != code::kStoppedExternalAuto
        && *system_override_ != code::kWorkingExternalAuto) {
        return safety_board_ == 10; // REDUCED is operational whatever the system state
    }
    return safety_board_ == code::kBoardNormal || safety_board_ == 136 || safety_board_ == 10;
}

RealtimeSample ArmState::realtime_sample() const
{
    RealtimeSample s;
    s.program_running = program_running();
    s.timeliness_failed = timeliness_failed_;
    s.ctrl_mode = mode_;
    s.gripper_width = static_cast<float>(gripper_.width);
    s.gripper_force = static_cast<float>(gripper_.force);
    s.gripper_moving = gripper_.moving;
    return s;
}

StreamSample ArmState::stream_sample(Clock::time_point) const
{
    StreamSample s;
    bool moving = false;
    // The arm counts as moving when any joint speed exceeds 1e-6.
    for (double v : dq_)
        moving = moving || std::abs(v) > 1e-6;
    if (system_override_) {
        s.system_state = *system_override_;
    } else if (fault_) {
        s.system_state = code::kFaultExternalAuto;
    } else {
        s.system_state
            = (moving || program_running()) ? code::kWorkingExternalAuto : code::kStoppedExternalAuto;
    }
    s.safety_state = safety_board_;
    s.safety_inputs[code::kEstopInput] = estop_;
    s.safety_inputs[code::kEnablingButtonInput] = enabling_button_;
    s.digital_inputs = digital_inputs_;
    s.position = q_;
    s.velocity = dq_;
    // Torques are reported as zero and every joint's temperature as 30.
    s.torque.assign(q_.size(), 0.0);
    s.temperature.assign(q_.size(), 30.0);
    const Eigen::Isometry3d tool = ToolFrame();
    s.flange_pose = flange_pose();
    s.tcp_pose = Chain::ToPose(chain_.Flange(q_) * tool);
    Eigen::VectorXd qd(dq_.size());
    for (size_t i = 0; i < dq_.size(); ++i)
        qd[i] = dq_[i];
    // The TCP twist is the Jacobian at the tool point times the joint velocities.
    Eigen::Matrix<double, 6, 1> twist = chain_.Jacobian(q_, tool.translation()) * qd;
    for (int i = 0; i < 6; ++i)
        s.tcp_velocity[i] = twist[i];
    return s;
}

// Maps each device name to whether it is enabled.
std::map<std::string, bool> ArmState::devices() const
{
    std::map<std::string, bool> out;
    for (const auto& [name, device] : devices_)
        out[name] = device.enabled;
    return out;
}

// ---- knobs
// ----------------------------------------------------------------------------------------------------

void ArmState::SetEstopPressed(bool pressed)
{
    // Pressing forces the safety board to the category-1 stop, drops motion and finishes any
    // program. Releasing only clears the flag here and leaves the board state as it was.
    estop_ = pressed;
    if (pressed) {
        safety_board_ = code::kBoardCat1Stop;
        Halt();
        if (program_)
            program_->finished = true;
    }
}

void ArmState::SetFault(bool active, bool clearable)
{
    // The fault is recorded whether or not it is raised. Raising one halts motion and finishes any
    // program, but the mode is left unchanged.
    fault_ = active;
    fault_clearable_ = clearable;
    if (active) {
        Halt();
        if (program_)
            program_->finished = true;
    }
}

void ArmState::SetJointPositions(const std::vector<double>& positions)
{
    // A vector of the wrong size is ignored. The previous positions and velocities are reset as
    // well, so the next Step does not report the jump as motion.
    if (positions.size() != q_.size())
        return;
    q_ = positions;
    q_at_last_step_ = q_;
    dq_.assign(q_.size(), 0.0);
    Halt();
}

void ArmState::SetTool(const ToolData& tool)
{
    // The tool also replaces any stored tool of the same name.
    tool_ = tool;
    tools_[tool.name] = tool;
}

double ArmState::GripperParameter(const std::string& name, double fallback) const
{
    // The first parameter with this name is used only if it holds a double. An int or any other
    // type yields the fallback.
    for (const auto& [key, value] : devices_.at(kGripperDevice).params) {
        if (key == name) {
            if (auto* d = std::get_if<double>(&value))
                return *d;
        }
    }
    return fallback;
}

void ArmState::SetGripperParameter(const std::string& name, std::optional<double> value)
{
    auto& params = devices_[kGripperDevice].params;
    const auto it
        = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
    // nullopt removes the parameter. An existing parameter becomes a double in place, and a new
    // one is appended at the end, so the order of the other parameters is kept.
    if (!value) {
        if (it != params.end())
            params.erase(it);
    } else if (it != params.end()) {
        it->second = *value;
    } else {
        params.emplace_back(name, *value);
    }
}

void ArmState::SetGripperWidth(double width)
{
    // The width jumps at once and any finger motion ends; the force is left as it was.
    gripper_.width = width;
    gripper_.target = width;
    gripper_.moving = false;
}

} // namespace varnik::sim
