#pragma once

// The gripper's value rules, apart from any connection so that a table test reaches them.

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>

#include "device_command.h"
#include "robot_checks.h"
#include "varnik/oka/data_types.h"
#include "varnik/oka/device.h"

namespace varnik::oka {

// Commanded values stay this far inside their limits: a gripper asked for exactly its limit may report the
// target as unreachable.
inline constexpr double kGripperLimitMargin = 1e-4;

// The value sent for an accepted `value` between `lower` and `upper`: pulled the margin inside the limits
// (lower pull first, the upper one last), then kept within [lower, upper] itself, which the pull alone
// misses when the limits lie less than the margin apart.
inline double PullInsideLimits(double value, double lower, double upper) noexcept
{
    const double pulled = std::min(upper - kGripperLimitMargin, std::max(lower + kGripperLimitMargin, value));
    return std::max(lower, std::min(upper, pulled));
}

// Where each limit comes from in the gripper device's parameters, in the order they are read.
struct GripperLimitSource {
    const char* parameter;
    double GripperParams::*field;
};
inline constexpr GripperLimitSource kGripperLimitSources[] = {
    {"maxWidth", &GripperParams::max_width},
    {"minWidth", &GripperParams::min_width},
    {"maxForce", &GripperParams::max_force},
    {"minForce", &GripperParams::min_force},
    {"maxVel", &GripperParams::max_vel},
    {"minVel", &GripperParams::min_vel},
};

// Reads the six limits in order, storing each as soon as it is read, and stops at the first that is
// missing, not a real (an integer included) or not finite. True when all six were read; the limits read
// before a failing one stay stored.
inline bool ReadGripperLimits(
    const std::map<std::string, Device::ParamValue>& device_params, GripperParams& params)
{
    for (const auto& source : kGripperLimitSources) {
        const auto found = device_params.find(source.parameter);
        const double* limit = found == device_params.end() ? nullptr : std::get_if<double>(&found->second);
        if (limit == nullptr || !std::isfinite(*limit)) {
            return false;
        }
        params.*source.field = *limit;
    }
    return true;
}

// Runs a device call for the enabled gripper `name` and reports its failure in the command's own words,
// the first matching kind applying: std::invalid_argument "Gripper [name] does not exist", any other
// std::logic_error "Gripper [name] is not enabled yet", std::runtime_error "Failed to deliver the request".
template <typename Call>
void TranslateDeviceFailure(const OperationScope& scope, const std::string& name, Call&& call)
{
    try {
        call();
    } catch (const std::invalid_argument&) {
        scope.ThrowInvalidArgument("Gripper [" + name + "] does not exist");
    } catch (const std::logic_error&) {
        scope.ThrowLogicError("Gripper [" + name + "] is not enabled yet");
    } catch (const std::runtime_error&) {
        scope.ThrowRuntimeError(kNotDeliveredSentence);
    }
}

// Hands `commands` to `command` (the device's Command for the enabled gripper `name`), its failures
// translated as above. A value the device would refuse to send (not a number, infinite, beyond the float
// range) is refused first, in the device's own words: worded as "does not exist" it would send the caller
// looking for the wrong fault.
template <typename Command>
void SendGripperCommand(const OperationScope& scope, const std::string& name,
    const std::map<std::string, Device::CommandValue>& commands, Command&& command)
{
    CheckDeviceCommandValues(commands);
    TranslateDeviceFailure(scope, name, [&] { command(commands); });
}

} // namespace varnik::oka
