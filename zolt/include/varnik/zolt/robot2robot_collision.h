#pragma once

// Geometry of the two arms of a pair for the self-collision monitor: one collision object per link whose
// first collision element is a mesh, built once from each arm's URDF, and one broad-phase tree per arm. At
// run time only the links' world poses change; the queries measure left-to-right only, never within one arm.
//
// Meshes are placed as the URDF places them: the collision element's origin and the mesh's scale are applied,
// every mesh of the file is used with its node transform, and a file name that is relative, "package://" or
// "file://" is found next to the URDF. A mesh that cannot be read, or that holds no triangle, fails loading:
// an arm with a missing or empty link would let that link pass through the other arm unseen.
//
// Distances are between mesh surfaces: a link wholly inside another is at a positive distance from it. Solid
// arms get there only through the other's surface, which a monitor measuring every cycle meets first.
//
// Not thread-safe: one thread builds the model, then one thread (the monitor's) updates and queries it.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <fcl/broadphase/broadphase_dynamic_AABB_tree.h>
#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/math/bv/OBBRSS.h>
#include <fcl/narrowphase/collision_object.h>

namespace varnik::zolt {

// One arm: its mesh links in ascending byte-wise order of name, and the broad-phase tree that holds them.
struct RobotCollisionObjects {
    RobotCollisionObjects() = default;
    RobotCollisionObjects(RobotCollisionObjects&&) noexcept = default;
    // The old tree goes before the objects it points to.
    RobotCollisionObjects& operator=(RobotCollisionObjects&& other) noexcept
    {
        manager = std::move(other.manager);
        left_out = std::move(other.left_out);
        link_names = std::move(other.link_names);
        objects = std::move(other.objects);
        return *this;
    }

    // One per mesh link, in the order of link_names; each owns its own mesh hierarchy.
    std::vector<std::shared_ptr<fcl::CollisionObjectd>> objects;
    std::vector<std::string> link_names;
    // Collision elements the model does not guard, in the order of link_names: the link's name and what was
    // left out, either the kind of its first element when that is not a mesh ("box", "sphere", "cylinder"),
    // the whole link then being left out, or "second collision element" for a mesh link with more than
    // one. Links without any collision element are not listed.
    std::vector<std::pair<std::string, std::string>> left_out;
    // Every object registered, in vector order. Declared last so that it goes first: it points into objects.
    std::unique_ptr<fcl::DynamicAABBTreeCollisionManagerd> manager;
};

class Robot2RobotCollision {
public:
    Robot2RobotCollision() = default;
    virtual ~Robot2RobotCollision() = default;
    Robot2RobotCollision(const Robot2RobotCollision&) = delete;
    Robot2RobotCollision& operator=(const Robot2RobotCollision&) = delete;
    Robot2RobotCollision(Robot2RobotCollision&&) = default;
    Robot2RobotCollision& operator=(Robot2RobotCollision&&) = default;

    // Loads the left arm, then the right one, each replacing what was there. A failure on the right arm
    // leaves the left one already replaced.
    // Throws: std::runtime_error "[varnik::zolt::Robot2RobotCollision::LoadRobotFromUrdf] Failed to parse
    // URDF: " + path, or "[varnik::zolt::Robot2RobotCollision::LoadMeshIntoBVH] Failed to load mesh file
    // at: " + the mesh file's resolved path (missing, unreadable, or without a triangle).
    void Init(const std::string& left_urdf_path, const std::string& right_urdf_path);

    // Parses one URDF file and builds its mesh links' objects (each at the identity pose) and its tree.
    static RobotCollisionObjects LoadRobotFromUrdf(const std::string& urdf_path);

    // Fills `model` with the triangles of every mesh of `file`, each vertex taken through its node's
    // transform, then scaled per axis by `scale`, then placed by `origin`.
    static void LoadMeshIntoBVH(const std::string& file, fcl::BVHModel<fcl::OBBRSSd>& model,
        const Eigen::Vector3d& scale = Eigen::Vector3d::Ones(),
        const Eigen::Isometry3d& origin = Eigen::Isometry3d::Identity());

    // Moves every link to its world pose, one pose per object in link_names order. Both counts are checked
    // (left first) before anything moves: std::invalid_argument "...Update] Size of input parameter
    // [L_link_poses] does not match number of robot links" (or [R_link_poses]). Allocates nothing.
    void Update(const std::vector<Eigen::Isometry3d>& L_link_poses,
        const std::vector<Eigen::Isometry3d>& R_link_poses);

    // The smallest left-to-right distance in metres, or NaN when it cannot be known: a link pose given to
    // Update was not finite, or a link's placed mesh is not (a mesh file with an infinite vertex, or one that
    // its scale or pose takes beyond the range of doubles). Such a link could be anywhere, and the library
    // would answer 0 or the largest double for it. With an arm that has no mesh link (or before Init) there
    // is nothing to measure: the largest double.
    double Distance() const;

    // True when the smallest left-to-right distance is below `threshold` (strictly). Also true when the
    // distance is unknown: Distance() is not finite. With an arm that has no mesh link (or before Init):
    // false for any finite threshold. Logs nothing: the caller knows what it asked (Distance tells why).
    bool IsCollisionImminent(double threshold) const;

    // True when some left link touches or intersects some right link.
    bool IsCollisionNow() const;

    static fcl::Transform3d EigenToFclTransform(const Eigen::Isometry3d& pose);

    RobotCollisionObjects left;
    RobotCollisionObjects right;

private:
    // Whether every link of the last Update could be placed (Distance).
    bool placed_ = true;
};

} // namespace varnik::zolt
