#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "oka_msgs/msg/RPCReply.h"
#include "oka_msgs/msg/RPCReplyPubSubTypes.h"
#include "oka_msgs/msg/RPCRequest.h"
#include "oka_msgs/msg/RPCRequestPubSubTypes.h"
#include "varnik/base/qel_state.h"
#include "varnik/middleware2/fastdds_rpc_client.h"
#include "varnik/middleware2/nodes.h"
#include "varnik/oka/data_types.h"

namespace varnik::oka_impl {

// The arm controller's operations service: one general remote call and typed calls that fill and read
// particular argument slots. Every call returns GENERAL_OK or GENERAL_FAULT and leaves its outputs as they
// were on failure.
class OperationsRPC {
public:
    using RpcClient = varnik::middleware2::FastDDSRpcClient<oka_msgs::msg::RPCRequestPubSubType,
        oka_msgs::msg::RPCReplyPubSubType>;
    using DeviceParamValue
        = std::variant<int, double, std::string, std::vector<double>, std::vector<std::string>>;

    OperationsRPC();
    OperationsRPC(const OperationsRPC&) = delete;
    OperationsRPC& operator=(const OperationsRPC&) = delete;
    virtual ~OperationsRPC();

    // Throws: runtime_error when a DDS entity cannot be created. The other members throw nothing.
    QelState Init(const varnik::middleware2::DefaultNode& node, const std::string& topic_suffix);

    QelState GeneralCall(uint16_t procedure_id, const std::string& long_string_arg,
        const std::vector<int32_t>& int_args, const std::vector<float>& float_args,
        const std::vector<std::string>& string_args, const std::string& file_arg);
    QelState SwitchCtrlMode(qel::ExtCtrlMode mode);
    QelState RequestStringList(uint16_t procedure_id, std::vector<std::string>& list);
    QelState UpdateTool(
        uint16_t procedure_id, const std::string& tool_name, const varnik::oka::ToolParams& tool_params);
    QelState RequestToolParams(
        const std::string& name, std::string& tool_name, varnik::oka::ToolParams& tool_params);
    QelState RequestToolPayloadCaliResult(varnik::oka::ToolParams& tool_params);
    QelState RequestRobotInfo(varnik::oka::RobotInfo& info);
    QelState RequestWorkCoordPose(const std::string& name, std::array<double, 7>& pose);
    QelState RequestFile(uint16_t procedure_id, const std::string& file_name, std::string& content);
    QelState RequestDeviceList(std::map<std::string, bool>& devices);
    QelState RequestServerVersion(std::string& version);
    QelState RequestDeviceParams(const std::string& device, std::map<std::string, DeviceParamValue>& params);
    QelState RequestReachability(const std::array<double, 7>& pose, const std::vector<double>& seed,
        bool option, std::pair<bool, std::vector<double>>& result);

    // Largest total of joints and external axes accepted in a robot-information reply.
    static constexpr int64_t kMaxDoF = 64;

    // The request/reply client, for reading back its endpoints; null before Init.
    const RpcClient* rpc() const { return rpc_client.get(); }

private:
    class Call;
    enum class Outcome { kAccepted, kNoReply, kRejected };

    // The one request/reply path: sends, waits up to the time-out and applies the acceptance rule
    // (success set, same procedure id). Logs the missing reply; the rejection is left to the caller.
    Outcome Exchange(Call& call);
    // Exchange, logging a rejection too: GENERAL_OK only for an accepted reply.
    QelState Perform(Call& call);

    std::shared_ptr<RpcClient> rpc_client;

    // The request and reply records of the call in progress. Each holds its bounded strings in place, about
    // a megabyte, so they are made once and reset for every call instead of being built per call.
    // call_mutex is held for a whole operation's use of them and taken before the request/reply client's
    // own lock.
    std::mutex call_mutex;
    std::unique_ptr<oka_msgs::msg::RPCRequest> call_request;
    std::unique_ptr<oka_msgs::msg::RPCReply> call_reply;
};

} // namespace varnik::oka_impl
