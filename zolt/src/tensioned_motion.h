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
// off. There is no time limit: the optional cancellation check, polled once per cycle, is the way out.

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <Eigen/Geometry>

#include "varnik/oka/data_types.h"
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

struct Request {
    ReferenceArm ref_arm = ReferenceArm::UNKOWN;
    Pose target{};
    double tension_force = 0.0;
    Limits limits{};
};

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

// True when `measured` is strictly within 5 mm and one degree of `target` (both normalised first).
bool Arrived(const Pose& measured, const Pose& target);

inline Eigen::Vector3d ForceOf(const std::array<double, 6>& wrench)
{
    return {wrench[0], wrench[1], wrench[2]};
}

// Runs the motion on `pair` (an ArmPair). `cancelled`, when given, is asked once per cycle; on true both arms
// are stopped and std::runtime_error "[varnik::zolt::MoveTensioned] Cancelled" leaves. Nothing else is
// caught: a failed command leaves the arms where the last command sent them.
template <typename Pair>
void MoveTensioned(Pair& pair, const Request& request, const std::function<bool()>& cancelled)
{
    CheckRequest(request);

    auto check_cancelled = [&] {
        if (cancelled && cancelled()) {
            pair.Stop();
            throw std::runtime_error(std::string(kScope) + "Cancelled");
        }
    };
    auto sleep = [] { std::this_thread::sleep_for(kCommandPeriod); };
    const std::array<double, 6> zero{};

    // The working poses: measured once, then moved only by the tension steps.
    Eigen::Isometry3d first_pose = PoseVec2Eigen(pair.states().first.tcp_pose);
    Eigen::Isometry3d second_pose = PoseVec2Eigen(pair.states().second.tcp_pose);
    const Eigen::Vector3d direction = TensionDirection(first_pose.translation(), second_pose.translation());

    const auto modes = pair.mode();
    if (modes.first != oka::Mode::NRT_CARTESIAN_MOTION_FORCE
        || modes.second != oka::Mode::NRT_CARTESIAN_MOTION_FORCE) {
        pair.SwitchMode(oka::Mode::NRT_CARTESIAN_MOTION_FORCE);
    }

    while (true) {
        check_cancelled();
        const double error
            = TensionError(pair.states().first.ext_wrench_in_world, direction, request.tension_force);
        if (TensionReached(error)) {
            break;
        }
        const double step = TensionStep(error);
        first_pose.translation() -= step * direction;
        second_pose.translation() += step * direction;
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

    const auto robots = pair.instances();
    auto& reference = left_leads ? *robots.first : *robots.second;
    auto& follower = left_leads ? *robots.second : *robots.first;
    const auto& reference_base
        = left_leads ? pair.translations_in_world.first : pair.translations_in_world.second;
    const auto& follower_base
        = left_leads ? pair.translations_in_world.second : pair.translations_in_world.first;
    const Limits& limits = request.limits;

    reference.SendCartesianMotionForce(Pair::ToBaseFrame(request.target, reference_base), zero, zero,
        limits.linear_vel, limits.angular_vel, limits.linear_acc, limits.angular_acc);
    while (true) {
        check_cancelled();
        const auto states = pair.states();
        const Pose measured = left_leads ? states.first.tcp_pose : states.second.tcp_pose;
        const Eigen::Isometry3d command = PoseVec2Eigen(measured) * relative;
        follower.SendCartesianMotionForce(Pair::ToBaseFrame(EigenToPoseVec(command), follower_base), zero,
            zero, limits.linear_vel, limits.angular_vel, kFollowerLinearAcc, kFollowerAngularAcc);
        sleep();
        if (Arrived(measured, request.target)) {
            return;
        }
    }
}

} // namespace varnik::zolt::tensioned
