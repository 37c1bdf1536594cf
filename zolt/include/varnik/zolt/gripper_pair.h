#pragma once

// The grippers of both arms of a RobotPair driven as one: one varnik::oka::Gripper per arm, enabled and
// disabled one arm after the other, commanded on both arms at once. Only the arms whose gripper this pair
// has enabled take part in Init, Grasp, Move and Stop; with none enabled they send nothing and succeed.
//
// Per-arm arguments and results are std::pairs, `first` for the first (left) arm. An arm's failure is
// re-worded with the pair's scope and the arm, as in "[varnik::zolt::GripperPair::Grasp](first) Input
// parameter [force] is outside the valid range", and re-thrown as exactly the type of the operation's
// catching clause; when both arms fail, only the first arm's error is reported, after both have ended.
//
// The pair's robots are read only while this object is built: afterwards the grippers keep their arms'
// connections alive on their own. Destroying it leaves the grippers enabled on the arms.

#include <memory>
#include <string>
#include <utility>

#include "varnik/oka/data_types.h"

namespace varnik::zolt {

class RobotPair;

class GripperPair {
public:
    // Throws: std::runtime_error "[varnik::zolt::GripperPair](first) ..." (or "(second)") when an arm's
    // gripper cannot be built.
    explicit GripperPair(const RobotPair& pair);
    virtual ~GripperPair();
    GripperPair(GripperPair&&) noexcept;
    GripperPair& operator=(GripperPair&&) noexcept;
    GripperPair(const GripperPair&) = delete;
    GripperPair& operator=(const GripperPair&) = delete;

    // Enables the named gripper on each arm whose name is not empty, first arm first; a failure of the first
    // arm leaves the second untouched.
    // Throws: std::invalid_argument, std::logic_error, std::runtime_error as the arm's Enable, re-worded.
    void Enable(const std::pair<std::string, std::string>& names);
    // Disables the gripper of each selected arm, first arm first, whether or not this pair enabled it.
    // Throws: std::logic_error (an arm's std::invalid_argument included), std::runtime_error, re-worded.
    void Disable(std::pair<bool, bool> selected);

    // Both enabled arms at once.
    // Throws: std::logic_error (Init, Stop: an arm's std::invalid_argument included), std::runtime_error;
    // Grasp and Move also std::invalid_argument; all re-worded.
    void Init();
    void Grasp(std::pair<double, double> force);
    void Move(std::pair<double, double> width, std::pair<double, double> velocity,
        std::pair<double, double> force_limit);
    // The arms both selected and enabled.
    void Stop(std::pair<bool, bool> selected);
    void Stop();

    // Each arm's gripper limits and latest states, enabled or not. Nothing is re-worded.
    std::pair<oka::GripperParams, oka::GripperParams> params() const;
    std::pair<oka::GripperStates, oka::GripperStates> states() const;

    class Impl;

private:
    std::unique_ptr<Impl> pimpl_;
};

} // namespace varnik::zolt
