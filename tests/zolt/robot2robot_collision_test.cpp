// The arm-to-arm collision model on small box meshes at known places, and on the simulated arm's own meshes
// against a pairwise measurement that does without the broad phase.

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/distance.h>

#include "mesh_files.h"
#include "mesh_fixtures.h"
#include "test_support.h"
#include "varnik/sim/locations.h"
#include "varnik/zolt/robot2robot_collision.h"

namespace varnik::zolt::test {
namespace {

using Poses = std::vector<Eigen::Isometry3d>;

Eigen::Isometry3d At(double x, double y = 0.0, double z = 0.0)
{
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.translation() = Eigen::Vector3d(x, y, z);
    return pose;
}

// One link "link" whose collision is `collision`, in a URDF of its own next to the box mesh "box.stl"
// (a cube of half side 0.125 around the origin).
std::string OneLinkArm(const FixtureFolder& folder, const std::string& name, const std::string& collision)
{
    folder.Write("box.stl", StlText({Box{}}));
    return folder.Write(name + ".urdf", UrdfText({{"link", {collision}}}));
}

// Two cubes of half side 0.125, the left at x = 0 and the right at x = right_x: 0.25 apart when right_x is
// 0.5.
struct TwoCubes : ::testing::Test {
    void SetUp() override
    {
        const auto path = OneLinkArm(folder, "cube", MeshGeometry("box.stl"));
        model.Init(path, path);
    }
    void PlaceRight(double right_x) { model.Update({At(0.0)}, {At(right_x)}); }

    FixtureFolder folder;
    Robot2RobotCollision model;
};

TEST_F(TwoCubes, ImminentOnlyBelowTheThresholdAndInContactWhenOverlapping)
{
    const struct {
        double right_x, threshold;
        bool imminent, contact;
    } cases[] = {
        {0.5, 0.25, false, false}, // exactly at the threshold
        {0.5, std::nextafter(0.25, 1.0), true, false},
        {0.5, 0.1, false, false},
        {0.5, 0.0, false, false},
        {0.2, 0.1, true, true}, // overlapping: distance 0
        {0.25, 1e-9, true, true}, // faces touching
        {5.0, 4.8, true, false},
        {5.0, 4.75, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            "right at x=" + std::to_string(c.right_x) + ", threshold " + std::to_string(c.threshold));
        PlaceRight(c.right_x);
        EXPECT_EQ(model.IsCollisionImminent(c.threshold), c.imminent);
        EXPECT_EQ(model.IsCollisionNow(), c.contact);
    }
}

TEST_F(TwoCubes, BeforeTheFirstUpdateEveryLinkIsAtTheIdentity)
{
    EXPECT_TRUE(model.IsCollisionNow());
    EXPECT_TRUE(model.IsCollisionImminent(1e-9));
}

TEST_F(TwoCubes, WrongPoseCountsAreRefusedLeftFirstAndMoveNothing)
{
    PlaceRight(0.5);
    const struct {
        std::size_t left, right;
        const char* side;
    } cases[] = {{0, 1, "L"}, {2, 1, "L"}, {1, 0, "R"}, {1, 2, "R"}, {0, 0, "L"}, {2, 2, "L"}};
    for (const auto& c : cases) {
        ExpectThrowExactly<std::invalid_argument>(
            [&] { model.Update(Poses(c.left, At(0.3)), Poses(c.right, At(0.3))); },
            std::string("[varnik::zolt::Robot2RobotCollision::Update] Size of input parameter [") + c.side
                + "_link_poses] does not match number of robot links");
    }
    EXPECT_FALSE(model.IsCollisionImminent(0.25));
    EXPECT_TRUE(model.IsCollisionImminent(0.2500001));
}

// A link whose pose is not finite could be anywhere; the broad phase would drop it (every comparison with
// NaN is false) and answer with the other links alone. A mesh with an infinite vertex, or one taken beyond
// the doubles by its scale or pose, gets an infinite box, and the library answers 0 or the largest double
// for it. Either way the distance is unknown: NaN, which counts as imminent. The model logs nothing of it:
// its caller, the monitor, says why it cannot measure.
TEST(Robot2RobotCollision, ALinkThatCannotBePlacedMakesTheDistanceUnknown)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    FixtureFolder folder;
    folder.Write("box.stl", StlText({Box{}}));
    const auto right = folder.Write("right.urdf", UrdfText({{"c", {MeshGeometry("box.stl")}}}));
    // One triangle with `vertex` as its first corner.
    auto triangle = [&](const std::string& name, const std::string& vertex) {
        folder.Write(name + ".stl",
            "solid t\n facet normal 0 0 0\n  outer loop\n   vertex " + vertex
                + "\n   vertex 0.1 0 0\n   vertex 0 0.1 0\n  endloop\n endfacet\nendsolid t\n");
        return name + ".stl";
    };
    auto rotation_with = [](double bad) {
        Eigen::Isometry3d pose = At(0.0);
        pose.linear()(1, 1) = bad;
        return pose;
    };

