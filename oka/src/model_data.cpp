/*
 * Evaluates kinematics and dynamics of the multibody's chain at the last joint state. Update
 * stores positions and velocities and chains each segment's pose to get every group head's
 * base-frame frame. T, J and dJ read those frames. J and dJ also use KDL's Jacobian solvers for a
 * group head and then shift the result to the body's origin. M, g and c come from ChainDynParam. C
 * is built here from a forward velocity pass and per-group centre-of-mass Jacobians. All methods
 * share state_ and group_frames_. jac_, jac_dot_ and the C work space are overwritten by each
 * call, so returned matrices are copies taken before the next call.
 */
#include "model_data.h"

#include <kdl/rigidbodyinertia.hpp>
#include <kdl/rotationalinertia.hpp>
#include <kdl/segment.hpp>

namespace varnik::oka {
namespace {

Eigen::Vector3d ToEigen(const KDL::Vector& v) { return Eigen::Vector3d(v.x(), v.y(), v.z()); }

Eigen::Matrix3d ToEigen(const KDL::Rotation& r)
{
    Eigen::Matrix3d m;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m(i, j) = r(i, j);
        }
    }
    return m;
}

// Multibody builds every chain joint from an axis, so a joint here is either RotAxis or, in every
// other case, handled as prismatic.
bool IsRevolute(const KDL::Joint& joint) { return joint.getType() == KDL::Joint::RotAxis; }

} // namespace

MultibodyData::MultibodyData(const Multibody& multibody, const Eigen::Vector3d& gravity)
    : multibody_(multibody)
    , dof_(multibody.dof())
    , state_(static_cast<unsigned>(dof_))
    , group_frames_(dof_ + 1, KDL::Frame::Identity())
    , dynamics_(multibody.chain(), KDL::Vector(gravity.x(), gravity.y(), gravity.z()))
    , jacobian_solver_(multibody.chain())
    , jacobian_dot_solver_(multibody.chain())
    , mass_(static_cast<unsigned>(dof_))
    , torques_(static_cast<unsigned>(dof_))
    , jac_(static_cast<unsigned>(dof_))
    , jac_dot_(static_cast<unsigned>(dof_))
    , group_mass_(dof_ + 1, 0.0)
    , group_com_(dof_ + 1, Eigen::Vector3d::Zero())
    , group_inertia_(dof_ + 1, Eigen::Matrix3d::Zero())
    , group_omega_(dof_ + 1, Eigen::Vector3d::Zero())
    , group_velocity_(dof_ + 1, Eigen::Vector3d::Zero())
    , joint_revolute_(dof_, 0)
    , joint_axis_(dof_, Eigen::Vector3d::Zero())
    , joint_axis_rate_(dof_, Eigen::Vector3d::Zero())
    , joint_origin_(dof_, Eigen::Vector3d::Zero())
    , joint_origin_rate_(dof_, Eigen::Vector3d::Zero())
    , com_jv_(3, dof_)
    , com_jv_dot_(3, dof_)
    , com_jw_(3, dof_)
    , com_jw_dot_(3, dof_)
    , scratch_(3, dof_)
{
    // Makes jac_dot_ use the same form as jac_, with base-frame axes and the reference point at
    // the head, so the later shift to a body point treats both alike.
    jacobian_dot_solver_.setHybridRepresentation();
    for (std::size_t j = 0; j < dof_; ++j) {
        joint_revolute_[j]
            = IsRevolute(multibody.chain().getSegment(static_cast<unsigned>(j)).getJoint()) ? 1 : 0;
    }
    // Group k's head is the tip of segment k-1, whose inertia KDL holds about that tip's origin;
    // index 0, the root, keeps zero mass.
    for (std::size_t k = 1; k <= dof_; ++k) {
        const KDL::RigidBodyInertia& inertia
            = multibody.chain().getSegment(static_cast<unsigned>(k - 1)).getInertia();
        const double m = inertia.getMass();
        const Eigen::Vector3d com = ToEigen(inertia.getCOG());
        Eigen::Matrix3d about_origin;
        const KDL::RotationalInertia rotational = inertia.getRotationalInertia();
        // Multiplying the rotational inertia by each unit vector reads off one column of the 3x3
        // matrix.
        for (int i = 0; i < 3; ++i) {
            KDL::Vector unit = KDL::Vector::Zero();
            unit(i) = 1.0;
            about_origin.col(i) = ToEigen(rotational * unit);
        }
        group_mass_[k] = m;
        group_com_[k] = com;
        // Parallel axes: back from the head's origin to the centre of mass.
        group_inertia_[k]
            = about_origin - m * (com.squaredNorm() * Eigen::Matrix3d::Identity() - com * com.transpose());
    }
    // Running Update once here fills group_frames_, so every evaluation is valid before the
    // caller's first Update.
    Update(std::vector<double>(dof_, 0.0), std::vector<double>(dof_, 0.0));
}

