/*
 * Models a serial arm as prismatic external axes, alternating X and Y, followed by revolute joints
 * whose offsets and limits come from a seven-row table used cyclically. On this chain it computes
 * the flange pose, a geometric Jacobian, a damped least-squares step towards a target and an
 * iterative inverse-kinematics solve. The constructor fills joints_, links_ and link_lengths_
 * together, and every other method only reads them. Flange and Jacobian walk the joints in order,
 * StepTowards combines the two, and Solve repeats StepTowards. Urdf and Meshes export the same
 * chain, and FromPose and ToPose convert between [x,y,z,qw,qx,qy,qz] arrays and rigid transforms.
 */
#include "kinematics.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace varnik::sim {
namespace {

// Per arm joint, cycled when the arm has more than seven: offset of the joint from its parent along z, and
// limits.
struct ArmJointTable {
    // offset is in metres along the parent's z. lower, upper and home are joint angles in radians,
    // since they are used as AngleAxisd angles.
    double offset, lower, upper, velocity, effort, home;
};
constexpr std::array<ArmJointTable, 7> kArmJoints{{
    {0.155, -2.79, 2.79, 2.0, 123.0, 0.0},
    {0.210, -2.27, 2.27, 2.0, 123.0, -0.5},
    {0.205, -2.96, 2.96, 2.2, 64.0, 0.0},
    {0.195, -1.87, 2.68, 2.2, 64.0, 1.3},
    {0.195, -2.96, 2.96, 2.6, 39.0, 0.0},
    {0.195, -1.39, 4.54, 2.6, 39.0, 0.9},
    {0.110, -2.96, 2.96, 2.6, 39.0, 0.0},
}};
// Distance along z from the last link's frame to the flange.
constexpr double kFlangeOffset = 0.080;
constexpr double kExternalAxisLength = 1.5; // travel of each external axis, centred on 0
// Used both as the STL prism radius and as the cylinder radius in the URDF inertia, so the two
// descriptions agree.
constexpr double kMeshRadius = 0.055;

// Uses default stream formatting, six significant digits, so a value such as 0.0550000001 prints
// as 0.055.
std::string Number(double v)
{
    std::ostringstream out;
    out << v;
    return out.str();
}

std::string Vec(const Eigen::Vector3d& v)
{
    return Number(v.x()) + " " + Number(v.y()) + " " + Number(v.z());
}

// Octagonal prism of the given length along +z, as ASCII STL.
std::string PrismStl(const std::string& name, double length)
{
    constexpr int kSides = 8;
    std::ostringstream out;
    out << "solid " << name << "\n";
    auto facet = [&out](const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
        Eigen::Vector3d n = (b - a).cross(c - a).normalized();
        out << "  facet normal " << Vec(n) << "\n    outer loop\n";
        for (const auto* v : {&a, &b, &c})
            out << "      vertex " << Vec(*v) << "\n";
        out << "    endloop\n  endfacet\n";
    };
    const Eigen::Vector3d bottom(0, 0, 0), top(0, 0, length);
    for (int i = 0; i < kSides; ++i) {
        double a0 = 2 * M_PI * i / kSides, a1 = 2 * M_PI * (i + 1) / kSides;
        Eigen::Vector3d p0(kMeshRadius * std::cos(a0), kMeshRadius * std::sin(a0), 0);
        Eigen::Vector3d p1(kMeshRadius * std::cos(a1), kMeshRadius * std::sin(a1), 0);
        Eigen::Vector3d q0 = p0 + top, q1 = p1 + top;
        facet(p0, p1, q1);
        facet(p0, q1, q0);
        facet(bottom, p1, p0);
        facet(top, q0, q1);
    }
    out << "endsolid " << name << "\n";
    return out.str();
}

} // namespace

