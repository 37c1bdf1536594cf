#pragma once

// The arm that leads a tensioned two-arm motion: the pair's first (left) or second (right) arm.

#include <cstdint>

namespace varnik::zolt {

enum class ReferenceArm : int32_t {
    UNKOWN = 0, // spelled so by the kit
    LEFT = 1, // the pair's first arm
    RIGHT = 2, // the pair's second arm
};

} // namespace varnik::zolt
