// Decoding of received payloads: unusual but valid encodings a peer may send, and malformed ones, each of
// which must fail without touching the destination.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "oka_msgs/msg/MotionCommandsPubSubTypes.h"
#include "oka_msgs/msg/RPCReplyPubSubTypes.h"
#include "oka_msgs/msg/RPCRequestPubSubTypes.h"
#include "oka_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "varnik_uma_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "varnik_uma_msgs/msg/EventLogPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCReplyPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCRequestPubSubTypes.h"
#include "wire_test_util.h"

namespace varnik {
namespace msgs {
namespace test {
namespace {

namespace oka = oka_msgs::msg;
namespace uma = varnik_uma_msgs::msg;

// Takes the bytes by value and returns the changed copy, so one encoding seeds several cases.
// Offsets count from the first header byte, which is why later cases add 4. at() throws
// std::out_of_range rather than writing past the end.
Bytes with_byte(Bytes bytes, size_t payload_offset, uint8_t value)
{
    bytes.at(payload_offset) = value;
    return bytes;
}

// Writes little-endian: 0x7FFFFFFF at offset 20 becomes 0xFF, 0xFF, 0xFF, 0x7F in bytes 20 to 23.
Bytes with_u32(Bytes bytes, size_t payload_offset, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        bytes.at(payload_offset + i) = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

// Drops the last n bytes, so the payload ends inside its final field.
Bytes without_last(Bytes bytes, size_t n = 1)
{
    bytes.resize(bytes.size() - n);
    return bytes;
}

template <class TypeSupport> Bytes encoded(const typename TypeSupport::type& record)
{
    return encode<TypeSupport>(record).bytes;
}

// The default record is built on the heap, as some records are a megabyte.
template <class TypeSupport> Bytes encoded_default()
{
    return encoded<TypeSupport>(*std::make_unique<typename TypeSupport::type>());
}

struct DecodeCase {
    std::string name;
    // Each case reports a message instead of asserting, so one loop can name every failing case.
    std::function<std::string()> run; // "" when the case holds
};

// Decodes into a copy of `previous`; the case holds when decoding fails and the copy still equals it.
// Records are held on the heap: the remote-call ones are a megabyte each.
template <class TypeSupport>
DecodeCase malformed(std::string name, const typename TypeSupport::type& previous, Bytes bytes)
{
    using Record = typename TypeSupport::type;
    // Shared, so copies of the lambda share one copy of the record instead of each holding its
    // own.
    std::shared_ptr<const Record> kept = std::make_shared<Record>(previous);
    return {std::move(name), [kept, bytes]() -> std::string {
                // A fresh copy per run, so anything a failed decode wrote into it shows up against
                // the untouched original.
                auto destination = std::make_unique<Record>(*kept);
                if (decode<TypeSupport>(bytes, *destination))
                    return "decoding succeeded";
                if (!(*destination == *kept))
                    return "destination changed by a failed decode";
                return "";
            }};
}

std::vector<DecodeCase> malformed_cases()
{
    std::vector<DecodeCase> cases;
    using BoolTS = std_msgs::msg::BoolPubSubType;
    std_msgs::msg::Bool on;
    on.data(true);
    // Empty, and then four bytes: neither reaches the body after the 4-byte header.
    cases.push_back(malformed<BoolTS>("Bool: empty payload", on, {}));
    cases.push_back(malformed<BoolTS>("Bool: header only", on, {0x00, 0x01, 0x00, 0x00}));
    // A boolean byte other than 0 or 1 must be refused.
    cases.push_back(malformed<BoolTS>("Bool: boolean byte 2", on, {0x00, 0x01, 0x00, 0x00, 0x02}));
    cases.push_back(malformed<BoolTS>("Bool: first header byte 1", on, {0x01, 0x01, 0x00, 0x00, 0x00}));
    cases.push_back(malformed<BoolTS>("Bool: kind byte 4", on, {0x00, 0x04, 0x00, 0x00, 0x00}));

    using StatesTS = oka::RealtimeStatesPubSubType;
    // The default RealtimeStates encodes to 17 bytes, as the first case's name counts.
    const Bytes states = encoded_default<StatesTS>();
    cases.push_back(malformed<StatesTS>(
        "RealtimeStates: 16 of 17 bytes", (*sample<oka::RealtimeStates>()), without_last(states)));
    cases.push_back(malformed<StatesTS>(
        "RealtimeStates: is_moving byte 2", (*sample<oka::RealtimeStates>()), with_byte(states, 16, 2)));
    cases.push_back(malformed<StatesTS>("RealtimeStates: timeliness_failed byte 0xFF",
        (*sample<oka::RealtimeStates>()), with_byte(states, 5, 0xFF)));

    using RequestTS = oka::RPCRequestPubSubType;
    // procedure_id 1 and one string argument give a body where offset 8 holds the int_args count
    // and offset 20 a string length.
    auto request = std::make_unique<oka::RPCRequest>();
    request->procedure_id(1);
    request->string_args({"ab"});
    const Bytes request_bytes = encoded<RequestTS>(*request);
    cases.push_back(malformed<RequestTS>("RPCRequest: int_args count with all bits set",
        (*sample<oka::RPCRequest>()), with_u32(request_bytes, 8, 0xFFFFFFFF)));
    cases.push_back(malformed<RequestTS>("RPCRequest: string length past the data",
        (*sample<oka::RPCRequest>()), with_u32(request_bytes, 20, 0x7FFFFFFF)));
    cases.push_back(malformed<RequestTS>(
        "RPCRequest: ends inside tool_params", (*sample<oka::RPCRequest>()), without_last(request_bytes, 4)));
    {
        // long_string_arg of 10,001 characters: one over its bound.
        Wire w;
        // Hand-built with Wire so the string can exceed its bound. The pads keep the next field
        // 4-aligned: 10,001 characters plus the NUL make 10,002 bytes, so 2 pad bytes follow, and
        // an empty string's lone NUL takes 3.
        w.header().u16(1).pad(2).u32(0).u32(0).u32(0).str(std::string(10001, 'L')).pad(2);
        w.str("").pad(3).str("").pad(3).zeros(68);
        cases.push_back(malformed<RequestTS>(
            "RPCRequest: long_string_arg over its bound", (*sample<oka::RPCRequest>()), w.payload()));
    }
    {
        Wire w;
        // 1,000,001 characters, one over the bound that the at-bound case in
        // AcceptsWhatPeersMaySend decodes successfully.
        w.header().u16(1).pad(2).u32(0).u32(0).u32(0).str("").pad(3).str(std::string(1000001, 'F')).pad(2);
        w.str("").pad(3).zeros(68);
        cases.push_back(malformed<RequestTS>(
            "RPCRequest: file_arg over its bound", (*sample<oka::RPCRequest>()), w.payload()));
    }

    using ReplyTS = oka::RPCReplyPubSubType;
    auto reply = std::make_unique<oka::RPCReply>();
    reply->procedure_id(1);
    const Bytes reply_bytes = encoded<ReplyTS>(*reply);
    cases.push_back(malformed<ReplyTS>(
        "RPCReply: success byte 2", (*sample<oka::RPCReply>()), with_byte(reply_bytes, 8, 2)));
    cases.push_back(malformed<ReplyTS>(
        "RPCReply: ends inside tool_params", (*sample<oka::RPCReply>()), without_last(reply_bytes)));
    {
        Wire w;
        // Same layout rules as the request cases, with the reply's leading fields written before
        // the oversized file_container.
        w.header()
            .u32(1)
            .u8(1)
            .pad(3)
            .u32(0)
            .u32(0)
            .u32(0)
            .str(std::string(1000001, 'F'))
            .pad(2)
            .str("")
            .pad(3);
        w.zeros(68);
        cases.push_back(malformed<ReplyTS>(
            "RPCReply: file_container over its bound", (*sample<oka::RPCReply>()), w.payload()));
    }

    using MotionTS = oka::MotionCommandsPubSubType;
    const Bytes motion = encoded_default<MotionTS>();
    cases.push_back(malformed<MotionTS>("MotionCommands: disable_soft_limit byte 2",
        (*sample<oka::MotionCommands>()), with_byte(motion, 4 + 33, 2)));
    cases.push_back(malformed<MotionTS>(
        "MotionCommands: one byte short", (*sample<oka::MotionCommands>()), without_last(motion)));

    using StreamTS = uma::AllBasicStreamDataPubSubType;
    const Bytes stream = encoded_default<StreamTS>();
    cases.push_back(malformed<StreamTS>("AllBasicStreamData: emergency-stop input byte 2",
        (*sample<uma::AllBasicStreamData>()), with_byte(stream, 4 + 4 + 7, 2)));
    cases.push_back(malformed<StreamTS>("AllBasicStreamData: last digital input byte 0xFF",
        (*sample<uma::AllBasicStreamData>()), with_byte(stream, 4 + 12 + 17, 0xFF)));
    cases.push_back(malformed<StreamTS>("AllBasicStreamData: joint count past the data",
        (*sample<uma::AllBasicStreamData>()), with_u32(stream, 4 + 32, 1000)));
    cases.push_back(malformed<StreamTS>("AllBasicStreamData: time stamp cut short",
        (*sample<uma::AllBasicStreamData>()), without_last(stream)));

    using DataReplyTS = uma::RPCReplyPubSubType;
    const Bytes data_reply = encoded_default<DataReplyTS>();
    cases.push_back(malformed<DataReplyTS>("data-service RPCReply: success byte 2",
        (*sample<uma::RPCReply>()), with_byte(data_reply, 4 + 2, 2)));
    // A string count of 5 with no strings following it.
    cases.push_back(malformed<DataReplyTS>("data-service RPCReply: string count past the data",
        (*sample<uma::RPCReply>()), with_u32(data_reply, 4 + 4, 5)));

    using LogTS = uma::EventLogPubSubType;
    const Bytes log = encoded_default<LogTS>();
    cases.push_back(malformed<LogTS>(
        "EventLog: description length past the data", (*sample<uma::EventLog>()), with_u32(log, 4 + 8, 64)));
    cases.push_back(
        malformed<LogTS>("EventLog: last text cut short", (*sample<uma::EventLog>()), without_last(log)));

    uma::RPCRequest data_request;
    data_request.request_id(7);
    // A header and a single body byte, too short for the request.
    cases.push_back(malformed<uma::RPCRequestPubSubType>(
        "data-service RPCRequest: 5 bytes", data_request, {0x00, 0x01, 0x00, 0x00, 0x03}));
    return cases;
}

TEST(Decoding, MalformedPayloadFailsAndLeavesDestination)
{
    for (const auto& c : malformed_cases()) {
        // EXPECT rather than ASSERT, so every case runs and each failure carries its name.
        EXPECT_EQ(c.run(), "") << c.name;
    }
}

template <class TypeSupport>
DecodeCase decodes_to(std::string name, Bytes bytes, const typename TypeSupport::type& expected)
{
    using Record = typename TypeSupport::type;
    std::shared_ptr<const Record> kept = std::make_shared<Record>(expected);
    return {std::move(name), [bytes, kept]() -> std::string {
                // Decodes into a default-constructed record, unlike malformed, which starts from a
                // populated one.
                auto destination = std::make_unique<Record>();
                if (!decode<TypeSupport>(bytes, *destination))
                    return "decoding failed";
                if (!(*destination == *kept))
                    return "decoded record differs";
                return "";
            }};
}

TEST(Decoding, AcceptsWhatPeersMaySend)
{
    std::vector<DecodeCase> cases;
    std_msgs::msg::Bool on;
    on.data(true);
    cases.push_back(decodes_to<std_msgs::msg::BoolPubSubType>(
        "bytes after the body are ignored", {0x00, 0x01, 0x00, 0x00, 0x01, 0xFF, 0x02}, on));

    uma::RPCReply one_empty;
    one_empty.request_id(1);
    one_empty.string_container({""});
    cases.push_back(decodes_to<uma::RPCReplyPubSubType>("a string of length 0 is empty",
        Wire().header().u16(1).u8(0).pad(1).u32(1).u32(0).u32(0).payload(), one_empty));

    uma::RPCReply unterminated;
    unterminated.string_container({"ab"});
    unterminated.float_container({2.f});
    cases.push_back(decodes_to<uma::RPCReplyPubSubType>("a string sent without its NUL is taken whole",
        Wire().header().u16(0).u8(0).pad(1).u32(1).u32(2).raw({'a', 'b'}).pad(2).u32(1).f32(2.f).payload(),
        unterminated));

    auto at_bound = std::make_unique<oka::RPCRequest>();
    // Exactly 1,000,000 characters, the bound itself, must still decode.
    at_bound->file_arg(std::string(1000000, 'F'));
    cases.push_back(decodes_to<oka::RPCRequestPubSubType>(
        "a file text exactly at its bound", encoded<oka::RPCRequestPubSubType>(*at_bound), *at_bound));

    // A big-endian peer: header kind 0, every multi-byte value swapped.
    oka::RealtimeStates swapped;
    swapped.system_status().program_running(true);
    swapped.system_status().ctrl_mode(12);
    swapped.gripper_states().width(0.5f);
    swapped.gripper_states().force(-2.f);
    swapped.gripper_states().is_moving(true);
    // The expected record holds plain values, so equality shows every multi-byte field was swapped
    // back to host order.
    cases.push_back(decodes_to<oka::RealtimeStatesPubSubType>("a big-endian body",
        {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0C, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00,
            0x01},
        swapped));

    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), "") << c.name;
    }
}

TEST(Decoding, ReportsTheByteOrderRead)
{
    oka::RealtimeStatesPubSubType type_support;
    oka::RealtimeStates states;
    Payload payload(17);
    // The other 12 bytes are zero-initialized by the array initializer, so this is the big-endian
    // header and a zero body.
    const uint8_t big_endian[17] = {0x00, 0x00, 0x00, 0x00, 0x01};
    std::memcpy(payload.data, big_endian, sizeof big_endian);
    // The constructor reserves 17 bytes but leaves the length at 0; deserialize reads only up to
    // length.
    payload.length = 17;
    // Preset to the opposite order, so the later check shows deserialize overwrote it with what
    // the header said.
    payload.encapsulation = CDR_LE;
    ASSERT_TRUE(type_support.deserialize(&payload, &states));
    EXPECT_EQ(payload.encapsulation, CDR_BE);
}

} // namespace
} // namespace test
} // namespace msgs
} // namespace varnik
