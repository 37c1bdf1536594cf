#pragma once

// Motion primitives that use both arms of a RobotPair together.
//
// MoveTensioned carries an object held between the two arms: it first draws the two TCPs apart or together
// along the line that joins them until the first arm feels the requested tension along that line (within
// 0.5 N), then sends the reference arm to `target` while the other arm follows at the relative pose the
// tension phase ended with. Every pose is in the pair's world frame. Both arms are left in
// NRT_CARTESIAN_MOTION_FORCE.
//
// The object keeps a plain pointer to the pair: the RobotPair must outlive it.

#include <array>
#include <functional>
#include <memory>

#include "varnik/zolt/reference_arm.h"

namespace varnik::zolt {

class RobotPair;

class BimanualPrimitives {
public:
    // Stores a pointer to `pair`; nothing is checked or sent.
    explicit BimanualPrimitives(const RobotPair& pair);
    virtual ~BimanualPrimitives();
    BimanualPrimitives(BimanualPrimitives&&) noexcept;
    BimanualPrimitives& operator=(BimanualPrimitives&&) noexcept;
    BimanualPrimitives(const BimanualPrimitives&) = delete;
    BimanualPrimitives& operator=(const BimanualPrimitives&) = delete;

    // `target`: x, y, z, qw, qx, qy, qz in the world frame; `tension_force` in N; the velocity and
    // acceleration maxima (m/s, rad/s, m/s², rad/s²) apply to the reference arm's move and, the velocities
    // only, to the follower. Blocks until the reference arm is within 5 mm and one degree of the target.
    // `cancelled`, if given, is asked once per 20 ms cycle; when it answers true both arms are stopped.
    //
    // Once the arms have been switched to NRT_CARTESIAN_MOTION_FORCE, whatever ends the motion early first
    // switches both arms to IDLE (a stop that fails is logged at error level, naming the arm) and then
    // leaves: the tension phase ends by its bounds if the tension is never reached, and the follow phase
    // ends when an arm fails or a reading it needs goes bad.
    // Throws:
    //   std::invalid_argument  before anything is sent: `ref_arm` neither LEFT nor RIGHT ("Input parameter
    //                          [ref_arm] is not set"), a non-finite target or tension, a maximum that is not
    //                          finite and greater than 0, a target or maximum beyond the 32-bit float range
    //   std::logic_error       before anything is sent: the two TCPs coincide
    //   std::runtime_error     before anything is sent: an arm's TCP pose is not finite ("The TCP pose of the
    //                          first arm is not finite")
    //   std::runtime_error     after both arms were stopped: a reading that is not finite (the first arm's
    //                          force in the tension phase, a TCP pose after the switch, the reference arm's
    //                          TCP pose while following), the tension phase's bounds ("The tension was not
    //                          reached within 0.12 m of change in the TCP separation", "The tension error
    //                          changed sign 40 times without coming within the band"), an arm not connected
    //                          while following ("The second arm is not connected"), the reference arm's
    //                          stream data older than 100 ms ("The stream data of the first arm were not
    //                          refreshed within 100 ms")
    //   std::runtime_error     "[varnik::zolt::MoveTensioned] Cancelled" after both arms were stopped, or,
    //                          when a stop failed, "[varnik::zolt::MoveTensioned] Cancelled, but the arms may
    //                          still move. Failed to stop the first arm: ..."
    //   and every failure of the pair's and the arms' operations, unchanged (after both arms were stopped,
    //   once the switch is made)
    void MoveTensioned(ReferenceArm ref_arm, const std::array<double, 7>& target, double tension_force,
        double linear_vel, double angular_vel, double linear_acc, double angular_acc,
        const std::function<bool()>& cancelled = nullptr);

    class Impl;

private:
    std::unique_ptr<Impl> pimpl_;
};

} // namespace varnik::zolt