    const std::string cube = MeshGeometry("box.stl");
    const struct {
        std::string what;
        std::string second_link; // the left arm's link "b"; "a" is a plain cube
        Poses left, right;
        bool placeable; // at the identity, "b" can be measured
    } cases[] = {
        {"translation NaN", cube, {At(0.0), At(nan)}, {At(3.0)}, true},
        {"translation +inf", cube, {At(0.0), At(inf)}, {At(3.0)}, true},
        {"translation -inf", cube, {At(0.0), At(-inf)}, {At(3.0)}, true},
        {"rotation NaN on the right", cube, {At(0.0), At(0.0)}, {rotation_with(nan)}, true},
        {"rotation inf on the right", cube, {At(0.0), At(0.0)}, {rotation_with(inf)}, true},
        {"mesh vertex inf", MeshGeometry(triangle("inf", "0 inf 0")), {At(0.0), At(0.0)}, {At(3.0)}, false},
        {"mesh vertex -inf", MeshGeometry(triangle("minus_inf", "0 0 -inf")), {At(0.0), At(0.0)}, {At(3.0)},
            false},
        {"mesh scaled beyond the doubles", MeshGeometry(triangle("huge", "1e300 0 0"), "scale=\"1e10 1 1\""),
            {At(0.0), At(0.0)}, {At(3.0)}, false},
        {"pose taking a mesh beyond the doubles", MeshGeometry(triangle("far", "1e308 0 0")),
            {At(0.0), At(1.7e308)}, {At(3.0)}, false},
    };
    varnik::test::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto left
            = folder.Write("left.urdf", UrdfText({{"a", {MeshGeometry("box.stl")}}, {"b", {c.second_link}}}));
        Robot2RobotCollision model;
        model.Init(left, right);
        model.Update(c.left, c.right);
        EXPECT_TRUE(std::isnan(model.Distance()));
        EXPECT_TRUE(model.IsCollisionImminent(0.0));
        EXPECT_TRUE(model.IsCollisionImminent(0.01));

        // Placed where it can be measured, the answer is a distance again.
        if (c.placeable) {
            model.Update({At(0.0), At(0.0)}, {At(3.0)});
            EXPECT_DOUBLE_EQ(model.Distance(), 2.75);
            EXPECT_FALSE(model.IsCollisionImminent(0.01));
        }
    }
    EXPECT_TRUE(log.At(spdlog::level::err).empty());
    EXPECT_TRUE(log.At(spdlog::level::warn).empty());
}

// The broad phase prunes by world boxes: a link whose box stayed where it was loaded could be skipped while
// it is the closest. Here the left link "a" is modelled 5 m away from its frame and moved back next to the
// right cube, while "b" (loaded at the origin) is moved 1 m away.
TEST(Robot2RobotCollision, MovedLinksAreMeasuredWhereTheyAreNotWhereTheyWereLoaded)
{
    FixtureFolder folder;
    folder.Write("far.stl", StlText({Box{{5.0, 0.0, 0.0}}}));
    folder.Write("near.stl", StlText({Box{}}));
    const auto left = folder.Write(
        "left.urdf", UrdfText({{"a", {MeshGeometry("far.stl")}}, {"b", {MeshGeometry("near.stl")}}}));
    const auto right = folder.Write("right.urdf", UrdfText({{"c", {MeshGeometry("near.stl")}}}));
    Robot2RobotCollision model;
    model.Init(left, right);
    ASSERT_EQ(model.left.link_names, (std::vector<std::string>{"a", "b"}));

    model.Update({At(-5.0), At(-1.0)}, {At(0.3)}); // a: 0.05 from c; b: 1.05 from c
    EXPECT_TRUE(model.IsCollisionImminent(0.1));
    EXPECT_FALSE(model.IsCollisionImminent(0.01));
}

