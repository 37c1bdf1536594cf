#pragma once

// Guards a RobotPair against collisions between its two arms. Once started, a thread of its own reads both
// arms' joint states at a fixed interval, places every mesh link of both arms in the world frame (each arm's
// dynamics model gives the link poses, the pair's base translations place the arms), and stops both arms as
// soon as the two come closer than the minimum distance: once per approach, again after they have been apart
// for a cycle. It never moves the arms.
//
// It stops an arm the way the pair's Stop does (a switch to IDLE), but each arm on a stopper thread of its
// own, started with the monitor: the monitor thread asks and never waits for a stop, so its cycles keep their
// period, and a stop waiting on an arm that does not answer (about 2 s for the reply, then the deceleration)
// never holds back the other arm's. A stop asks every arm whose real-time states, read in that cycle, do not
// report IDLE, except an arm whose previous stop by the monitor is still under way. While the monitor holds
// the arms stopped (every cycle that cannot measure), an arm put back into a motion mode is thus asked to
// stop at the next cycle, and its controller receives the switch within about two intervals, unless the
// monitor's previous stop of that arm is still under way (then at the first cycle after it has ended).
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
// Such a cycle counts as a collision: every one of them stops both arms again as above, so that every arm
// that can be reached stays stopped while the cause lasts (an arm put back into a motion mode is stopped
// again), and the cause is logged (naming the arm), at most once a second for the same text. A stop that
// failed is logged with the arm ("Failed to stop the robots, trying again: [varnik::zolt::RobotPair::Stop]
// (first) Failed to stop the robot", at most once a second) and tried again at the first cycle after its
// failure came back while the condition lasts. The thread ends only through Stop or the destructor.
//
// Start and Stop may be called from several threads (one waits for the other); SetMinDistance at any time.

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
    // As Stop.
    virtual ~SelfCollisionMonitor();

    SelfCollisionMonitor(const SelfCollisionMonitor&) = delete;
    SelfCollisionMonitor& operator=(const SelfCollisionMonitor&) = delete;
    SelfCollisionMonitor(SelfCollisionMonitor&&) noexcept;
    SelfCollisionMonitor& operator=(SelfCollisionMonitor&&) noexcept;

    // Starts the two stopper threads and the monitor thread, one cycle every `loop_interval_ms`
    // milliseconds. The first cycle stops arms that are already too close.
    // Throws: std::system_error, unchanged, when a thread cannot be started (the threads already started
    // are ended first: the monitor is left stopped, and may be started again); std::logic_error
    // "[varnik::zolt::SelfCollisionMonitor::Start] The collision monitor is already started and running";
    // std::invalid_argument "[varnik::zolt::SelfCollisionMonitor::Start] Input parameter [loop_interval_ms]
    // is not a positive number" for 0. Start, Stop and SetMinDistance on a moved-from monitor throw
    // std::runtime_error
    // "[varnik::zolt::SelfCollisionMonitor::<operation>] Failed to access the original RobotPair instance".
    void Start(unsigned int loop_interval_ms);

    // Ends the monitor thread (waiting for at most the cycle in progress), then the stopper threads. A stop
    // that is under way, or asked for by the last cycle, is finished first and never abandoned: it is a
    // safety action, and the arm's robot must not be released on a thread left running. Stop may therefore
    // take as long as one arm's stop: about 2 s for the reply of an arm that does not answer, plus the
    // deceleration. The outcome of such a stop is not logged. Without a running monitor, nothing. Start may
    // be called again afterwards.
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