void MultibodyData::Update(const std::vector<double>& positions, const std::vector<double>& velocities)
{
    for (std::size_t i = 0; i < dof_; ++i) {
        state_.q(static_cast<unsigned>(i)) = positions[i];
        state_.qdot(static_cast<unsigned>(i)) = velocities[i];
    }
    const KDL::Chain& chain = multibody_.chain();
    for (std::size_t k = 0; k < dof_; ++k) {
        // group_frames_[0] stays the identity set in the constructor. Head k+1 is head k composed
        // with segment k's pose at its joint value, so the loop must run in order.
        group_frames_[k + 1] = group_frames_[k]
            * chain.getSegment(static_cast<unsigned>(k)).pose(state_.q(static_cast<unsigned>(k)));
    }
}

Eigen::Isometry3d MultibodyData::T(int body) const
{
    const Multibody::Body& b = multibody_.bodies()[static_cast<std::size_t>(body)];
    // A body's pose is its group head's pose times its fixed offset within that group.
    const KDL::Frame frame = group_frames_[b.group] * b.in_group;
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = ToEigen(frame.M);
    pose.translation() = ToEigen(frame.p);
    return pose;
}

void MultibodyData::HeadJacobians(std::size_t group, const KDL::Vector& offset, bool derivative)
{
    // Group 0 never moves, so both Jacobians of a root-group body are all zero.
    if (group == 0) {
        SetToZero(jac_);
        SetToZero(jac_dot_);
        return;
    }
    const int segments = static_cast<int>(group);
    // Passing group as the segment count stops the solver at that group's head, so later joints do
    // not move this point.
    jacobian_solver_.JntToJac(state_.q, jac_, segments);
    if (derivative) {
        jacobian_dot_solver_.JntToJacDot(state_, jac_dot_, segments);
        // The point moves with the head: d/dt (v + w x p) = dv + dw x p + w_k x (w x p), per column k.
        KDL::Vector omega = KDL::Vector::Zero();
        for (unsigned j = 0; j < jac_.columns(); ++j) {
            omega += jac_.getColumn(j).rot * state_.qdot(j);
        }
        // omega * offset is a cross product: the velocity of the offset vector due to the head's
        // rotation.
        const KDL::Vector offset_rate = omega * offset;
        // changeRefPoint supplies the dv + dw × p part; the loop then adds w_k × (w × p) for each
        // column k.
        jac_dot_.changeRefPoint(offset);
        for (unsigned j = 0; j < jac_dot_.columns(); ++j) {
            KDL::Twist column = jac_dot_.getColumn(j);
            column.vel += jac_.getColumn(j).rot * offset_rate;
            jac_dot_.setColumn(j, column);
        }
    }
    // Shifting jac_ only after the loop keeps the loop reading the same angular rows, which
    // changeRefPoint leaves unchanged anyway.
    jac_.changeRefPoint(offset);
}

Eigen::MatrixXd MultibodyData::J(int body)
{
    const Multibody::Body& b = multibody_.bodies()[static_cast<std::size_t>(body)];
    // The body's offset within its group, rotated into base axes, is the point the head Jacobian
    // is shifted to.
    HeadJacobians(b.group, group_frames_[b.group].M * b.in_group.p, false);
    return jac_.data;
}

Eigen::MatrixXd MultibodyData::dJ(int body)
{
    const Multibody::Body& b = multibody_.bodies()[static_cast<std::size_t>(body)];
    HeadJacobians(b.group, group_frames_[b.group].M * b.in_group.p, true);
    return jac_dot_.data;
}

Eigen::MatrixXd MultibodyData::M()
{
    dynamics_.JntToMass(state_.q, mass_);
    return mass_.data;
}

Eigen::VectorXd MultibodyData::g()
{
    dynamics_.JntToGravity(state_.q, torques_);
    return torques_.data;
}

Eigen::VectorXd MultibodyData::c()
{
    // Coriolis and centrifugal joint torques at q and qdot; they share torques_ with g, so each
    // result is copied out on return.
    dynamics_.JntToCoriolis(state_.q, state_.qdot, torques_);
    return torques_.data;
}

