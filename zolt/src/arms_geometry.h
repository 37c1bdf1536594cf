#pragma once

// What one self-collision monitor cycle measures, apart from the thread: both arms' dynamics models for the
// link poses and the collision model of their meshes. Given the two arms' joint states, it places every mesh
// link in the world frame and says whether the arms are closer than a distance. Everything is built once;
// a measurement only moves transforms (the link names and pose vectors are allocated here, not per cycle).
//
// One thread at a time (the monitor's, after construction on the caller's).

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "varnik/oka/data_types.h"
#include "varnik/oka/model.h"
#include "varnik/zolt/robot2robot_collision.h"

namespace varnik::oka {
class Robot;
}

namespace varnik::zolt {

class ArmsGeometry {
public:
    using Translations = std::pair<std::array<double, 3>, std::array<double, 3>>;

    // One model per arm (each fetches its arm's URDF), then the meshes of the two URDF files (left, right).
    // Throws: whatever building a model or the collision model throws, unchanged.
    ArmsGeometry(const oka::Robot& first, const oka::Robot& second, const Translations& translations_in_world,
        const std::pair<std::string, std::string>& urdf_paths);

    // True when the arms, at these joint states, are closer than `min_distance` (or their distance cannot be
    // known). Throws what the models and the collision model throw (a state of the wrong size, a mesh link
    // the model does not know).
    bool IsCollisionImminent(
        const std::pair<oka::RobotStates, oka::RobotStates>& states, double min_distance);

    // The steps of IsCollisionImminent on their own, for measuring them.
    void UpdateModels(const std::pair<oka::RobotStates, oka::RobotStates>& states);
    void PlaceLinks();

    Robot2RobotCollision& collision() { return collision_; }

private:
    // Released in reverse: the models first, then the collision model.
    Robot2RobotCollision collision_;
    std::unique_ptr<oka::Model> first_model_;
    std::unique_ptr<oka::Model> second_model_;
    Translations translations_in_world_;
    std::vector<std::string> left_names_, right_names_;
    std::vector<Eigen::Isometry3d> left_poses_, right_poses_;
};

} // namespace varnik::zolt
