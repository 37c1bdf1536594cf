// Helpers shared by the wire-message tests: encoding through a type support, expected layouts with
// don't-care pad bytes, and records with every field off its default.
#ifndef VARNIK_TESTS_MSGS_WIRE_TEST_UTIL_H
#define VARNIK_TESTS_MSGS_WIRE_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fastdds/rtps/common/SerializedPayload.h>

#include "oka_msgs/msg/MotionCommands.h"
#include "oka_msgs/msg/RPCReply.h"
#include "oka_msgs/msg/RPCRequest.h"
#include "oka_msgs/msg/RealtimeStates.h"
#include "std_msgs/msg/Bool.h"
#include "varnik_uma_msgs/msg/AllBasicStreamData.h"
#include "varnik_uma_msgs/msg/EventLog.h"
#include "varnik_uma_msgs/msg/RPCReply.h"
#include "varnik_uma_msgs/msg/RPCRequest.h"

namespace varnik {
namespace msgs {
namespace test {

using Payload = eprosima::fastrtps::rtps::SerializedPayload_t;
using Bytes = std::vector<uint8_t>;

// Pads keep whatever the buffer held; filling it with this makes a pad written as data stand out.
constexpr uint8_t kBufferFill = 0xEE;

struct Encoded {
    bool ok = false;
    Bytes bytes; // the payload, header included
    uint32_t provider = 0; // what the size provider answered
    size_t body_size = 0; // getCdrSerializedSize(record, 0)
};

template <class TypeSupport> Encoded encode(const typename TypeSupport::type& record)
{
    TypeSupport type_support;
    Encoded out;
    out.provider = type_support.getSerializedSizeProvider(const_cast<typename TypeSupport::type*>(&record))();
    out.body_size = TypeSupport::type::getCdrSerializedSize(record);
    Payload payload(out.provider);
    std::memset(payload.data, kBufferFill, payload.max_size);
    out.ok = type_support.serialize(const_cast<typename TypeSupport::type*>(&record), &payload);
    out.bytes.assign(payload.data, payload.data + payload.length);
    return out;
}

template <class TypeSupport> bool decode(const Bytes& bytes, typename TypeSupport::type& record)
{
    TypeSupport type_support;
    Payload payload(static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty()) {
        std::memcpy(payload.data, bytes.data(), bytes.size());
    }
    payload.length = static_cast<uint32_t>(bytes.size());
    return type_support.deserialize(&payload, &record);
}

// An expected payload written little-endian, field by field; pad() marks bytes whose value is not defined.
class Wire {
public:
    static constexpr int kPad = -1;

    Wire& header() { return raw({0x00, 0x01, 0x00, 0x00}); }
    Wire& raw(std::initializer_list<uint8_t> values)
    {
        for (uint8_t v : values)
            bytes_.push_back(v);
        return *this;
    }
    Wire& pad(size_t n)
    {
        bytes_.insert(bytes_.end(), n, kPad);
        return *this;
    }
    Wire& u8(uint8_t v) { return little(v, 1); }
    Wire& u16(uint16_t v) { return little(v, 2); }
    Wire& u32(uint32_t v) { return little(v, 4); }
    Wire& u64(uint64_t v) { return little(v, 8); }
    Wire& f32(float v)
    {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    Wire& zeros(size_t n)
    {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }
    // Length (characters plus the NUL), the characters and the NUL; alignment before it is the caller's
    // pad().
    Wire& str(const std::string& text)
    {
        u32(static_cast<uint32_t>(text.size() + 1));
        for (char c : text)
            bytes_.push_back(static_cast<uint8_t>(c));
        bytes_.push_back(0);
        return *this;
    }
    Wire& floats(std::initializer_list<float> values)
    {
        for (float v : values)
            f32(v);
        return *this;
    }

    const std::vector<int>& bytes() const { return bytes_; }
    // As a payload to decode, pads zeroed.
    Bytes payload() const
    {
        Bytes out;
        for (int b : bytes_)
            out.push_back(b == kPad ? 0 : static_cast<uint8_t>(b));
        return out;
    }

private:
    Wire& little(uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            bytes_.push_back(static_cast<int>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    std::vector<int> bytes_;
};

// Every defined byte equal; pads skipped. Returns a description of the first difference, or "".
std::string diff(const Bytes& actual, const Wire& expected);

inline bool host_is_little_endian()
{
    const uint16_t probe = 1;
    uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Records with every field, nested ones included, away from its default. The remote-call records hold
// megabyte fixed strings, so tests keep records on the heap: sample<T>() or fill_sample(record).
void fill_sample(oka_msgs::msg::ToolParams& tool);
void fill_sample(oka_msgs::msg::RealtimeStates& states);
void fill_sample(oka_msgs::msg::RPCRequest& request);
void fill_sample(oka_msgs::msg::RPCReply& reply);
void fill_sample(oka_msgs::msg::MotionCommands& commands);
void fill_sample(varnik_uma_msgs::msg::AllBasicStreamData& data);
void fill_sample(varnik_uma_msgs::msg::RPCReply& reply);
void fill_sample(varnik_uma_msgs::msg::EventLog& log);

template <class T> std::unique_ptr<T> sample()
{
    auto record = std::make_unique<T>();
    fill_sample(*record);
    return record;
}

} // namespace test
} // namespace msgs
} // namespace varnik

#endif // VARNIK_TESTS_MSGS_WIRE_TEST_UTIL_H
