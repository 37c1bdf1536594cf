#pragma once

// RobotPair's implementation: the paired operations over two varnik::oka::Robot objects, plus the
// construction that connects them. GripperPair, BimanualPrimitives and SelfCollisionMonitor read `first`,
// `second` and `translations_in_world` through it.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "arm_pair.h"
#include "varnik/oka/robot.h"
#include "varnik/zolt/robot_pair.h"

namespace varnik::zolt {

// The dual-arm kit's version, shown in the start banner.
inline constexpr const char* kZoltVersion = "v1.1";

class RobotPair::Impl : public ArmPair<oka::Robot> {
public:
    Impl() = default;
    // Logs the exit line, then releases the second robot and the first (also after a failed Init).
    ~Impl() override;

    // Connects both arms at once and stores the translations once both are connected.
    void Init(const std::pair<std::string, std::string>& robots_sn,
        const std::pair<std::array<double, 3>, std::array<double, 3>>& world_translations,
        const std::vector<std::string>& network_interface_whitelist);
};

} // namespace varnik::zolt