void MultibodyData::ComputeVelocities()
{
    const KDL::Chain& chain = multibody_.chain();
    // Forward pass from the root. group_omega_[0] and group_velocity_[0] are never written, so
    // they stay at their initial zero.
    for (std::size_t j = 0; j < dof_; ++j) {
        const KDL::Joint& joint = chain.getSegment(static_cast<unsigned>(j)).getJoint();
        const KDL::Frame& parent = group_frames_[j];
        const Eigen::Vector3d& parent_omega = group_omega_[j];
        const Eigen::Vector3d parent_origin = ToEigen(parent.p);
        // The joint's axis and origin are fixed in the parent group and move with it.
        const Eigen::Vector3d z = ToEigen(parent.M * joint.JointAxis());
        const Eigen::Vector3d o = ToEigen(parent * joint.JointOrigin());
        joint_axis_[j] = z;
        joint_axis_rate_[j] = parent_omega.cross(z);
        joint_origin_[j] = o;
        // The joint origin is fixed in the parent group, so it moves with that group's origin
        // velocity plus the parent's rotation about it.
        joint_origin_rate_[j] = group_velocity_[j] + parent_omega.cross(o - parent_origin);

        const Eigen::Vector3d head = ToEigen(group_frames_[j + 1].p);
        const double rate = state_.qdot(static_cast<unsigned>(j));
        // The head's velocity if the joint were locked: it is carried rigidly by the parent group.
        const Eigen::Vector3d carried = group_velocity_[j] + parent_omega.cross(head - parent_origin);
        if (joint_revolute_[j] != 0) {
            group_omega_[j + 1] = parent_omega + z * rate;
            // A revolute joint adds rotation about its axis through o, which moves the head by
            // (z·rate) × (head − o).
            group_velocity_[j + 1] = carried + (z * rate).cross(head - o);
        } else {
            group_omega_[j + 1] = parent_omega;
            // A prismatic joint leaves the rotation as it is and slides the head along its axis.
            group_velocity_[j + 1] = carried + z * rate;
        }
    }
}

// C = sum over bodies of m Jv' dJv + Jw' (I dJw + [w] I Jw), with Jv, Jw the Jacobians of the body's centre
// of mass and I its inertia in base-frame axes. Then C qdot = c (the Newton-Euler terms) and
// dM/dt - 2 C is skew-symmetric.
Eigen::MatrixXd MultibodyData::C()
{
    // Depends on the velocities of the current state_, so they are recomputed on each call and
    // never cached.
    ComputeVelocities();
    Eigen::MatrixXd result
        = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(dof_), static_cast<Eigen::Index>(dof_));
    for (std::size_t k = 1; k <= dof_; ++k) {
        const KDL::Frame& head = group_frames_[k];
        const Eigen::Matrix3d rotation = ToEigen(head.M);
        const Eigen::Vector3d offset = rotation * group_com_[k];
        const Eigen::Vector3d p = ToEigen(head.p) + offset;
        const Eigen::Vector3d& omega = group_omega_[k];
        const Eigen::Vector3d p_rate = group_velocity_[k] + omega.cross(offset);
        // The head-frame inertia is turned into base-frame axes so it can be combined with the
        // base-frame Jacobians.
        const Eigen::Matrix3d inertia = rotation * group_inertia_[k] * rotation.transpose();

        const auto n = static_cast<Eigen::Index>(k); // joints 0 .. k-1 move this body
        for (Eigen::Index j = 0; j < n; ++j) {
            const auto i = static_cast<std::size_t>(j);
            const Eigen::Vector3d& z = joint_axis_[i];
            const Eigen::Vector3d& z_rate = joint_axis_rate_[i];
            if (joint_revolute_[i] != 0) {
                // Revolute column z × (p − o); its time derivative follows by the product rule
                // from the rates of z, p and o.
                const Eigen::Vector3d arm = p - joint_origin_[i];
                com_jv_.col(j) = z.cross(arm);
                com_jv_dot_.col(j) = z_rate.cross(arm) + z.cross(p_rate - joint_origin_rate_[i]);
                com_jw_.col(j) = z;
                com_jw_dot_.col(j) = z_rate;
            } else {
                com_jv_.col(j) = z;
                com_jv_dot_.col(j) = z_rate;
                com_jw_.col(j).setZero();
                com_jw_dot_.col(j).setZero();
            }
        }
        const auto jv = com_jv_.leftCols(n);
        const auto jw = com_jw_.leftCols(n);
        Eigen::Matrix3d omega_cross;
        omega_cross << 0, -omega.z(), omega.y(), omega.z(), 0, -omega.x(), -omega.y(), omega.x(), 0;
        // scratch_ holds I·dJw + [w]·I·Jw for the body's n columns; the columns beyond n are not
        // read.
        scratch_.leftCols(n).noalias() = inertia * com_jw_dot_.leftCols(n);
        scratch_.leftCols(n).noalias() += (omega_cross * inertia) * jw;
        // Example: one revolute joint about a fixed vertical axis gives z_rate = 0 and p_rate =
        // qdot·(z × arm). Both terms vanish, so C = 0, as expected for a single rotating body.
        result.topLeftCorner(n, n).noalias() += group_mass_[k] * (jv.transpose() * com_jv_dot_.leftCols(n));
        result.topLeftCorner(n, n).noalias() += jw.transpose() * scratch_.leftCols(n);
    }
    return result;
}

} // namespace varnik::oka