// For dof 9 the arm joints use table rows 0 to 6, then rows 0 and 1 again. All joints come after
// the external axes, in the same order as the values in q.
Chain::Chain(int dof_e, int dof)
{
    std::string parent = "base_link";
    links_.push_back(parent);
    for (int i = 0; i < dof_e; ++i) {
        JointSpec j;
        j.name = "ext_axis" + std::to_string(i + 1);
        j.parent = parent;
        j.child = "ext_link" + std::to_string(i + 1);
        j.prismatic = true;
        j.axis = (i % 2 == 0) ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
        j.origin = Eigen::Vector3d(0, 0, 0.05);
        j.lower = -kExternalAxisLength / 2;
        j.upper = kExternalAxisLength / 2;
        j.velocity = 0.5;
        j.effort = 500.0;
        joints_.push_back(j);
        link_lengths_.push_back(0.05);
        parent = j.child;
        links_.push_back(parent);
    }
    for (int i = 0; i < dof; ++i) {
        const ArmJointTable& row = kArmJoints[i % kArmJoints.size()];
        JointSpec j;
        j.name = "joint" + std::to_string(i + 1);
        j.parent = parent;
        j.child = "link" + std::to_string(i + 1);
        j.origin = Eigen::Vector3d(0, 0, row.offset);
        j.axis = (i % 2 == 0) ? Eigen::Vector3d::UnitZ() : Eigen::Vector3d::UnitY();
        j.lower = row.lower;
        j.upper = row.upper;
        j.velocity = row.velocity;
        j.effort = row.effort;
        joints_.push_back(j);
        link_lengths_.push_back(row.offset);
        parent = j.child;
        links_.push_back(parent);
    }
    flange_offset_ = Eigen::Vector3d(0, 0, kFlangeOffset);
    // The flange gets no joint, but its offset is appended so that link_lengths_ matches links_
    // one to one. Each link's length is the distance to the next frame, and base_link's length is
    // the offset of the first joint.
    link_lengths_.push_back(kFlangeOffset);
}

// Like the three accessors that follow, lists one value per joint in joints_ order, external axes
// first.
std::vector<double> Chain::lower() const
{
    std::vector<double> v;
    for (const auto& j : joints_)
        v.push_back(j.lower);
    return v;
}
std::vector<double> Chain::upper() const
{
    std::vector<double> v;
    for (const auto& j : joints_)
        v.push_back(j.upper);
    return v;
}
std::vector<double> Chain::velocity_limits() const
{
    std::vector<double> v;
    for (const auto& j : joints_)
        v.push_back(j.velocity);
    return v;
}
std::vector<double> Chain::effort_limits() const
{
    std::vector<double> v;
    for (const auto& j : joints_)
        v.push_back(j.effort);
    return v;
}
// A separate counter indexes the table, so external axes do not shift the rows. With dof_e 2 and
// dof 7 the result is [0,0,0,-0.5,0,1.3,0,0.9,0].
std::vector<double> Chain::home() const
{
    std::vector<double> v;
    int arm_index = 0;
    for (const auto& j : joints_) {
        v.push_back(j.prismatic ? 0.0 : kArmJoints[arm_index++ % kArmJoints.size()].home);
    }
    return v;
}

// Each joint moves the frame by its origin and then by its own motion, along or about its axis in
// the current frame. Joints without an entry in q count as 0. The result is the flange pose in the
// base frame.
Eigen::Isometry3d Chain::Flange(const std::vector<double>& q) const
{
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    for (size_t i = 0; i < joints_.size(); ++i) {
        const JointSpec& j = joints_[i];
        double qi = i < q.size() ? q[i] : 0.0;
        t.translate(j.origin);
        if (j.prismatic) {
            t.translate(j.axis * qi);
        } else {
            t.rotate(Eigen::AngleAxisd(qi, j.axis));
        }
    }
    t.translate(flange_offset_);
    return t;
}

// Records each joint's world axis and position before that joint's motion is applied. tip is a
// point in the flange frame. Prismatic columns are [axis; 0] and revolute columns are [axis × (end
// − position); axis], with linear rows above angular ones.
Eigen::Matrix<double, 6, Eigen::Dynamic> Chain::Jacobian(
    const std::vector<double>& q, const Eigen::Vector3d& tip) const
{
    Eigen::Matrix<double, 6, Eigen::Dynamic> jac(6, joints_.size());
    std::vector<Eigen::Vector3d> axes, points;
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    for (size_t i = 0; i < joints_.size(); ++i) {
        const JointSpec& j = joints_[i];
        double qi = i < q.size() ? q[i] : 0.0;
        t.translate(j.origin);
        axes.push_back(t.linear() * j.axis);
        points.push_back(t.translation());
        if (j.prismatic) {
            t.translate(j.axis * qi);
        } else {
            t.rotate(Eigen::AngleAxisd(qi, j.axis));
        }
    }
    t.translate(flange_offset_);
    const Eigen::Vector3d end = t * tip;
    for (size_t i = 0; i < joints_.size(); ++i) {
        if (joints_[i].prismatic) {
            jac.col(i) << axes[i], Eigen::Vector3d::Zero();
        } else {
            jac.col(i) << axes[i].cross(end - points[i]), axes[i];
        }
    }
    return jac;
}

