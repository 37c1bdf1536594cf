/*
 * Turns each controller operation into one request-reply exchange over a single RPC client. A Call
 * takes the call mutex and resets the one shared request record. The operation then fills in its
 * arguments, Exchange sends them and checks the reply, and the operation reads the shared reply
 * record before the Call's lock is released. Until Init has created the client, every exchange
 * ends as no reply. Replies of the wrong shape fail the call after a log line, and the caller's
 * outputs are written only on success. Returned files must match a CRC-32 carried in the reply.
 */
#include "varnik/oka_impl/operations_rpc.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "float_narrowing.h"
#include "reply_parsers.h"

#include "varnik/oka_impl/remote_ids.h"

namespace varnik::oka_impl {

namespace {

// Init appends the caller's suffix to this prefix, so each arm gets its own topic.
const std::string kOperationsTopicPrefix = "varnik_oka/RPC/";
// Seconds that SendRequestAndGetReply waits before Exchange reports no reply.
constexpr double kReplyTimeoutSec = 2.0;

// Capacities of the request's bounded strings.
constexpr size_t kLongStringCapacity = 10000;
constexpr size_t kFileCapacity = 1000000;

QelState Ok() { return _MakeQelState(GENERAL_OK); }
QelState Fault() { return _MakeQelState(GENERAL_FAULT); }

// A text as a bounded string slot takes it: cut at its first NUL and at the capacity.
std::string Bounded(const std::string& text, size_t capacity)
{
    // find returns npos when there is no NUL, so min falls back to the capacity. For example,
    // "ab\0cd" with capacity 10000 becomes "ab", and a NUL-free 20000-character text keeps its
    // first 10000. substr never reads past the end, so short texts come back whole.
    return text.substr(0, std::min(text.find('\0'), capacity));
}

template <typename Text> std::string ToStdString(const Text& text)
{
    // Built from the pointer and the size rather than the pointer alone, so a NUL inside the file
    // content is kept instead of ending the string.
    return std::string(text.c_str(), text.size());
}

template <size_t N> void CopyWidened(const std::array<float, N>& from, std::array<double, N>& to)
{
    std::copy(from.begin(), from.end(), to.begin());
}

// Each float is widened to double through the vector's range constructor; an empty input gives an
// empty vector.
std::vector<double> Widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), as the controller stamps the files it returns.
uint32_t Crc32(const std::string& data)
{
    // The 256-entry table is built once, on the first call; later calls reuse it.
    static const auto table = [] {
        std::array<uint32_t, 256> entries{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit) {
                c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            }
            entries[i] = c;
        }
        return entries;
    }();
    // The register starts all ones and is inverted at the end. For an empty string nothing is
    // folded in, so the result is 0.
    uint32_t crc = 0xFFFFFFFFU;
    for (const char ch : data) {
        // Each byte is folded in through the low 8 bits of the register. The cast to uint8_t keeps
        // a negative char from indexing outside the table.
        crc = table[(crc ^ static_cast<uint8_t>(ch)) & 0xFFU] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFU;
}

} // namespace

// One remote call: the service's request record, reset to carry only the procedure id, and its reply
// record, both held for the caller until the operation has read the reply.
class OperationsRPC::Call {
public:
    // Members are built in declaration order, so lock_ holds call_mutex before request and reply
    // point at the shared records. The lock lasts as long as the Call, which lets the operation
    // read the reply after Perform without another call overwriting it.
    Call(OperationsRPC& rpc, uint16_t procedure_id)
        : lock_(rpc.call_mutex)
        , request(rpc.call_request.get())
        , reply(rpc.call_reply.get())
    {
        // The reply needs no reset: an accepted exchange overwrites it whole.
        request->procedure_id(procedure_id);
        // Every argument slot is emptied because the request record is reused, and anything left
        // from the previous call would otherwise be sent again.
        request->int_args().clear();
        request->float_args().clear();
        request->string_args().clear();
        request->long_string_arg() = "";
        request->file_arg() = "";
        request->tool_params(oka_msgs::msg::ToolParams());
    }

private:
    std::unique_lock<std::mutex> lock_;

public:
    oka_msgs::msg::RPCRequest* const request;
    oka_msgs::msg::RPCReply* const reply;
};

