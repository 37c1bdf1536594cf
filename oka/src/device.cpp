// Devices of one arm: the device list, enabling, parameters and typed commands (procedures 40 to 44).

#include "varnik/oka/device.h"

#include <stdexcept>
#include <utility>

#include "device_command.h"
#include "robot_checks.h"
#include "robot_impl.h"
#include "varnik/oka_impl/oka_client.h"

namespace varnik::oka {

namespace {

// The scope of the list read and the scope of the existence check; exist's scope also words a
// failed list read inside Enable, Disable and params.
const OperationScope kListScope("Device", "list");
const OperationScope kExistScope("Device", "exist");

// The one wording for an unknown name, shared by SetEnabled, params and Command, each under its
// own scope.
std::string DoesNotExist(const std::string& name)
{
    return "The specified device [" + name + "] does not exist";
}

} // namespace

class Device::Impl {
public:
    explicit Impl(std::shared_ptr<oka_impl::OKAClient> client)
        : client_(std::move(client))
    {
    }
    virtual ~Impl() = default;

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Reads into a fresh map and stores it only once the reply is confirmed, so a failed read
    // throws and leaves the kept list as it was.
    std::map<std::string, bool> list()
    {
        std::map<std::string, bool> fresh;
        kListScope.CheckReplied(client_->operations_rpc.RequestDeviceList(fresh));
        devices_ = fresh;
        return fresh;
    }

    // The reading step of exist, Enable, Disable and params: its failure reads as exist's.
    std::map<std::string, bool> ReadListForName()
    {
        try {
            return list();
        } catch (const std::runtime_error&) {
            kExistScope.ThrowRuntimeError(kNoReplySentence);
        }
    }

    // Every call reads the list from the controller again, so it also refreshes the list that
    // Command consults.
    bool exist(const std::string& name) { return ReadListForName().count(name) != 0; }

    // Takes the caller's scope so that the unknown-name refusal names Enable or Disable; the flag
    // goes out as 1 or 0 in the single integer slot.
    void SetEnabled(const OperationScope& scope, const std::string& name, bool enabled)
    {
        if (!exist(name)) {
            scope.ThrowInvalidArgument(DoesNotExist(name));
        }
        scope.CheckDelivered(client_->operations_rpc.GeneralCall(
            procedure::kEnableDevice, name, {enabled ? 1 : 0}, {}, {}, ""));
        // The controller has taken the new flag: a Command right after Enable must not be judged by the
        // flag read before it.
        devices_[name] = enabled;
    }

    // The existence check comes first, so an unknown name is refused as invalid before any
    // parameter request is sent.
    std::map<std::string, ParamValue> params(const std::string& name)
    {
        const OperationScope scope("Device", "params");
        if (!exist(name)) {
            scope.ThrowInvalidArgument(DoesNotExist(name));
        }
        std::map<std::string, ParamValue> result;
        scope.CheckDelivered(client_->operations_rpc.RequestDeviceParams(name, result));
        return result;
    }

    void Command(const std::string& name, const std::map<std::string, CommandValue>& commands)
    {
        const OperationScope scope("Device", "Command");
        // Only the kept list is consulted, with no remote read: a name not seen by an earlier
        // list, exist, Enable, Disable or params is refused as not existing, even when the
        // controller has it.
        const auto kept = devices_.find(name);
        if (kept == devices_.end()) {
            scope.ThrowInvalidArgument(DoesNotExist(name));
        }
        if (!kept->second) {
            scope.ThrowLogicError("The specified device [" + name + "] is not enabled yet");
        }
        // Encoding comes after both checks and may itself throw; nothing is sent unless every
        // value encodes.
        const DeviceCommandSlots slots = EncodeDeviceCommand(commands);
        scope.CheckDelivered(client_->operations_rpc.GeneralCall(
            procedure::kCommandDevice, name, slots.ints, slots.floats, slots.strings, ""));
    }

private:
    // Shared with the robot and every model, gripper and device built on it.
    std::shared_ptr<oka_impl::OKAClient> client_;
    // The device list as last read; only Command consults it.
    std::map<std::string, bool> devices_;
};

Device::Device(const Robot& robot)
{
    const OperationScope scope("Device", nullptr);
    if (!robot.pimpl_) {
        scope.ThrowRuntimeError("pimpl of Robot instance is empty");
    }
    if (!robot.pimpl_->client) {
        scope.ThrowRuntimeError("Failed to access Robot instance");
    }
    // Shares the robot's client, so the device keeps the connection alive after the robot is
    // destroyed.
    pimpl_ = std::make_unique<Impl>(robot.pimpl_->client);
}

Device::~Device() = default;

// list and exist are const here, yet they refresh the list kept in Impl, which the pointer's
// constness allows.
std::map<std::string, bool> Device::list() const { return pimpl_->list(); }
bool Device::exist(const std::string& name) const { return pimpl_->exist(name); }
void Device::Enable(const std::string& name)
{
    pimpl_->SetEnabled(OperationScope("Device", "Enable"), name, true);
}
void Device::Disable(const std::string& name)
{
    pimpl_->SetEnabled(OperationScope("Device", "Disable"), name, false);
}
std::map<std::string, Device::ParamValue> Device::params(const std::string& name) const
{
    return pimpl_->params(name);
}
void Device::Command(const std::string& name, const std::map<std::string, CommandValue>& commands)
{
    pimpl_->Command(name, commands);
}

} // namespace varnik::oka
