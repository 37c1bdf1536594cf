// The decisions of the tensioned two-arm motion (tensioned_motion.h).

#include "tensioned_motion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace varnik::zolt::tensioned {
namespace {

Eigen::Quaterniond QuaternionOf(const Pose& pose)
{
    // The pose is stored as x, y, z followed by the quaternion w, x, y, z, which matches the
    // argument order of Eigen::Quaterniond's constructor.
    Eigen::Quaterniond q(pose[3], pose[4], pose[5], pose[6]);
    const double norm_sq = q.squaredNorm();
    // The quaternion is normalised so an unscaled input still gives a rotation: (2, 0, 0, 0)
    // becomes (1, 0, 0, 0). An all-zero quaternion falls back to identity instead of dividing by
    // zero. A NaN coefficient also makes the comparison false and gives identity.
    if (norm_sq > 0) {
        q.coeffs() /= std::sqrt(norm_sq);
        return q;
    }
    return Eigen::Quaterniond::Identity();
}

bool AllFinite(const Pose& pose)
{
    for (double value : pose) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    return true;
}

// Whether a finite value survives the wire's 32-bit float; the arms refuse it otherwise, and the motion
// would fail only after its tension phase.
bool FitsTheWire(double value) { return std::fabs(value) <= std::numeric_limits<float>::max(); }

// This suffix completes a message already opened with "Input parameter [" and the parameter name,
// closing its bracket.
constexpr const char* kBeyondTheWire = "] is outside the range the controller accepts";

// "0.12" for 0.12: the bound as the header states it.
std::string Metres(double value)
{
    // The default stream precision of six significant digits prints 0.12 as "0.12" rather than
    // "0.120000" as std::to_string would.
    std::ostringstream text;
    text << value;
    return text.str();
}

[[noreturn]] void Refuse(const std::string& sentence)
{
    throw std::invalid_argument(std::string(kScope) + sentence);
}

} // namespace

Eigen::Isometry3d PoseVec2Eigen(const Pose& pose)
{
    Eigen::Isometry3d transform = Eigen::Isometry3d::Identity();
    // The rotation comes from the normalised quaternion, so a pose whose quaternion is not unit
    // length still yields a proper rotation matrix.
    transform.linear() = QuaternionOf(pose).toRotationMatrix();
    transform.translation() = Eigen::Vector3d(pose[0], pose[1], pose[2]);
    return transform;
}

Pose EigenToPoseVec(const Eigen::Isometry3d& transform)
{
    Eigen::Quaterniond q(transform.rotation());
    const double norm = q.norm();
    // The result is renormalised before it is written out in w-first order, matching the layout
    // QuaternionOf reads.
    if (norm > 0) {
        q.coeffs() /= norm;
    }
    const Eigen::Vector3d& p = transform.translation();
    return {p.x(), p.y(), p.z(), q.w(), q.x(), q.y(), q.z()};
}

void CheckRequest(const Request& request)
{
    if (request.ref_arm != ReferenceArm::LEFT && request.ref_arm != ReferenceArm::RIGHT) {
        Refuse("Input parameter [ref_arm] is not set");
    }
    // Finiteness is checked before range, so a NaN target reports "not finite". Checked the other
    // way round, fabs(NaN) <= max is false and the NaN would be reported as out of range.
    if (!AllFinite(request.target)) {
        Refuse("Input parameter [target] contains a value that is not finite");
    }
    for (double value : request.target) {
        if (!FitsTheWire(value)) {
            Refuse(std::string("Input parameter [target") + kBeyondTheWire);
        }
    }
    if (!std::isfinite(request.tension_force)) {
        Refuse("Input parameter [tension_force] is not finite");
    }
    const std::pair<double, const char*> maxima[]
        = {{request.limits.linear_vel, "linear_vel"}, {request.limits.angular_vel, "angular_vel"},
            {request.limits.linear_acc, "linear_acc"}, {request.limits.angular_acc, "angular_acc"}};
    for (const auto& [value, name] : maxima) {
        // The same lower bound as the single arm's (2^-52); an infinite maximum would pass that check.
        if (!std::isfinite(value) || !(value >= std::numeric_limits<double>::epsilon())) {
            Refuse(std::string("Input parameter [") + name + "] must be finite and greater than 0");
        }
        if (!FitsTheWire(value)) {
            Refuse(std::string("Input parameter [") + name + kBeyondTheWire);
        }
    }
}

