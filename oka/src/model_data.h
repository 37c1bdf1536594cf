#pragma once

// The per-update part of the dynamics model: the joint state of the last Update, the frames it gives, and
// the KDL solvers with their work space, made once per loaded model. Update and T allocate nothing; the
// other results allocate only the matrix or vector they return.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <kdl/chaindynparam.hpp>
#include <kdl/chainjnttojacdotsolver.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/frames.hpp>
#include <kdl/jacobian.hpp>
#include <kdl/jntarray.hpp>
#include <kdl/jntarrayvel.hpp>
#include <kdl/jntspaceinertiamatrix.hpp>

#include <cstddef>
#include <vector>

#include "model_multibody.h"

namespace varnik::oka {

class MultibodyData {
public:
    // Joint state all zero. `gravity`: the gravitational acceleration in the base frame. The multibody must
    // outlive this object (the solvers keep a reference to its chain).
    MultibodyData(const Multibody& multibody, const Eigen::Vector3d& gravity);

    MultibodyData(const MultibodyData&) = delete;
    MultibodyData& operator=(const MultibodyData&) = delete;

    // dof() values each; the caller has checked sizes and values.
    void Update(const std::vector<double>& positions, const std::vector<double>& velocities);

    // The body's pose in the base frame. `body` indexes Multibody::bodies().
    Eigen::Isometry3d T(int body) const;
    // Jacobian of the body frame's origin, linear rows first, base-frame axes; and its time derivative.
    Eigen::MatrixXd J(int body);
    Eigen::MatrixXd dJ(int body);

    Eigen::MatrixXd M();
    Eigen::MatrixXd C();
    Eigen::VectorXd g();
    Eigen::VectorXd c();

private:
    // The Jacobian of the group head's origin (hybrid: base-frame axes) into jac_, and with `derivative`
    // also its time derivative into jac_dot_; then both moved to the point `offset` (base-frame axes) of
    // that head's body.
    void HeadJacobians(std::size_t group, const KDL::Vector& offset, bool derivative);
    // Angular velocity of every group and linear velocity of every group head's origin, and every joint's
    // axis and origin with their rates, base frame.
    void ComputeVelocities();

    const Multibody& multibody_;
    const std::size_t dof_;

    KDL::JntArrayVel state_; // positions (q) and velocities (qdot) of the last Update
    // Base-frame pose of every group head, [0] the root; set by Update.
    std::vector<KDL::Frame> group_frames_;

    KDL::ChainDynParam dynamics_;
    KDL::ChainJntToJacSolver jacobian_solver_;
    KDL::ChainJntToJacDotSolver jacobian_dot_solver_;
    KDL::JntSpaceInertiaMatrix mass_;
    KDL::JntArray torques_;
    KDL::Jacobian jac_;
    KDL::Jacobian jac_dot_;

    // Per group k > 0, from the chain's segment k - 1: mass, centre of mass and rotational inertia about
    // it, in the head frame.
    std::vector<double> group_mass_;
    std::vector<Eigen::Vector3d> group_com_;
    std::vector<Eigen::Matrix3d> group_inertia_;

    // Work space of C(): per group the angular velocity and the head origin's velocity, and the Jacobians
    // of one group's centre of mass (linear and angular, 3 x dof) with their derivatives.
    std::vector<Eigen::Vector3d> group_omega_;
    std::vector<Eigen::Vector3d> group_velocity_;
    std::vector<char> joint_revolute_; // else prismatic
    std::vector<Eigen::Vector3d> joint_axis_, joint_axis_rate_, joint_origin_, joint_origin_rate_;
    Eigen::MatrixXd com_jv_, com_jv_dot_, com_jw_, com_jw_dot_, scratch_;
};

} // namespace varnik::oka
