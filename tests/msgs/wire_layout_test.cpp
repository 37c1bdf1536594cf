// Byte-exact layouts, sizes and type-support facts of every wire message, as a peer must see them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "builtin_interfaces/msg/Time.h"
#include "oka_msgs/msg/CartesianCommandsPubSubTypes.h"
#include "oka_msgs/msg/GripperStatesPubSubTypes.h"
#include "oka_msgs/msg/JointCommandsPubSubTypes.h"
#include "oka_msgs/msg/MotionCommandsPubSubTypes.h"
#include "oka_msgs/msg/RPCReplyPubSubTypes.h"
#include "oka_msgs/msg/RPCRequestPubSubTypes.h"
#include "oka_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "oka_msgs/msg/SystemStatusPubSubTypes.h"
#include "oka_msgs/msg/ToolParams.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "varnik_uma_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "varnik_uma_msgs/msg/BasicCartesianData.h"
#include "varnik_uma_msgs/msg/BasicJointData.h"
#include "varnik_uma_msgs/msg/EventLogPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCReplyPubSubTypes.h"
#include "varnik_uma_msgs/msg/RPCRequestPubSubTypes.h"
#include "varnik_uma_msgs/msg/SystemStatus.h"
#include "wire_test_util.h"

namespace varnik {
namespace msgs {
namespace test {
namespace {

namespace oka = oka_msgs::msg;
namespace uma = varnik_uma_msgs::msg;

// One expected layout: a name for the trace, a deferred encoder, and the expected payload with its
// pad bytes left undefined.
struct LayoutCase {
    std::string name;
    std::function<Encoded()> encode;
    Wire expected;
};

// The record is built on the heap by `fill` when the case runs: remote-call records are a megabyte each.
template <class TypeSupport, class Fill> std::function<Encoded()> encoding_of(Fill fill)
{
    // The lambda holds its own copy of `fill`, and the record exists only while the encoder runs,
    // so building the whole case list allocates no records.
    return [fill]() {
        auto record = std::make_unique<typename TypeSupport::type>();
        fill(*record);
        return encode<TypeSupport>(*record);
    };
}

template <class TypeSupport> std::function<Encoded()> default_encoding()
{
    // A no-op filler leaves every field at its default.
    return encoding_of<TypeSupport>([](typename TypeSupport::type&) {});
}

// An empty fixed string or string followed by the 3 pad bytes that realign to 4.
Wire& empty_text(Wire& w) { return w.str("").pad(3); }

// Cases are rebuilt on each call. Each expected Wire is written field by field, with an explicit
// pad wherever a field is realigned to its own size.
std::vector<LayoutCase> layout_cases()
{
    std::vector<LayoutCase> cases;

    cases.push_back({"Bool false is the heartbeat", default_encoding<std_msgs::msg::BoolPubSubType>(),
        Wire().header().u8(0)});

    // The two flags, the 16-bit mode at offset 2, the floats at 4 and 8 and the last flag at 12
    // are each already aligned, so the 13-byte body has no pad.
    cases.push_back({"RealtimeStates has no padding",
        encoding_of<oka::RealtimeStatesPubSubType>([](oka::RealtimeStates& r) { fill_sample(r); }),
        Wire().header().u8(1).u8(1).u16(12).f32(0.085f).f32(-20.5f).u8(1)});
    {
        Wire w;
        // The id takes two bytes, and two pad bytes bring the int count to offset 4. Then come the
        // two ints, an empty float sequence and one string "ab": length 3, then a, b and NUL, then
        // one pad byte to realign.
        w.header().u16(7).pad(2).u32(2).u32(1).u32(2).u32(0).u32(1).str("ab").pad(1);
        // Two empty fixed strings follow, then the tool parameters: an empty name and 68 zero
        // bytes for 17 floats (mass, 3 CoM, 6 inertia, 7 tcp_location).
        empty_text(empty_text(w)).str("").pad(3).zeros(68);
        cases.push_back(
            {"RPCRequest worked example", encoding_of<oka::RPCRequestPubSubType>([](oka::RPCRequest& r) {
                 r.procedure_id(7);
                 r.int_args({1, 2});
                 r.string_args({"ab"});
             }),
                w});
    }
    {
        Wire w;
        // 0x1234 appears low byte first in just two bytes followed by pad, showing the request id
        // is 16 bits. The three zeros are the empty int, float and string sequence counts.
        w.header().u16(0x1234).pad(2).u32(0).u32(0).u32(0);
        empty_text(empty_text(w)).str("").pad(3).zeros(68);
        cases.push_back({"RPCRequest default, 16-bit id",
            encoding_of<oka::RPCRequestPubSubType>([](oka::RPCRequest& r) { r.procedure_id(0x1234); }), w});
    }
    {
        Wire w;
        // The reply id takes four bytes, the flag one byte plus 3 pad. Then come an empty int
        // sequence, one float 0.5 and an empty string sequence.
        w.header().u32(7).u8(1).pad(3).u32(0).u32(1).f32(0.5f).u32(0);
        empty_text(w).str("").pad(3).zeros(68);
        cases.push_back(
            {"RPCReply worked example", encoding_of<oka::RPCReplyPubSubType>([](oka::RPCReply& r) {
                 r.procedure_id(7);
                 r.success(true);
                 r.float_container({0.5f});
             }),
                w});
    }
    {
        Wire w;
        // Here 0x1234 fills a whole 32-bit word, unlike the request's 16-bit id.
        w.header().u32(0x1234).u8(0).pad(3).u32(0).u32(0).u32(0);
        empty_text(w).str("").pad(3).zeros(68);
        cases.push_back({"RPCReply default, 32-bit id",
            encoding_of<oka::RPCReplyPubSubType>([](oka::RPCReply& r) { r.procedure_id(0x1234); }), w});
    }
    {
        Wire w;
        w.header().u32(0).u8(0).pad(3).u32(0).u32(0).u32(0);
        // The name "abc" is 4 length bytes plus 4 characters with NUL, already aligned. Mass 2 and
        // CoM 1, 2, 3 follow, then 24 zero bytes of inertia and six zero tcp_location floats, and
        // the 9 lands on the final float.
        empty_text(w).str("abc").floats({2.f, 1.f, 2.f, 3.f}).zeros(24 + 24).f32(9.f);
        cases.push_back({"RPCReply tool parameters in field order",
            encoding_of<oka::RPCReplyPubSubType>([](oka::RPCReply& r) {
                auto& tool = r.tool_params();
                tool.name("abc");
                tool.mass(2.f);
                tool.CoM({1.f, 2.f, 3.f});
                tool.tcp_location({0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 9.f});
            }),
            w});
    }

    // An 8-byte sequence number, six empty joint sequence counts (24 bytes), two flags with 2 pad
    // bytes, then 116 bytes for the 29 cartesian floats.
    cases.push_back({"MotionCommands default", default_encoding<oka::MotionCommandsPubSubType>(),
        Wire().header().u64(0).zeros(24).u8(0).u8(0).pad(2).zeros(116)});
    {
        Wire w;
        // Torque's count 7 and its values come first. The 20 zero bytes are the counts of the five
        // other joint sequences.
        w.header().u64(0x1122334455667788ull).u32(7).floats({1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f}).zeros(20);
        // After the flags come pose's first float 9, then 27 zero floats, and max_angular_acc 3.5
        // as the 29th and last cartesian float.
        w.u8(1).u8(0).pad(2).f32(9.f).zeros(108).f32(3.5f);
        cases.push_back({"MotionCommands seven torques",
            encoding_of<oka::MotionCommandsPubSubType>([](oka::MotionCommands& r) {
                r.sequence_num(0x1122334455667788ull);
                r.joint_commands().torque({1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f});
                r.joint_commands().disable_gravity_comp(true);
                r.cartesian_commands().pose({9.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f});
                r.cartesian_commands().max_angular_acc(3.5f);
            }),
            w});
    }
    {
        Wire w;
        // Pose's 7 floats come first, then 17 zero floats covering wrench, velocity and the first
        // five accelerations. 8 is the sixth acceleration, 10 is max_linear_vel, and 12 zero bytes
        // are the three remaining limits. The fixed arrays carry no length prefix.
        w.header()
            .floats({1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f})
            .zeros(12 * 4 + 5 * 4)
            .f32(8.f)
            .f32(10.f)
            .zeros(12);
        cases.push_back({"CartesianCommands 29 floats",
            encoding_of<oka::CartesianCommandsPubSubType>([](oka::CartesianCommands& r) {
                r.pose({1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f});
                r.acceleration({0.f, 0.f, 0.f, 0.f, 0.f, 8.f});
                r.max_linear_vel(10.f);
            }),
            w});
    }

    // 30 bytes of status, 2 pad to reach offset 32, 12 empty sequence counts (48 bytes), 152 bytes
    // of cartesian floats and 8 bytes of server time.
    cases.push_back({"AllBasicStreamData default", default_encoding<uma::AllBasicStreamDataPubSubType>(),
        Wire().header().zeros(30).pad(2).zeros(48).zeros(152).zeros(8)});
    {
        Wire w;
        // The 16-bit state comes first, then safety_state -1 as 0xFFFF. Flag 7 of the 8 safety
        // inputs and flag 17 of the 18 digital inputs are set, then 2 pad bytes follow.
        w.header().u16(0x0102).u16(0xFFFF).zeros(7).u8(1).zeros(17).u8(1).pad(2);
        for (int i = 1; i <= 12; ++i)
            w.u32(1).f32(static_cast<float>(i));
        // tcp_pose[0] is the first of 38 cartesian floats and ext_wrench_in_tcp_raw[5] the last,
        // with 36 zero floats between. sec -2 appears in two's complement, then nanosec.
        w.f32(0.5f).zeros(144).f32(-0.5f).u32(static_cast<uint32_t>(-2)).u32(7);
        cases.push_back({"AllBasicStreamData order and signs",
            encoding_of<uma::AllBasicStreamDataPubSubType>([](uma::AllBasicStreamData& r) {
                r.system_status().system_state(0x0102);
                r.system_status().safety_state(-1);
                r.system_status().safety_inputs()[7] = true;
                r.system_status().digital_inputs()[17] = true;
                // One value per sequence, equal to its wire position: torque_des is the 9th.
                auto& j = r.joint();
                std::vector<float>* sequences[]
                    = {&j.link_position(), &j.motor_position(), &j.link_velocity(), &j.motor_velocity(),
                        &j.torque(), &j.torque_dot(), &j.torque_ext(), &j.torque_interact(), &j.torque_des(),
                        &j.temperature(), &j.link_contact_force(), &j.link_contact_pos()};
                float position = 1.f;
                for (auto* seq : sequences)
                    seq->push_back(position++);
                r.cartesian().tcp_pose()[0] = 0.5f;
                r.cartesian().ext_wrench_in_tcp_raw()[5] = -0.5f;
                r.server_time().sec(-2);
                r.server_time().nanosec(7);
            }),
            w});
    }

    // The whole body is the 16-bit id, and no trailing pad follows it.
    cases.push_back({"data-service RPCRequest",
        encoding_of<uma::RPCRequestPubSubType>([](uma::RPCRequest& r) { r.request_id(3); }),
        Wire().header().raw({0x03, 0x00})});
    // The 16-bit id, the flag and one pad byte, then the string and float sequence counts.
    cases.push_back({"data-service RPCReply default", default_encoding<uma::RPCReplyPubSubType>(),
        Wire().header().u16(0).u8(0).pad(1).u32(0).u32(0)});
    {
        Wire w;
        // Each string's length prefix must start on a 4-byte boundary. "a" takes 4 + 2 bytes, so 2
        // pad bytes follow; "bc" takes 4 + 3, so 1 pad; "" takes 4 + 1, so 3 pad. The float count
        // then starts aligned.
        w.header().u16(9).u8(1).pad(1).u32(3).str("a").pad(2).str("bc").pad(1).str("").pad(3).u32(2).floats(
            {1.f, -2.f});
        cases.push_back({"data-service RPCReply strings before floats",
            encoding_of<uma::RPCReplyPubSubType>([](uma::RPCReply& r) {
                r.request_id(9);
                r.success(true);
                r.string_container({"a", "bc", ""});
                r.float_container({1.f, -2.f});
            }),
            w});
    }
    {
        Wire w;
        w.header().u16(0).pad(2).u32(0);
        // Four empty texts. The last gets no pad because the payload ends at its NUL and nothing
        // after it needs alignment.
        empty_text(empty_text(empty_text(w))).str("");
        cases.push_back({"EventLog default", default_encoding<uma::EventLogPubSubType>(), w});
    }
    {
        Wire w;
        // id -2 is written as 0xFFFFFFFE. "abc" is 8 bytes and needs no pad, the two empty texts
        // in the middle do, and "xy" ends the payload unpadded.
        w.header().u16(3).pad(2).u32(0xFFFFFFFE).str("abc").str("").pad(3).str("").pad(3).str("xy");
        cases.push_back(
            {"EventLog signed id and text order", encoding_of<uma::EventLogPubSubType>([](uma::EventLog& r) {
                 r.level(3);
                 r.id(-2);
                 r.description("abc");
                 r.recommended_actions("xy");
             }),
                w});
    }
    return cases;
}

TEST(WireLayout, EncodesByteExactWithConsistentSizes)
{
    // Every expected Wire is written little-endian, so on another host the cases would only
    // produce byte mismatches.
    ASSERT_TRUE(host_is_little_endian()) << "the expected layouts are written little-endian";
    for (const auto& c : layout_cases()) {
        SCOPED_TRACE(c.name);
        const Encoded e = c.encode();
        ASSERT_TRUE(e.ok);
        // diff returns "" on a match, so a failure prints the first differing byte with its body
        // offset.
        EXPECT_EQ(diff(e.bytes, c.expected), "");
        EXPECT_EQ(e.provider, e.bytes.size()) << "size provider";
        // getCdrSerializedSize counts only the body; the payload adds the 4 header bytes.
        EXPECT_EQ(e.body_size + 4, e.bytes.size()) << "getCdrSerializedSize";
    }
}

// Sizes that follow from sequence lengths alone, checked where a layout table would be long.
TEST(WireLayout, BodySizesGrowWithContent)
{
    // All 12 joint sequences get n elements. The body is 32 bytes of status with pad, 12 × (4 +
    // 4n), 152 cartesian bytes and 8 time bytes. n = 7 gives 32 + 384 + 152 + 8 = 576, and each
    // element fewer per sequence removes 48 bytes, giving 528.
    auto stream_with = [](size_t n) {
        uma::AllBasicStreamData data;
        auto& j = data.joint();
        for (auto* seq : {&j.link_position(), &j.motor_position(), &j.link_velocity(), &j.motor_velocity(),
                 &j.torque(), &j.torque_dot(), &j.torque_ext(), &j.torque_interact(), &j.torque_des(),
                 &j.temperature(), &j.link_contact_force(), &j.link_contact_pos()}) {
            seq->assign(n, 1.f);
        }
        return uma::AllBasicStreamData::getCdrSerializedSize(data);
    };
    EXPECT_EQ(stream_with(7), 576u);
    EXPECT_EQ(stream_with(6), 528u);

    const oka::RealtimeStates states;
    // The second argument is the offset the record starts at. From 0 the 13-byte body needs no
    // pad. From 1 the 16-bit mode needs 1 pad byte and the first float 2, so the body ends at 17
    // and the answer is 16.
    EXPECT_EQ(oka::RealtimeStates::getCdrSerializedSize(states, 0), 13u);
    EXPECT_EQ(oka::RealtimeStates::getCdrSerializedSize(states, 1), 16u);
}

// A type's name, its getMaxCdrSerializedSize, and the expected answers when started at offset 0
// and at offset 1.
struct MaxSizeCase {
    const char* name;
    size_t (*max_size)(size_t);
    size_t at_0;
    size_t at_1;
};

// Starting at 1 usually adds pad bytes: Time needs 3 before its 32-bit sec, so 8 becomes 11. Where
// padding brings both starts to the same end offset, the answer from 1 is one smaller: EventLog
// ends at 1048 from either start, giving 1048 and 1047.
TEST(WireLayout, MaximumSizesFromEitherAlignment)
{
    const MaxSizeCase cases[] = {
        {"Bool", &std_msgs::msg::Bool::getMaxCdrSerializedSize, 1, 1},
        {"oka SystemStatus", &oka::SystemStatus::getMaxCdrSerializedSize, 4, 5},
        {"GripperStates", &oka::GripperStates::getMaxCdrSerializedSize, 9, 12},
        {"RealtimeStates", &oka::RealtimeStates::getMaxCdrSerializedSize, 13, 16},
        {"ToolParams", &oka::ToolParams::getMaxCdrSerializedSize, 328, 331},
        {"oka RPCRequest", &oka::RPCRequest::getMaxCdrSerializedSize, 1037160, 1037159},
        {"oka RPCReply", &oka::RPCReply::getMaxCdrSerializedSize, 1027156, 1027159},
        {"JointCommands", &oka::JointCommands::getMaxCdrSerializedSize, 2426, 2429},
        {"CartesianCommands", &oka::CartesianCommands::getMaxCdrSerializedSize, 116, 119},
        {"MotionCommands", &oka::MotionCommands::getMaxCdrSerializedSize, 2552, 2559},
        {"uma SystemStatus", &uma::SystemStatus::getMaxCdrSerializedSize, 30, 31},
        {"uma RPCRequest", &uma::RPCRequest::getMaxCdrSerializedSize, 2, 3},
        {"uma RPCReply", &uma::RPCReply::getMaxCdrSerializedSize, 26412, 26415},
        {"EventLog", &uma::EventLog::getMaxCdrSerializedSize, 1048, 1047},
        {"BasicJointData", &uma::BasicJointData::getMaxCdrSerializedSize, 4848, 4851},
        {"BasicCartesianData", &uma::BasicCartesianData::getMaxCdrSerializedSize, 152, 155},
        {"AllBasicStreamData", &uma::AllBasicStreamData::getMaxCdrSerializedSize, 5040, 5039},
        {"Time", &builtin_interfaces::msg::Time::getMaxCdrSerializedSize, 8, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.max_size(0), c.at_0);
        EXPECT_EQ(c.max_size(1), c.at_1);
    }
}

// Expected DDS name, m_typeSize and plainness (also expected of is_bounded), a factory, and a
// check that construct_sample yields a default record.
struct TypeSupportCase {
    std::string dds_name;
    uint32_t type_size;
    bool plain;
    std::function<std::unique_ptr<eprosima::fastdds::dds::TopicDataType>()> make;
    std::function<bool(const eprosima::fastdds::dds::TopicDataType&)> constructs_default;
};

template <class TypeSupport>
TypeSupportCase type_support(const char* dds_name, uint32_t type_size, bool plain)
{
    using Record = typename TypeSupport::type;
    return {dds_name, type_size, plain, [] { return std::make_unique<TypeSupport>(); },
        [](const eprosima::fastdds::dds::TopicDataType& ts) {
            // Storage full of garbage, so a sample that was not really constructed would not compare equal.
            auto storage = std::make_unique<std::aligned_storage_t<sizeof(Record), alignof(Record)>>();
            std::memset(static_cast<void*>(storage.get()), 0x5A, sizeof(Record));
            // A type whose construct_sample refuses reports false here, which is what the
            // non-plain cases expect.
            if (!ts.construct_sample(storage.get()))
                return false;
            // std::launder is needed to reach the object construct_sample created through a
            // pointer that was taken to the raw storage.
            auto* sample = std::launder(reinterpret_cast<Record*>(storage.get()));
            const bool equal = *sample == Record();
            // The unique_ptr frees only raw storage, so the record's destructor must run
            // explicitly to release what it owns.
            sample->~Record();
            return equal;
        }};
}

// Each expected type size is the offset-0 maximum from the test above plus the 4 header bytes,
// rounded up to a multiple of 4. GripperStates 9 + 4 = 13 becomes 16, while oka RPCReply 1027156 +
// 4 = 1027160 needs no rounding. The types expected to be plain are those whose layouts above
// carry no length prefix, and no type defines a key.
TEST(WireLayout, TypeSupportNamesSizesAndFlags)
{
    const TypeSupportCase cases[] = {
        type_support<std_msgs::msg::BoolPubSubType>("std_msgs::msg::dds_::Bool_", 8, true),
        type_support<oka::SystemStatusPubSubType>("oka_msgs::msg::dds_::SystemStatus_", 8, true),
        type_support<oka::GripperStatesPubSubType>("oka_msgs::msg::dds_::GripperStates_", 16, true),
        type_support<oka::RealtimeStatesPubSubType>("oka_msgs::msg::dds_::RealtimeStates_", 20, true),
        type_support<oka::RPCRequestPubSubType>("oka_msgs::msg::dds_::RPCRequest_", 1037164, false),
        type_support<oka::RPCReplyPubSubType>("oka_msgs::msg::dds_::RPCReply_", 1027160, false),
        type_support<oka::JointCommandsPubSubType>("oka_msgs::msg::dds_::JointCommands_", 2432, false),
        type_support<oka::CartesianCommandsPubSubType>("oka_msgs::msg::dds_::CartesianCommands_", 120, true),
        type_support<oka::MotionCommandsPubSubType>("oka_msgs::msg::dds_::MotionCommands_", 2556, false),
        type_support<uma::RPCRequestPubSubType>("varnik_uma_msgs::msg::dds_::RPCRequest_", 8, true),
        type_support<uma::RPCReplyPubSubType>("varnik_uma_msgs::msg::dds_::RPCReply_", 26416, false),
        type_support<uma::EventLogPubSubType>("varnik_uma_msgs::msg::dds_::EventLog_", 1052, false),
        type_support<uma::AllBasicStreamDataPubSubType>(
            "varnik_uma_msgs::msg::dds_::AllBasicStreamData_", 5044, false),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dds_name);
        const auto ts = c.make();
        EXPECT_EQ(std::string(ts->getName()), c.dds_name);
        EXPECT_EQ(ts->m_typeSize, c.type_size);
        EXPECT_FALSE(ts->m_isGetKeyDefined);
        EXPECT_EQ(ts->is_bounded(), c.plain);
        EXPECT_EQ(ts->is_plain(), c.plain);
        EXPECT_EQ(c.constructs_default(*ts), c.plain);
    }
}

} // namespace
} // namespace test
} // namespace msgs
} // namespace varnik
