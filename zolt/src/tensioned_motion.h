#pragma once

// The tensioned two-arm motion, written once over the pair type: BimanualPrimitives runs it on
// RobotPair::Impl (ArmPair<varnik::oka::Robot>), the tests on ArmPair over stand-in arms. The decisions
// (the refusals, the tension step, the arrival test, the pose conversions) are plain functions next to it, so
// a table test reaches each of them without a pair.
//
// Two phases, on the caller's thread, one command per 20 ms cycle:
//   tension   both TCPs step along the line that joins them (3e-5 m per cycle each) until the force that the
//             first arm feels along that line is within 0.5 N of the requested tension; the pair's
//             SendCartesianMotionForce carries the world poses to both arms at once
//   follow    the reference arm gets the target once; the follower is then sent, every cycle, the reference
//             arm's measured pose composed with the relative pose the tension phase ended with, until the
//             reference arm is within 5 mm and one degree of the target
// Poses are in the world frame throughout; a single arm's command has that arm's base translation taken
// off. Neither phase has a time limit: the tension phase ends by its bounds (TensionBounds), the follow phase
// when the reference arm stops making way towards the target (ProgressWatch). Every cycle of either phase
// first checks both arms (RequireCarrying): an arm lost, silent, out of the motion's mode, faulted or
// emergency-stopped ends the motion, as does a reading that goes bad, an arm that fails a command, and the
// optional cancellation check, polled once per cycle and once more after the arrival. Whatever ends the
// motion early stops both arms: two arms holding one object must never be left with one of them moving.

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <Eigen/Geometry>
#include <spdlog/spdlog.h>

#include "dispatch.h"
#include "varnik/oka/data_types.h"
#include "varnik/oka/modes.h"
#include "varnik/zolt/bimanual_primitives.h"
#include "varnik/zolt/reference_arm.h"

