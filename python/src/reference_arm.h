#pragma once

// The arm that leads a tensioned two-arm motion. The dual-arm kit does not declare it yet (its tensioned
// motion is not built); until it does, the module defines it here under the kit's own name, so that the
// Python enumeration and its native name stay the same when the kit's declaration replaces this one.

#include <cstdint>

namespace varnik::zolt {

enum class ReferenceArm : int32_t {
    UNKOWN = 0, // spelled so by the kit
    LEFT = 1,   // the pair's first arm
    RIGHT = 2,  // the pair's second arm
};

} // namespace varnik::zolt
