// The arm-to-arm collision model: loading each arm's mesh links once, moving them, measuring between arms.

#include "varnik/zolt/robot2robot_collision.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <fcl/broadphase/default_broadphase_callbacks.h>
#include <spdlog/spdlog.h>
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

// Returns whether every pose was finite.
bool Place(const std::vector<std::shared_ptr<fcl::CollisionObjectd>>& objects,
    const std::vector<Eigen::Isometry3d>& poses)
{
    bool finite = true;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        objects[i]->setTransform(Robot2RobotCollision::EigenToFclTransform(poses[i]));
        // The broad phase prunes by each object's world box, which setTransform leaves where it was.
        objects[i]->computeAABB();
        finite = finite && poses[i].matrix().topRows<3>().allFinite();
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
        // Only a link's first collision element counts, and only when it is a mesh.
        if (!link || !link->collision || !link->collision->geometry
            || link->collision->geometry->type != urdf::Geometry::MESH) {
            continue;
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
    poses_finite_ = left_finite && right_finite;
    // Before Init an arm has no tree (and no objects): nothing to refresh.
    if (left.manager) {
        left.manager->update();
    }
    if (right.manager) {
        right.manager->update();
    }
}

bool Robot2RobotCollision::IsCollisionImminent(double threshold) const
{
    // A link that could be anywhere may be touching the other arm; the broad phase would silently drop it.
    if (!poses_finite_) {
        LogUnknown("A link pose is not finite");
        return true;
    }
    if (!left.manager || !right.manager) {
        return false; // not loaded: like an arm without mesh links, nothing to measure
    }
    fcl::DefaultDistanceData<double> data;
    left.manager->distance(right.manager.get(), &data, fcl::DefaultDistanceFunction<double>);
    const double smallest = data.result.min_distance;
    if (std::isnan(smallest)) {
        LogUnknown("The distance between the arms is not a number");
        return true;
    }
    return threshold > smallest;
}

void Robot2RobotCollision::LogUnknown(const char* reason) const
{
    const auto now = std::chrono::steady_clock::now();
    if (unknown_logged_ && now - unknown_logged_at_ < std::chrono::seconds(1)) {
        return;
    }
    unknown_logged_ = true;
    unknown_logged_at_ = now;
    spdlog::error("{}IsCollisionImminent] {}; taking the collision as imminent", kScope, reason);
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