namespace varnik::zolt::tensioned {

using Pose = std::array<double, 7>; // x, y, z, qw, qx, qy, qz

inline constexpr const char* kScope = "[varnik::zolt::MoveTensioned] ";

// Tension phase.
inline constexpr double kTensionBand = 0.5; // N; the phase ends strictly inside it
inline constexpr double kTensionStep = 1 * 0.003 * 20 * 0.001 * 0.5; // m per cycle and arm, 3e-5
inline constexpr std::chrono::milliseconds kCommandPeriod{20};

struct Limits {
    double linear_vel; // m/s
    double angular_vel; // rad/s
    double linear_acc; // m/s²
    double angular_acc; // rad/s²
};
inline constexpr Limits kTensionLimits{0.5, 1.0, 2.0, 5.0};

// Follow phase: the follower keeps these accelerations whatever the caller asked for.
inline constexpr double kFollowerLinearAcc = 2.0;
inline constexpr double kFollowerAngularAcc = 5.0;

// Arrival: both strictly below. One degree with pi taken as 3.14159265359.
inline constexpr double kArrivalDistance = 0.005;
inline constexpr double kArrivalAngle = 0.017453292519944444;

// The follow phase ends when the reference arm has made no way towards the target for kStallWindow: no fall
// of its distance to the target by kProgressDistance, nor of its angle to it by kProgressAngle, below the
// best it had reached when it last made way (a controller that halts short of a target, at one it cannot
// reach or after a stop it does not report, would otherwise leave the follow phase waiting for ever).
// - Slow carries go on: at 1 mm/s the distance falls by 0.5 mm in 0.5 s, and a rotation at 0.02 rad/s turns
//   0.01 rad in 0.5 s; either is a third of the window, so a carry at those speeds, or faster, shows way
//   made three times over within it, with room for a late sample or a cycle skipped on a loaded machine.
// - A standing arm makes none: the measured pose of an arm at rest wanders by micrometres, far below 0.5 mm
//   and 0.01 rad, and the marks only ever fall, so jitter cannot keep the window open.
// - A halted reference arm ends the motion at most a window after its last way made, 1.5 s plus a cycle,
//   within 2 s of the halt. The first window also allows the reference arm's time to reach its speed,
//   max(linear_vel / linear_acc, angular_vel / angular_acc) (25 ms at 0.05 m/s and the default 2 m/s²).
inline constexpr double kProgressDistance = 0.0005; // m
inline constexpr double kProgressAngle = 0.01; // rad
inline constexpr std::chrono::milliseconds kStallWindow{1500};

struct Request {
    ReferenceArm ref_arm = ReferenceArm::UNKOWN;
    Pose target{};
    double tension_force = 0.0;
    Limits limits{};
    // Sleep after each command; tests on stand-in arms shorten it.
    std::chrono::nanoseconds command_period = kCommandPeriod;
    // How long the reference arm may make no way before the motion ends; tests on stand-in arms shorten it.
    std::chrono::nanoseconds stall_window = kStallWindow;
};

using CancelCheck = BimanualPrimitives::CancelCheck;

// The rigid transform of a pose vector. The quaternion is normalised; a zero one is the identity rotation.
Eigen::Isometry3d PoseVec2Eigen(const Pose& pose);

// The pose vector of a transform, quaternion normalised and written w, x, y, z.
Pose EigenToPoseVec(const Eigen::Isometry3d& transform);

// Refuses, before anything moves, a request the motion could not finish: a reference arm that is neither
// LEFT nor RIGHT, a non-finite target or tension, velocity or acceleration maxima that are not finite and
// positive (a NaN tension would never come within the band), a target or maximum beyond the 32-bit float
// range that the arms' commands carry.
void CheckRequest(const Request& request);

// Unit vector from the first TCP towards the second; std::logic_error when the two coincide (no line to
// tension along, and the tension phase would never end).
Eigen::Vector3d TensionDirection(const Eigen::Vector3d& first_tcp, const Eigen::Vector3d& second_tcp);

// How far the first arm's force along `direction` is from the requested tension.
double TensionError(
    const std::array<double, 6>& first_wrench, const Eigen::Vector3d& direction, double tension);

// True when the tension phase is over: the error strictly inside the band.
inline bool TensionReached(double error) { return std::abs(error) < kTensionBand; }

// Signed step of the second TCP away from the first (the first moves by its negative): apart when the
// tension is too low, together when it is too high.
inline double TensionStep(double error) { return error > 0 ? kTensionStep : -kTensionStep; }

// How far `measured` is from `target`: the distance between their positions (m) and the angle of the
// rotation between their orientations (rad, 0 to pi), quaternions normalised first.
struct Remaining {
    double distance;
    double angle;
};
Remaining RemainingTo(const Pose& measured, const Pose& target);

// True when `measured` is strictly within 5 mm and one degree of `target` (both normalised first).
bool Arrived(const Pose& measured, const Pose& target);

// The time the reference arm needs to reach its speed, linearly or in rotation, whichever is longer.
std::chrono::nanoseconds RampTime(const Limits& limits);

// Watches the reference arm make way towards the target (see kStallWindow). Observe throws
// std::runtime_error "[varnik::zolt::MoveTensioned] The reference arm stopped short of the target, ..." with
// the distance and angle still to go, once a whole window has passed without way made.
class ProgressWatch {
public:
    using Clock = std::chrono::steady_clock;

    // `sent`: when the reference arm was given the target; the first window is longer by `first_extra`.
    ProgressWatch(const Pose& target, std::chrono::nanoseconds window, std::chrono::nanoseconds first_extra,
        Clock::time_point sent);

