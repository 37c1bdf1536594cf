// libFuzzer target: any reply to a device-parameter value request through the client's parser. Besides
// crashes and sanitizer reports it traps a value whose kind does not follow the containers of the reply.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "fuzz_input.h"
#include "reply_parsers.h"

using varnik::oka_impl::DeviceParamParse;
using Value = varnik::oka_impl::OperationsRPC::DeviceParamValue;

// Runs once per input. Both outcome and value are checked against the containers as they sit in
// the reply after filling, not against the counts asked of FuzzInput.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The lambda runs only on the first input, because the static is initialised once per process.
    // Logging is off before any parser output.
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    varnik::test::FuzzInput input(data, size);
    oka_msgs::msg::RPCReply reply;
    // The expected kind is derived from what these setters actually stored, so FuzzInput may hand
    // out fewer values than asked.
    reply.int_container(input.Values<int32_t>(3));
    reply.float_container(input.Values<float>(8));
    reply.string_container(input.Texts(4));

    std::optional<Value> value;
    const DeviceParamParse outcome = varnik::oka_impl::ParseDeviceParamValue(reply, value);
    const auto& ints = reply.int_container();
    const auto& floats = reply.float_container();
    const auto& strings = reply.string_container();
    bool right = false;
    // The branches rank the containers. More than one integer is refused outright. Otherwise one
    // integer wins over floats and texts, and floats win over texts. One element gives a scalar
    // and more give a vector, e.g. ints {}, floats {1, 2}, strings {"a"} must give a
    // vector<double> of size 2.
    if (ints.size() > 1) {
        right = outcome == DeviceParamParse::kUnsupported && !value;
    } else if (ints.size() == 1) {
        right = outcome == DeviceParamParse::kValue && value && std::get_if<int>(&*value) != nullptr;
    } else if (floats.size() == 1) {
        right = outcome == DeviceParamParse::kValue && value && std::get_if<double>(&*value) != nullptr;
    } else if (!floats.empty()) {
        // Only the length of a float vector is compared. Text vectors below must equal the reply's
        // texts exactly.
        const auto* values = value ? std::get_if<std::vector<double>>(&*value) : nullptr;
        right = outcome == DeviceParamParse::kValue && values != nullptr && values->size() == floats.size();
    } else if (strings.size() == 1) {
        right = outcome == DeviceParamParse::kValue && value && std::get_if<std::string>(&*value) != nullptr;
    } else if (!strings.empty()) {
        const auto* texts = value ? std::get_if<std::vector<std::string>>(&*value) : nullptr;
        right = outcome == DeviceParamParse::kValue && texts != nullptr && *texts == strings;
    } else {
        // All three containers are empty, so the outcome is kNone and value must stay unset.
        right = outcome == DeviceParamParse::kNone && !value;
    }
    if (!right) {
        // The abort is a crash that libFuzzer reports, and it keeps the input that caused the
        // mismatch.
        std::abort();
    }
    return 0;
}
