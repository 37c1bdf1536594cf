// Definitions of varnik::msgs::TypeSupport, included only by the per-message type support sources, each of
// which instantiates it for its own record.
#ifndef VARNIK_MSGS_TYPE_SUPPORT_IMPL_H
#define VARNIK_MSGS_TYPE_SUPPORT_IMPL_H

#include <exception>
#include <memory>
#include <new>
#include <utility>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>

#include "strict_decode.h"
#include "varnik/msgs/type_support.h"

namespace varnik {
namespace msgs {
namespace detail {

// Records up to this size are decoded on the stack; the remote-call records hold megabyte fixed strings
// and go to the heap, as the listener threads' stacks are not ours to size.
constexpr size_t kMaxStackRecord = 16 * 1024;

template <class T> void decode_and_commit(eprosima::fastcdr::Cdr& cdr, T& destination)
{
    if constexpr (sizeof(T) <= kMaxStackRecord) {
        T received;
        read_body(cdr, received);
        destination = std::move(received);
    } else {
        auto received = std::make_unique<T>();
        read_body(cdr, *received);
        destination = std::move(*received);
    }
}

} // namespace detail

template <class T>
TypeSupport<T>::TypeSupport(const char* type_name, bool plain)
    : plain_(plain)
{
    setName(type_name);
    // Room for the largest body, padded to 4, plus the encapsulation header.
    size_t max_body = T::getMaxCdrSerializedSize();
    max_body += eprosima::fastcdr::Cdr::alignment(max_body, 4);
    m_typeSize = static_cast<uint32_t>(max_body) + 4;
    m_isGetKeyDefined = T::isKeyDefined();
}

template <class T>
bool TypeSupport<T>::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload)
{
    const auto* record = static_cast<const T*>(data);
    // The buffer never grows: a body larger than the payload's capacity is a failure, not a reallocation.
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->max_size);
    eprosima::fastcdr::Cdr cdr(
        buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    payload->encapsulation = cdr.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
    try {
        cdr.serialize_encapsulation();
        record->serialize(cdr);
    } catch (const eprosima::fastcdr::exception::Exception&) {
        return false;
    }
    payload->length = static_cast<uint32_t>(cdr.getSerializedDataLength());
    return true;
}

template <class T>
bool TypeSupport<T>::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data)
{
    if (payload == nullptr || data == nullptr || payload->data == nullptr) {
        return false;
    }
    try {
        // Only the received length counts, not the capacity: bytes past it are stale.
        eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->length);
        eprosima::fastcdr::Cdr cdr(
            buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
        cdr.read_encapsulation(); // checks byte 0 and the kind bits, takes the body's byte order
        payload->encapsulation = cdr.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
        detail::decode_and_commit(cdr, *static_cast<T*>(data));
    } catch (const eprosima::fastcdr::exception::Exception&) {
        return false;
    } catch (const std::exception&) {
        // A sequence count within the data can still ask for more memory than there is.
        return false;
    }
    return true;
}

template <class T> std::function<uint32_t()> TypeSupport<T>::getSerializedSizeProvider(void* data)
{
    // Reads the record when called, so a writer sizes the sample as it is at write time.
    return [data]() -> uint32_t {
        return static_cast<uint32_t>(T::getCdrSerializedSize(*static_cast<T*>(data))) + 4u;
    };
}

template <class T> void* TypeSupport<T>::createData() { return new T(); }

template <class T> void TypeSupport<T>::deleteData(void* data) { delete static_cast<T*>(data); }

template <class T>
bool TypeSupport<T>::getKey(
    void* /*data*/, eprosima::fastrtps::rtps::InstanceHandle_t* /*handle*/, bool /*force_md5*/)
{
    return false;
}

template <class T> bool TypeSupport<T>::is_bounded() const { return plain_; }

template <class T> bool TypeSupport<T>::is_plain() const { return plain_; }

template <class T> bool TypeSupport<T>::construct_sample(void* memory) const
{
    if (!plain_) {
        return false;
    }
    new (memory) T();
    return true;
}

} // namespace msgs
} // namespace varnik

#endif // VARNIK_MSGS_TYPE_SUPPORT_IMPL_H
