/*
 * Turns each member call into one text entry, such as "Brake(true)", built by the ArgText
 * overloads. The entry and the calling thread's id are appended under one mutex, so calls() and
 * threads() stay index-aligned. Getters go through Answer, which records the getter like a command
 * and then returns the configured field. Commands go straight through Call. The failure hook runs
 * only after the entry is stored, so a call that throws is still listed. The status, command,
 * settings and plan members all record; latest_stream_sample_time is the one that does not.
 */
#pragma once

// A stand-in for varnik::oka::Robot with the same member names: it records every call with its arguments
// and the calling thread, answers the getters from settable values, and throws a chosen exception from
// every call while `failure` is set. The paired operations are templates over the arm type, so
// ArmPair<FakeArm> runs exactly the code that RobotPair runs.
//
// Configure it before the pair runs and read it afterwards: the pair joins its threads before returning.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "varnik/oka/data_types.h"

namespace varnik::zolt::test {

using ParamValues = std::map<std::string, oka::ParamValue>;

// Text form of an argument, for comparing calls.
inline std::string ArgText(const std::string& value) { return value; }
// This non-template overload is an exact match and wins over the arithmetic template on a tie, so
// a bool prints as "true" or "false" rather than "1" or "0".
inline std::string ArgText(bool value) { return value ? "true" : "false"; }
// The enable_if keeps strings and containers out of this overload. Enums print as their underlying
// number, cast to long long, so they need no stream operator.
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T>>>
std::string ArgText(T value)
{
    std::ostringstream text;
    if constexpr (std::is_enum_v<T>) {
        text << static_cast<long long>(value);
    } else {
        // Default stream formatting keeps six significant digits, so 0.123456789 is recorded as
        // "0.123457", and calls differing beyond that compare equal.
        text << value;
    }
    return text.str();
}
// Shared by the vector and array overloads: elements are joined by commas inside brackets, e.g.
// {1.5, 2} gives "[1.5,2]" and an empty sequence gives "[]".
template <typename Sequence> std::string SequenceText(const Sequence& values)
{
    std::string text = "[";
    for (const auto& value : values) {
        // text.size() > 1 means something already follows the opening bracket, so only the first
        // element goes without a leading comma.
        text += (text.size() > 1 ? "," : "") + ArgText(value);
    }
    return text + "]";
}
template <typename T> std::string ArgText(const std::vector<T>& values) { return SequenceText(values); }
template <typename T, std::size_t N> std::string ArgText(const std::array<T, N>& values)
{
    return SequenceText(values);
}
// Digital outputs are written as port:value pairs in the map's ascending port order, e.g.
// {{2,true},{0,false}} gives "{0:false,2:true}".
inline std::string ArgText(const std::map<unsigned int, bool>& values)
{
    std::string text = "{";
    for (const auto& [port, value] : values) {
        text += (text.size() > 1 ? "," : "") + ArgText(port) + ":" + ArgText(value);
    }
    return text + "}";
}
// Only the parameter names are written, in sorted key order; the values are left out, so two calls
// that differ only in parameter values record the same text.
inline std::string ArgText(const ParamValues& values)
{
    std::string text = "{";
    for (const auto& entry : values) {
        text += (text.size() > 1 ? "," : "") + entry.first;
    }
    return text + "}";
}

// The answer fields and failure are plain members read without the mutex; only the call log and
// the thread log are guarded.
class FakeArm {
public:
    // Thrown (by calling it) from every call while set.
    std::function<void()> failure;

    // Getter answers.
    bool connected_answer = true;
    // With these defaults the arm reads as connected, stopped, operational, not busy, fault-free,
    // not reduced, with the estop released, the enabling button up and the mode IDLE.
    bool stopped_answer = true;
    bool operational_answer = true;
    bool busy_answer = false;
    bool fault_answer = false;
    bool reduced_answer = false;
    bool recovery_answer = false;
    bool estop_released_answer = true;
    bool enabling_button_answer = false;
    // Returned by ClearFault, so true reports the fault as cleared.
    bool clear_fault_answer = true;
    oka::Mode mode_answer = oka::Mode::IDLE;
    oka::RobotInfo info_answer{};
    oka::RobotStates states_answer{};
    oka::PlanInfo plan_info_answer{};
    std::vector<std::string> plan_list_answer{};
    ParamValues global_variables_answer{};
    ParamValues primitive_states_answer{};
    // Its size matches digital_inputs' return type; every input reads false by default.
    std::array<bool, 18> digital_inputs_answer{};
    // When the latest stream sample arrived; unset: at the moment of asking, as for an arm that streams.
    std::optional<std::chrono::steady_clock::time_point> stream_sample_time_answer;

