// The one DDS type support behind every <Message>PubSubType: encodes, decodes and sizes samples of a
// generated message record for the middleware. The per-message classes only give the registered type name
// and whether the message is plain.
#ifndef VARNIK_MSGS_TYPE_SUPPORT_H
#define VARNIK_MSGS_TYPE_SUPPORT_H

#include <cstdint>
#include <functional>

#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/SerializedPayload.h>

namespace varnik {
namespace msgs {

// Decoding is all or nothing: the body is decoded into a record of its own and moved into the sample only
// when every byte checked out. Any malformed payload (short data, a length or count past the data, a bad
// encapsulation header, a boolean byte other than 0 or 1, a bounded string over its bound) makes
// deserialize() return false, leaves the sample as it was and lets no exception out, since it runs on the
// middleware's listener threads.
template <class T> class TypeSupport : public eprosima::fastdds::dds::TopicDataType {
public:
    ~TypeSupport() override = default;

    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override;
    void* createData() override;
    void deleteData(void* data) override;
    // No message has a key: answers false and leaves the handle as it was.
    bool getKey(
        void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5 = false) override;
    bool is_bounded() const override;
    bool is_plain() const override;
    bool construct_sample(void* memory) const override;

protected:
    // type_name: the name peers register, "<package>::msg::dds_::<Message>_".
    // plain: the message holds only scalars, arrays and nested plain messages, so every sample has one size.
    TypeSupport(const char* type_name, bool plain);

private:
    bool plain_;
};

} // namespace msgs
} // namespace varnik

#endif // VARNIK_MSGS_TYPE_SUPPORT_H
