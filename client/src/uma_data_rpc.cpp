#include "varnik/oka_impl/uma_data_rpc.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <system_error>

#include "varnik/oka_impl/remote_ids.h"

namespace varnik::oka_impl {

namespace {

const std::string kDataRpcTopicPrefix = "varnik_uma/non_stream_rpc/";
constexpr double kReplyTimeoutSec = 2.0;

constexpr size_t kPlanInfoTexts = 8;
constexpr size_t kManipulabilityFloats = 8;

// Number parsing of the plan information: decimal, leading white space skipped and trailing characters
// ignored, independent of the process locale, and failing instead of throwing.
const char* SkipToNumber(const std::string& text)
{
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') {
        ++p;
    }
    if (*p == '+' && p[1] != '-' && p[1] != '+') {
        ++p;
    }
    return p;
}

template <typename T> bool ParseNumber(const std::string& text, T& value)
{
    const char* first = SkipToNumber(text);
    const char* last = text.c_str() + text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc() && end != first;
}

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
    if (!rpc_client || !rpc_client->SendRequestAndGetReply(request, reply, kReplyTimeoutSec)) {
        spdlog::debug("Failed to send remote call or server reply timeout");
        return false;
    }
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
    if (texts.size() != kPlanInfoTexts) {
        spdlog::error("[varnik::oka::Robot] Size of plan info container is incorrect");
        return _MakeQelState(GENERAL_FAULT);
    }
    double plan_value = 0.0;
    int plan_flag = 0;
    if (!ParseNumber(texts[6], plan_value) || !ParseNumber(texts[7], plan_flag)) {
        spdlog::error("[varnik::oka::Robot] Plan info holds an invalid number");
        return _MakeQelState(GENERAL_FAULT);
    }
    info.plan_text_1 = std::move(texts[0]);
    info.plan_text_2 = std::move(texts[1]);
    info.plan_text_3 = std::move(texts[2]);
    info.plan_text_4 = std::move(texts[3]);
    info.plan_text_5 = std::move(texts[4]);
    info.plan_text_6 = std::move(texts[5]);
    info.plan_value = plan_value;
    info.plan_flag = plan_flag != 0;
    return _MakeQelState(GENERAL_OK);
}

QelState UMADataRpc::RequestManipulability(std::array<double, 3>& first, std::array<double, 3>& second)
{
    varnik_uma_msgs::msg::RPCReply reply;
    if (!Exchange(data_request::kManipulability, reply)) {
        return _MakeQelState(GENERAL_FAULT);
    }
    const std::vector<float>& values = reply.float_container();
    if (values.size() < kManipulabilityFloats) {
        spdlog::debug("Remote procedure failed");
        return _MakeQelState(GENERAL_FAULT);
    }
    for (size_t i = 0; i < 3; ++i) {
        first[i] = values[2 + i];
        second[i] = values[5 + i];
    }
    return _MakeQelState(GENERAL_OK);
}

} // namespace varnik::oka_impl
