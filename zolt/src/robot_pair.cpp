// Construction and lifetime of the pair, and the facade's forwarding to the implementation (arm_pair.h and
// its operation files do the work).

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

#include "robot_pair_impl.h"

namespace varnik::zolt {

using oka::Mode;
using ParamValues = RobotPair::ParamValues;
// Every per-arm value is a std::pair: `first` belongs to the arm of robots_sn.first and `second`
// to the other. The forwarders below pass these pairs on and return them unchanged.
template <typename T> using PerArm = std::pair<T, T>;

// ----- Construction and lifetime -----

// Both robots connect at once, each on a thread of its own; a connection takes seconds. A robot is stored
// only once its constructor has returned. When the first arm fails, the second arm's attempt still runs to
// its end before the error leaves, and a robot that did connect goes with this implementation.
void RobotPair::Impl::Init(const std::pair<std::string, std::string>& robots_sn,
    const std::pair<std::array<double, 3>, std::array<double, 3>>& world_translations,
    const std::vector<std::string>& network_interface_whitelist)
{
    // Every world-frame state and target passes through the translations: one that is not a number would
    // turn them all into NaN. Refused before any arm is connected.
    for (const auto* translation : {&world_translations.first, &world_translations.second}) {
        // std::isfinite refuses infinities as well as NaN. So {0.0, inf, 0.0} for either arm gets
        // the same invalid_argument as a NaN, and nothing has been logged or connected yet.
        for (const double value : *translation) {
            if (!std::isfinite(value)) {
                throw std::invalid_argument(std::string("[") + kRobotPairScope
                    + "] Input parameter [translations_in_world] holds a value that is not a number or "
                      "infinite");
            }
        }
    }
    // The banner and the connecting line are written only once both translations have passed the
    // check above, so a refused input leaves no start banner in the log.
    spdlog::info("| | | | | | | | | |  Varnik ZOLT {}  | | | | | | | | | |", kZoltVersion);
    spdlog::info("[varnik::zolt::RobotPair] Connecting to robot pair [{}]-[{}] ...", robots_sn.first,
        robots_sn.second);
    // The lambda runs once per arm, with `of` selecting that arm's half of each pair.
    // of(robots_sn) is its serial number and of(*this) is its robot slot, so one body serves both
    // arms.
    dispatch::InParallel<Catch<Invalid, Logic, Runtime>>(kRobotPairScope, [&](auto of) {
        // The robot is held by a shared_ptr because instances() hands the same objects out.
        // SelfCollisionMonitor keeps these shares, so a robot can outlive this pair. The network
        // interface whitelist is the same for both arms.
        of(*this) = std::make_shared<oka::Robot>(of(robots_sn), network_interface_whitelist, false, false);
    });
    // Reached only when the parallel connection returned without throwing. After a failed
    // connection the translations keep their default values, and the error leaves Init before this
    // assignment.
    translations_in_world = world_translations;
}

// Only this implementation's shares are released after this line. A robot still shared elsewhere,
// such as by a running collision monitor, stays connected after the exit line.
RobotPair::Impl::~Impl() { spdlog::info(">>>>> Varnik ZOLT exited <<<<<"); }

// The implementation is created empty first and connected afterwards. If Init throws, pimpl_ is
// already a constructed member, so it is destroyed as the exception leaves. The exit line is then
// logged even though the pair never became usable.
RobotPair::RobotPair(const std::pair<std::string, std::string>& robots_sn,
    const std::pair<std::array<double, 3>, std::array<double, 3>>& translations_in_world,
    const std::vector<std::string>& network_interface_whitelist)
    : pimpl_(std::make_unique<Impl>())
{
    // Any exception from Init, including a refused translation, leaves this constructor unchanged.
    // No RobotPair object exists after it.
    pimpl_->Init(robots_sn, translations_in_world, network_interface_whitelist);
}

// Defined here rather than in the header because destroying the unique_ptr needs Impl to be a
// complete type, which it is only in this file.
RobotPair::~RobotPair() = default;

// ----- Getters -----

bool RobotPair::connected() const { return pimpl_->connected(); }
// The getters with a single bool answer for the pair as a whole. The PerArm ones below report each
// arm separately in the same first/second order.
bool RobotPair::stopped() const { return pimpl_->stopped(); }
bool RobotPair::operational() const { return pimpl_->operational(); }
bool RobotPair::busy() const { return pimpl_->busy(); }
bool RobotPair::fault() const { return pimpl_->fault(); }
PerArm<bool> RobotPair::which_busy() const { return pimpl_->which_busy(); }
PerArm<bool> RobotPair::which_fault() const { return pimpl_->which_fault(); }
PerArm<bool> RobotPair::reduced() const { return pimpl_->reduced(); }
PerArm<bool> RobotPair::recovery() const { return pimpl_->recovery(); }
PerArm<bool> RobotPair::estop_released() const { return pimpl_->estop_released(); }
PerArm<bool> RobotPair::enabling_button_pressed() const { return pimpl_->enabling_button_pressed(); }
PerArm<Mode> RobotPair::mode() const { return pimpl_->mode(); }
PerArm<oka::OperationalStatus> RobotPair::operational_status() const { return pimpl_->operational_status(); }
PerArm<oka::RobotInfo> RobotPair::info() const { return pimpl_->info(); }
PerArm<oka::RobotStates> RobotPair::states() const { return pimpl_->states(); }
PerArm<std::vector<oka::RobotEvent>> RobotPair::event_log() const { return pimpl_->event_log(); }
// Eighteen digital inputs per arm, indexed from 0 in the std::array.
PerArm<std::array<bool, 18>> RobotPair::digital_inputs() const { return pimpl_->digital_inputs(); }
// Returns the shared_ptrs themselves. A caller that keeps them keeps the robots alive past this
// RobotPair, which is how SelfCollisionMonitor obtains its robots.
PerArm<std::shared_ptr<oka::Robot>> RobotPair::instances() const { return pimpl_->instances(); }

// ----- In sequence -----

void RobotPair::Enable() { pimpl_->Enable(); }
// The methods under "In sequence" and "In parallel" only forward. How the two arms are ordered or
// dispatched is decided in the implementation, not here.
void RobotPair::Brake(bool engage) { pimpl_->Brake(engage); }
PerArm<oka::PlanInfo> RobotPair::plan_info() const { return pimpl_->plan_info(); }
PerArm<std::vector<std::string>> RobotPair::plan_list() const { return pimpl_->plan_list(); }
void RobotPair::SetBreakpointMode(PerArm<bool> is_enabled) { pimpl_->SetBreakpointMode(is_enabled); }
void RobotPair::StepBreakpoint(PerArm<bool> selected) { pimpl_->StepBreakpoint(selected); }
void RobotPair::SetVelocityScale(PerArm<unsigned int> velocity_scale)
{
    pimpl_->SetVelocityScale(velocity_scale);
}
void RobotPair::LockExternalAxes(PerArm<bool> lock) { pimpl_->LockExternalAxes(lock); }
void RobotPair::SyncWithPositioner(PerArm<bool> sync) { pimpl_->SyncWithPositioner(sync); }

void RobotPair::StreamJointTorque(const PerArm<std::vector<double>>& torques,
    PerArm<bool> enable_gravity_comp, PerArm<bool> enable_soft_limits)
{
    pimpl_->StreamJointTorque(torques, enable_gravity_comp, enable_soft_limits);
}

void RobotPair::StreamJointPosition(const PerArm<std::vector<double>>& positions,
    const PerArm<std::vector<double>>& velocities, const PerArm<std::vector<double>>& accelerations)
{
    pimpl_->StreamJointPosition(positions, velocities, accelerations);
}

void RobotPair::StreamCartesianMotionForce(const PerArm<std::array<double, 7>>& pose,
    const PerArm<std::array<double, 6>>& wrench, const PerArm<std::array<double, 6>>& velocity,
    const PerArm<std::array<double, 6>>& acceleration)
{
    pimpl_->StreamCartesianMotionForce(pose, wrench, velocity, acceleration);
}

// ----- In parallel -----

PerArm<bool> RobotPair::ClearFault(unsigned int timeout_sec) { return pimpl_->ClearFault(timeout_sec); }
// Stop and StopPlan each come in two overloads: one takes a per-arm selection and one takes no
// argument. Each forwards to the overload of the same shape.
void RobotPair::Stop(PerArm<bool> selected) { pimpl_->Stop(selected); }
void RobotPair::Stop() { pimpl_->Stop(); }
void RobotPair::RunAutoRecovery() { pimpl_->RunAutoRecovery(); }
void RobotPair::SwitchMode(const PerArm<Mode>& modes) { pimpl_->SwitchMode(modes); }
// This overload takes a single Mode instead of a pair and forwards it unchanged.
void RobotPair::SwitchMode(Mode mode) { pimpl_->SwitchMode(mode); }
void RobotPair::SetGlobalVariables(const PerArm<ParamValues>& global_vars)
{
    pimpl_->SetGlobalVariables(global_vars);
}
PerArm<ParamValues> RobotPair::global_variables() const { return pimpl_->global_variables(); }
PerArm<ParamValues> RobotPair::primitive_states() const { return pimpl_->primitive_states(); }

void RobotPair::ExecutePlan(PerArm<unsigned int> indices, bool continue_exec, bool block_until_started)
{
    pimpl_->ExecutePlan(indices, continue_exec, block_until_started);
}

// ExecutePlan exists by index and by name. Both pass continue_exec and block_until_started through
// untouched.
void RobotPair::ExecutePlan(const PerArm<std::string>& names, bool continue_exec, bool block_until_started)
{
    pimpl_->ExecutePlan(names, continue_exec, block_until_started);
}

void RobotPair::PausePlan(PerArm<bool> pause) { pimpl_->PausePlan(pause); }
void RobotPair::StopPlan(PerArm<bool> selected) { pimpl_->StopPlan(selected); }
void RobotPair::StopPlan() { pimpl_->StopPlan(); }

void RobotPair::ExecutePrimitive(const PerArm<std::string>& primitive_names,
    const PerArm<ParamValues>& input_params, bool block_until_started)
{
    pimpl_->ExecutePrimitive(primitive_names, input_params, block_until_started);
}

void RobotPair::SendJointPosition(const PerArm<std::vector<double>>& positions,
    const PerArm<std::vector<double>>& velocities, const PerArm<std::vector<double>>& max_vel,
    const PerArm<std::vector<double>>& max_acc)
{
    pimpl_->SendJointPosition(positions, velocities, max_vel, max_acc);
}

void RobotPair::SendCartesianMotionForce(const PerArm<std::array<double, 7>>& poses,
    const PerArm<std::array<double, 6>>& wrenches, const PerArm<std::array<double, 6>>& velocities,
    PerArm<double> max_linear_vel, PerArm<double> max_angular_vel, PerArm<double> max_linear_acc,
    PerArm<double> max_angular_acc)
{
    pimpl_->SendCartesianMotionForce(
        poses, wrenches, velocities, max_linear_vel, max_angular_vel, max_linear_acc, max_angular_acc);
}

void RobotPair::SetJointImpedance(
    const PerArm<std::vector<double>>& K_q, const PerArm<std::vector<double>>& Z_q)
{
    pimpl_->SetJointImpedance(K_q, Z_q);
}

void RobotPair::SetMaxContactTorque(const PerArm<std::vector<double>>& max_torques)
{
    pimpl_->SetMaxContactTorque(max_torques);
}

void RobotPair::SetJointInertiaScale(const PerArm<std::vector<double>>& inertia_scales)
{
    pimpl_->SetJointInertiaScale(inertia_scales);
}

void RobotPair::SetCartesianImpedance(
    const PerArm<std::array<double, 6>>& K_x, const PerArm<std::array<double, 6>>& Z_x)
{
    pimpl_->SetCartesianImpedance(K_x, Z_x);
}

void RobotPair::SetMaxContactWrench(const PerArm<std::array<double, 6>>& max_wrench)
{
    pimpl_->SetMaxContactWrench(max_wrench);
}

void RobotPair::SetNullSpacePosture(const PerArm<std::vector<double>>& ref_positions)
{
    pimpl_->SetNullSpacePosture(ref_positions);
}

void RobotPair::SetNullSpaceObjectives(PerArm<double> linear_manipulability,
    PerArm<double> angular_manipulability, PerArm<double> ref_positions_tracking)
{
    pimpl_->SetNullSpaceObjectives(linear_manipulability, angular_manipulability, ref_positions_tracking);
}

void RobotPair::SetForceControlAxis(
    const PerArm<std::array<bool, 6>>& enabled_axes, const PerArm<std::array<double, 3>>& max_linear_vel)
{
    pimpl_->SetForceControlAxis(enabled_axes, max_linear_vel);
}

void RobotPair::SetForceControlFrame(
    PerArm<oka::CoordType> root_coord, const PerArm<std::array<double, 7>>& T_in_root)
{
    pimpl_->SetForceControlFrame(root_coord, T_in_root);
}

void RobotPair::SetPassiveForceControl(PerArm<bool> is_enabled)
{
    pimpl_->SetPassiveForceControl(is_enabled);
}

void RobotPair::SetDigitalOutputs(const PerArm<std::map<unsigned int, bool>>& digital_outputs)
{
    pimpl_->SetDigitalOutputs(digital_outputs);
}

} // namespace varnik::zolt
