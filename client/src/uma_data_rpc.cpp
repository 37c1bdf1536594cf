/*
 * Requests data from the data service, one request id per call. Each Exchange builds a fresh
 * request that carries only the id, waits for the matching reply, and accepts it only when it
 * reports success under the same id. Lists are returned as they arrive, plan information goes
 * through ParsePlanInfo, and manipulability takes two groups of three floats from a fixed-length
 * reply. No request record is shared between calls, so no lock is taken here.
 */
#include "varnik/oka_impl/uma_data_rpc.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "reply_parsers.h"
#include "varnik/oka_impl/remote_ids.h"

namespace varnik::oka_impl {

namespace {

// Init appends the caller's suffix to this prefix.
const std::string kDataRpcTopicPrefix = "varnik_uma/non_stream_rpc/";
// Seconds that SendRequestAndGetReply waits before Exchange gives up.
constexpr double kReplyTimeoutSec = 2.0;

// Minimum reply length for manipulability: the eight floats cover indices 0 to 7, the highest read
// being 7.
constexpr size_t kManipulabilityFloats = 8;

} // namespace

QelState UMADataRpc::Init(const varnik::middleware2::DefaultNode& node, const std::string& topic_suffix)
{
    const std::string topic = kDataRpcTopicPrefix + topic_suffix;
    spdlog::debug("[varnik::oka::Robot] Creating RPC client on topic: {}", topic);
    // A reply under another request id answers some other call: the call waits on for its own.
    rpc_client = std::make_shared<RpcClient>(node.participant(), topic,
        [](const varnik_uma_msgs::msg::RPCRequest& request, const varnik_uma_msgs::msg::RPCReply& reply) {
            return reply.request_id() == request.request_id();
        });
    return _MakeQelState(GENERAL_OK);
}

bool UMADataRpc::Exchange(uint16_t request_id, varnik_uma_msgs::msg::RPCReply& reply)
{
    varnik_uma_msgs::msg::RPCRequest request;
    request.request_id(request_id);
    // A missing client, because Init has not run, fails the same way as a timeout.
    if (!rpc_client || !rpc_client->SendRequestAndGetReply(request, reply, kReplyTimeoutSec)) {
        spdlog::debug("Failed to send remote call or server reply timeout");
        return false;
    }
    // A refusal and a reply under another id are both reported as failure.
    if (!reply.success() || reply.request_id() != request_id) {
        spdlog::debug("Remote procedure failed");
        return false;
    }
    return true;
}

QelState UMADataRpc::RequestStringList(uint16_t request_id, std::vector<std::string>& list)
{
    varnik_uma_msgs::msg::RPCReply reply;
    if (!Exchange(request_id, reply)) {
        return _MakeQelState(GENERAL_FAULT);
    }
    // The reply's list replaces the caller's only after an accepted exchange.
    list = reply.string_container();
    return _MakeQelState(GENERAL_OK);
}

QelState UMADataRpc::RequestPtStates(std::vector<std::string>& list)
{
    return RequestStringList(data_request::kPrimitiveStates, list);
}

QelState UMADataRpc::RequestPlanInfo(varnik::oka::PlanInfo& info)
{
    std::vector<std::string> texts;
    if (!_IsQelOk(RequestStringList(data_request::kPlanInfo, texts))) {
        return _MakeQelState(GENERAL_FAULT);
    }
    // ParsePlanInfo checks the count and the two numbers, and writes info only when all fit.
    return ParsePlanInfo(std::move(texts), info);
}

QelState UMADataRpc::RequestManipulability(std::array<double, 3>& first, std::array<double, 3>& second)
{
    varnik_uma_msgs::msg::RPCReply reply;
    if (!Exchange(data_request::kManipulability, reply)) {
        return _MakeQelState(GENERAL_FAULT);
    }
    const std::vector<float>& values = reply.float_container();
    // Shorter replies fail before either array is touched. Extra floats are ignored.
    if (values.size() < kManipulabilityFloats) {
        spdlog::debug("Remote procedure failed");
        return _MakeQelState(GENERAL_FAULT);
    }
    for (size_t i = 0; i < 3; ++i) {
        // Indices 0 and 1 are not read. For floats v0 to v7, first gets v2, v3, v4 and second gets
        // v5, v6, v7, each widened to double.
        first[i] = values[2 + i];
        second[i] = values[5 + i];
    }
    return _MakeQelState(GENERAL_OK);
}

} // namespace varnik::oka_impl