// One request and one reply record are allocated here and reused by every Call. The call mutex
// serialises their use.
OperationsRPC::OperationsRPC()
    : call_request(std::make_unique<oka_msgs::msg::RPCRequest>())
    , call_reply(std::make_unique<oka_msgs::msg::RPCReply>())
{
}

OperationsRPC::~OperationsRPC() = default;

// Replaces any earlier client. A call already holding the old client is not affected, since
// rpc_client is a shared pointer.
QelState OperationsRPC::Init(const varnik::middleware2::DefaultNode& node, const std::string& topic_suffix)
{
    const std::string topic = kOperationsTopicPrefix + topic_suffix;
    spdlog::debug("[varnik::oka::Robot] Creating RPC client on topic: {}", topic);
    // A reply under another procedure id answers some other call (a late one, or another client's of the
    // same arm): the call waits on for its own. The reply's id is 32 bits wide; one that differs only
    // above the low 16 bits is another procedure's.
    rpc_client = std::make_shared<RpcClient>(node.participant(), topic,
        [](const oka_msgs::msg::RPCRequest& request, const oka_msgs::msg::RPCReply& reply) {
            return reply.procedure_id() == static_cast<uint32_t>(request.procedure_id());
        });
    return Ok();
}

OperationsRPC::Outcome OperationsRPC::Exchange(Call& call)
{
    // A missing client, because Init has not run, is reported the same way as a send failure or a
    // timeout.
    if (!rpc_client || !rpc_client->SendRequestAndGetReply(*call.request, *call.reply, kReplyTimeoutSec)) {
        spdlog::debug("Failed to send remote call or server reply timeout");
        return Outcome::kNoReply;
    }
    // The reply's id is 32 bits wide: one that differs only above the low 16 bits answers another call.
    const uint32_t expected_id = call.request->procedure_id();
    // A success flag of false and a mismatched id are both kRejected, so callers can tell a
    // refusal from silence.
    if (!call.reply->success() || call.reply->procedure_id() != expected_id) {
        return Outcome::kRejected;
    }
    return Outcome::kAccepted;
}

// Folds the outcome into a state. Only kAccepted is OK. kNoReply logs nothing more here, because
// Exchange has already logged it.
QelState OperationsRPC::Perform(Call& call)
{
    switch (Exchange(call)) {
    case Outcome::kAccepted:
        return Ok();
    case Outcome::kRejected:
        spdlog::debug("Remote procedure failed");
        return Fault();
    case Outcome::kNoReply:
        break;
    }
    return Fault();
}

QelState OperationsRPC::GeneralCall(uint16_t procedure_id, const std::string& long_string_arg,
    const std::vector<int32_t>& int_args, const std::vector<float>& float_args,
    const std::vector<std::string>& string_args, const std::string& file_arg)
{
    // Holding the Call for the whole function keeps the request record unchanged from filling
    // until the reply is read.
    Call call(*this, procedure_id);
    // The long string and the file are cut by Bounded to their slot capacities. The vectors are
    // copied unchanged.
    call.request->long_string_arg() = Bounded(long_string_arg, kLongStringCapacity);
    call.request->int_args(int_args);
    call.request->float_args(float_args);
    call.request->string_args(string_args);
    call.request->file_arg() = Bounded(file_arg, kFileCapacity);
    return Perform(call);
}

QelState OperationsRPC::SwitchCtrlMode(qel::ExtCtrlMode mode)
{
    // The mode travels as the single integer argument; every other slot stays empty.
    return GeneralCall(procedure::kSwitchCtrlMode, "", {static_cast<int32_t>(mode)}, {}, {}, "");
}

QelState OperationsRPC::RequestStringList(uint16_t procedure_id, std::vector<std::string>& list)
{
    Call call(*this, procedure_id);
    if (!_IsQelOk(Perform(call))) {
        return Fault();
    }
    // The caller's list is replaced only after an accepted reply. An empty reply list is passed
    // through as an empty list.
    list = call.reply->string_container();
    return Ok();
}

