// Writes a starting corpus for every message fuzz target: the encodings of a default and of a fully
// populated record, so that the fuzzers begin from valid payloads instead of searching for the header and
// a hundred-byte body. Usage: msgs_fuzz_seeds <corpus root>; writes <root>/msgs_fuzz_<package>_<message>/.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "oka_msgs/msg/CartesianCommandsPubSubTypes.h"
#include "oka_msgs/msg/GripperStatesPubSubTypes.h"
#include "oka_msgs/msg/JointCommandsPubSubTypes.h"
#include "oka_msgs/msg/MotionCommandsPubSubTypes.h"
#include "oka_msgs/msg/RPCReplyPubSubTypes.h"
#include "oka_msgs/msg/RPCRequestPubSubTypes.h"
#include "oka_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "oka_msgs/msg/SystemStatusPubSubTypes.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "varnik_uma_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "varnik_uma_msgs/msg/EventLogPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCReplyPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCRequestPubSubTypes.h"
#include "wire_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace oka = oka_msgs::msg;
namespace uma = varnik_uma_msgs::msg;
using varnik::msgs::test::encode;

void save(const fs::path& file, const varnik::msgs::test::Bytes& bytes)
{
    // The temporary stream is flushed and closed at the end of this expression.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Two seeds per target directory: the given populated sample and a default-constructed record.
template <class TypeSupport>
void write(const fs::path& root, const std::string& target, const typename TypeSupport::type& sample)
{
    const fs::path dir = root / target;
    fs::create_directories(dir);
    save(dir / "seed_sample", encode<TypeSupport>(sample).bytes);
    const auto blank = std::make_unique<typename TypeSupport::type>(); // megabyte records stay off the stack
    save(dir / "seed_default", encode<TypeSupport>(*blank).bytes);
}

} // namespace

// Exits with 2 on a wrong argument count and 0 after writing every target.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
        return 2;
    }
    using namespace varnik::msgs::test;
    const fs::path root = argv[1];
    std_msgs::msg::Bool on;
    on.data(true);
    uma::RPCRequest data_request;
    data_request.request_id(5);
    // A short long_string_arg keeps the seed small; the fuzzer finds longer texts itself.
    const auto request = sample<oka::RPCRequest>();
    request->long_string_arg("text");
    write<std_msgs::msg::BoolPubSubType>(root, "msgs_fuzz_std_msgs_Bool", on);
    // Nested message types take their seed from the matching field of the populated parent sample.
    write<oka::SystemStatusPubSubType>(
        root, "msgs_fuzz_oka_msgs_SystemStatus", (*sample<oka::RealtimeStates>()).system_status());
    write<oka::GripperStatesPubSubType>(
        root, "msgs_fuzz_oka_msgs_GripperStates", (*sample<oka::RealtimeStates>()).gripper_states());
    write<oka::RealtimeStatesPubSubType>(
        root, "msgs_fuzz_oka_msgs_RealtimeStates", (*sample<oka::RealtimeStates>()));
    write<oka::RPCRequestPubSubType>(root, "msgs_fuzz_oka_msgs_RPCRequest", *request);
    write<oka::RPCReplyPubSubType>(root, "msgs_fuzz_oka_msgs_RPCReply", (*sample<oka::RPCReply>()));
    write<oka::JointCommandsPubSubType>(
        root, "msgs_fuzz_oka_msgs_JointCommands", (*sample<oka::MotionCommands>()).joint_commands());
    write<oka::CartesianCommandsPubSubType>(
        root, "msgs_fuzz_oka_msgs_CartesianCommands", (*sample<oka::MotionCommands>()).cartesian_commands());
    write<oka::MotionCommandsPubSubType>(
        root, "msgs_fuzz_oka_msgs_MotionCommands", (*sample<oka::MotionCommands>()));
    // Only request_id is set, to 5; the default seed for this target carries the rest.
    write<uma::RPCRequestPubSubType>(root, "msgs_fuzz_varnik_uma_msgs_RPCRequest", data_request);
    write<uma::RPCReplyPubSubType>(root, "msgs_fuzz_varnik_uma_msgs_RPCReply", (*sample<uma::RPCReply>()));
    write<uma::EventLogPubSubType>(root, "msgs_fuzz_varnik_uma_msgs_EventLog", (*sample<uma::EventLog>()));
    write<uma::AllBasicStreamDataPubSubType>(
        root, "msgs_fuzz_varnik_uma_msgs_AllBasicStreamData", (*sample<uma::AllBasicStreamData>()));
    return 0;
}
