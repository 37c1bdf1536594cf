#pragma once

// Every message of the dynamics model starts with its scope: "[varnik::oka::Model] " for construction and
// loading, "[varnik::oka::Model::" + member + "] " for one member's own checks.

#include <string>
#include <string_view>

namespace varnik::oka {

inline std::string ModelMessage(std::string_view sentence)
{
    return "[varnik::oka::Model] " + std::string(sentence);
}

inline std::string ModelMessage(std::string_view member, std::string_view sentence)
{
    return "[varnik::oka::Model::" + std::string(member) + "] " + std::string(sentence);
}

} // namespace varnik::oka