    void Observe(const Pose& measured, Clock::time_point now);

private:
    Pose target_;
    std::chrono::nanoseconds window_;
    Clock::time_point deadline_;
    std::optional<Remaining> marks_; // the best reached when way was last made; none before the first look
};

inline Eigen::Vector3d ForceOf(const std::array<double, 6>& wrench)
{
    return {wrench[0], wrench[1], wrench[2]};
}

// The bounds of the tension phase. A phase that meets neither its tension nor a bound would drive the arms
// without end (nothing between the grippers: the force stays 0; an object so stiff that one step moves the
// force across the whole band: it oscillates), so reaching either bound stops both arms and fails.
//
// Change in the commanded TCP separation since the phase began: the softest object carried, 200 N/m asked
// for 20 N, needs 0.1 m (0.0975 m to come within the band); 0.12 m leaves a fifth more for slack in the grip
// and for the reading's lag behind the commands (a few cycles at 3 mm/s), and still ends a phase that finds
// nothing to pull on after 2000 cycles, about 40 s at the nominal period.
inline constexpr double kMaxSeparationChange = 0.12; // m
// Reversals of the tension error's sign. At 10 kN/m, the stiffest object carried, one step moves the force
// by 0.6 N, less than the 1 N band, so a reading that follows every command lands in it; a reading that lags
// or a loaded machine that skips a cycle can jump the band, and each reversal is such a jump. 40 is far
// beyond the few a settling carry makes, and ends a phase that can only oscillate (above about 16.7 kN/m a
// step is wider than the band) within 40 cycles or more, about a second at the nominal period.
inline constexpr int kMaxReversals = 40;

// The tension phase steps on the first arm's streamed force, the follow phase composes the follower's
// command from the reference arm's streamed pose, and either arm's stream is the first sign of an arm cut
// off: a sample older than this, of either arm in any cycle, is taken as a stream that stopped. The simulated
// arm streams every 20 ms; the controller's rate is not fixed, so the bound is five such periods.
inline constexpr std::chrono::milliseconds kStreamStaleAfter{100};

// Counts the tension phase's steps against its bounds: Admit throws std::runtime_error when the step about
// to be sent would reach either of them.
class TensionBounds {
public:
    explicit TensionBounds(double start_separation)
        : start_separation_(start_separation)
    {
    }