std::vector<double> Chain::StepTowards(const std::vector<double>& q, const Eigen::Isometry3d& tool,
    const Eigen::Isometry3d& target, double max_lin, double max_ang, const std::vector<double>& max_dq) const
{
    const Eigen::Isometry3d current = Flange(q) * tool;
    Eigen::Vector3d dp = target.translation() - current.translation();
    // The rotation error target·currentᵀ is a world-frame rotation, matching the world axes in the
    // Jacobian's angular rows.
    Eigen::AngleAxisd rotation(target.linear() * current.linear().transpose());
    Eigen::Vector3d dw = rotation.angle() * rotation.axis();
    if (dp.norm() > max_lin)
        dp *= max_lin / dp.norm();
    if (dw.norm() > max_ang)
        dw *= max_ang / dw.norm();
    Eigen::Matrix<double, 6, 1> error;
    error << dp, dw;

    // Passing the tool offset as tip makes the linear rows describe the tool point rather than the
    // flange.
    const auto jac = Jacobian(q, tool.translation());
    // Adding λ²I makes JJᵀ positive definite, so the LDLT solve stays defined near singular poses,
    // and dq = Jᵀ(JJᵀ+λ²I)⁻¹e.
    constexpr double kDamping = 0.05;
    Eigen::Matrix<double, 6, 6> a
        = jac * jac.transpose() + kDamping * kDamping * Eigen::Matrix<double, 6, 6>::Identity();
    Eigen::VectorXd dq = jac.transpose() * a.ldlt().solve(error);

    // Scale the whole step, so the direction of motion is kept while every joint respects its cap.
    double scale = 1.0;
    // For example, dq = (0.6, 0.2) with caps of 0.3 gives a scale of 0.5 and a step of (0.3, 0.1).
    // A joint with no cap gets 0, so any nonzero motion of it scales the whole step to 0.
    for (int i = 0; i < dq.size(); ++i) {
        double cap = i < static_cast<int>(max_dq.size()) ? max_dq[i] : 0.0;
        if (std::abs(dq[i]) > cap && std::abs(dq[i]) > 0)
            scale = std::min(scale, cap / std::abs(dq[i]));
    }
    std::vector<double> next(q);
    for (int i = 0; i < dq.size() && i < static_cast<int>(next.size()); ++i) {
        // Joint limits are applied after scaling, so a clamped joint can cut the step short in
        // that joint alone.
        next[i] = std::clamp(next[i] + scale * dq[i], joints_[i].lower, joints_[i].upper);
    }
    return next;
}

// The seed is padded with zeros, non-finite entries become 0, and each entry is clamped to its
// limits. Up to 500 steps are taken, each capped at 0.1 m, 0.3 rad and 0.3 per joint. Success
// means within 1 mm and 0.01 rad, tested before each step, so the result of the last step is not
// tested. solution is written even when the method returns false.
bool Chain::Solve(std::vector<double> seed, const Eigen::Isometry3d& tool, const Eigen::Isometry3d& target,
    std::vector<double>* solution) const
{
    seed.resize(joints_.size(), 0.0);
    for (size_t i = 0; i < seed.size(); ++i) {
        if (!std::isfinite(seed[i]))
            seed[i] = 0.0;
        seed[i] = std::clamp(seed[i], joints_[i].lower, joints_[i].upper);
    }
    const std::vector<double> caps(joints_.size(), 0.3);
    bool met = false;
    for (int iteration = 0; iteration < 500; ++iteration) {
        const Eigen::Isometry3d current = Flange(seed) * tool;
        Eigen::AngleAxisd rotation(target.linear() * current.linear().transpose());
        if ((target.translation() - current.translation()).norm() < 1e-3
            && std::abs(rotation.angle()) < 1e-2) {
            met = true;
            break;
        }
        seed = StepTowards(seed, tool, target, 0.1, 0.3, caps);
    }
    *solution = seed;
    return met;
}

