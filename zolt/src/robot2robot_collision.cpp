// The arm-to-arm collision model: loading each arm's mesh links once, moving them, measuring between arms.

#include "varnik/zolt/robot2robot_collision.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fcl/broadphase/default_broadphase_callbacks.h>
#include <urdf_parser/urdf_parser.h>

#include "mesh_files.h"

namespace varnik::zolt {

namespace {

constexpr const char* kScope = "[varnik::zolt::Robot2RobotCollision::";

Eigen::Isometry3d ToIsometry(const urdf::Pose& pose)
{
    Eigen::Isometry3d isometry = Eigen::Isometry3d::Identity();
    isometry.linear() = Eigen::Quaterniond(pose.rotation.w, pose.rotation.x, pose.rotation.y, pose.rotation.z)
                            .toRotationMatrix();
    isometry.translation() = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
    return isometry;
}

const char* GeometryKind(const urdf::Geometry* geometry)
{
    if (geometry == nullptr) {
        return "no geometry";
    }
    switch (geometry->type) {
    case urdf::Geometry::BOX:
        return "box";
    case urdf::Geometry::SPHERE:
        return "sphere";
    case urdf::Geometry::CYLINDER:
        return "cylinder";
    case urdf::Geometry::MESH:
        return "mesh";
    }
    return "unknown geometry";
}

// Returns whether every link could be placed: its pose finite, and its world box finite and not empty. A
// mesh with an infinite vertex (or one that a large scale or pose takes beyond the doubles) has an infinite
// box, and the library then answers 0 or the largest double for it, a guess either way.
bool Place(const std::vector<std::shared_ptr<fcl::CollisionObjectd>>& objects,
    const std::vector<Eigen::Isometry3d>& poses)
{
    bool finite = true;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        objects[i]->setTransform(Robot2RobotCollision::EigenToFclTransform(poses[i]));
        // The broad phase prunes by each object's world box, which setTransform leaves where it was.
        objects[i]->computeAABB();
        const auto& box = objects[i]->getAABB();
        finite = finite && poses[i].matrix().topRows<3>().allFinite() && box.min_.allFinite()
            && box.max_.allFinite() && (box.min_.array() <= box.max_.array()).all();
    }
    return finite;
}

} // namespace

void Robot2RobotCollision::Init(const std::string& left_urdf_path, const std::string& right_urdf_path)
{
    left = LoadRobotFromUrdf(left_urdf_path);
    right = LoadRobotFromUrdf(right_urdf_path);
}

RobotCollisionObjects Robot2RobotCollision::LoadRobotFromUrdf(const std::string& urdf_path)
{
    const urdf::ModelInterfaceSharedPtr model = urdf::parseURDFFile(urdf_path);
    if (!model) {
        throw std::runtime_error(
            std::string(kScope) + "LoadRobotFromUrdf] Failed to parse URDF: " + urdf_path);
    }

    RobotCollisionObjects robot;
    // links_ is keyed by name: the objects come out in ascending byte-wise order of link name.
    for (const auto& [name, link] : model->links_) {
        if (!link || !link->collision) {
            continue;
        }
        // Only a link's first collision element counts, and only when it is a mesh; what is left out is
        // recorded, so that the user can tell which links go unguarded.
        if (!link->collision->geometry || link->collision->geometry->type != urdf::Geometry::MESH) {
            robot.left_out.emplace_back(name, GeometryKind(link->collision->geometry.get()));
            continue;
        }
        if (link->collision_array.size() > 1) {
            robot.left_out.emplace_back(name, "second collision element");
        }
        const auto& mesh = static_cast<const urdf::Mesh&>(*link->collision->geometry);
        auto bvh = std::make_shared<fcl::BVHModel<fcl::OBBRSSd>>();
        LoadMeshIntoBVH(ResolveMeshPath(mesh.filename, urdf_path), *bvh,
            Eigen::Vector3d(mesh.scale.x, mesh.scale.y, mesh.scale.z), ToIsometry(link->collision->origin));
        robot.objects.push_back(std::make_shared<fcl::CollisionObjectd>(bvh));
        robot.link_names.push_back(name);
    }

    robot.manager = std::make_unique<fcl::DynamicAABBTreeCollisionManagerd>();
    for (const auto& object : robot.objects) {
        robot.manager->registerObject(object.get());
    }
    robot.manager->setup();
    return robot;
}

void Robot2RobotCollision::LoadMeshIntoBVH(const std::string& file, fcl::BVHModel<fcl::OBBRSSd>& model,
    const Eigen::Vector3d& scale, const Eigen::Isometry3d& origin)
{
    const Eigen::Affine3d placement = origin * Eigen::Scaling(scale);
    const MeshTriangles mesh = ReadMeshTriangles(file, placement);
    // The collision library cannot build a hierarchy over nothing (it crashes on an empty model).
    if (mesh.triangles.empty()) {
        throw std::runtime_error(
            std::string(kScope) + "LoadMeshIntoBVH] Failed to load mesh file at: " + file);
    }
    model.beginModel(0, 0);
    model.addSubModel(mesh.vertices, mesh.triangles);
    model.endModel();
}

void Robot2RobotCollision::Update(
    const std::vector<Eigen::Isometry3d>& L_link_poses, const std::vector<Eigen::Isometry3d>& R_link_poses)
{
    if (L_link_poses.size() != left.objects.size()) {
        throw std::invalid_argument(std::string(kScope)
            + "Update] Size of input parameter [L_link_poses] does not match number of robot links");
    }
    if (R_link_poses.size() != right.objects.size()) {
        throw std::invalid_argument(std::string(kScope)
            + "Update] Size of input parameter [R_link_poses] does not match number of robot links");
    }
    const bool left_finite = Place(left.objects, L_link_poses);
    const bool right_finite = Place(right.objects, R_link_poses);
    placed_ = left_finite && right_finite;
    // Before Init an arm has no tree (and no objects): nothing to refresh.
    if (left.manager) {
        left.manager->update();
    }
    if (right.manager) {
        right.manager->update();
    }
}

double Robot2RobotCollision::Distance() const
{
    // A link that could be anywhere may be touching the other arm; the broad phase would silently drop it.
    if (!placed_) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (!left.manager || !right.manager) {
        return std::numeric_limits<double>::max(); // not loaded: like an arm without mesh links
    }
    fcl::DefaultDistanceData<double> data;
    left.manager->distance(right.manager.get(), &data, fcl::DefaultDistanceFunction<double>);
    return data.result.min_distance;
}

bool Robot2RobotCollision::IsCollisionImminent(double threshold) const
{
    const double smallest = Distance();
    return !std::isfinite(smallest) || threshold > smallest;
}

bool Robot2RobotCollision::IsCollisionNow() const
{
    if (!left.manager || !right.manager) {
        return false;
    }
    fcl::DefaultCollisionData<double> data;
    left.manager->collide(right.manager.get(), &data, fcl::DefaultCollisionFunction<double>);
    return data.result.isCollision();
}

fcl::Transform3d Robot2RobotCollision::EigenToFclTransform(const Eigen::Isometry3d& pose)
{
    fcl::Transform3d transform = fcl::Transform3d::Identity();
    transform.linear() = pose.linear();
    transform.translation() = pose.translation();
    return transform;
}

} // namespace varnik::zolt