    // Returns a copy taken under the lock, so a test may read it while worker threads are still
    // calling.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Entry i is the thread that made calls()[i], since both vectors are appended in the same
    // locked block.
    std::vector<std::thread::id> threads() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    // Empties both logs together so they stay aligned; the answer fields and failure keep their
    // values.
    void ClearCalls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        threads_.clear();
    }

    // ----- Status -----
    bool connected() const { return Answer("connected", connected_answer); }
    bool stopped() const { return Answer("stopped", stopped_answer); }
    bool operational() const { return Answer("operational", operational_answer); }
    bool busy() const { return Answer("busy", busy_answer); }
    bool fault() const { return Answer("fault", fault_answer); }
    bool reduced() const { return Answer("reduced", reduced_answer); }
    bool recovery() const { return Answer("recovery", recovery_answer); }
    bool estop_released() const { return Answer("estop_released", estop_released_answer); }
    bool enabling_button_pressed() const { return Answer("enabling_button_pressed", enabling_button_answer); }
    oka::Mode mode() const { return Answer("mode", mode_answer); }
    // Always answers READY; no field changes it.
    oka::OperationalStatus operational_status() const
    {
        return Answer("operational_status", oka::OperationalStatus::READY);
    }
    oka::RobotInfo info() const { return Answer("info", info_answer); }
    oka::RobotStates states() const { return Answer("states", states_answer); }
    // Always a single default-constructed event, so a caller sees a log that is not empty.
    std::vector<oka::RobotEvent> event_log() const
    {
        return Answer("event_log", std::vector<oka::RobotEvent>(1));
    }
    std::array<bool, 18> digital_inputs() const { return Answer("digital_inputs", digital_inputs_answer); }
    // Not recorded: a loop may poll it every cycle.
    std::optional<std::chrono::steady_clock::time_point> latest_stream_sample_time() const
    {
        // Never yields an empty optional: an unset answer reports now() on each call, so the
        // latest sample always looks zero time old; set a past time point to make it look old.
        return stream_sample_time_answer ? stream_sample_time_answer : std::chrono::steady_clock::now();
    }

    // ----- Control modes, enabling, stopping, recovery -----
    void SwitchMode(oka::Mode mode) { Call("SwitchMode", mode); }
    void Stop() { Call("Stop"); }
    void Enable() { Call("Enable"); }
    // Records the timeout and then returns clear_fault_answer; while failure is set the call
    // throws before returning.
    bool ClearFault(unsigned int timeout_sec)
    {
        Call("ClearFault", timeout_sec);
        return clear_fault_answer;
    }
    void Brake(bool engage) { Call("Brake", engage); }
    void RunAutoRecovery() { Call("RunAutoRecovery"); }

    // ----- Motion -----
    void StreamJointTorque(
        const std::vector<double>& torques, bool enable_gravity_comp, bool enable_soft_limits)
    {
        Call("StreamJointTorque", torques, enable_gravity_comp, enable_soft_limits);
    }
    void StreamJointPosition(const std::vector<double>& positions, const std::vector<double>& velocities,
        const std::vector<double>& accelerations)
    {
        Call("StreamJointPosition", positions, velocities, accelerations);
    }
    void StreamCartesianMotionForce(const std::array<double, 7>& pose, const std::array<double, 6>& wrench,
        const std::array<double, 6>& velocity, const std::array<double, 6>& acceleration)
    {
        Call("StreamCartesianMotionForce", pose, wrench, velocity, acceleration);
    }
    void SendJointPosition(const std::vector<double>& positions, const std::vector<double>& velocities,
        const std::vector<double>& max_vel, const std::vector<double>& max_acc)
    {
        Call("SendJointPosition", positions, velocities, max_vel, max_acc);
    }
    void SendCartesianMotionForce(const std::array<double, 7>& pose, const std::array<double, 6>& wrench,
        const std::array<double, 6>& velocity, double max_linear_vel, double max_angular_vel,
        double max_linear_acc, double max_angular_acc)
    {
        Call("SendCartesianMotionForce", pose, wrench, velocity, max_linear_vel, max_angular_vel,
            max_linear_acc, max_angular_acc);
    }