TEST(Robot2RobotCollision, LinksInNameOrderEachByItsFirstCollisionElementWhenAMesh)
{
    FixtureFolder folder;
    folder.Write("box.stl", StlText({Box{}}));
    const std::string mesh = MeshGeometry("box.stl");
    const std::string box = "<geometry><box size=\"0.1 0.1 0.1\"/></geometry>";
    const std::string sphere = "<geometry><sphere radius=\"0.1\"/></geometry>";
    const auto path = folder.Write("arm.urdf",
        UrdfText({{"link2", {mesh}}, {"link10", {mesh}}, {"Zeta", {mesh}}, {"box_first", {box, mesh}},
            {"mesh_first", {mesh, sphere}}, {"no_collision", {}}, {"a_sphere", {sphere}}}));

    const auto arm = Robot2RobotCollision::LoadRobotFromUrdf(path);
    EXPECT_EQ(arm.link_names, (std::vector<std::string>{"Zeta", "link10", "link2", "mesh_first"}));
    EXPECT_EQ(arm.objects.size(), 4u);
    EXPECT_EQ(arm.manager->size(), 4u);
    // What is left out is recorded, in name order; a link without a collision element is not.
    using LeftOut = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(arm.left_out,
        (LeftOut{{"a_sphere", "sphere"}, {"box_first", "box"}, {"mesh_first", "second collision element"}}));
}

TEST(Robot2RobotCollision, AnArmWithoutMeshLinksIsNeverImminent)
{
    FixtureFolder folder;
    const auto meshes = OneLinkArm(folder, "meshes", MeshGeometry("box.stl"));
    const auto primitives = folder.Write("primitives.urdf",
        UrdfText({{"base", {"<geometry><box size=\"1 1 1\"/></geometry>"}},
            {"tip", {"<geometry><cylinder radius=\"1\" length=\"1\"/></geometry>"}}}));
    Robot2RobotCollision model;
    model.Init(meshes, primitives);
    EXPECT_TRUE(model.right.objects.empty());
    EXPECT_TRUE(model.right.link_names.empty());
    EXPECT_EQ(model.right.manager->size(), 0u);
    EXPECT_EQ(model.right.left_out,
        (std::vector<std::pair<std::string, std::string>>{{"base", "box"}, {"tip", "cylinder"}}));
    EXPECT_TRUE(model.left.left_out.empty());
    model.Update({At(0.0)}, {});
    EXPECT_FALSE(model.IsCollisionImminent(std::numeric_limits<double>::max()));
    EXPECT_FALSE(model.IsCollisionNow());
}

// Before Init neither arm has a tree: there is nothing to move or measure, and nothing to crash on.
TEST(Robot2RobotCollision, AModelNotYetLoadedMeasuresNothing)
{
    Robot2RobotCollision model;
    model.Update({}, {});
    EXPECT_FALSE(model.IsCollisionImminent(std::numeric_limits<double>::max()));
    EXPECT_FALSE(model.IsCollisionNow());
}

