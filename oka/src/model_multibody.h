#pragma once

// The part of the dynamics model that never changes between two loads: the bodies parsed from the arm's URDF
// (plus the tool) and the serial chain of the moving joints on which the KDL solvers run.
//
// The URDF becomes a KDL tree with one segment per link (root = the URDF's root link). The solvers need a
// chain, so the tree is folded into one: every link rigidly attached to a moving joint's child (fixed side
// links, the flange, the tool) is a "group" member whose inertia is lumped into that child's segment, so it
// still counts in the mass matrix and gravity. A link's frame is its group head's frame times a constant
// offset. The per-update values live apart, in MultibodyData.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <kdl/chain.hpp>
#include <kdl/frames.hpp>
#include <kdl/tree.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnik::oka {

// Names the model gives the installed tool, and the tool name meaning "no tool".
inline constexpr const char* kToolBodyName = "tool";
inline constexpr const char* kToolJointName = "tool_joint";
inline constexpr const char* kFlangeBodyName = "flange";
inline constexpr const char* kNoToolName = "Flange";

// The installed tool as a rigid body fixed to the flange.
struct ToolBody {
    double mass = 0.0;
    Eigen::Vector3d com = Eigen::Vector3d::Zero(); // in the tool frame
    Eigen::Matrix3d inertia = Eigen::Matrix3d::Zero(); // about the centre of mass, axes of the tool frame
    Eigen::Isometry3d frame = Eigen::Isometry3d::Identity(); // the tool frame in the flange frame
};

// The URDF text as a KDL tree with one segment per link, root = the URDF's root link; no tool yet, so that
// the caller can check the arm's joints before anything is added to them.
// Throws: std::runtime_error for text that is not a URDF; std::logic_error for a joint type the model cannot
// represent (floating, planar, unknown) and a moving joint without axis.
KDL::Tree ParseUrdfTree(const std::string& urdf);

class Multibody {
public:
    // One body per URDF link, in depth-first order from the root; `group` 0 is the root's, group k > 0 the
    // one moved by the chain's joint k - 1 (its head is the chain's segment k - 1).
    struct Body {
        std::string name;
        std::size_t group = 0;
        KDL::Frame in_group; // the body frame in its group head's frame
    };

    // Adds the tool, if any, to the parsed tree as body "tool" under body "flange", and folds the tree.
    // Throws: std::logic_error for a tool without a body "flange" to hang on or with a body "tool" already
    // present, and for moving joints on more than one branch.
    Multibody(KDL::Tree tree, const std::optional<ToolBody>& tool);
    // ParseUrdfTree, then as above.
    Multibody(const std::string& urdf, const std::optional<ToolBody>& tool);

    Multibody(const Multibody&) = delete;
    Multibody& operator=(const Multibody&) = delete;

    std::size_t dof() const { return chain_.getNrOfJoints(); }
    const std::vector<Body>& bodies() const { return bodies_; }
    const std::vector<std::string>& body_names() const { return body_names_; }
    // Index into bodies(), or -1. Allocates nothing.
    int BodyIndex(const std::string& name) const;

    const KDL::Tree& tree() const { return tree_; }
    // One segment per moving joint, in coordinate order; segment inertias hold their whole group.
    const KDL::Chain& chain() const { return chain_; }

private:
    KDL::Tree tree_;
    KDL::Chain chain_;
    std::vector<Body> bodies_;
    std::vector<std::string> body_names_;
    std::unordered_map<std::string, int> body_index_;
};

} // namespace varnik::oka
