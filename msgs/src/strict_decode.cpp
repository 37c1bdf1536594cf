#include "strict_decode.h"

#include <array>
#include <cstddef>
#include <string>

#include <fastcdr/exceptions/BadParamException.h>
#include <fastrtps/utils/fixed_size_string.hpp>

#include "oka_msgs/msg/RPCReply.h"
#include "oka_msgs/msg/RPCRequest.h"
#include "varnik_uma_msgs/msg/AllBasicStreamData.h"
#include "varnik_uma_msgs/msg/SystemStatus.h"

namespace varnik {
namespace msgs {
namespace {

// A text over the bound is refused rather than cut: a cut file or argument would be acted on as if whole.
template <size_t N> void read_bounded(eprosima::fastcdr::Cdr& cdr, eprosima::fastrtps::fixed_string<N>& out)
{
    std::string text;
    cdr >> text;
    if (text.size() > N) {
        throw eprosima::fastcdr::exception::BadParamException("bounded string longer than its bound");
    }
    out = text.c_str();
}

// Element by element, so that a byte other than 0 or 1 fails like a single boolean does. The elements are
// one byte each with no alignment, so the layout is that of the array.
template <size_t N> void read_booleans(eprosima::fastcdr::Cdr& cdr, std::array<bool, N>& out)
{
    for (bool& element : out) {
        cdr >> element;
    }
}

} // namespace

void read_body(eprosima::fastcdr::Cdr& cdr, oka_msgs::msg::RPCRequest& out)
{
    cdr >> out.procedure_id();
    cdr >> out.int_args();
    cdr >> out.float_args();
    cdr >> out.string_args();
    read_bounded(cdr, out.long_string_arg());
    read_bounded(cdr, out.file_arg());
    cdr >> out.tool_params();
}

void read_body(eprosima::fastcdr::Cdr& cdr, oka_msgs::msg::RPCReply& out)
{
    cdr >> out.procedure_id();
    cdr >> out.success();
    cdr >> out.int_container();
    cdr >> out.float_container();
    cdr >> out.string_container();
    read_bounded(cdr, out.file_container());
    cdr >> out.tool_params();
}

void read_body(eprosima::fastcdr::Cdr& cdr, varnik_uma_msgs::msg::SystemStatus& out)
{
    cdr >> out.system_state();
    cdr >> out.safety_state();
    read_booleans(cdr, out.safety_inputs());
    read_booleans(cdr, out.digital_inputs());
}

void read_body(eprosima::fastcdr::Cdr& cdr, varnik_uma_msgs::msg::AllBasicStreamData& out)
{
    read_body(cdr, out.system_status());
    cdr >> out.joint();
    cdr >> out.cartesian();
    cdr >> out.server_time();
}

} // namespace msgs
} // namespace varnik