// The right cube sits at x = 0.5 each time; what changes is how the left link's URDF places its mesh.
TEST(Robot2RobotCollision, MeshesArePlacedByScaleOriginAndNodeTransforms)
{
    const struct {
        const char* what;
        std::string mesh_file, mesh_text, collision;
        double distance; // to the right cube's face at x = 0.375
    } cases[] = {
        {"millimetre mesh scaled to metres", "mm.stl", StlText({Box{{0, 0, 0}, {125, 125, 125}}}),
            MeshGeometry("mm.stl", "scale=\"0.001 0.001 0.001\""), 0.25},
        {"scale per axis", "box.stl", StlText({Box{}}), MeshGeometry("box.stl", "scale=\"2 1 1\""), 0.125},
        {"offset collision origin", "box.stl", StlText({Box{}}),
            "<origin xyz=\"0.0625 0 0\" rpy=\"0 0 0\"/>" + MeshGeometry("box.stl"), 0.1875},
        {"rotated collision origin", "long.stl", StlText({Box{{0, 0, 0}, {0.03125, 0.25, 0.125}}}),
            "<origin xyz=\"0 0 0\" rpy=\"0 0 1.5707963267948966\"/>" + MeshGeometry("long.stl"), 0.125},
        {"origin applied after scale", "box.stl", StlText({Box{}}),
            "<origin xyz=\"0.0625 0 0\" rpy=\"0 0 0\"/>" + MeshGeometry("box.stl", "scale=\"0.5 1 1\""),
            0.25},
        {"every part of a multi-part file", "two.stl", StlText({Box{{-2, 0, 0}}, Box{}}),
            MeshGeometry("two.stl"), 0.25},
        {"a part placed by its node", "nodes.dae",
            ColladaText({0.125, 0.125, 0.125}, {{-2, 0, 0}, {0.0625, 0, 0}}), MeshGeometry("nodes.dae"),
            0.1875},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureFolder folder;
        folder.Write(c.mesh_file, c.mesh_text);
        const auto left = folder.Write("left.urdf", UrdfText({{"link", {c.collision}}}));
        const auto right = OneLinkArm(folder, "right", MeshGeometry("box.stl"));
        Robot2RobotCollision model;
        model.Init(left, right);
        model.Update({At(0.0)}, {At(0.5)});
        EXPECT_FALSE(model.IsCollisionImminent(c.distance - 1e-9));
        EXPECT_TRUE(model.IsCollisionImminent(c.distance + 1e-9));
    }
}

TEST(Robot2RobotCollision, MeshNamesAreFoundNextToTheUrdf)
{
    FixtureFolder folder;
    folder.Write("pkg/meshes/box.stl", StlText({Box{}}));
    const auto urdf_dir = folder.Path("pkg/urdf");
    const auto pkg = folder.Path("pkg");
    const struct {
        std::string name, expected;
    } cases[] = {
        {"../meshes/box.stl", pkg + "/meshes/box.stl"},
        {"package://pkg/meshes/box.stl", pkg + "/meshes/box.stl"}, // from the package's root
        {"package://other/box.stl", urdf_dir + "/box.stl"}, // not found: the first candidate
        {"file://" + pkg + "/meshes/box.stl", pkg + "/meshes/box.stl"},
        {"file://../meshes/box.stl", pkg + "/meshes/box.stl"},
        {pkg + "/meshes/box.stl", pkg + "/meshes/box.stl"},
        {"missing.stl", urdf_dir + "/missing.stl"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveMeshPath(c.name, urdf_dir + "/arm.urdf"), c.expected) << c.name;
    }

    const auto arm = Robot2RobotCollision::LoadRobotFromUrdf(folder.Write(
        "pkg/urdf/arm.urdf", UrdfText({{"link", {MeshGeometry("package://pkg/meshes/box.stl")}}})));
    EXPECT_EQ(arm.link_names, std::vector<std::string>{"link"});
}

