// Plans and primitives: the controller's named plans (listed, started, paused, resumed, stopped, stepped
// between breakpoints, their velocity scaled) and its named primitives, started with a parameter map
// sent as one command text.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "param_value_text.h"
#include "robot_impl.h"

namespace varnik::oka {

namespace {

// Percent.
constexpr unsigned int kMaxVelocityScale = 100;

// The controller acknowledges a start before the plan or primitive runs; a caller asking to block gets
// this much time for it to begin. Nothing is polled.
constexpr std::chrono::milliseconds kStartDelay{200};

int32_t ToInt(bool flag) { return flag ? 1 : 0; }

} // namespace

// ----- Facade -----

std::vector<std::string> Robot::plan_list() const { return pimpl_->plan_list(); }
PlanInfo Robot::plan_info() const { return pimpl_->plan_info(); }
void Robot::ExecutePlan(const std::string& plan_name, bool continue_exec, bool block_until_started)
{
    pimpl_->ExecutePlan(plan_name, continue_exec, block_until_started);
}
void Robot::ExecutePlan(unsigned int index, bool continue_exec, bool block_until_started)
{
    pimpl_->ExecutePlan(index, continue_exec, block_until_started);
}
void Robot::PausePlan(bool pause) { pimpl_->PausePlan(pause); }
void Robot::StopPlan() { pimpl_->StopPlan(); }
void Robot::SetBreakpointMode(bool is_enabled) { pimpl_->SetBreakpointMode(is_enabled); }
void Robot::StepBreakpoint() { pimpl_->StepBreakpoint(); }
void Robot::SetVelocityScale(unsigned int velocity_scale) { pimpl_->SetVelocityScale(velocity_scale); }
void Robot::ExecutePrimitive(const std::string& primitive_name,
    const std::map<std::string, ParamValue>& input_params, bool block_until_started)
{
    pimpl_->ExecutePrimitive(primitive_name, input_params, block_until_started);
}

// ----- Implementation -----

std::vector<std::string> Robot::Impl::plan_list() const
{
    const OperationScope scope("plan_list");
    std::vector<std::string> plans;
    scope.CheckReplied(client->operations_rpc.RequestStringList(procedure::kPlanList, plans));
    return plans;
}

PlanInfo Robot::Impl::plan_info() const
{
    const OperationScope scope("plan_info");
    RequireMode(scope, {Mode::NRT_PLAN_EXECUTION});
    PlanInfo plan;
    scope.CheckReplied(client->data_rpc.RequestPlanInfo(plan));
    return plan;
}

void Robot::Impl::ExecutePlan(const std::string& plan_name, bool continue_exec, bool block_until_started)
{
    const OperationScope scope("ExecutePlan");
    RequireMode(scope, {Mode::NRT_PLAN_EXECUTION});
    // The request's text slot ends at a NUL and at its capacity: a name cut there would start another plan.
    if (plan_name.find('\0') != std::string::npos) {
        scope.ThrowInvalidArgument("Input parameter [plan_name] contains a NUL character");
    }
    CheckTransmittable(scope, plan_name, "plan_name", "parameter");
    scope.CheckDelivered(client->operations_rpc.GeneralCall(
        procedure::kExecutePlan, plan_name, {ToInt(continue_exec)}, {}, {}, ""));
    if (block_until_started) {
        std::this_thread::sleep_for(kStartDelay);
    }
}

// The index refers to the list as the controller reports it now, so the list is fetched first, whatever
// the mode; the mode is checked by the start by name.
void Robot::Impl::ExecutePlan(unsigned int index, bool continue_exec, bool block_until_started)
{
    const std::vector<std::string> plans = plan_list();
    if (index >= plans.size()) {
        OperationScope("ExecutePlan")
            .ThrowInvalidArgument("Input parameter [index] is outside the valid range");
    }
    ExecutePlan(plans[index], continue_exec, block_until_started);
}

void Robot::Impl::PausePlan(bool pause)
{
    const OperationScope scope("PausePlan");
    RequireMode(scope, {Mode::NRT_PLAN_EXECUTION});
    if (pause) {
        if (!_IsQelOk(client->operations_rpc.GeneralCall(procedure::kPausePlan, "", {}, {}, {}, ""))) {
            scope.ThrowRuntimeError("Failed to execute pause request");
        }
    } else if (!_IsQelOk(client->operations_rpc.GeneralCall(procedure::kResumePlan, "", {}, {}, {}, ""))) {
        scope.ThrowRuntimeError("Failed to execute resume request");
    }
}

void Robot::Impl::StopPlan()
{
    const OperationScope scope("StopPlan");
    RequireMode(scope, {Mode::NRT_PLAN_EXECUTION});
    scope.CheckDelivered(client->operations_rpc.GeneralCall(procedure::kStopPlan, "", {}, {}, {}, ""));
}

void Robot::Impl::SetBreakpointMode(bool is_enabled)
{
    const OperationScope scope("SetBreakpointMode");
    RequireMode(scope, {Mode::NRT_PLAN_EXECUTION});
    scope.CheckDelivered(
        client->operations_rpc.GeneralCall(procedure::kBreakpointMode, "", {ToInt(is_enabled)}, {}, {}, ""));
}

void Robot::Impl::StepBreakpoint()
{
    const OperationScope scope("StepBreakpoint");
    RequireMode(scope, {Mode::NRT_PLAN_EXECUTION});
    scope.CheckDelivered(client->operations_rpc.GeneralCall(procedure::kStepBreakpoint, "", {}, {}, {}, ""));
}

void Robot::Impl::SetVelocityScale(unsigned int velocity_scale)
{
    const OperationScope scope("SetVelocityScale");
    RequireMode(scope, {Mode::NRT_PLAN_EXECUTION, Mode::NRT_PRIMITIVE_EXECUTION});
    if (velocity_scale > kMaxVelocityScale) {
        scope.ThrowInvalidArgument("Input parameter [velocity_scale] cannot exceed 100%");
    }
    scope.CheckDelivered(client->operations_rpc.GeneralCall(
        procedure::kVelocityScale, "", {static_cast<int32_t>(velocity_scale)}, {}, {}, ""));
}

// The command text is name(key = value, ...), keys in map order.
void Robot::Impl::ExecutePrimitive(const std::string& primitive_name,
    const std::map<std::string, ParamValue>& input_params, bool block_until_started)
{
    const OperationScope scope("ExecutePrimitive");
    RequireMode(scope, {Mode::NRT_PRIMITIVE_EXECUTION});
    if (!IsSendableName(primitive_name)) {
        scope.ThrowInvalidArgument(
            "Input parameter [primitive_name] contains whitespace, a control character or one of ,=()");
    }
    CheckSendableParams(scope, input_params, "input_params");
    const std::string command = primitive_name + "(" + ParamsToString(input_params) + ")";
    CheckTransmittable(scope, command, "input_params");
    scope.CheckDelivered(
        client->operations_rpc.GeneralCall(procedure::kExecutePrimitive, command, {}, {}, {}, ""));
    if (block_until_started) {
        std::this_thread::sleep_for(kStartDelay);
    }
}

} // namespace varnik::oka
