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

    // Asked whether the motion is to be cancelled: at the top of every 20 ms cycle with `arrived` false, and
    // once more with `arrived` true after the reference arm has arrived, just before MoveTensioned returns.
    // That last answer may take its time: the reference arm is within the arrival tolerance of its target and
    // the follower has had its last command, as after a normal return.
    using CancelCheck = std::function<bool(bool arrived)>;

    // `target`: x, y, z, qw, qx, qy, qz in the world frame; `tension_force` in N; the velocity and
    // acceleration maxima (m/s, rad/s, m/s², rad/s²) apply to the reference arm's move and, the velocities
    // only, to the follower. Blocks until the reference arm is within 5 mm and one degree of the target.
    // `cancelled`, if given, is asked as CancelCheck says; when it answers true both arms are stopped.
    //
    // Every cycle of both phases checks both arms, each in this order: connected, stream data no older than
    // 100 ms, reporting NRT_CARTESIAN_MOTION_FORCE, no fault, emergency stop released; so the call returns
    // normally only when its last cycle found both arms so. The follow phase also ends when the reference
    // arm makes no way towards the target for 1.5 s (0.5 mm or 0.01 rad closer than its best since it last
    // did): a controller that halts short without saying so.
    //
    // Once the arms have been switched to NRT_CARTESIAN_MOTION_FORCE, whatever ends the motion early first
    // switches both arms to IDLE (a stop that fails is logged at error level, naming the arm; an arm that is
    // lost or not operational refuses it) and then leaves.
    // Throws:
    //   std::invalid_argument  before anything is sent: `ref_arm` neither LEFT nor RIGHT ("Input parameter
    //                          [ref_arm] is not set"), a non-finite target or tension, a maximum that is not
    //                          finite and greater than 0, a target or maximum beyond the 32-bit float range
    //   std::logic_error       before anything is sent: the two TCPs coincide
    //   std::runtime_error     before anything is sent: an arm's TCP pose is not finite ("The TCP pose of the
    //                          first arm is not finite")
    //   std::runtime_error     after both arms were stopped, naming the arm:
    //                          - an arm's check failed in a cycle: "The second arm is not connected", "The
    //                            stream data of the first arm were not refreshed within 100 ms", "The first
    //                            arm left NRT_CARTESIAN_MOTION_FORCE, it reports IDLE", "The second arm
    //                            reports a fault", "The emergency stop of the first arm is pressed"
    //                          - a reading that is not finite (the first arm's force in the tension phase, a
    //                            TCP pose after the switch, the reference arm's TCP pose while following)
    //                          - the tension phase's bounds ("The tension was not reached within 0.12 m of
    //                            change in the TCP separation", "The tension error changed sign 40 times
    //                            without coming within the band")
    //                          - the reference arm halted short: "The reference arm stopped short of the
    //                            target, <d> m and <a> rad from it, with no way made for 1500 ms"
    //   std::runtime_error     "[varnik::zolt::MoveTensioned] Cancelled" after both arms were stopped, or,
    //                          when a stop failed, "[varnik::zolt::MoveTensioned] Cancelled, but the arms may
    //                          still move. Failed to stop the first arm: ..."
    //   and every failure of the pair's and the arms' operations, unchanged (after both arms were stopped,
    //   once the switch is made)
    void MoveTensioned(ReferenceArm ref_arm, const std::array<double, 7>& target, double tension_force,
        double linear_vel, double angular_vel, double linear_acc, double angular_acc,
        const CancelCheck& cancelled = nullptr);

    class Impl;

private:
    std::unique_ptr<Impl> pimpl_;
};

} // namespace varnik::zolt