    // `step` as TensionStep gives it, `separation` the commanded TCP distance once the step is taken.
    void Admit(double step, double separation);

private:
    double start_separation_;
    double last_step_ = 0.0;
    int reversals_ = 0;
};

// std::runtime_error "[varnik::zolt::MoveTensioned] The TCP pose of the <arm> arm is not finite" unless all
// seven values of `pose` are finite.
void RequireFinitePose(const Pose& pose, const char* arm);

// The same for the force (first three values) of a measured wrench.
void RequireFiniteForce(const std::array<double, 6>& wrench, const char* arm);

// std::runtime_error unless the arm's latest stream sample arrived within kStreamStaleAfter of `now`.
void RequireFreshStream(const std::optional<std::chrono::steady_clock::time_point>& latest_sample,
    std::chrono::steady_clock::time_point now, const char* arm);

// std::runtime_error "[varnik::zolt::MoveTensioned] The <arm> arm is not connected".
[[noreturn]] void FailNotConnected(const char* arm);

// std::runtime_error naming the arm and the first of these it finds: the arm does not report
// NRT_CARTESIAN_MOTION_FORCE ("The <arm> arm left NRT_CARTESIAN_MOTION_FORCE, it reports <MODE>"), it reports
// a fault ("The <arm> arm reports a fault"), its emergency stop is pressed ("The emergency stop of the <arm>
// arm is pressed").
void RequireCarryingState(const char* arm, oka::Mode mode, bool fault, bool estop_released);

// What every cycle asks of each arm, in this order: connected, a stream sample within kStreamStaleAfter,
// then its mode, fault and emergency stop. The last three are values of the arm's latest samples, which a
// lost or silent arm no longer refreshes: the order names such an arm as lost, not by a stale value.
template <typename Arm>
void RequireCarrying(const Arm& arm, const char* name, std::chrono::steady_clock::time_point now)
{
    if (!arm.connected()) {
        FailNotConnected(name);
    }
    RequireFreshStream(arm.latest_stream_sample_time(), now, name);
    RequireCarryingState(name, arm.mode(), arm.fault(), arm.estop_released());
}

// Text of the error that leaves a cancelled motion whose stop failed.
std::string CancelledButNotStopped(const std::string& failure);

// Switches both arms to IDLE at once, as the pair's Stop does, but each arm on its own account: a failure is
// logged at error level naming its arm, and the first arm's failure (else the second's) is returned as text.
// Never throws: it runs while another error is on its way out.
template <typename Pair> std::optional<std::string> StopBoth(Pair& pair)
{
    auto stop = [&pair](auto of) -> std::string {
        try {
            (*of(pair)).SwitchMode(oka::Mode::IDLE);
            return {};
        } catch (const std::exception& error) {
            return error.what();
        } catch (...) {
            return "unknown failure";
        }
    };
    std::pair<std::string, std::string> failures;
    try {
        failures = dispatch::InParallel<dispatch::Catch<>>(kScope, stop);
    } catch (...) {
        // No thread for an arm: stop them in turn here (an arm already IDLE is not asked again).
        failures = {stop(dispatch::First{}), stop(dispatch::Second{})};
    }
    std::optional<std::string> first_failure;
    for (const auto& [name, failure] : {std::pair<const char*, const std::string&>{"first", failures.first},
             std::pair<const char*, const std::string&>{"second", failures.second}}) {
        if (failure.empty()) {
            continue;
        }
        const std::string text = std::string("Failed to stop the ") + name + " arm: " + failure;
        spdlog::error("{}{}", kScope, text);
        if (!first_failure) {
            first_failure = text;
        }
    }
    return first_failure;
}

enum class Outcome { kArrived, kCancelled };

// The two phases, once the arms are in NRT_CARTESIAN_MOTION_FORCE. Returns kCancelled, without stopping
// anything, when `cancelled` says so; every failure leaves as an exception, also without stopping.
template <typename Pair> Outcome RunPhases(Pair& pair, const Request& request, const CancelCheck& cancelled)
{
    auto sleep = [&request] { std::this_thread::sleep_for(request.command_period); };
    const std::array<double, 6> zero{};

    // The working poses and the line between them, measured now that the switch is over: an arm that was
    // moving at the call has come to rest elsewhere, and must not be sent back to where it was.
    const auto start = pair.states();
    RequireFinitePose(start.first.tcp_pose, "first");
    RequireFinitePose(start.second.tcp_pose, "second");
    Eigen::Isometry3d first_pose = PoseVec2Eigen(start.first.tcp_pose);
    Eigen::Isometry3d second_pose = PoseVec2Eigen(start.second.tcp_pose);
    const Eigen::Vector3d direction = TensionDirection(first_pose.translation(), second_pose.translation());
    TensionBounds bounds((second_pose.translation() - first_pose.translation()).norm());
    const auto robots = pair.instances();
    // Both arms, every cycle: an arm that has gone, gone quiet or stopped must end the motion at once. (The
    // force comes with the first arm's stream: a stream that stopped while the real-time states go on would
    // leave the tension phase stepping on a frozen reading.)
    auto require_both = [&robots] {
        const auto now = std::chrono::steady_clock::now();
        RequireCarrying(*robots.first, "first", now);
        RequireCarrying(*robots.second, "second", now);
    };

    while (true) {
        if (cancelled && cancelled(false)) {
            return Outcome::kCancelled;
        }
        require_both();
        const std::array<double, 6> wrench = pair.states().first.ext_wrench_in_world;
        RequireFiniteForce(wrench, "first");
        const double error = TensionError(wrench, direction, request.tension_force);
        if (TensionReached(error)) {
            break;
        }
        const double step = TensionStep(error);
        first_pose.translation() -= step * direction;
        second_pose.translation() += step * direction;
        bounds.Admit(step, (second_pose.translation() - first_pose.translation()).norm());
        const auto& tl = kTensionLimits;
        pair.SendCartesianMotionForce({EigenToPoseVec(first_pose), EigenToPoseVec(second_pose)}, {zero, zero},
            {zero, zero}, {tl.linear_vel, tl.linear_vel}, {tl.angular_vel, tl.angular_vel},
            {tl.linear_acc, tl.linear_acc}, {tl.angular_acc, tl.angular_acc});
        sleep();
    }

    const bool left_leads = request.ref_arm == ReferenceArm::LEFT;
    const Eigen::Isometry3d& reference_pose = left_leads ? first_pose : second_pose;
    const Eigen::Isometry3d& follower_pose = left_leads ? second_pose : first_pose;
    const Eigen::Isometry3d relative = reference_pose.inverse() * follower_pose;

    auto& reference = left_leads ? *robots.first : *robots.second;
    auto& follower = left_leads ? *robots.second : *robots.first;
    const char* reference_name = left_leads ? "first" : "second";
    const auto& reference_base
        = left_leads ? pair.translations_in_world.first : pair.translations_in_world.second;
    const auto& follower_base
        = left_leads ? pair.translations_in_world.second : pair.translations_in_world.first;
    const Limits& limits = request.limits;

    reference.SendCartesianMotionForce(Pair::ToBaseFrame(request.target, reference_base), zero, zero,
        limits.linear_vel, limits.angular_vel, limits.linear_acc, limits.angular_acc);
    ProgressWatch progress(
        request.target, request.stall_window, RampTime(limits), std::chrono::steady_clock::now());
    while (true) {
        if (cancelled && cancelled(false)) {
            return Outcome::kCancelled;
        }
        // The reference arm gets no command from here on, and the follower's commands are not answered: only
        // these checks see either of them stop.
        require_both();
        const auto states = pair.states();
        const Pose measured = left_leads ? states.first.tcp_pose : states.second.tcp_pose;
        RequireFinitePose(measured, reference_name);
        const Eigen::Isometry3d command = PoseVec2Eigen(measured) * relative;
        follower.SendCartesianMotionForce(Pair::ToBaseFrame(EigenToPoseVec(command), follower_base), zero,
            zero, limits.linear_vel, limits.angular_vel, kFollowerLinearAcc, kFollowerAngularAcc);
        sleep();
        if (Arrived(measured, request.target)) {
            // Asked once more: a cancellation that came during the last cycle is not lost on the way out.
            return cancelled && cancelled(true) ? Outcome::kCancelled : Outcome::kArrived;
        }
        progress.Observe(measured, std::chrono::steady_clock::now());
    }
}

// Runs the motion on `pair` (an ArmPair). Before the mode switch it refuses what it cannot carry out (the
// request, a TCP pose that is not finite, coinciding TCPs) and sends nothing. From the switch on, every
// failure, the arm checks, reading checks and bounds included, stops both arms (StopBoth) before it leaves
// unchanged: a failed stop is only logged. `cancelled`, when given, is asked once per cycle and once after
// the arrival; on true both arms are stopped and std::runtime_error "[varnik::zolt::MoveTensioned]
// Cancelled" leaves, or, when a stop failed, the same error saying which arm could not be stopped
// (CancelledButNotStopped): the caller must not take the arms for stopped then.
template <typename Pair> void MoveTensioned(Pair& pair, const Request& request, const CancelCheck& cancelled)
{
    CheckRequest(request);
    {
        const Pose first_start = pair.states().first.tcp_pose;
        const Pose second_start = pair.states().second.tcp_pose;
        RequireFinitePose(first_start, "first");
        RequireFinitePose(second_start, "second");
        TensionDirection(PoseVec2Eigen(first_start).translation(), PoseVec2Eigen(second_start).translation());
    }

    const auto modes = pair.mode();
    if (modes.first != oka::Mode::NRT_CARTESIAN_MOTION_FORCE
        || modes.second != oka::Mode::NRT_CARTESIAN_MOTION_FORCE) {
        pair.SwitchMode(oka::Mode::NRT_CARTESIAN_MOTION_FORCE);
    }

    Outcome outcome;
    try {
        outcome = RunPhases(pair, request, cancelled);
    } catch (...) {
        StopBoth(pair);
        throw;
    }
    if (outcome == Outcome::kCancelled) {
        if (const auto failure = StopBoth(pair)) {
            throw std::runtime_error(CancelledButNotStopped(*failure));
        }
        throw std::runtime_error(std::string(kScope) + "Cancelled");
    }
}

} // namespace varnik::zolt::tensioned