    // ----- Settings -----
    void SetJointImpedance(const std::vector<double>& K_q, const std::vector<double>& Z_q)
    {
        Call("SetJointImpedance", K_q, Z_q);
    }
    void SetMaxContactTorque(const std::vector<double>& max_torques)
    {
        Call("SetMaxContactTorque", max_torques);
    }
    void SetJointInertiaScale(const std::vector<double>& inertia_scales)
    {
        Call("SetJointInertiaScale", inertia_scales);
    }
    void SetCartesianImpedance(const std::array<double, 6>& K_x, const std::array<double, 6>& Z_x)
    {
        Call("SetCartesianImpedance", K_x, Z_x);
    }
    void SetMaxContactWrench(const std::array<double, 6>& max_wrench)
    {
        Call("SetMaxContactWrench", max_wrench);
    }
    void SetNullSpacePosture(const std::vector<double>& ref_positions)
    {
        Call("SetNullSpacePosture", ref_positions);
    }
    void SetNullSpaceObjectives(
        double linear_manipulability, double angular_manipulability, double ref_positions_tracking)
    {
        Call("SetNullSpaceObjectives", linear_manipulability, angular_manipulability, ref_positions_tracking);
    }
    void SetForceControlAxis(
        const std::array<bool, 6>& enabled_axes, const std::array<double, 3>& max_linear_vel)
    {
        Call("SetForceControlAxis", enabled_axes, max_linear_vel);
    }
    void SetForceControlFrame(oka::CoordType root_coord, const std::array<double, 7>& T_in_root)
    {
        Call("SetForceControlFrame", root_coord, T_in_root);
    }
    void SetPassiveForceControl(bool is_enabled) { Call("SetPassiveForceControl", is_enabled); }
    void SetDigitalOutputs(const std::map<unsigned int, bool>& digital_outputs)
    {
        Call("SetDigitalOutputs", digital_outputs);
    }
    void LockExternalAxes(bool lock) { Call("LockExternalAxes", lock); }
    void SyncWithPositioner(bool sync) { Call("SyncWithPositioner", sync); }

    // ----- Plans and primitives -----
    std::vector<std::string> plan_list() const { return Answer("plan_list", plan_list_answer); }
    oka::PlanInfo plan_info() const { return Answer("plan_info", plan_info_answer); }
    // Both ExecutePlan overloads record under the same name, so the name and the index forms
    // differ only in the first argument's text, e.g. index 2 with false, true gives
    // "ExecutePlan(2,false,true)".
    void ExecutePlan(const std::string& plan_name, bool continue_exec, bool block_until_started)
    {
        Call("ExecutePlan", plan_name, continue_exec, block_until_started);
    }
    void ExecutePlan(unsigned int index, bool continue_exec, bool block_until_started)
    {
        Call("ExecutePlan", index, continue_exec, block_until_started);
    }
    void PausePlan(bool pause) { Call("PausePlan", pause); }
    void StopPlan() { Call("StopPlan"); }
    void SetBreakpointMode(bool is_enabled) { Call("SetBreakpointMode", is_enabled); }
    void StepBreakpoint() { Call("StepBreakpoint"); }
    void SetVelocityScale(unsigned int velocity_scale) { Call("SetVelocityScale", velocity_scale); }
    void ExecutePrimitive(
        const std::string& primitive_name, const ParamValues& input_params, bool block_until_started)
    {
        // Only the input parameter names appear in the record.
        Call("ExecutePrimitive", primitive_name, input_params, block_until_started);
    }

    // ----- Global variables and primitive states -----
    ParamValues global_variables() const { return Answer("global_variables", global_variables_answer); }
    void SetGlobalVariables(const ParamValues& global_vars) { Call("SetGlobalVariables", global_vars); }
    ParamValues primitive_states() const { return Answer("primitive_states", primitive_states_answer); }

private:
    // The fold appends each argument after the current separator, which is empty for the first
    // argument and "," afterwards, e.g. "SetPassiveForceControl(true)"; a call with no arguments
    // gives "Stop()". The text is built before the lock is taken.
    template <typename... Args> void Call(const std::string& name, const Args&... args) const
    {
        std::string text = name + "(";
        std::string separator;
        ((text += separator + ArgText(args), separator = ","), ...);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(text + ")");
            threads_.push_back(std::this_thread::get_id());
        }
        // Runs after the lock is released, so a hook that itself reads calls() or threads() does
        // not deadlock.
        if (failure) {
            failure();
        }
    }

    // Records the getter as "name()" before returning, so getters appear in calls() and also throw
    // while failure is set.
    template <typename T> T Answer(const std::string& name, const T& answer) const
    {
        Call(name);
        return answer;
    }

    // Mutable so that the const getters can still record their calls.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
    mutable std::vector<std::thread::id> threads_;
};

} // namespace varnik::zolt::test
