#pragma once

// Guards a RobotPair against collisions between its two arms. Once started, a thread of its own reads both
// arms' joint states at a fixed interval, places every mesh link of both arms in the world frame (each arm's
// dynamics model gives the link poses, the pair's base translations place the arms), and stops both arms as
// soon as the two come closer than the minimum distance: once per approach, again after they have been apart
// for a cycle. It never moves the arms.
//
// The monitor keeps the pair's two robots alive itself (it holds shares of them and a copy of the base
// translations), so it may outlive the RobotPair it was built on.
//
// It is never blind without saying so. A cycle cannot measure when
//   - either arm is not connected,
//   - either arm's latest stream sample (the source of its joint states) is older than max(5 loop intervals,
//     100 ms), or none has arrived: the arm may be moving while its states stand still,
//   - either arm's dynamics model refuses its states, or a link pose or the distance is not finite,
//   - or the cycle fails in any other way.
// Such a cycle counts as a collision: every one of them stops both arms again, so that they stay stopped
// while the cause lasts, and the cause is logged (naming the arm), at most once a second for the same text.
// A stop that failed is tried again at the next cycle while the condition lasts. The thread ends only
// through Stop or the destructor.
//
// Calls on one monitor are made from one thread at a time (SetMinDistance may be called while running).

#include <memory>
#include <string>
#include <utility>

namespace varnik::zolt {

class RobotPair;

class SelfCollisionMonitor {
public:
    // Builds one dynamics model per arm (each fetches its arm's URDF) and the geometry of both arms from the
    // two URDF files given (left, right); every mesh link in them must be a link of that arm's model. Links
    // whose collision elements the geometry leaves out (a first element that is not a mesh, every element
    // after the first) are named in one warning line.
    // Throws: whatever building a model or the geometry throws, unchanged (std::runtime_error for a URDF or
    // mesh that cannot be read, std::logic_error for an unsupported arm, ...); std::runtime_error
    // "[varnik::zolt::SelfCollisionMonitor] The left robot's dynamics model has no link [<name>], which
    // carries a collision mesh" (or "right robot's") for a mesh link the arm's model does not know.
    SelfCollisionMonitor(const RobotPair& robot_pair, const std::pair<std::string, std::string>& urdf_paths);
    // Stops and joins the thread if one runs.
    virtual ~SelfCollisionMonitor();

    SelfCollisionMonitor(const SelfCollisionMonitor&) = delete;
    SelfCollisionMonitor& operator=(const SelfCollisionMonitor&) = delete;
    SelfCollisionMonitor(SelfCollisionMonitor&&) noexcept;
    SelfCollisionMonitor& operator=(SelfCollisionMonitor&&) noexcept;

    // Starts the monitor thread, one cycle every `loop_interval_ms` milliseconds. The first cycle stops arms
    // that are already too close.
    // Throws: std::logic_error "[varnik::zolt::SelfCollisionMonitor::Start] The collision monitor is already
    // started and running"; std::invalid_argument "[varnik::zolt::SelfCollisionMonitor::Start] Input
    // parameter [loop_interval_ms] is not a positive number" for 0.
    // Start, Stop and SetMinDistance on a moved-from monitor throw std::runtime_error
    // "[varnik::zolt::SelfCollisionMonitor::<operation>] Failed to access the original RobotPair instance".
    void Start(unsigned int loop_interval_ms);

    // Stops the thread and waits for it (at most the cycle in progress). Without a running thread, nothing.
    // Start may be called again afterwards.
    void Stop();

    // The distance in metres below which the arms are stopped (0.05 at construction); the running thread uses
    // it from its next cycle.
    // Throws: std::invalid_argument "[varnik::zolt::SelfCollisionMonitor::SetMinDistance] Input parameter
    // [min_distance] is not a non-negative number" for a negative value or NaN.
    void SetMinDistance(double min_distance);

    class Impl;

private:
    Impl& Access(const char* operation) const;

    std::unique_ptr<Impl> pimpl_;
};

} // namespace varnik::zolt