std::string Chain::Urdf() const
{
    std::ostringstream out;
    out << "<?xml version=\"1.0\"?>\n";
    out << "<robot name=\"armsim_" << (joints_.size()) << "dof\">\n";
    auto link = [&out](const std::string& name, double length, double mass) {
        const double r = kMeshRadius;
        // Each link is treated as a solid cylinder of radius kMeshRadius and its link length, with
        // its centre of mass halfway up: ixx = iyy = m(3r²+L²)/12 and izz = mr²/2.
        const double ixx = mass * (3 * r * r + length * length) / 12.0;
        const double izz = mass * r * r / 2.0;
        out << "  <link name=\"" << name << "\">\n"
            << "    <inertial>\n"
            << "      <origin xyz=\"0 0 " << Number(length / 2) << "\" rpy=\"0 0 0\"/>\n"
            << "      <mass value=\"" << Number(mass) << "\"/>\n"
            << "      <inertia ixx=\"" << Number(ixx) << "\" ixy=\"0\" ixz=\"0\" iyy=\"" << Number(ixx)
            << "\" iyz=\"0\" izz=\"" << Number(izz) << "\"/>\n"
            << "    </inertial>\n"
            << "    <visual>\n      <origin xyz=\"0 0 0\" rpy=\"0 0 0\"/>\n"
            << "      <geometry><mesh filename=\"meshes/" << name << ".stl\"/></geometry>\n    </visual>\n"
            << "    <collision>\n      <origin xyz=\"0 0 0\" rpy=\"0 0 0\"/>\n"
            << "      <geometry><mesh filename=\"meshes/" << name << ".stl\"/></geometry>\n    </collision>\n"
            << "  </link>\n";
    };
    for (size_t i = 0; i < links_.size(); ++i) {
        // base_link weighs 4 kg, and each following link weighs 0.5 kg less, down to 0.5 kg from
        // index 7 onward.
        const double mass = std::max(0.5, 4.0 - 0.5 * static_cast<double>(i));
        link(links_[i], link_lengths_[i], mass);
    }
    // The flange gets a link with near-zero mass and inertia, so the URDF has a frame there.
    out << "  <link name=\"flange\">\n"
        << "    <inertial>\n      <origin xyz=\"0 0 0\" rpy=\"0 0 0\"/>\n      <mass value=\"0.01\"/>\n"
        << "      <inertia ixx=\"1e-06\" ixy=\"0\" ixz=\"0\" iyy=\"1e-06\" iyz=\"0\" izz=\"1e-06\"/>\n"
        << "    </inertial>\n  </link>\n";
    for (const auto& j : joints_) {
        out << "  <joint name=\"" << j.name << "\" type=\"" << (j.prismatic ? "prismatic" : "revolute")
            << "\">\n"
            << "    <parent link=\"" << j.parent << "\"/>\n"
            << "    <child link=\"" << j.child << "\"/>\n"
            << "    <origin xyz=\"" << Vec(j.origin) << "\" rpy=\"0 0 0\"/>\n"
            << "    <axis xyz=\"" << Vec(j.axis) << "\"/>\n"
            << "    <limit lower=\"" << Number(j.lower) << "\" upper=\"" << Number(j.upper)
            << "\" velocity=\"" << Number(j.velocity) << "\" effort=\"" << Number(j.effort) << "\"/>\n"
            << "  </joint>\n";
    }
    // Attaches the flange to the last link created, at the same offset that Flange applies.
    out << "  <joint name=\"flange_joint\" type=\"fixed\">\n"
        << "    <parent link=\"" << links_.back() << "\"/>\n"
        << "    <child link=\"flange\"/>\n"
        << "    <origin xyz=\"" << Vec(flange_offset_) << "\" rpy=\"0 0 0\"/>\n"
        << "  </joint>\n";
    out << "</robot>\n";
    return out.str();
}

// Returns one mesh per link, in links_ order, with names matching the meshes/<link>.stl files
// referenced in the URDF.
std::vector<std::pair<std::string, std::string>> Chain::Meshes() const
{
    std::vector<std::pair<std::string, std::string>> meshes;
    for (size_t i = 0; i < links_.size(); ++i)
        meshes.emplace_back(links_[i], PrismStl(links_[i], link_lengths_[i]));
    return meshes;
}

Eigen::Isometry3d Chain::FromPose(const std::array<double, 7>& pose)
{
    // Eigen's constructor takes w first, so the pose layout is x, y, z, qw, qx, qy, qz.
    Eigen::Quaterniond quat(pose[3], pose[4], pose[5], pose[6]);
    // The negated test also catches a NaN norm. A zero or non-finite quaternion becomes the
    // identity, and any other is normalised, so a scaled quaternion is accepted.
    if (!(quat.norm() > 1e-9) || !std::isfinite(quat.norm()))
        quat = Eigen::Quaterniond::Identity();
    quat.normalize();
    Eigen::Isometry3d frame = Eigen::Isometry3d::Identity();
    frame.linear() = quat.toRotationMatrix();
    frame.translation() = Eigen::Vector3d(pose[0], pose[1], pose[2]);
    return frame;
}

std::array<double, 7> Chain::ToPose(const Eigen::Isometry3d& frame)
{
    Eigen::Quaterniond quat(frame.linear());
    quat.normalize();
    // q and −q are the same rotation, and flipping to w ≥ 0 picks one of the two.
    if (quat.w() < 0)
        quat.coeffs() *= -1;
    const Eigen::Vector3d p = frame.translation();
    return {p.x(), p.y(), p.z(), quat.w(), quat.x(), quat.y(), quat.z()};
}

} // namespace varnik::sim
