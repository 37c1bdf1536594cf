// The gripper pair's facade: GripperPair::Impl is the gripper operations (gripper_pair_ops.h) over
// varnik::oka::Gripper, built on the robots of the pair's implementation.

#include "varnik/zolt/gripper_pair.h"

#include "gripper_pair_ops.h"
#include "robot_pair_impl.h"
#include "varnik/oka/gripper.h"

namespace varnik::zolt {

// Forwards every GripperPair call unchanged to Impl, the GrippersOf operations over oka::Gripper.
// Impl holds both grippers and the per-arm enabled flags, so which arms take part, in what order,
// and how a failure is prefixed are all decided in gripper_pair_ops.h.
template <typename T> using PerArm = std::pair<T, T>;

class GripperPair::Impl : public GrippersOf<oka::Gripper> {
public:
    using GrippersOf<oka::Gripper>::GrippersOf;
};

// Impl builds the first arm's gripper, then the second's; a std::runtime_error leaves under that
// arm's prefix.
GripperPair::GripperPair(const RobotPair& pair)
    : pimpl_(std::make_unique<Impl>(*pair.pimpl_))
{
}

// Defined here, where Impl is complete, so that the unique_ptr can destroy it.
GripperPair::~GripperPair() = default;
GripperPair::GripperPair(GripperPair&&) noexcept = default;
GripperPair& GripperPair::operator=(GripperPair&&) noexcept = default;

void GripperPair::Enable(const PerArm<std::string>& names) { pimpl_->Enable(names); }
void GripperPair::Disable(PerArm<bool> selected) { pimpl_->Disable(selected); }
void GripperPair::Init() { pimpl_->Init(); }
void GripperPair::Grasp(PerArm<double> force) { pimpl_->Grasp(force); }
void GripperPair::Move(PerArm<double> width, PerArm<double> velocity, PerArm<double> force_limit)
{
    pimpl_->Move(width, velocity, force_limit);
}
void GripperPair::Stop(PerArm<bool> selected) { pimpl_->Stop(selected); }
// Asks only the arms this pair enabled; an arm never enabled is skipped, not refused.
void GripperPair::Stop() { pimpl_->Stop(); }
PerArm<oka::GripperParams> GripperPair::params() const { return pimpl_->params(); }
PerArm<oka::GripperStates> GripperPair::states() const { return pimpl_->states(); }

} // namespace varnik::zolt
