// One arm's end of a spring (varnik/sim/spring.h): the arm hands it its TCP each time it publishes and gets
// back the force to report. The spring keeps the last TCP of both ends under its own mutex, which is only
// ever taken without the arm's own lock held, so two arms' ticking threads never wait on each other's locks.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include <Eigen/Geometry>

#include "varnik/sim/spring.h"

namespace varnik::sim {

class SpringEnd {
public:
    struct Shared {
        std::mutex mu;
        std::array<std::optional<std::array<double, 3>>, 2> tcp_in_world; // last reported, per end
        // Set once either arm lets go of its end: the other then feels nothing, instead of a pull towards
        // a TCP that no longer reports.
        bool released = false;
    };

    SpringEnd(std::shared_ptr<Shared> shared, int index, const std::array<double, 3>& base, double stiffness,
        double rest_length)
        : shared_(std::move(shared))
        , index_(index)
        , base_(base)
        , stiffness_(stiffness)
        , rest_length_(rest_length)
    {
    }

    // Records this end's TCP position (its arm's base frame) and returns the spring's force on it in the
    // world frame; zero until the other end has reported once, and after the spring was released.
    std::array<double, 3> Update(const std::array<double, 3>& tcp_in_base)
    {
        std::array<double, 3> self{};
        for (int axis = 0; axis < 3; ++axis) {
            self[axis] = tcp_in_base[axis] + base_[axis];
        }
        std::optional<std::array<double, 3>> other;
        {
            std::lock_guard<std::mutex> lock(shared_->mu);
            shared_->tcp_in_world[index_] = self;
            if (!shared_->released) {
                other = shared_->tcp_in_world[1 - index_];
            }
        }
        if (!other) {
            return {};
        }
        return SpringForce(self, *other, stiffness_, rest_length_);
    }

    // Lets go of the whole spring: both ends report no force from here on.
    void Release()
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        shared_->released = true;
    }

    // The same for a TCP pose (x, y, z, qw, qx, qy, qz, base frame), as the wrench the arm reports: force in
    // the TCP frame, no moment (the spring is fixed at the TCP itself).
    std::array<double, 6> WrenchInTcp(const std::array<double, 7>& tcp_pose)
    {
        const std::array<double, 3> force = Update({tcp_pose[0], tcp_pose[1], tcp_pose[2]});
        const Eigen::Quaterniond orientation
            = Eigen::Quaterniond(tcp_pose[3], tcp_pose[4], tcp_pose[5], tcp_pose[6]).normalized();
        const Eigen::Vector3d in_tcp
            = orientation.conjugate() * Eigen::Vector3d(force[0], force[1], force[2]);
        return {in_tcp.x(), in_tcp.y(), in_tcp.z(), 0.0, 0.0, 0.0};
    }

private:
    const std::shared_ptr<Shared> shared_;
    const int index_;
    const std::array<double, 3> base_;
    const double stiffness_;
    const double rest_length_;
};

} // namespace varnik::sim
