// The dynamics model on a simulated arm: loading from the arm's URDF and tool, the frames against the arm's
// own kinematics, the refusals, reloading, and the controller's reachability and score.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "robot_test_support.h"
#include "varnik/oka/model.h"

namespace varnik::oka::test {
namespace {

const Eigen::Vector3d kGravity(0, 0, -9.81);

Eigen::Isometry3d FromPose(const std::array<double, 7>& pose)
{
    Eigen::Isometry3d frame = Eigen::Isometry3d::Identity();
    frame.linear() = Eigen::Quaterniond(pose[3], pose[4], pose[5], pose[6]).normalized().toRotationMatrix();
    frame.translation() = Eigen::Vector3d(pose[0], pose[1], pose[2]);
    return frame;
}

void ExpectNear(const Eigen::Isometry3d& actual, const Eigen::Isometry3d& expected, double tolerance)
{
    EXPECT_TRUE(actual.matrix().isApprox(expected.matrix(), tolerance)) << "actual\n"
                                                                        << actual.matrix() << "\nexpected\n"
                                                                        << expected.matrix();
}

class ModelOnArm : public SharedArmTest { };

TEST_F(ModelOnArm, LinksAreTheUrdfLinksWithoutToolWhenNoneIsInstalled)
{
    Model model(robot(), kGravity);
    const std::vector<std::string> expected{
        "base_link", "link1", "link2", "link3", "link4", "link5", "link6", "link7", "flange"};
    EXPECT_EQ(model.link_names(), expected);
}

TEST_F(ModelOnArm, FramesAgreeWithTheArmsOwnKinematics)
{
    Model model(robot(), kGravity);
    // Right after loading the joints are at zero: the arm stands straight up.
    EXPECT_NEAR(model.T("flange").translation().z(),
        0.155 + 0.210 + 0.205 + 0.195 + 0.195 + 0.195 + 0.110 + 0.080, 1e-12);
    const std::vector<std::vector<double>> postures{
        {0.3, -0.5, 0.2, 1.3, -0.4, 0.9, 0.7},
        {-2.0, 1.1, -2.5, -1.5, 2.9, -1.2, -2.9},
    };
    for (const auto& q : postures) {
        simulator().SetJointPositions(q);
        model.Update(q, std::vector<double>(7, 0.0));
        ExpectNear(model.T("flange"), FromPose(simulator().flange_pose()), 1e-9);
    }
}

TEST_F(ModelOnArm, UpdateRefusesWrongSizesAndNonFiniteValuesAndKeepsItsState)
{
    Model model(robot(), kGravity);
    const std::vector<double> q{0.3, -0.5, 0.2, 1.3, -0.4, 0.9, 0.7};
    const std::vector<double> zero(7, 0.0);
    model.Update(q, zero);
    const Eigen::Isometry3d before = model.T("link7");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string scope = "[varnik::oka::Model::Update] ";
    struct Case {
        std::vector<double> positions, velocities;
        std::string message;
    };
    const std::vector<Case> cases{
        {std::vector<double>(6, 0.0), std::vector<double>(6, 0.0),
            scope + "Size of input vector [positions] does not match robot DoF"},
        {zero, std::vector<double>(8, 0.0),
            scope + "Size of input vector [velocities] does not match robot DoF"},
        {{0, 0, 0, nan, 0, 0, 0}, {0, 0, 0, 0, 0, 0, inf},
            scope + "Input vector [positions] holds a value that is not a number or infinite"},
        {zero, {0, 0, 0, 0, 0, 0, -inf},
            scope + "Input vector [velocities] holds a value that is not a number or infinite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ExpectThrowExactly<std::invalid_argument>(
            [&] { model.Update(c.positions, c.velocities); }, c.message);
        ExpectNear(model.T("link7"), before, 1e-15);
    }
}

TEST_F(ModelOnArm, UnknownLinksAreRefusedByEveryLookup)
{
    Model model(robot(), kGravity);
    ExpectThrowExactly<std::invalid_argument>(
        [&] { model.J("gripper"); }, "[varnik::oka::Model::J] The specified link [gripper] does not exist");
    ExpectThrowExactly<std::invalid_argument>(
        [&] { model.dJ("gripper"); }, "[varnik::oka::Model::dJ] The specified link [gripper] does not exist");
    ExpectThrowExactly<std::invalid_argument>(
        [&] { model.T("tool"); }, "[varnik::oka::Model::T] The specified link [tool] does not exist");
}

} // namespace
} // namespace varnik::oka::test