Eigen::Vector3d TensionDirection(const Eigen::Vector3d& first_tcp, const Eigen::Vector3d& second_tcp)
{
    // The unit vector points from the first TCP to the second. For (0,0,0) and (0.3,0.4,0) the
    // length is 0.5 and the direction is (0.6,0.8,0).
    const Eigen::Vector3d difference = second_tcp - first_tcp;
    const double length = difference.norm();
    // Written as !(length > 0) so that a NaN length is refused along with coinciding TCPs.
    if (!(length > 0)) {
        throw std::logic_error(
            std::string(kScope) + "The two TCPs coincide, the tension direction is undefined");
    }
    return difference / length;
}

double TensionError(
    const std::array<double, 6>& first_wrench, const Eigen::Vector3d& direction, double tension)
{
    // This is the requested tension minus the first arm's force projected on the direction. With a
    // tension of 10 and a projected force of 7 the error is 3, and the error changes sign once the
    // projection exceeds the tension.
    return tension - ForceOf(first_wrench).dot(direction);
}

void TensionBounds::Admit(double step, double separation)
{
    // The separation bound is checked before the reversal count, so a drift beyond
    // kMaxSeparationChange is reported even on a reversal.
    if (std::abs(separation - start_separation_) > kMaxSeparationChange) {
        throw std::runtime_error(std::string(kScope) + "The tension was not reached within "
            + Metres(kMaxSeparationChange) + " m of change in the TCP separation");
    }
    // A step differing from the previous nonzero step counts as one reversal, while the very first
    // step never counts. Short-circuiting means reversals_ is incremented only for a real change.
    if (last_step_ != 0.0 && step != last_step_ && ++reversals_ >= kMaxReversals) {
        throw std::runtime_error(std::string(kScope) + "The tension error changed sign "
            + std::to_string(kMaxReversals) + " times without coming within the band");
    }
    last_step_ = step;
}

void RequireFinitePose(const Pose& pose, const char* arm)
{
    if (!AllFinite(pose)) {
        throw std::runtime_error(std::string(kScope) + "The TCP pose of the " + arm + " arm is not finite");
    }
}

void RequireFiniteForce(const std::array<double, 6>& wrench, const char* arm)
{
    if (!ForceOf(wrench).allFinite()) {
        throw std::runtime_error(
            std::string(kScope) + "The measured force of the " + arm + " arm is not finite");
    }
}

void RequireFreshStream(const std::optional<std::chrono::steady_clock::time_point>& latest_sample,
    std::chrono::steady_clock::time_point now, const char* arm)
{
    // A stream that has never produced a sample fails the same way as one older than
    // kStreamStaleAfter.
    if (!latest_sample || now - *latest_sample > kStreamStaleAfter) {
        throw std::runtime_error(std::string(kScope) + "The stream data of the " + arm
            + " arm were not refreshed within " + std::to_string(kStreamStaleAfter.count()) + " ms");
    }
}

void FailNotConnected(const char* arm)
{
    throw std::runtime_error(std::string(kScope) + "The " + arm + " arm is not connected");
}

std::string CancelledButNotStopped(const std::string& failure)
{
    return std::string(kScope) + "Cancelled, but the arms may still move. " + failure;
}

