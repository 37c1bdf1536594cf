// libFuzzer target: decodes arbitrary payloads with one type support, chosen at build time through
// VARNIK_FUZZ_HEADER and VARNIK_FUZZ_TYPE_SUPPORT. Besides crashes and sanitizer reports it traps two
// broken promises: a refused payload that changed the destination, and an accepted one whose re-encoding
// does not decode to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fastdds/rtps/common/SerializedPayload.h>

#include VARNIK_FUZZ_HEADER

namespace {

using TypeSupport = VARNIK_FUZZ_TYPE_SUPPORT;
using Record = TypeSupport::type;
using Payload = eprosima::fastrtps::rtps::SerializedPayload_t;

TypeSupport& type_support()
{
    static TypeSupport instance;
    return instance;
}

// Byte comparison rather than operator==, so that a NaN received stays equal to itself.
std::vector<uint8_t> encode(Record& record)
{
    const uint32_t size = type_support().getSerializedSizeProvider(&record)();
    Payload payload(size);
    std::memset(payload.data, 0, payload.max_size);
    if (!type_support().serialize(&record, &payload)) {
        std::abort(); // the size provider under-counted
    }
    return {payload.data, payload.data + payload.length};
}

bool decode(const uint8_t* data, size_t size, Record& record)
{
    Payload payload(static_cast<uint32_t>(size > 0 ? size : 1));
    if (size > 0) {
        std::memcpy(payload.data, data, size);
    }
    payload.length = static_cast<uint32_t>(size);
    return type_support().deserialize(&payload, &record);
}

// Records live across runs: the remote-call records hold megabyte fixed strings, and a fresh one per run
// would spend the fuzzing time on page faults.
Record& blank()
{
    static const auto record = std::make_unique<Record>();
    return *record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const auto destination = std::make_unique<Record>();
    static const auto again = std::make_unique<Record>();
    static const std::vector<uint8_t> before = encode(blank());
    *destination = blank();
    if (!decode(data, size, *destination)) {
        if (encode(*destination) != before) {
            std::abort(); // a refused payload left part of itself behind
        }
        return 0;
    }
    const std::vector<uint8_t> first = encode(*destination);
    *again = blank();
    if (!decode(first.data(), first.size(), *again) || encode(*again) != first) {
        std::abort(); // what we write, we cannot read back
    }
    return 0;
}
