#pragma once

// Helpers shared by the dual-arm tests.

#include "test_checks.h"

namespace varnik::zolt::test {

using varnik::test::ExpectThrowExactly;

} // namespace varnik::zolt::test
