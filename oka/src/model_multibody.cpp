#include "model_multibody.h"

#include <kdl/joint.hpp>
#include <kdl/rigidbodyinertia.hpp>
#include <kdl/rotationalinertia.hpp>
#include <kdl/segment.hpp>
#include <urdf_model/model.h>
#include <urdf_parser/urdf_parser.h>

#include <stdexcept>
#include <utility>

#include "model_messages.h"

namespace varnik::oka {
namespace {

KDL::Vector ToKdl(const urdf::Vector3& v) { return KDL::Vector(v.x, v.y, v.z); }

KDL::Frame ToKdl(const urdf::Pose& pose)
{
    const urdf::Rotation& r = pose.rotation;
    return KDL::Frame(KDL::Rotation::Quaternion(r.x, r.y, r.z, r.w), ToKdl(pose.position));
}

KDL::Frame ToKdl(const Eigen::Isometry3d& frame)
{
    const Eigen::Matrix3d& r = frame.linear();
    const Eigen::Vector3d& p = frame.translation();
    return KDL::Frame(
        KDL::Rotation(r(0, 0), r(0, 1), r(0, 2), r(1, 0), r(1, 1), r(1, 2), r(2, 0), r(2, 1), r(2, 2)),
        KDL::Vector(p.x(), p.y(), p.z()));
}

const char* JointTypeName(int type)
{
    switch (type) {
    case urdf::Joint::FLOATING:
        return "floating";
    case urdf::Joint::PLANAR:
        return "planar";
    default:
        return "unknown";
    }
}

// The link's inertia about the link frame's origin, in the link frame's axes. The URDF gives it about the
// centre of mass, in the axes of the inertial element's frame.
KDL::RigidBodyInertia LinkInertia(const urdf::Link& link)
{
    if (!link.inertial) {
        return KDL::RigidBodyInertia::Zero();
    }
    const urdf::Inertial& in = *link.inertial;
    const KDL::RigidBodyInertia at_com(
        in.mass, KDL::Vector::Zero(), KDL::RotationalInertia(in.ixx, in.iyy, in.izz, in.ixy, in.ixz, in.iyz));
    return ToKdl(in.origin) * at_com;
}

// The joint in its parent link's frame. Joint types that a chain of one-coordinate joints cannot represent
// are refused: modelling a floating base as fixed would give a wrong model without a word.
KDL::Joint ToKdlJoint(const urdf::Joint& joint)
{
    const KDL::Frame origin = ToKdl(joint.parent_to_joint_origin_transform);
    switch (joint.type) {
    case urdf::Joint::FIXED:
        return KDL::Joint(joint.name, KDL::Joint::Fixed);
    case urdf::Joint::REVOLUTE:
    case urdf::Joint::CONTINUOUS:
    case urdf::Joint::PRISMATIC: {
        const KDL::Vector axis = ToKdl(joint.axis);
        if (!(axis.Norm() > 0.0)) {
            throw std::logic_error(ModelMessage("Joint [" + joint.name + "] parsed from URDF has no axis"));
        }
        const auto type = joint.type == urdf::Joint::PRISMATIC ? KDL::Joint::TransAxis : KDL::Joint::RotAxis;
        return KDL::Joint(joint.name, origin.p, origin.M * axis, type);
    }
    default:
        throw std::logic_error(ModelMessage("Unsupported joint type parsed from URDF: ["
            + std::string(JointTypeName(joint.type)) + "] of joint [" + joint.name + "]"));
    }
}

// One segment per link below the root, hooked to its parent link, children in the parser's order.
KDL::Tree BuildTree(const urdf::ModelInterface& model)
{
    const urdf::LinkConstSharedPtr root = model.getRoot();
    KDL::Tree tree(root->name);
    std::vector<urdf::LinkConstSharedPtr> pending{root};
    while (!pending.empty()) {
        const urdf::LinkConstSharedPtr link = pending.back();
        pending.pop_back();
        for (const urdf::JointSharedPtr& joint : link->child_joints) {
            const urdf::LinkConstSharedPtr child = model.getLink(joint->child_link_name);
            const KDL::Segment segment(child->name, ToKdlJoint(*joint),
                ToKdl(joint->parent_to_joint_origin_transform), LinkInertia(*child));
            tree.addSegment(segment, link->name);
            pending.push_back(child);
        }
    }
    return tree;
}

void AddTool(KDL::Tree& tree, const ToolBody& tool)
{
    const auto& segments = tree.getSegments();
    if (segments.find(kFlangeBodyName) == segments.end()) {
        throw std::logic_error(ModelMessage(
            std::string("Body [") + kFlangeBodyName + "] to fix the tool model to does not exist"));
    }
    if (segments.find(kToolBodyName) != segments.end()) {
        throw std::logic_error(ModelMessage(
            std::string("Body [") + kToolBodyName + "] for the tool model already exists in URDF"));
    }
    const Eigen::Matrix3d& i = tool.inertia;
    const KDL::RigidBodyInertia inertia(tool.mass, KDL::Vector(tool.com.x(), tool.com.y(), tool.com.z()),
        KDL::RotationalInertia(i(0, 0), i(1, 1), i(2, 2), i(0, 1), i(0, 2), i(1, 2)));
    tree.addSegment(KDL::Segment(kToolBodyName, KDL::Joint(kToolJointName, KDL::Joint::Fixed),
                        ToKdl(tool.frame), inertia),
        kFlangeBodyName);
}

} // namespace

KDL::Tree ParseUrdfTree(const std::string& urdf)
{
    // The parser reports most faults by an empty result, a few by exceptions: both mean the same here.
    urdf::ModelInterfaceSharedPtr model;
    try {
        model = urdf::parseURDF(urdf);
    } catch (const std::exception&) {
        model.reset();
    }
    if (!model || !model->getRoot()) {
        throw std::runtime_error(ModelMessage("Failed to parse robot model data from server"));
    }
    return BuildTree(*model);
}

Multibody::Multibody(const std::string& urdf, const std::optional<ToolBody>& tool)
    : Multibody(ParseUrdfTree(urdf), tool)
{
}

Multibody::Multibody(KDL::Tree tree, const std::optional<ToolBody>& tool)
    : tree_(std::move(tree))
{
    if (tool) {
        AddTool(tree_, *tool);
    }

    // Fold the tree into the chain, depth first. A moving joint starts a new group; it must hang off the
    // group started last, or the moving joints would branch and no chain could hold them.
    struct Group {
        std::string head;
        KDL::Joint joint;
        KDL::Frame to_head; // from the parent group's head to this head, joint at zero
        KDL::RigidBodyInertia inertia = KDL::RigidBodyInertia::Zero(); // about and along the head frame
    };
    std::vector<Group> groups(1); // group 0: the root's, never moves
    struct Visit {
        KDL::SegmentMap::const_iterator element;
        std::size_t parent_group;
        KDL::Frame parent_in_group;
    };
    std::vector<Visit> pending{{tree_.getRootSegment(), 0, KDL::Frame::Identity()}};
    while (!pending.empty()) {
        const Visit visit = pending.back();
        pending.pop_back();
        const KDL::Segment& segment = GetTreeElementSegment(visit.element->second);
        Body body{visit.element->first, visit.parent_group, KDL::Frame::Identity()};
        if (visit.element != tree_.getRootSegment()) {
            const KDL::Joint& joint = segment.getJoint();
            const KDL::Frame& x = visit.parent_in_group;
            if (joint.getType() == KDL::Joint::Fixed) {
                body.in_group = x * segment.getFrameToTip();
            } else {
                if (visit.parent_group != groups.size() - 1) {
                    throw std::logic_error(
                        ModelMessage("Moving joints parsed from URDF do not form one chain: joint ["
                            + joint.getName() + "] branches off"));
                }
                groups.push_back({body.name,
                    KDL::Joint(
                        joint.getName(), x * joint.JointOrigin(), x.M * joint.JointAxis(), joint.getType()),
                    x * segment.getFrameToTip()});
                body.group = groups.size() - 1;
            }
            groups[body.group].inertia = groups[body.group].inertia + body.in_group * segment.getInertia();
        }
        const auto& children = GetTreeElementChildren(visit.element->second);
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            pending.push_back({*child, body.group, body.in_group});
        }
        body_index_.emplace(body.name, static_cast<int>(bodies_.size()));
        body_names_.push_back(body.name);
        bodies_.push_back(std::move(body));
    }
    for (std::size_t k = 1; k < groups.size(); ++k) {
        chain_.addSegment(
            KDL::Segment(groups[k].head, groups[k].joint, groups[k].to_head, groups[k].inertia));
    }
}

int Multibody::BodyIndex(const std::string& name) const
{
    const auto it = body_index_.find(name);
    return it == body_index_.end() ? -1 : it->second;
}

} // namespace varnik::oka