TEST(Robot2RobotCollision, UnreadableFilesFailLoadingWithTheirPath)
{
    const std::string parse
        = "[varnik::zolt::Robot2RobotCollision::LoadRobotFromUrdf] Failed to parse URDF: ";
    const std::string mesh
        = "[varnik::zolt::Robot2RobotCollision::LoadMeshIntoBVH] Failed to load mesh file at: ";
    const struct {
        const char* what;
        std::string mesh_file, mesh_text;
        bool broken_urdf;
        std::string message_tail; // after the folder
    } cases[] = {
        {"missing mesh", "", "", false, "/missing.stl"},
        {"no triangles, only a line", "line.obj", "v 0 0 0\nv 1 0 0\nl 1 2\n", false, "/line.obj"},
        {"no meshes", "empty.obj", "# nothing\n", false, "/empty.obj"},
        {"not a mesh format", "junk.stl", "not a mesh", false, "/junk.stl"},
        {"unparseable URDF", "", "", true, "/arm.urdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureFolder folder;
        if (!c.mesh_file.empty()) {
            folder.Write(c.mesh_file, c.mesh_text);
        }
        const std::string file = c.mesh_file.empty() ? "missing.stl" : c.mesh_file;
        const auto path = folder.Write("arm.urdf",
            c.broken_urdf ? "<robot name=\"x\"><link></robot>" : UrdfText({{"l", {MeshGeometry(file)}}}));
        const std::string expected = (c.broken_urdf ? parse : mesh)
            + (c.broken_urdf ? path : folder.Path("") + c.message_tail.substr(1));
        ExpectThrowExactly<std::runtime_error>(
            [&] { Robot2RobotCollision::LoadRobotFromUrdf(path); }, expected);
    }
    ExpectThrowExactly<std::runtime_error>(
        [] { Robot2RobotCollision::LoadRobotFromUrdf("/nonexistent/arm.urdf"); },
        parse + "/nonexistent/arm.urdf");
}

TEST(Robot2RobotCollision, AFailureOnTheRightArmLeavesTheLeftArmReplaced)
{
    FixtureFolder folder;
    const auto good = OneLinkArm(folder, "good", MeshGeometry("box.stl"));
    const auto two = folder.Write(
        "two.urdf", UrdfText({{"a", {MeshGeometry("box.stl")}}, {"b", {MeshGeometry("box.stl")}}}));
    const auto bad = folder.Write("bad.urdf", UrdfText({{"l", {MeshGeometry("missing.stl")}}}));
    Robot2RobotCollision model;
    model.Init(good, good);
    EXPECT_THROW(model.Init(two, bad), std::runtime_error);
    EXPECT_EQ(model.left.link_names.size(), 2u);
    EXPECT_EQ(model.right.link_names.size(), 1u);
    EXPECT_THROW(model.Init(bad, two), std::runtime_error);
    EXPECT_EQ(model.left.link_names.size(), 2u);
    EXPECT_EQ(model.right.link_names.size(), 1u);
}

TEST(Robot2RobotCollision, TransformCopiesRotationAndTranslationOnly)
{
    Eigen::Isometry3d pose(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()));
    pose.translation() = Eigen::Vector3d(0.1, -0.2, 0.3);
    pose.matrix().row(3) << 7, 7, 7, 7; // never read
    const auto transform = Robot2RobotCollision::EigenToFclTransform(pose);
    EXPECT_EQ(transform.linear(), pose.linear());
    EXPECT_EQ(transform.translation(), pose.translation());
    EXPECT_EQ(transform.matrix().row(3), Eigen::RowVector4d(0, 0, 0, 1));
}

// The simulated arm's own meshes, two arms side by side with random link poses: the model's answer agrees
// with the smallest distance measured pair by pair, without the broad phase.
TEST(Robot2RobotCollision, SimulatedArmMeshesAgreeWithPairwiseDistances)
{
    Robot2RobotCollision model;
    model.Init(varnik::sim::SimUrdfPath(), varnik::sim::SimUrdfPath());
    const std::vector<std::string> names{
        "base_link", "link1", "link2", "link3", "link4", "link5", "link6", "link7"};
    ASSERT_EQ(model.left.link_names, names);
    ASSERT_EQ(model.right.link_names, names);

    std::mt19937 random(21);
    std::uniform_real_distribution<double> offset(-0.4, 0.4);
    std::uniform_real_distribution<double> angle(-3.14, 3.14);
    auto random_pose = [&](double x) {
        Eigen::Isometry3d pose(Eigen::AngleAxisd(
            angle(random), Eigen::Vector3d(offset(random), offset(random), 1).normalized()));
        pose.translation() = Eigen::Vector3d(x + offset(random), offset(random), 0.5 + offset(random));
        return pose;
    };
    int imminent_seen = 0;
    for (int round = 0; round < 60; ++round) {
        Poses left, right;
        for (std::size_t i = 0; i < names.size(); ++i) {
            left.push_back(random_pose(0.0));
            right.push_back(random_pose(0.6));
        }
        model.Update(left, right);
        double smallest = std::numeric_limits<double>::max();
        for (std::size_t i = 0; i < names.size(); ++i) {
            for (std::size_t j = 0; j < names.size(); ++j) {
                fcl::DistanceRequestd request;
                fcl::DistanceResultd result;
                fcl::distance(model.left.objects[i].get(), model.right.objects[j].get(), request, result);
                smallest = std::min(smallest, result.min_distance);
            }
        }
        ASSERT_FALSE(model.IsCollisionImminent(smallest)) << "round " << round;
        ASSERT_TRUE(model.IsCollisionImminent(smallest + 1e-9)) << "round " << round;
        imminent_seen += model.IsCollisionImminent(0.05) ? 1 : 0;
    }
    // The rounds cover both answers at the monitor's default distance.
    EXPECT_GT(imminent_seen, 0);
    EXPECT_LT(imminent_seen, 60);
}

} // namespace
} // namespace varnik::zolt::test
