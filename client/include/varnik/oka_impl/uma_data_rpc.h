#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varnik/base/qel_state.h"
#include "varnik/middleware2/fastdds_rpc_client.h"
#include "varnik/middleware2/nodes.h"
#include "varnik/oka/data_types.h"
#include "varnik_uma_msgs/msg/RPCReply.h"
#include "varnik_uma_msgs/msg/RPCReplyPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCRequest.h"
#include "varnik_uma_msgs/msg/RPCRequestPubSubTypes.h"

namespace varnik::oka_impl {

// Remote calls of the arm's data service: primitive states, plan information, manipulability.
class UMADataRpc {
public:
    using RpcClient = varnik::middleware2::FastDDSRpcClient<varnik_uma_msgs::msg::RPCRequestPubSubType,
        varnik_uma_msgs::msg::RPCReplyPubSubType>;

    UMADataRpc() = default;
    UMADataRpc(const UMADataRpc&) = delete;
    UMADataRpc& operator=(const UMADataRpc&) = delete;
    virtual ~UMADataRpc() = default;

    // Throws: runtime_error when a DDS entity cannot be created. The other members throw nothing.
    QelState Init(const varnik::middleware2::DefaultNode& node, const std::string& topic_suffix);

    QelState RequestStringList(uint16_t request_id, std::vector<std::string>& list);
    QelState RequestPtStates(std::vector<std::string>& list);
    QelState RequestPlanInfo(varnik::oka::PlanInfo& info);
    QelState RequestManipulability(std::array<double, 3>& first, std::array<double, 3>& second);

    // The request/reply client, for reading back its endpoints; null before Init.
    const RpcClient* rpc() const { return rpc_client.get(); }

private:
    // Sends one request; true when an accepted reply (success, same id) is in `reply`. Logs the failures.
    bool Exchange(uint16_t request_id, varnik_uma_msgs::msg::RPCReply& reply);

    std::shared_ptr<RpcClient> rpc_client;
};

} // namespace varnik::oka_impl
