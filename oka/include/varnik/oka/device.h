#pragma once

// The peripheral devices that an arm controller manages (grippers, sensors, ...), each known by name. A
// Device shares its robot's connection: it keeps that connection alive after the Robot is gone, and its
// own destruction disables nothing on the arm.
//
// Every failure is an exception whose message starts with the member's scope, e.g.
// "[varnik::oka::Device::Enable] The specified device [Laser] does not exist".

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace varnik::oka {

class Robot;

class Device {
public:
    // A device parameter as the controller reports it.
    using ParamValue = std::variant<int, double, std::string, std::vector<double>, std::vector<std::string>>;
    // One command entry: its key names what to set, its type how the controller reads the value.
    using CommandValue = std::variant<bool, int, double>;

    // Shares the robot's connection; makes no remote call.
    // Throws: std::runtime_error when the robot holds no implementation or no connection.
    explicit Device(const Robot& robot);
    virtual ~Device();

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Every device of the arm with its enabled flag, ordered by name. Every member below that takes a name
    // reads this list first and keeps it; Command is judged against the kept list.
    // Throws: std::runtime_error "[varnik::oka::Device::list] No reply from the robot".
    std::map<std::string, bool> list() const;

    // Whether the arm lists a device of exactly this name.
    // Throws: std::runtime_error "[varnik::oka::Device::exist] No reply from the robot".
    bool exist(const std::string& name) const;

    // Enables (disables) the named device, whatever its current flag.
    // Throws: std::runtime_error "[varnik::oka::Device::exist] No reply from the robot" when the list cannot
    // be read; std::invalid_argument when the device is not listed; std::runtime_error when the controller
    // does not confirm.
    void Enable(const std::string& name);
    void Disable(const std::string& name);

    // The named device's parameters (the device need not be enabled). A parameter of a kind that the
    // controller cannot report is left out.
    // Throws: as Enable for the list and the name; std::runtime_error when the parameters cannot be read.
    std::map<std::string, ParamValue> params(const std::string& name) const;

    // Sends the commands, in key order, to a device that the kept list shows enabled. Makes no list request
    // of its own: call list, exist, Enable or params first.
    // Throws: std::invalid_argument when the kept list has no such device or a real is NaN, infinite or
    // does not fit a 32-bit float (nothing sent); std::logic_error when the kept list shows it disabled;
    // std::runtime_error when the controller does not confirm.
    void Command(const std::string& name, const std::map<std::string, CommandValue>& commands);

    class Impl;

private:
    std::unique_ptr<Impl> pimpl_;
};

} // namespace varnik::oka
