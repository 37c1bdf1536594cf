// Body decoders used by the type supports. The generated deserialize() of most records already fails on
// every malformed input; the few records below hold fields whose generated decoding is lenient (a boolean
// array keeps its old element on a byte other than 0 or 1, a bounded string is cut at its bound), so they get
// a decoder of their own that reads the same wire layout and throws instead.
#ifndef VARNIK_MSGS_STRICT_DECODE_H
#define VARNIK_MSGS_STRICT_DECODE_H

#include <fastcdr/Cdr.h>

namespace oka_msgs {
namespace msg {
class RPCRequest;
class RPCReply;
} // namespace msg
} // namespace oka_msgs

namespace varnik_uma_msgs {
namespace msg {
class SystemStatus;
class AllBasicStreamData;
} // namespace msg
} // namespace varnik_uma_msgs

namespace varnik {
namespace msgs {

// Reads one body into out; throws an eprosima::fastcdr exception on malformed data.
template <class T> void read_body(eprosima::fastcdr::Cdr& cdr, T& out) { out.deserialize(cdr); }

void read_body(eprosima::fastcdr::Cdr& cdr, oka_msgs::msg::RPCRequest& out);
void read_body(eprosima::fastcdr::Cdr& cdr, oka_msgs::msg::RPCReply& out);
void read_body(eprosima::fastcdr::Cdr& cdr, varnik_uma_msgs::msg::SystemStatus& out);
void read_body(eprosima::fastcdr::Cdr& cdr, varnik_uma_msgs::msg::AllBasicStreamData& out);

} // namespace msgs
} // namespace varnik

#endif // VARNIK_MSGS_STRICT_DECODE_H