QelState OperationsRPC::UpdateTool(
    uint16_t procedure_id, const std::string& tool_name, const varnik::oka::ToolParams& tool_params)
{
    Call call(*this, procedure_id);
    auto& wire = call.request->tool_params();
    wire.name(tool_name);
    // Doubles are narrowed to the wire's floats. The three arrays are copied element by element
    // into the fixed-size wire arrays.
    wire.mass(NarrowToFloat(tool_params.mass));
    CopyNarrowed(tool_params.CoM, wire.CoM());
    CopyNarrowed(tool_params.inertia, wire.inertia());
    CopyNarrowed(tool_params.tcp_location, wire.tcp_location());
    return Perform(call);
}

QelState OperationsRPC::RequestToolParams(
    const std::string& name, std::string& tool_name, varnik::oka::ToolParams& tool_params)
{
    // An empty name asks for the tool in use and sends no name. Any other name selects that named
    // tool. The returned tool_name comes from the reply, not from the argument.
    Call call(*this, name.empty() ? procedure::kToolInUse : procedure::kNamedTool);
    if (!name.empty()) {
        call.request->tool_params().name(name);
    }
    if (!_IsQelOk(Perform(call))) {
        return Fault();
    }
    const auto& wire = call.reply->tool_params();
    tool_name = wire.name();
    tool_params.mass = wire.mass();
    CopyWidened(wire.CoM(), tool_params.CoM);
    CopyWidened(wire.inertia(), tool_params.inertia);
    CopyWidened(wire.tcp_location(), tool_params.tcp_location);
    return Ok();
}

QelState OperationsRPC::RequestToolPayloadCaliResult(varnik::oka::ToolParams& tool_params)
{
    Call call(*this, procedure::kToolPayloadCaliResult);
    if (!_IsQelOk(Perform(call))) {
        return Fault();
    }
    // The calibration does not determine the TCP: tcp_location stays as it was.
    const auto& wire = call.reply->tool_params();
    tool_params.mass = wire.mass();
    CopyWidened(wire.CoM(), tool_params.CoM);
    CopyWidened(wire.inertia(), tool_params.inertia);
    return Ok();
}

QelState OperationsRPC::RequestRobotInfo(varnik::oka::RobotInfo& info)
{
    Call call(*this, procedure::kRobotInfo);
    if (!_IsQelOk(Perform(call))) {
        return Fault();
    }
    // The layout checks and the writing of info are left to ParseRobotInfo, which writes nothing
    // unless the reply fits.
    return ParseRobotInfo(*call.reply, info);
}

QelState OperationsRPC::RequestWorkCoordPose(const std::string& name, std::array<double, 7>& pose)
{
    Call call(*this, procedure::kWorkCoordPose);
    call.request->string_args({name});
    if (!_IsQelOk(Perform(call))) {
        return Fault();
    }
    const auto& floats = call.reply->float_container();
    // Exactly seven floats are required. The copy then widens each float into the caller's
    // doubles, so a shorter or longer reply leaves pose untouched.
    if (floats.size() != pose.size()) {
        spdlog::debug("Size mismatch between float_container and pose_output");
        return Fault();
    }
    std::copy(floats.begin(), floats.end(), pose.begin());
    return Ok();
}

QelState OperationsRPC::RequestFile(uint16_t procedure_id, const std::string& file_name, std::string& content)
{
    Call call(*this, procedure_id);
    // The file name goes in the long string slot and is cut to its capacity like any other long
    // string.
    call.request->long_string_arg() = Bounded(file_name, kLongStringCapacity);
    if (!_IsQelOk(Perform(call))) {
        return Fault();
    }
    const auto& reply = *call.reply;
    // The reply must name the same file first. An empty name list counts as a mismatch.
    if (reply.string_container().empty() || reply.string_container()[0] != file_name) {
        spdlog::debug("Wrong filename is returned");
        return Fault();
    }
    // The content is checked before the caller's string is touched, so a corrupted transfer leaves
    // content as it was.
    std::string candidate = ToStdString(reply.file_container());
    if (reply.int_container().empty()
        || static_cast<uint32_t>(reply.int_container()[0]) != Crc32(candidate)) {
        spdlog::debug("CRC32 checksum mismatch");
        return Fault();
    }
    content = std::move(candidate);
    return Ok();
}

