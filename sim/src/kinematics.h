// The simulated arm's kinematic chain: external axes (prismatic, along the base x axis) followed by revolute
// arm joints whose axes alternate between z and y, ending in a fixed "flange". The same description produces
// the URDF that the arm hands out and its forward kinematics, so the two always agree.
#pragma once

#include <Eigen/Geometry>

#include <array>
#include <string>
#include <vector>

namespace varnik::sim {

struct JointSpec {
    std::string name;
    std::string parent;
    std::string child;
    bool prismatic = false;
    Eigen::Vector3d origin = Eigen::Vector3d::Zero(); // in the parent frame, no rotation
    Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
    double lower = 0, upper = 0, velocity = 0, effort = 0;
};

class Chain {
public:
    Chain(int dof_e, int dof);

    int size() const { return static_cast<int>(joints_.size()); }
    const std::vector<JointSpec>& joints() const { return joints_; }
    std::vector<double> lower() const;
    std::vector<double> upper() const;
    std::vector<double> velocity_limits() const;
    std::vector<double> effort_limits() const;
    std::vector<double> home() const; // a bent, non-singular posture inside every limit

    Eigen::Isometry3d Flange(const std::vector<double>& q) const;
    // Geometric Jacobian of a point fixed to the flange (`tip` in the flange frame), linear rows first.
    Eigen::Matrix<double, 6, Eigen::Dynamic> Jacobian(
        const std::vector<double>& q, const Eigen::Vector3d& tip) const;

    // One damped least-squares step moving the frame `tool` (relative to the flange) towards `target`, with
    // the linear and angular step lengths capped at `max_lin` and `max_ang` and each joint step at `max_dq`;
    // the result stays inside the joint limits.
    std::vector<double> StepTowards(const std::vector<double>& q, const Eigen::Isometry3d& tool,
        const Eigen::Isometry3d& target, double max_lin, double max_ang,
        const std::vector<double>& max_dq) const;
    // Iterates StepTowards from `seed`; true when the pose is met within 1 mm and 0.01 rad.
    bool Solve(std::vector<double> seed, const Eigen::Isometry3d& tool, const Eigen::Isometry3d& target,
        std::vector<double>* solution) const;

    std::string Urdf() const;
    // Link name -> ASCII STL text of its collision mesh (file "meshes/<link>.stl" next to the URDF).
    std::vector<std::pair<std::string, std::string>> Meshes() const;

    static Eigen::Isometry3d FromPose(const std::array<double, 7>& pose); // x y z qw qx qy qz
    static std::array<double, 7> ToPose(const Eigen::Isometry3d& frame);

private:
    std::vector<JointSpec> joints_;
    Eigen::Vector3d flange_offset_;
    std::vector<std::string> links_;
    std::vector<double> link_lengths_; // per link, the length of its mesh along its z axis
};

} // namespace varnik::sim
