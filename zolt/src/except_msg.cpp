/*
 * Returns the text after a message's first ']', or the whole message when it has none.
 */
#include "varnik/zolt/except_msg.h"

namespace varnik::zolt {

std::string _ExtractExceptMsg(const std::string& message)
{
    const std::size_t bracket = message.find(']');
    return bracket == std::string::npos ? message : message.substr(bracket + 1);
}

} // namespace varnik::zolt
