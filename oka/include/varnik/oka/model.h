#pragma once

// Rigid-body dynamics model of one arm, built from the URDF that the arm's controller sends, with the tool
// installed on the arm added as the body "tool" fixed to the body "flange".
//
// The model is evaluated at the joint state of the last Update (all zeros right after construction or
// Reload); it does not follow the arm by itself. Joint vectors are in the order of the arm's joint vectors.
// Jacobians are 6 x DoF with the linear rows 0-2 and the angular rows 3-5, both in the base frame, for the
// origin of the link's frame; T is the link frame's pose in the base frame. Link names are the URDF's links
// in depth-first order from its root link, "tool" right after "flange" when a tool is installed.
//
// One thread at a time: the model holds no lock. Update and T allocate nothing, so a monitor can call them
// every cycle. Every log line is at debug level on the default logger.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace varnik::oka {

class Robot;

class Model {
public:
    // Shares the robot's connection and copies its degrees of freedom and type (the robot need not outlive
    // the model), then loads the model as Reload does. `gravity` is the gravitational acceleration in the
    // base frame, e.g. (0, 0, -9.81).
    // Throws: std::runtime_error when the robot's connection is unavailable or the arm's data cannot be
    // fetched or parsed; std::logic_error for a Cobaltine arm (before any remote call) and for a URDF that
    // does not match the arm (degrees of freedom, joint types, no "flange" for the tool).
    Model(const Robot& robot, const Eigen::Vector3d& gravity);
    virtual ~Model();

    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Fetches the installed tool and the URDF afresh and rebuilds the model, joint state back to zero.
    // All or nothing: on any failure the previous model stays as it was.
    // Throws: as the constructor.
    void Reload();

    // Copies the joint origins (rpy and xyz) of the arm's URDF into the same-named joints of the URDF
    // template file at `path` and rewrites that file; the model itself is not changed. The file is replaced
    // whole, never left half-written, and only when the caller may write it (access(W_OK)).
    // Throws: std::invalid_argument when the template cannot be loaded (before any remote call);
    // std::runtime_error when a document has no robot element, the arm's URDF cannot be fetched or parsed,
    // or the file cannot be saved.
    void SyncURDF(const std::string& path);

    // Sets the joint positions and velocities (DoF each) at which the model is evaluated.
    // Throws: std::invalid_argument for a wrong size or a value that is not finite (the model is unchanged).
    void Update(const std::vector<double>& positions, const std::vector<double>& velocities);

    // DoF x DoF joint-space mass matrix.
    Eigen::MatrixXd M();
    // DoF x DoF Coriolis matrix: C() * velocities equals c(), and dM/dt - 2 C is skew-symmetric.
    Eigen::MatrixXd C();
    // Joint torques that hold the arm against gravity.
    Eigen::VectorXd g();
    // Coriolis and centrifugal joint torques at the velocities of the last Update.
    Eigen::VectorXd c();

    // Jacobian of the link's origin and its time derivative along the velocities of the last Update.
    // Throws: std::invalid_argument for a link the model does not have.
    Eigen::MatrixXd J(const std::string& link);
    Eigen::MatrixXd dJ(const std::string& link);
    // Pose of the link's frame in the base frame.
    // Throws: std::invalid_argument for a link the model does not have.
    Eigen::Isometry3d T(const std::string& link);

    std::vector<std::string> link_names() const;

    // Asks the controller whether `pose` (x, y, z, qw, qx, qy, qz) is reachable, starting from DoF seed
    // joint positions; returns the answer and the joint positions the controller found.
    // Throws: std::invalid_argument for a wrong seed size, or a pose or seed value that is NaN, infinite or
    // beyond the 32-bit float range (nothing sent); std::runtime_error without reply.
    std::pair<bool, std::vector<double>> reachable(
        const std::array<double, 7>& pose, const std::vector<double>& seed_positions, bool flag) const;

    // Scores of the current configuration, each in [0, 100], from the controller's manipulability values.
    // Throws: std::runtime_error without reply.
    std::pair<double, double> configuration_score() const;

    class Impl;

private:
    std::unique_ptr<Impl> pimpl_;
};

} // namespace varnik::oka
