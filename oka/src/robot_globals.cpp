// Global variables and primitive states: read and written as "name = value text", in every control mode.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "param_value_text.h"
#include "robot_impl.h"

namespace varnik::oka {

namespace {

// The controller may send a primitive-state list while it is rewriting it; such a list has empty lines.
// It is asked again at once, up to this many requests in all.
constexpr int kMaxPrimitiveStateRequests = 6;

bool HasEmptyLine(const std::vector<std::string>& lines)
{
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.empty(); });
}

} // namespace

// ----- Facade -----

std::map<std::string, ParamValue> Robot::global_variables() const { return pimpl_->global_variables(); }
void Robot::SetGlobalVariables(const std::map<std::string, ParamValue>& global_vars)
{
    pimpl_->SetGlobalVariables(global_vars);
}
std::map<std::string, ParamValue> Robot::primitive_states() const { return pimpl_->primitive_states(); }

// ----- Implementation -----

std::map<std::string, ParamValue> Robot::Impl::global_variables() const
{
    const OperationScope scope("global_variables");
    std::vector<std::string> lines;
    scope.CheckReplied(client->operations_rpc.RequestStringList(procedure::kGlobalVariableList, lines));
    return LinesToParams(lines);
}

// Only existing variables are assigned: all names are checked against the controller's list before
// anything is written. The values' types are the controller's affair.
void Robot::Impl::SetGlobalVariables(const std::map<std::string, ParamValue>& global_vars)
{
    const OperationScope scope("SetGlobalVariables");
    if (global_vars.empty()) {
        scope.ThrowLengthError("Input map [global_vars] is empty");
    }
    CheckSendableParams(scope, global_vars, "global_vars");
    const std::map<std::string, ParamValue> existing = global_variables();
    for (const auto& entry : global_vars) {
        if (existing.count(entry.first) == 0) {
            scope.ThrowInvalidArgument("The specified global variable [" + entry.first + "] does not exist");
        }
    }
    const std::string assignments = ParamsToString(global_vars);
    CheckTransmittable(scope, assignments, "global_vars");
    scope.CheckDelivered(client->operations_rpc.GeneralCall(
        procedure::kGlobalVariableAssignment, assignments, {}, {}, {}, ""));
}

// A list with an empty line is incomplete and asked for again; the reply to the last allowed request
// still counts when it is whole.
std::map<std::string, ParamValue> Robot::Impl::primitive_states() const
{
    const OperationScope scope("primitive_states");
    for (int request = 1;; ++request) {
        std::vector<std::string> lines;
        scope.CheckReplied(client->data_rpc.RequestPtStates(lines));
        if (!HasEmptyLine(lines)) {
            return LinesToParams(lines);
        }
        if (request == kMaxPrimitiveStateRequests) {
            scope.ThrowRuntimeError("Still received corrupted data after several attempts");
        }
    }
}

} // namespace varnik::oka
