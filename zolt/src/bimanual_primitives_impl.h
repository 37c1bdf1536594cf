#pragma once

// BimanualPrimitives' implementation: the pair it was built on (not owned) and the way from a pose vector
// to a transform. The motion itself is tensioned_motion.h, run on the pair's implementation.

#include <array>

#include <Eigen/Geometry>

#include "varnik/zolt/bimanual_primitives.h"

namespace varnik::zolt {

class BimanualPrimitives::Impl {
public:
    explicit Impl(const RobotPair* pair_)
        : pair(pair_)
    {
    }
    virtual ~Impl() = default;

    // The rigid transform of x, y, z, qw, qx, qy, qz; the quaternion is normalised, a zero one is the
    // identity rotation.
    static Eigen::Isometry3d PoseVec2Eigen(const std::array<double, 7>& pose);

    const RobotPair* pair;
};

} // namespace varnik::zolt
