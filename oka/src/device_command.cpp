/*
 * Checks and packs device command values for the command procedure. A double must be finite and
 * within kMaxSendableMagnitude before it is narrowed to float. EncodeDeviceCommand applies that
 * check to each double while filling the three lists; CheckDeviceCommandValues runs it alone, so a
 * caller can refuse before any device call.
 */
#include "device_command.h"

#include <cmath>
#include <type_traits>
#include <variant>

#include "robot_checks.h"

namespace varnik::oka {

void CheckDeviceCommandValue(double value)
{
    // The refusal is worded under Device::Command whoever calls it, so a gripper's refusal of a
    // value reads as the device's.
    const OperationScope scope("Device", "Command");
    // NaN and the infinities would reach the device as such: no device reads them as a setting.
    scope.CheckFinite(value, "commands");
    // Checked before narrowing: converting a finite double beyond the float range is undefined, not a
    // dependable infinity.
    if (std::fabs(value) > kMaxSendableMagnitude) {
        scope.ThrowInvalidArgument("Input parameter [commands] holds a value outside the 32-bit float range");
    }
}

void CheckDeviceCommandValues(const std::map<std::string, Device::CommandValue>& commands)
{
    // Only doubles are checked; bool and int entries need no check.
    for (const auto& entry : commands) {
        if (const double* value = std::get_if<double>(&entry.second)) {
            CheckDeviceCommandValue(*value);
        }
    }
}

DeviceCommandSlots EncodeDeviceCommand(const std::map<std::string, Device::CommandValue>& commands)
{
    const OperationScope scope("Device", "Command");
    DeviceCommandSlots slots;
    slots.ints.reserve(commands.size());
    slots.floats.reserve(commands.size());
    slots.strings.reserve(commands.size());
    // Keys come in map order, e.g. {"a": true, "w": 0.5} gives ints [1, 0], floats [0, 0.5] and
    // strings ["a<bool>", "w<double>"].
    for (const auto& [key, value] : commands) {
        // std::visit would throw std::bad_variant_access on a valueless variant, so this turns
        // that case into the documented logic error first.
        if (value.valueless_by_exception()) {
            scope.ThrowLogicError("Input parameter [commands] contains unsupported data type");
        }
        std::visit(
            [&, &key = key](auto held) {
                using Held = decltype(held);
                if constexpr (std::is_same_v<Held, bool>) {
                    slots.ints.push_back(held ? 1 : 0);
                    slots.floats.push_back(0.0F);
                    slots.strings.push_back(key + "<bool>");
                } else if constexpr (std::is_same_v<Held, int>) {
                    slots.ints.push_back(held);
                    slots.floats.push_back(0.0F);
                    slots.strings.push_back(key + "<int>");
                } else {
                    // A throw here discards the partly filled slots, so no command goes out with
                    // only the earlier keys.
                    CheckDeviceCommandValue(held);
                    slots.ints.push_back(0);
                    slots.floats.push_back(static_cast<float>(held));
                    slots.strings.push_back(key + "<double>");
                }
            },
            value);
    }
    return slots;
}

} // namespace varnik::oka
