#pragma once

// One gripper mounted on an arm. The gripper is one of the arm's devices (see Device): Enable turns it on by
// name and reads its six motion limits; every width, velocity and force then sent lies inside those limits.
// A Gripper shares its robot's connection and keeps it alive after the Robot is gone; destroying it leaves
// the gripper enabled on the arm. One object drives at most one gripper at a time.
//
// Every failure is an exception whose message starts with the member's scope, e.g.
// "[varnik::oka::Gripper::Move] Input parameter [width] is outside the valid range".

#include <memory>
#include <string>

#include "varnik/oka/data_types.h"

namespace varnik::oka {

class Robot;

class Gripper {
public:
    // No gripper enabled; makes no remote call.
    // Throws: std::runtime_error when the robot holds no implementation or no connection.
    explicit Gripper(const Robot& robot);
    virtual ~Gripper();

    Gripper(const Gripper&) = delete;
    Gripper& operator=(const Gripper&) = delete;

    // Enables the named gripper device and reads its limits "minWidth", "maxWidth", "minVel", "maxVel",
    // "minForce", "maxForce". When the limits cannot be read the gripper stays enabled (on the arm and here)
    // but refuses commands until Disable and a new Enable.
    // Throws: std::logic_error while a gripper is enabled (the same one included); std::invalid_argument
    // when the arm lists no such device; std::runtime_error when a request fails or a limit is missing, not
    // a real or not finite.
    void Enable(const std::string& name);

    // Disables the enabled gripper and forgets it and its limits.
    // Throws: std::logic_error when none is enabled; std::invalid_argument when the arm no longer lists it;
    // std::runtime_error when the controller does not confirm (the gripper then stays enabled here).
    void Disable();

    // Commands. Each requires an enabled gripper with valid limits (std::logic_error) and translates the
    // device layer's failures: std::invalid_argument "does not exist", std::logic_error "is not enabled yet",
    // std::runtime_error "Failed to deliver the request".

    // Initialises the fingers.
    void Init();
    // Closes the fingers until they hold an object with the given force (within [min_force, max_force],
    // else std::invalid_argument and nothing is sent).
    void Grasp(double force);
    // Moves the fingers to `width` at `velocity`, pushing with at most `force_limit`. Each must lie within
    // its limits (std::invalid_argument names the first that does not; nothing is sent).
    void Move(double width, double velocity, double force_limit);
    // Holds the fingers at the measured width, at the lowest velocity.
    void Stop();

    // The limits read by the last Enable (empty name and zeros when none is enabled).
    GripperParams params() const;
    // The arm's latest gripper states, whether or not a gripper is enabled here.
    GripperStates states() const;

    class Impl;

private:
    std::unique_ptr<Impl> pimpl_;
};

} // namespace varnik::oka
