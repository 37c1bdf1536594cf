#pragma once

#include <string>

namespace varnik::zolt {

// What follows the scope of an error message: everything after its first ']', a leading blank included, or
// the whole message when it has no ']'. The pair puts its own scope and the arm's name in front of it.
std::string _ExtractExceptMsg(const std::string& message);

} // namespace varnik::zolt