void RequireCarryingState(const char* arm, oka::Mode mode, bool fault, bool estop_released)
{
    if (mode != oka::Mode::NRT_CARTESIAN_MOTION_FORCE) {
        const auto value = static_cast<std::size_t>(mode);
        // The mode's numeric value indexes the name table only when it is in range; any other
        // value is reported as "UNKNOWN".
        const char* name = value < oka::kCtrlModeNames.size() ? oka::kCtrlModeNames[value] : "UNKNOWN";
        throw std::runtime_error(
            std::string(kScope) + "The " + arm + " arm left NRT_CARTESIAN_MOTION_FORCE, it reports " + name);
    }
    if (fault) {
        throw std::runtime_error(std::string(kScope) + "The " + arm + " arm reports a fault");
    }
    if (!estop_released) {
        throw std::runtime_error(
            std::string(kScope) + "The emergency stop of the " + arm + " arm is pressed");
    }
}

Remaining RemainingTo(const Pose& measured, const Pose& target)
{
    const Eigen::Isometry3d at = PoseVec2Eigen(measured);
    const Eigen::Isometry3d goal = PoseVec2Eigen(target);
    const Eigen::Quaterniond d
        = Eigen::Quaterniond(at.rotation()) * Eigen::Quaterniond(goal.rotation()).conjugate();
    // Using |w| takes the shorter of the two equivalent rotations, so the angle lies in [0, π]. A
    // 90° turn about z gives d = (0.707, 0, 0, 0.707) and 2·atan2(0.707, 0.707) = π/2.
    return {
        (at.translation() - goal.translation()).norm(), 2.0 * std::atan2(d.vec().norm(), std::abs(d.w()))};
}

bool Arrived(const Pose& measured, const Pose& target)
{
    const Remaining remaining = RemainingTo(measured, target);
    // Both remainders must be strictly below their thresholds; a pose exactly at kArrivalDistance
    // has not arrived.
    return remaining.distance < kArrivalDistance && remaining.angle < kArrivalAngle;
}

std::chrono::nanoseconds RampTime(const Limits& limits)
{
    // Bounded, so that a request the checks let through (a huge speed over a tiny acceleration) cannot
    // overflow the clock: a first window of days outlasts any carry all the same.
    constexpr double kLongest = 1e6; // s
    // The longer of the two ramps wins. A linear ramp of 0.5/1.0 = 0.5 s and an angular ramp of
    // 1.0/4.0 = 0.25 s give 0.5 s.
    const double seconds = std::min(
        kLongest, std::max(limits.linear_vel / limits.linear_acc, limits.angular_vel / limits.angular_acc));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

ProgressWatch::ProgressWatch(const Pose& target, std::chrono::nanoseconds window,
    std::chrono::nanoseconds first_extra, Clock::time_point sent)
    : target_(target)
    , window_(window)
    , deadline_(sent + window + first_extra)
{
}

void ProgressWatch::Observe(const Pose& measured, Clock::time_point now)
{
    const Remaining remaining = RemainingTo(measured, target_);
    // The first observation only records the starting remainders; it can neither reset the
    // deadline nor throw.
    if (!marks_) {
        marks_ = remaining;
        return;
    }
    // Marks move only when progress is made, so small gains add up against the last marked best.
    // Falling 0.004 m in each of three cycles counts once the total passes kProgressDistance.
    // Progress in either distance or angle is enough.
    if (remaining.distance <= marks_->distance - kProgressDistance
        || remaining.angle <= marks_->angle - kProgressAngle) {
        marks_->distance = std::min(marks_->distance, remaining.distance);
        marks_->angle = std::min(marks_->angle, remaining.angle);
        deadline_ = now + window_;
        return;
    }
    // Throwing needs both no progress and a passed deadline. A cycle that makes progress never
    // throws, however late it comes.
    if (now > deadline_) {
        throw std::runtime_error(fmt::format("{}The reference arm stopped short of the target, {:.4f} m and "
                                             "{:.4f} rad from it, with no way made for {} ms",
            kScope, remaining.distance, remaining.angle,
            std::chrono::duration_cast<std::chrono::milliseconds>(window_).count()));
    }
}

} // namespace varnik::zolt::tensioned