QelState OperationsRPC::RequestDeviceList(std::map<std::string, bool>& devices)
{
    Call call(*this, procedure::kDeviceList);
    if (!_IsQelOk(Perform(call))) {
        return Fault();
    }
    const auto& names = call.reply->string_container();
    const auto& states = call.reply->int_container();
    // Names and states pair up by index, so the two lists must have the same length.
    if (names.size() != states.size()) {
        spdlog::debug("Size mismatch between device states names and device states values");
        return Fault();
    }
    // The map is cleared only after the length check. A failed reply therefore leaves the caller's
    // map intact.
    devices.clear();
    for (size_t i = 0; i < names.size(); ++i) {
        // Any nonzero state counts as true. emplace keeps the first entry for a repeated name.
        devices.emplace(names[i], states[i] != 0);
    }
    return Ok();
}

QelState OperationsRPC::RequestServerVersion(std::string& version)
{
    std::vector<std::string> list;
    if (!_IsQelOk(RequestStringList(procedure::kServerVersion, list))) {
        return Fault();
    }
    if (list.empty()) {
        spdlog::debug("Remote procedure failed");
        return Fault();
    }
    // Only the first entry is used; any further entries are ignored.
    version = list[0];
    spdlog::debug("Received OKA version = {}", version);
    spdlog::debug("[varnik::oka::Robot] Synced server version");
    return Ok();
}

QelState OperationsRPC::RequestDeviceParams(
    const std::string& device, std::map<std::string, DeviceParamValue>& params)
{
    std::vector<std::string> names;
    {
        // The inner scope ends this Call, releasing call_mutex before the loop builds its own
        // Calls. Another Call on the same thread while this one lived would lock the non-recursive
        // mutex twice.
        Call call(*this, procedure::kDeviceParamNames);
        call.request->string_args({device});
        if (!_IsQelOk(Perform(call))) {
            return Fault();
        }
        names = call.reply->string_container();
    }

    // Filled aside and swapped in at the end, so that a failure leaves the caller's map as it was.
    std::map<std::string, DeviceParamValue> collected;
    for (const std::string& name : names) {
        Call call(*this, procedure::kDeviceParamValue);
        call.request->string_args({device, name});
        // Exchange is used instead of Perform so a refused parameter can be skipped. Only silence
        // from the server aborts the whole request.
        const Outcome outcome = Exchange(call);
        if (outcome == Outcome::kNoReply) {
            return Fault();
        }
        if (outcome == Outcome::kRejected) {
            spdlog::warn(
                "[varnik::oka::Device::params] Data type of parameter [{}] is not supported yet and will be "
                "omitted",
                name);
            continue;
        }
        std::optional<DeviceParamValue> value;
        // A reply of several integers fails the request. kNone leaves value empty, so that
        // parameter is left out below.
        if (ParseDeviceParamValue(*call.reply, value) == DeviceParamParse::kUnsupported) {
            return Fault();
        }
        if (value) {
            // emplace keeps the first value if the controller lists a name twice.
            collected.emplace(name, std::move(*value));
        }
    }
    // swap hands the collected map to the caller only after every parameter has been handled.
    params.swap(collected);
    return Ok();
}

QelState OperationsRPC::RequestReachability(const std::array<double, 7>& pose,
    const std::vector<double>& seed, bool option, std::pair<bool, std::vector<double>>& result)
{
    Call call(*this, procedure::kReachability);
    call.request->int_args({option ? 1 : 0});
    std::vector<float> floats;
    // Pose first, then seed. A seven-value seed gives fourteen floats, and the seed's length sets
    // how many floats the reply must hold.
    floats.reserve(pose.size() + seed.size());
    AppendNarrowed(pose, floats);
    AppendNarrowed(seed, floats);
    call.request->float_args(floats);
    if (!_IsQelOk(Perform(call))) {
        return Fault();
    }
    const auto& reply = *call.reply;
    // The reply must echo as many integers as were sent, which is one, the option flag.
    const size_t expected_ints = call.request->int_args().size();
    if (reply.int_container().size() != expected_ints) {
        spdlog::debug("Size of int container is {}, expecting 1", reply.int_container().size());
        return Fault();
    }
    if (reply.float_container().size() != seed.size()) {
        spdlog::debug(
            "Size of float container is {}, expecting {}", reply.float_container().size(), seed.size());
        return Fault();
    }
    // Integer 0 becomes false and anything else true. The joint values are widened back to double.
    result.first = reply.int_container()[0] != 0;
    result.second = Widened(reply.float_container());
    return Ok();
}

} // namespace varnik::oka_impl
