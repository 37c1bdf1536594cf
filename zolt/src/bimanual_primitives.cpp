// The facade of the two-arm primitives: it finds the pair's implementation and runs the motion on it.

#include "bimanual_primitives_impl.h"

#include <stdexcept>
#include <utility>

#include "robot_pair_impl.h"
#include "tensioned_motion.h"

namespace varnik::zolt {

Eigen::Isometry3d BimanualPrimitives::Impl::PoseVec2Eigen(const std::array<double, 7>& pose)
{
    return tensioned::PoseVec2Eigen(pose);
}

BimanualPrimitives::BimanualPrimitives(const RobotPair& pair)
    : pimpl_(std::make_unique<Impl>(&pair))
{
}

BimanualPrimitives::~BimanualPrimitives() = default;
BimanualPrimitives::BimanualPrimitives(BimanualPrimitives&&) noexcept = default;
BimanualPrimitives& BimanualPrimitives::operator=(BimanualPrimitives&&) noexcept = default;

void BimanualPrimitives::MoveTensioned(ReferenceArm ref_arm, const std::array<double, 7>& target,
    double tension_force, double linear_vel, double angular_vel, double linear_acc, double angular_acc,
    const CancelCheck& cancelled)
{
    // A moved-from object has no implementation left, which is as good as no pair.
    if (pimpl_ == nullptr || pimpl_->pair == nullptr || pimpl_->pair->pimpl_ == nullptr) {
        throw std::runtime_error(
            std::string(tensioned::kScope) + "Failed to access the original RobotPair instance");
    }
    const tensioned::Request request{
        ref_arm, target, tension_force, {linear_vel, angular_vel, linear_acc, angular_acc}};
    tensioned::MoveTensioned(*pimpl_->pair->pimpl_, request, cancelled);
}

} // namespace varnik::zolt
