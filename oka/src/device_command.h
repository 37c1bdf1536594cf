#pragma once

// How a device command map travels in the argument slots of the command procedure: one entry per key, in
// key order, at the same position of three lists. A bool or int puts its value in the integers and 0 in the
// reals, a double its value (as a 32-bit float) in the reals and 0 in the integers; the string names the key
// and, after it, how the controller is to read the value: "<bool>", "<int>" or "<double>".

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "varnik/oka/device.h"

namespace varnik::oka {

struct DeviceCommandSlots {
    std::vector<int32_t> ints;
    std::vector<float> floats;
    std::vector<std::string> strings;
};

// Whether a double can go out as a command value: std::invalid_argument "[varnik::oka::Device::Command]
// Input parameter [commands] holds a value that is not a number or infinite" for NaN or an infinity, and
// "... holds a value outside the 32-bit float range" for a finite double that becomes infinite as a float
// (the controller would read a different command).
void CheckDeviceCommandValue(double value);
// The same for every double of the map, in key order. Lets a caller that words the device's other refusals
// in its own terms refuse an unsendable value in the device's words, before calling Command.
void CheckDeviceCommandValues(const std::map<std::string, Device::CommandValue>& commands);

// Throws std::logic_error "[varnik::oka::Device::Command] Input parameter [commands] contains unsupported
// data type" for a value that holds no alternative, and CheckDeviceCommandValue's refusals for a double.
DeviceCommandSlots EncodeDeviceCommand(const std::map<std::string, Device::CommandValue>& commands);

} // namespace varnik::oka
