#pragma once

// Helpers shared by the dual-arm tests.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>

namespace varnik::zolt::test {

// Runs `call` and checks that it throws exactly `Expected` (not a derived type) with exactly `message`.
template <typename Expected, typename Call>
void ExpectThrowExactly(Call&& call, const std::string& message)
{
    try {
        call();
        ADD_FAILURE() << "no exception; expected: " << message;
    } catch (const std::exception& error) {
        EXPECT_EQ(typeid(error), typeid(Expected))
            << "expected " << typeid(Expected).name() << ", got " << typeid(error).name();
        EXPECT_EQ(error.what(), message);
    }
}

} // namespace varnik::zolt::test
