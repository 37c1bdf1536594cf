// One gripper on an arm, driven as a device: enabling by name, its six limits, and the four commands.

#include "varnik/oka/gripper.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "gripper_rules.h"
#include "robot_checks.h"
#include "robot_impl.h"
#include "varnik/oka/device.h"
#include "varnik/oka_impl/oka_client.h"

namespace varnik::oka {

namespace {

// Command keys of the gripper device.
const std::string kInitKey = "isInit";
const std::string kWidthKey = "targetWidth";
const std::string kVelocityKey = "targetVel";
const std::string kForceKey = "targetForce";

using Commands = std::map<std::string, Device::CommandValue>;

} // namespace

class Gripper::Impl {
public:
    Impl(const Robot& robot, std::shared_ptr<oka_impl::OKAClient> client)
        : device_(robot)
        , client_(std::move(client))
    {
    }
    virtual ~Impl() = default;

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void Enable(const std::string& name)
    {
        const OperationScope scope("Gripper", "Enable");
        if (!enabled_name_.empty()) {
            scope.ThrowLogicError("Gripper [" + enabled_name_
                + "] is currently enabled and needs to be disabled before another gripper can be enabled");
        }
        try {
            device_.Enable(name);
        } catch (const std::invalid_argument&) {
            scope.ThrowInvalidArgument("The specified gripper [" + name + "] does not exist");
        } catch (const std::runtime_error&) {
            scope.ThrowRuntimeError(kNotDeliveredSentence);
        }
        // Enabled on the arm from here on, whatever happens to the limits.
        enabled_name_ = name;

        std::map<std::string, Device::ParamValue> device_params;
        try {
            device_params = device_.params(name);
        } catch (const std::runtime_error&) {
            scope.ThrowRuntimeError("Failed to fetch gripper parameters");
        }

        params_.name = enabled_name_;
        if (!ReadGripperLimits(device_params, params_)) {
            scope.ThrowRuntimeError("Failed to parse gripper parameters");
        }
        limits_valid_ = true;
    }

    void Disable()
    {
        const OperationScope scope("Gripper", "Disable");
        if (enabled_name_.empty()) {
            scope.ThrowLogicError("No gripper enabled");
        }
        try {
            device_.Disable(enabled_name_);
        } catch (const std::invalid_argument&) {
            scope.ThrowInvalidArgument("Gripper [" + enabled_name_ + "] does not exist");
        } catch (const std::runtime_error&) {
            scope.ThrowRuntimeError(kNotDeliveredSentence);
        }
        enabled_name_.clear();
        params_ = GripperParams{};
        limits_valid_ = false;
    }

    void Init()
    {
        const OperationScope scope("Gripper", "Init");
        RequireReady(scope);
        Send(scope, {{kInitKey, true}});
    }

    void Grasp(double force)
    {
        const OperationScope scope("Gripper", "Grasp");
        RequireReady(scope);
        scope.CheckWithin(force, params_.min_force, params_.max_force, "force");
        Send(scope, {{kForceKey, PullInsideLimits(force, params_.min_force, params_.max_force)}});
    }

    void Move(double width, double velocity, double force_limit)
    {
        const OperationScope scope("Gripper", "Move");
        RequireReady(scope);
        scope.CheckWithin(width, params_.min_width, params_.max_width, "width");
        scope.CheckWithin(velocity, params_.min_vel, params_.max_vel, "velocity");
        scope.CheckWithin(force_limit, params_.min_force, params_.max_force, "force_limit");
        Send(scope,
            {{kWidthKey, PullInsideLimits(width, params_.min_width, params_.max_width)},
                {kVelocityKey, PullInsideLimits(velocity, params_.min_vel, params_.max_vel)},
                {kForceKey, PullInsideLimits(force_limit, params_.min_force, params_.max_force)}});
    }

    void Stop()
    {
        const OperationScope scope("Gripper", "Stop");
        RequireReady(scope);
        // The measured width goes out as it is, even outside the limits: holding where the fingers are is the
        // point of stopping. Before the first real-time state the width reads 0, and a width that is not a
        // number cannot be held: either would close the fingers or leave them to the gripper's whim.
        if (client_->rt_states_sub.sample_count.load() == 0) {
            scope.ThrowRuntimeError("No gripper states received from the robot yet");
        }
        const double width = states().width;
        if (!std::isfinite(width)) {
            scope.ThrowRuntimeError("Gripper width received from the robot is invalid");
        }
        Send(scope,
            {{kWidthKey, width},
                {kVelocityKey, PullInsideLimits(params_.min_vel, params_.min_vel, params_.max_vel)}});
    }

    GripperParams params() const { return params_; }
    GripperStates states() const { return client_->rt_states_sub.GripperStates(); }

private:
    // Every command needs an enabled gripper whose limits were all read: values pulled around zero limits
    // would be meaningless to the gripper.
    void RequireReady(const OperationScope& scope) const
    {
        if (enabled_name_.empty()) {
            scope.ThrowLogicError("No gripper enabled");
        }
        if (!limits_valid_) {
            scope.ThrowLogicError(
                "Gripper [" + enabled_name_ + "] has no valid limits, disable and enable it again");
        }
    }

    // The device layer's failures in the command's own words, but for a value it refuses to send.
    void Send(const OperationScope& scope, const Commands& commands)
    {
        SendGripperCommand(scope, enabled_name_, commands,
            [&](const Commands& checked) { device_.Command(enabled_name_, checked); });
    }

    Device device_;
    // Shared with the robot; kept after the robot is gone.
    std::shared_ptr<oka_impl::OKAClient> client_;
    // Empty while no gripper is enabled.
    std::string enabled_name_;
    GripperParams params_{};
    // Set only once Enable has read all six limits; a gripper enabled without them takes no command.
    bool limits_valid_ = false;
};

Gripper::Gripper(const Robot& robot)
    // The device's construction makes the only checks of the robot.
    : pimpl_(std::make_unique<Impl>(robot, robot.pimpl_ ? robot.pimpl_->client : nullptr))
{
}

Gripper::~Gripper() = default;

void Gripper::Enable(const std::string& name) { pimpl_->Enable(name); }
void Gripper::Disable() { pimpl_->Disable(); }
void Gripper::Init() { pimpl_->Init(); }
void Gripper::Grasp(double force) { pimpl_->Grasp(force); }
void Gripper::Move(double width, double velocity, double force_limit)
{
    pimpl_->Move(width, velocity, force_limit);
}
void Gripper::Stop() { pimpl_->Stop(); }
GripperParams Gripper::params() const { return pimpl_->params(); }
GripperStates Gripper::states() const { return pimpl_->states(); }

} // namespace varnik::oka
