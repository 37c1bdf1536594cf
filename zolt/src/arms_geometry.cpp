// Both arms' link poses from their dynamics models, placed in the world frame and measured against each
// other.

#include "arms_geometry.h"

#include "varnik/oka/robot.h"

namespace varnik::zolt {

namespace {

const Eigen::Vector3d& Gravity()
{
    static const Eigen::Vector3d gravity(0.0, 0.0, -9.81);
    return gravity;
}

// Each link's pose in the world frame: the model's pose in the arm's base frame, moved by the base's
// translation (the bases are parallel to the world frame).
void Place(oka::Model& model, const std::array<double, 3>& base, const std::vector<std::string>& names,
    std::vector<Eigen::Isometry3d>& poses)
{
    for (std::size_t i = 0; i < names.size(); ++i) {
        poses[i] = model.T(names[i]);
        poses[i].translation() += Eigen::Vector3d(base[0], base[1], base[2]);
    }
}

} // namespace

ArmsGeometry::ArmsGeometry(const oka::Robot& first, const oka::Robot& second,
    const Translations& translations_in_world, const std::pair<std::string, std::string>& urdf_paths)
    : first_model_(std::make_unique<oka::Model>(first, Gravity()))
    , second_model_(std::make_unique<oka::Model>(second, Gravity()))
    , translations_in_world_(translations_in_world)
{
    collision_.Init(urdf_paths.first, urdf_paths.second);
    left_names_ = collision_.left.link_names;
    right_names_ = collision_.right.link_names;
    left_poses_.assign(left_names_.size(), Eigen::Isometry3d::Identity());
    right_poses_.assign(right_names_.size(), Eigen::Isometry3d::Identity());
}

bool ArmsGeometry::IsCollisionImminent(
    const std::pair<oka::RobotStates, oka::RobotStates>& states, double min_distance)
{
    UpdateModels(states);
    PlaceLinks();
    collision_.Update(left_poses_, right_poses_);
    return collision_.IsCollisionImminent(min_distance);
}

void ArmsGeometry::UpdateModels(const std::pair<oka::RobotStates, oka::RobotStates>& states)
{
    first_model_->Update(states.first.link_position, states.first.link_velocity);
    second_model_->Update(states.second.link_position, states.second.link_velocity);
}

void ArmsGeometry::PlaceLinks()
{
    Place(*first_model_, translations_in_world_.first, left_names_, left_poses_);
    Place(*second_model_, translations_in_world_.second, right_names_, right_poses_);
}

} // namespace varnik::zolt
