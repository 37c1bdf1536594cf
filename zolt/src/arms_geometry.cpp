// Both arms' link poses from their dynamics models, placed in the world frame and measured against each
// other, and the checks that tell a measurement from a guess.

#include "arms_geometry.h"

#include <cmath>
#include <exception>
#include <set>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "varnik/oka/robot.h"

namespace varnik::zolt {

namespace {

constexpr const char* kScope = "[varnik::zolt::SelfCollisionMonitor]";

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

bool AllFinite(const std::vector<Eigen::Isometry3d>& poses)
{
    for (const auto& pose : poses) {
        if (!pose.matrix().topRows<3>().allFinite()) {
            return false;
        }
    }
    return true;
}

// A mesh link the model does not know would fail every cycle, holding the arms stopped for good: it is
// refused while the caller can still see why.
void RequireKnownLinks(const oka::Model& model, const std::vector<std::string>& mesh_links, const char* side)
{
    const auto known = model.link_names();
    const std::set<std::string> links(known.begin(), known.end());
    for (const auto& name : mesh_links) {
        if (links.count(name) == 0) {
            throw std::runtime_error(std::string(kScope) + " The " + side
                + " robot's dynamics model has no link [" + name + "], which carries a collision mesh");
        }
    }
}

// "name (kind), name (kind)" for one arm's left-out links.
std::string LeftOutList(const std::vector<std::pair<std::string, std::string>>& left_out)
{
    std::string list;
    for (const auto& [name, what] : left_out) {
        list += (list.empty() ? "" : ", ") + name + " (" + what + ")";
    }
    return list;
}

// One line for both arms, so that the user sees every unguarded link together, or none when all are guarded.
void WarnLeftOut(const RobotCollisionObjects& left, const RobotCollisionObjects& right)
{
    if (left.left_out.empty() && right.left_out.empty()) {
        return;
    }
    std::string arms;
    if (!left.left_out.empty()) {
        arms += "left robot: " + LeftOutList(left.left_out);
    }
    if (!right.left_out.empty()) {
        arms += std::string(arms.empty() ? "" : "; ") + "right robot: " + LeftOutList(right.left_out);
    }
    spdlog::warn("{} Collision elements left out of the collision model, not guarded: {}", kScope, arms);
}

// The arm's cause of blindness at `now`, if it has one. Reads atomics only: no lock, no allocation.
void CheckArm(const oka::Robot& arm, Measurement::Arm side, ArmsGeometry::Clock::time_point now,
    ArmsGeometry::Clock::duration stale_after, Measurement& measurement)
{
    if (!arm.connected()) {
        measurement.Add(Blindness::kNotConnected, side);
        return;
    }
    const auto arrival = arm.latest_stream_sample_time();
    if (!arrival) {
        measurement.Add(Blindness::kNoStates, side);
        return;
    }
    // A sample that arrived after `now` was read is fresh.
    if (now - *arrival > stale_after) {
        measurement.Add(Blindness::kStaleStates, side);
    }
}

} // namespace

ArmsGeometry::ArmsGeometry(const oka::Robot& first, const oka::Robot& second,
    const Translations& translations_in_world, const std::pair<std::string, std::string>& urdf_paths)
    : first_(&first)
    , second_(&second)
    , first_model_(std::make_unique<oka::Model>(first, Gravity()))
    , second_model_(std::make_unique<oka::Model>(second, Gravity()))
    , translations_in_world_(translations_in_world)
{
    collision_.Init(urdf_paths.first, urdf_paths.second);
    RequireKnownLinks(*first_model_, collision_.left.link_names, "left");
    RequireKnownLinks(*second_model_, collision_.right.link_names, "right");
    WarnLeftOut(collision_.left, collision_.right);
    left_names_ = collision_.left.link_names;
    right_names_ = collision_.right.link_names;
    left_poses_.assign(left_names_.size(), Eigen::Isometry3d::Identity());
    right_poses_.assign(right_names_.size(), Eigen::Isometry3d::Identity());
}

void ArmsGeometry::CheckArms(
    Clock::time_point now, Clock::duration stale_after, Measurement& measurement) const
{
    CheckArm(*first_, Measurement::Arm::kLeft, now, stale_after, measurement);
    CheckArm(*second_, Measurement::Arm::kRight, now, stale_after, measurement);
}

void ArmsGeometry::Measure(const States& states, double min_distance, Measurement& measurement)
{
    // Each arm on its own, so that the cause names the arm whose states the model refused.
    const std::pair<oka::Model*, const oka::RobotStates*> arms[]
        = {{first_model_.get(), &states.first}, {second_model_.get(), &states.second}};
    for (std::size_t i = 0; i < 2; ++i) {
        try {
            arms[i].first->Update(arms[i].second->link_position, arms[i].second->link_velocity);
        } catch (const std::exception& error) {
            measurement.Add(Blindness::kModelFailed,
                i == 0 ? Measurement::Arm::kLeft : Measurement::Arm::kRight, error.what());
        }
    }
    if (!measurement.measured()) {
        return;
    }
    PlaceLinks();
    const bool left_finite = AllFinite(left_poses_);
    const bool right_finite = AllFinite(right_poses_);
    if (!left_finite) {
        measurement.Add(Blindness::kPoseNotFinite, Measurement::Arm::kLeft);
    }
    if (!right_finite) {
        measurement.Add(Blindness::kPoseNotFinite, Measurement::Arm::kRight);
    }
    if (!measurement.measured()) {
        return;
    }
    collision_.Update(left_poses_, right_poses_);
    const double distance = collision_.Distance();
    if (!std::isfinite(distance)) {
        measurement.Add(Blindness::kDistanceNotFinite, Measurement::Arm::kNeither);
        return;
    }
    measurement.imminent = min_distance > distance;
}

void ArmsGeometry::UpdateModels(const States& states)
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
