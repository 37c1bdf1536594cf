// Every message through its type support and back, and the type supports' other operations.
#include <gtest/gtest.h>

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

namespace varnik {
namespace msgs {
namespace test {
namespace {

namespace oka = oka_msgs::msg;
namespace uma = varnik_uma_msgs::msg;

// The record comes back equal, and decoding a default sample over it resets every field.
template <class TypeSupport> void expect_round_trip(const typename TypeSupport::type& record)
{
    using Record = typename TypeSupport::type;
    const auto blank = std::make_unique<Record>(); // remote-call records are a megabyte: kept off the stack
    // If the sample equalled the default, an encoder that wrote nothing and a decoder that read
    // nothing would still pass both checks below, so such samples are refused.
    ASSERT_FALSE(record == *blank) << "the sample must differ from the default";
    const Encoded e = encode<TypeSupport>(record);
    ASSERT_TRUE(e.ok);
    auto decoded = std::make_unique<Record>();
    ASSERT_TRUE(decode<TypeSupport>(e.bytes, *decoded));
    EXPECT_TRUE(*decoded == record);

    // The second decode reuses `decoded`, which still holds the sample. A field the deserializer
    // leaves untouched, or a sequence it appends to instead of replacing, would keep the sample's
    // value and fail the comparison with the default.
    const Encoded reset = encode<TypeSupport>(*blank);
    ASSERT_TRUE(decode<TypeSupport>(reset.bytes, *decoded));
    EXPECT_TRUE(*decoded == *blank);
}

// Nested types are checked through the members of a filled parent, because fill_sample exists only
// for the top-level records. The temporary pointer from sample<T>() lives until the end of the
// full expression, so the member reference stays valid for the whole call.
TEST(RoundTrip, EveryTypeSupport)
{
    // Bool has no fill_sample, and its default false would trip the must-differ check, so the
    // sample is built here as true.
    std_msgs::msg::Bool on;
    on.data(true);
    {
        SCOPED_TRACE("Bool");
        expect_round_trip<std_msgs::msg::BoolPubSubType>(on);
    }
    {
        SCOPED_TRACE("oka SystemStatus");
        expect_round_trip<oka::SystemStatusPubSubType>((*sample<oka::RealtimeStates>()).system_status());
    }
    {
        SCOPED_TRACE("GripperStates");
        expect_round_trip<oka::GripperStatesPubSubType>((*sample<oka::RealtimeStates>()).gripper_states());
    }
    {
        SCOPED_TRACE("RealtimeStates");
        expect_round_trip<oka::RealtimeStatesPubSubType>((*sample<oka::RealtimeStates>()));
    }
    {
        SCOPED_TRACE("oka RPCRequest");
        expect_round_trip<oka::RPCRequestPubSubType>((*sample<oka::RPCRequest>()));
    }
    {
        SCOPED_TRACE("oka RPCReply");
        expect_round_trip<oka::RPCReplyPubSubType>((*sample<oka::RPCReply>()));
    }
    {
        SCOPED_TRACE("JointCommands");
        expect_round_trip<oka::JointCommandsPubSubType>((*sample<oka::MotionCommands>()).joint_commands());
    }
    {
        SCOPED_TRACE("CartesianCommands");
        expect_round_trip<oka::CartesianCommandsPubSubType>(
            (*sample<oka::MotionCommands>()).cartesian_commands());
    }
    {
        SCOPED_TRACE("MotionCommands");
        expect_round_trip<oka::MotionCommandsPubSubType>((*sample<oka::MotionCommands>()));
    }
    {
        SCOPED_TRACE("data-service RPCRequest");
        // This request has no fill_sample either. 0xFFFF is the largest value of its id, which the
        // layout test shows encoded as exactly two bytes.
        uma::RPCRequest request;
        request.request_id(0xFFFF);
        expect_round_trip<uma::RPCRequestPubSubType>(request);
    }
    {
        SCOPED_TRACE("data-service RPCReply");
        expect_round_trip<uma::RPCReplyPubSubType>((*sample<uma::RPCReply>()));
    }
    {
        SCOPED_TRACE("EventLog");
        expect_round_trip<uma::EventLogPubSubType>((*sample<uma::EventLog>()));
    }
    {
        SCOPED_TRACE("AllBasicStreamData");
        expect_round_trip<uma::AllBasicStreamDataPubSubType>((*sample<uma::AllBasicStreamData>()));
    }
}

// The bounds of 100 elements and 255 characters only size the type; longer content goes through whole.
TEST(RoundTrip, ContentBeyondTheTypeSize)
{
    // 101 strings is one past the 100-element bound, and each string holds 255 characters. Size
    // trace: id 2, success 1, pad 1 and string count 4 make 8. Each string is 4 length bytes plus
    // 256 characters with its NUL, 260 bytes, so 101 make 26260. The 100 floats with their count
    // add 404, giving a body of 26672 and a payload of 26676 with the header, above the type size
    // of 26416.
    uma::RPCReply reply;
    reply.string_container(std::vector<std::string>(101, std::string(255, 's')));
    reply.float_container(std::vector<float>(100, 0.25f));
    uma::RPCReplyPubSubType type_support;
    const uint32_t size = type_support.getSerializedSizeProvider(&reply)();
    EXPECT_GT(size, type_support.m_typeSize);
    const Encoded e = encode<uma::RPCReplyPubSubType>(reply);
    ASSERT_TRUE(e.ok);
    // The encoded length must equal the provider's answer exactly, so the provider counts the
    // actual content, not the bound.
    EXPECT_EQ(e.bytes.size(), size);
    uma::RPCReply decoded;
    ASSERT_TRUE(decode<uma::RPCReplyPubSubType>(e.bytes, decoded));
    EXPECT_TRUE(decoded == reply);
}

// Each too-small capacity must make serialize fail without touching length, and 42 is a marker
// that any write would overwrite. One byte short of needed is the tightest failing case, 3 cannot
// hold even the 4-byte header, and 0 leaves no room at all.
TEST(TypeSupport, SerializeIntoTooSmallPayloadFailsAndKeepsLength)
{
    oka::RPCReplyPubSubType type_support;
    const auto reply = sample<oka::RPCReply>();
    const uint32_t needed = type_support.getSerializedSizeProvider(reply.get())();
    for (uint32_t capacity : {needed - 1, 3u, 0u}) {
        SCOPED_TRACE(capacity);
        Payload payload(capacity);
        payload.length = 42;
        EXPECT_FALSE(type_support.serialize(reply.get(), &payload));
        EXPECT_EQ(payload.length, 42u);
    }
    Payload exact(needed);
    EXPECT_TRUE(type_support.serialize(reply.get(), &exact));
    EXPECT_EQ(exact.length, needed);
    // On success, length is the full size and the payload is marked little-endian.
    EXPECT_EQ(exact.encapsulation, CDR_LE);
}

TEST(TypeSupport, SizeProviderReadsTheRecordWhenCalled)
{
    // The provider is taken once and called twice, so the second answer proves it reads the record
    // at call time. A default record is 156 bytes: the 4-byte header plus the 152-byte body laid
    // out in the wire-layout test. The torque count is already in that body, so one value adds
    // only its 4 bytes, giving 160.
    oka::MotionCommandsPubSubType type_support;
    oka::MotionCommands commands;
    const auto provider = type_support.getSerializedSizeProvider(&commands);
    EXPECT_EQ(provider(), 156u);
    commands.joint_commands().torque().push_back(1.f);
    EXPECT_EQ(provider(), 160u);
}

TEST(TypeSupport, NoKey)
{
    uma::EventLogPubSubType type_support;
    const auto log = sample<uma::EventLog>();
    // Every handle byte is preset to a marker, so the loop below can show that getKey wrote
    // nothing when it reports no key.
    eprosima::fastrtps::rtps::InstanceHandle_t handle;
    for (uint8_t i = 0; i < 16; ++i)
        handle.value[i] = 0xA5;
    EXPECT_FALSE(type_support.getKey(log.get(), &handle, true));
    for (uint8_t i = 0; i < 16; ++i)
        EXPECT_EQ(handle.value[i], 0xA5) << int{i};
    EXPECT_FALSE(uma::EventLog::isKeyDefined());
    EXPECT_EQ(uma::EventLog::getKeyMaxCdrSerializedSize(), 0u);
}

TEST(TypeSupport, CreatesAndDeletesSamples)
{
    // createData must return a default-constructed record. The default to compare with is built on
    // the heap because this record is about a megabyte. The null deleteData call passes only if
    // deleteData accepts null without crashing.
    oka::RPCRequestPubSubType type_support;
    void* sample = type_support.createData();
    ASSERT_NE(sample, nullptr);
    EXPECT_TRUE(*static_cast<oka::RPCRequest*>(sample) == *std::make_unique<oka::RPCRequest>());
    type_support.deleteData(sample);
    type_support.deleteData(nullptr);
}

// Senders build fixed strings from longer texts; the record keeps the first characters up to the bound.
TEST(Records, FixedStringsCutOnAssignment)
{
    auto request = std::make_unique<oka::RPCRequest>();
    request->long_string_arg(std::string(12000, 'x'));
    // 12000 characters are cut to the 10000-character bound rather than rejected.
    EXPECT_EQ(request->long_string_arg().size(), 10000u);
    request->long_string_arg(std::string("ab\0cd", 5));
    // c_str() stops at the first NUL, so a text with an embedded NUL reads back only up to it.
    EXPECT_EQ(std::string(request->long_string_arg().c_str()), "ab");
}

} // namespace
} // namespace test
} // namespace msgs
} // namespace varnik
