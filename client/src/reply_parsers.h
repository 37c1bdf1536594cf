#pragma once

// What the client reads out of the controller's replies, kept apart from the exchange so that any reply
// content, however malformed, can be fed to it directly (tests and fuzz targets). A reply that does not
// have the expected shape fails the call after one log line and leaves the caller's output as it was.

#include <optional>
#include <string>
#include <vector>

#include "oka_msgs/msg/RPCReply.h"
#include "varnik/base/qel_state.h"
#include "varnik/oka/data_types.h"
#include "varnik/oka_impl/operations_rpc.h"

namespace varnik::oka_impl {

// The robot information in an accepted reply to the robot-information procedure: the information string,
// the axis counts and the flag from the first string and four integers, and DoF values for each of the four
// limit blocks. `info` is written only when everything fits.
QelState ParseRobotInfo(const oka_msgs::msg::RPCReply& reply, varnik::oka::RobotInfo& info);

// One device parameter's value in an accepted reply, from the first non-empty container in the order
// integers, floats, strings. kNone when all three are empty (the parameter is left out); kUnsupported for
// more than one integer, which fails the whole request.
enum class DeviceParamParse { kValue, kNone, kUnsupported };
DeviceParamParse ParseDeviceParamValue(
    const oka_msgs::msg::RPCReply& reply, std::optional<OperationsRPC::DeviceParamValue>& value);

// The plan information from the data service's eight texts: six texts, a real and an integer flag.
// `info` is written only when both numbers read.
QelState ParsePlanInfo(std::vector<std::string> texts, varnik::oka::PlanInfo& info);

} // namespace varnik::oka_impl
