// The dynamics model on a simulated arm: loading from the arm's URDF and tool, the frames against the arm's
// own kinematics, the refusals, reloading, and the controller's reachability and score.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "robot_test_support.h"
#include "varnik/oka/model.h"
#include "varnik/sim/arm_simulator.h"

// Heap allocations made by the current thread; other threads (the middleware's) do not count. The counting
// operator new takes its memory from malloc, so its delete frees it: GCC cannot see that pairing through
// inlining and warns, wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
// Tests read this as a difference: take a snapshot, run the calls under test, subtract. Deletes
// never lower it, so it counts allocations made, not blocks still live.
thread_local long t_allocations = 0;
}

// Every plain, array and nothrow form is replaced, so that whatever form a library allocates with, the form
// it frees with is ours too (an address sanitizer reports a mismatch of its own forms and ours).
void* operator new(std::size_t size)
{
    ++t_allocations;
    // A zero-byte request is raised to one byte because operator new must return a distinct
    // non-null pointer even for size zero, and malloc(0) may return null, which would then be
    // taken for a failure and throw.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    // The plain form reports exhaustion by throwing, as the standard contract requires; no
    // new-handler is consulted before giving up.
    throw std::bad_alloc();
}
// The array form forwards to the plain form, so each array allocation is counted once, not twice.
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow form counts the attempt even when malloc fails, and returns null instead of
// throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    ++t_allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every replaced new takes its memory from malloc, so each delete form, sized and nothrow ones
// included, only has to free it; the extra size or tag argument is ignored.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace varnik::oka::test {
namespace {

// Gravity in the base frame, pointing down; the tool checks use its negation, scaled by the mass,
// as the upward force gravity torques must resist.
const Eigen::Vector3d kGravity(0, 0, -9.81);

// A pose is x, y, z, then the quaternion as w, x, y, z, the order Eigen's Quaterniond constructor
// takes. Normalising keeps the rotation proper even when the values were narrowed to floats on the
// way: the tool's {0, 0.01, 0.15, sqrt(0.5), sqrt(0.5), 0, 0} becomes a quarter turn about x,
// moved 0.15 up and 0.01 along y.
Eigen::Isometry3d FromPose(const std::array<double, 7>& pose)
{
    Eigen::Isometry3d frame = Eigen::Isometry3d::Identity();
    frame.linear() = Eigen::Quaterniond(pose[3], pose[4], pose[5], pose[6]).normalized().toRotationMatrix();
    frame.translation() = Eigen::Vector3d(pose[0], pose[1], pose[2]);
    return frame;
}

// isApprox is relative: it passes when the norm of the difference is at most the tolerance times
// the smaller norm, so a tolerance of 0.0 demands bit-for-bit equal matrices.
void ExpectNear(const Eigen::Isometry3d& actual, const Eigen::Isometry3d& expected, double tolerance)
{
    EXPECT_TRUE(actual.matrix().isApprox(expected.matrix(), tolerance)) << "actual\n"
                                                                        << actual.matrix() << "\nexpected\n"
                                                                        << expected.matrix();
}

// Knobs a test turned on the shared arm go back to the arm's own behaviour after each test.
class ModelOnArm : public SharedArmTest {
protected:
    // Some tests also call this between their own cases, to put the arm back before the next case
    // is arranged while keeping the same model.
    void TearDown() override
    {
        simulator().ClearReplyRules();
        simulator().SetUrdf(std::nullopt);
        simulator().SetTool(sim::ToolData{});
        simulator().SetReachability(std::nullopt);
        simulator().SetManipulability(std::nullopt);
    }
};

// The URDF of a simulated arm with other options, without starting it.
std::string SimulatedUrdf(int dof)
{
    sim::ArmSimulator::Options options;
    options.serial = "Zerak4-1";
    options.dof = dof;
    // FailedReloadKeepsThePreviousModel feeds the six-joint version to the model to provoke its
    // degrees-of-freedom refusal.
    return sim::ArmSimulator(options).urdf();
}

sim::ToolData Tool()
{
    sim::ToolData tool;
    tool.name = "Gripper";
    tool.mass = 1.5;
    tool.CoM = {0.01, -0.02, 0.06};
    // Six inertia values, read further down as xx, yy, zz, xy, xz, yz to build the symmetric 3x3
    // tensor.
    tool.inertia = {0.004, 0.003, 0.002, 0.0005, 0.0002, -0.0001};
    // A quarter turn about x: qw = qx = sqrt(1/2). Floats on the wire: compare what arrives.
    tool.tcp_location = {0.0, 0.01, 0.15, std::sqrt(0.5), std::sqrt(0.5), 0.0, 0.0};
    return tool;
}

// What a double becomes on the wire.
double Wire(double value) { return static_cast<double>(static_cast<float>(value)); }

TEST_F(ModelOnArm, LinksAreTheUrdfLinksWithoutToolWhenNoneIsInstalled)
{
    // TearDown leaves an empty ToolData installed, so no tool body is added and the list ends at
    // the flange.
    Model model(robot(), kGravity);
    const std::vector<std::string> expected{
        "base_link", "link1", "link2", "link3", "link4", "link5", "link6", "link7", "flange"};
    EXPECT_EQ(model.link_names(), expected);
}

TEST_F(ModelOnArm, FramesAgreeWithTheArmsOwnKinematics)
{
    // The height checked below is the sum of the link offsets along z: 0.155 + 0.210 + 0.205 +
    // 0.195 * 3 + 0.110 + 0.080 = 1.345.
    Model model(robot(), kGravity);
    // Right after loading the joints are at zero: the arm stands straight up.
    EXPECT_NEAR(model.T("flange").translation().z(),
        0.155 + 0.210 + 0.205 + 0.195 + 0.195 + 0.195 + 0.110 + 0.080, 1e-12);
    const std::vector<std::vector<double>> postures{
        {0.3, -0.5, 0.2, 1.3, -0.4, 0.9, 0.7},
        {-2.0, 1.1, -2.5, -1.5, 2.9, -1.2, -2.9},
    };
    for (const auto& q : postures) {
        // The simulator gets the same posture first so that its flange_pose describes the arm the
        // model is updated to; the zero velocities play no part in a pose.
        simulator().SetJointPositions(q);
        model.Update(q, std::vector<double>(7, 0.0));
        ExpectNear(model.T("flange"), FromPose(simulator().flange_pose()), 1e-9);
    }
}

// A monitor calls Update and T every cycle: they must not touch the heap.
TEST_F(ModelOnArm, UpdateAndPoseAllocateNothing)
{
    // With a tool installed, the loop below also covers the tool body's frame.
    simulator().SetTool(Tool());
    Model model(robot(), kGravity);
    // The names are copied before the snapshot because link_names() itself allocates, as the last
    // check shows.
    const auto links = model.link_names();
    const std::vector<double> q{0.3, -0.5, 0.2, 1.3, -0.4, 0.9, 0.7};
    const std::vector<double> qd{0.1, 0.2, -0.3, 0.4, -0.5, 0.6, -0.7};
    // The snapshot is taken after all setup, so only the 100 cycles of Update and T are measured.
    const long before = t_allocations;
    double sum = 0.0;
    for (int cycle = 0; cycle < 100; ++cycle) {
        model.Update(q, qd);
        for (const auto& link : links) {
            sum += model.T(link).translation().z();
        }
    }
    EXPECT_EQ(t_allocations - before, 0);
    // A positive sum shows that T returned real heights and the loop did its work.
    EXPECT_GT(sum, 0.0);
    // The count sees what the library allocates: a copy of the link names does.
    EXPECT_EQ(model.link_names(), links);
    // This proves the counter is live: without it, zero growth above could just mean nothing was
    // being counted.
    EXPECT_GT(t_allocations - before, 0);
}

TEST_F(ModelOnArm, UpdateRefusesWrongSizesAndNonFiniteValuesAndKeepsItsState)
{
    Model model(robot(), kGravity);
    const std::vector<double> q{0.3, -0.5, 0.2, 1.3, -0.4, 0.9, 0.7};
    const std::vector<double> zero(7, 0.0);
    // A known non-zero state, whose link7 pose every refused call must leave unchanged.
    model.Update(q, zero);
    const Eigen::Isometry3d before = model.T("link7");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string scope = "[varnik::oka::Model::Update] ";
    struct Case {
        std::vector<double> positions, velocities;
        std::string message;
    };
    // The third case has a bad value in both vectors, and the expected message names positions, so
    // positions are checked before velocities.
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
        // The 1e-15 tolerance allows no real change: a refused Update must not write any part of
        // the state.
        ExpectNear(model.T("link7"), before, 1e-15);
    }
}

TEST_F(ModelOnArm, UnknownLinksAreRefusedByEveryLookup)
{
    Model model(robot(), kGravity);
    // Each lookup names its own method in the message, so J, dJ and T each carry their own check.
    ExpectThrowExactly<std::invalid_argument>(
        [&] { model.J("gripper"); }, "[varnik::oka::Model::J] The specified link [gripper] does not exist");
    ExpectThrowExactly<std::invalid_argument>(
        [&] { model.dJ("gripper"); }, "[varnik::oka::Model::dJ] The specified link [gripper] does not exist");
    ExpectThrowExactly<std::invalid_argument>(
        [&] { model.T("tool"); }, "[varnik::oka::Model::T] The specified link [tool] does not exist");
}

TEST_F(ModelOnArm, ToolIsABodyFixedToTheFlangeAtItsTcpLocation)
{
    const std::vector<double> q{0.3, -0.5, 0.2, 1.3, -0.4, 0.9, 0.7};
    const std::vector<double> zero(7, 0.0);
    Model model(robot(), kGravity);
    model.Update(q, zero);
    // The bare arm's gravity and mass terms are taken before the tool is installed; the tool's
    // share is added to them below.
    const Eigen::VectorXd bare_gravity = model.g();
    const Eigen::MatrixXd bare_mass = model.M();

    const sim::ToolData tool = Tool();
    simulator().SetTool(tool);
    // Setting the tool on the simulator does not change a loaded model; only a reload picks it up.
    model.Reload();
    const std::vector<std::string> expected{
        "base_link", "link1", "link2", "link3", "link4", "link5", "link6", "link7", "flange", "tool"};
    EXPECT_EQ(model.link_names(), expected);
    // Reload starts from zero joint values: the arm stands straight up again.
    EXPECT_NEAR(model.T("flange").translation().x(), 0.0, 1e-12);

    model.Update(q, zero);
    // The tool frame is rebuilt from the values as they arrive in floats, which is also why the
    // comparison below uses the looser 1e-6.
    std::array<double, 7> tcp{};
    for (std::size_t i = 0; i < tcp.size(); ++i) {
        tcp[i] = Wire(tool.tcp_location[i]);
    }
    const Eigen::Isometry3d flange = model.T("flange");
    ExpectNear(model.T("tool"), flange * FromPose(tcp), 1e-6);

    // The tool's weight acts at its centre of mass (given in the flange frame): the gravity torques grow by
    // Jp' * m * (0, 0, 9.81), Jp the Jacobian of that point; its mass matrix by m Jp' Jp + Jw' I Jw.
    const Eigen::Vector3d com
        = flange * Eigen::Vector3d(Wire(tool.CoM[0]), Wire(tool.CoM[1]), Wire(tool.CoM[2]));
    // The top three rows of the flange Jacobian are linear velocity, the bottom three angular, as
    // the slicing below relies on.
    const Eigen::MatrixXd j = model.J("flange");
    Eigen::MatrixXd jp = j.topRows(3);
    for (int k = 0; k < 7; ++k) {
        // A point rigidly fixed to the flange moves with v = v_flange + w x r, with r running from
        // the flange origin to the point, so each column gains the cross product of its angular
        // part with that offset.
        jp.col(k) += Eigen::Vector3d(j.col(k).tail<3>()).cross(com - flange.translation());
    }
    const double mass = Wire(tool.mass);
    // mass * -kGravity is (0, 0, 1.5 * 9.81) in floats, the upward force that the torques Jp' F
    // must balance.
    const Eigen::VectorXd expected_gravity = bare_gravity + jp.transpose() * (mass * -kGravity);
    EXPECT_TRUE(model.g().isApprox(expected_gravity, 1e-9)) << model.g().transpose() << "\n"
                                                            << expected_gravity.transpose();

    Eigen::Matrix3d inertia;
    const auto& i = tool.inertia;
    // The symmetric tensor: diagonal i0, i1, i2; xy = i3, xz = i4, yz = i5.
    inertia << Wire(i[0]), Wire(i[3]), Wire(i[4]), Wire(i[3]), Wire(i[1]), Wire(i[5]), Wire(i[4]), Wire(i[5]),
        Wire(i[2]);
    // The inertia is rotated by the tool frame's axes, R I R', so the expected values hold the
    // tensor as given in the tool frame, not the flange frame.
    const Eigen::Matrix3d axes = model.T("tool").linear();
    const Eigen::MatrixXd jw = j.bottomRows(3);
    const Eigen::MatrixXd expected_mass
        = bare_mass + mass * jp.transpose() * jp + jw.transpose() * axes * inertia * axes.transpose() * jw;
    EXPECT_TRUE(model.M().isApprox(expected_mass, 1e-9));
}

TEST_F(ModelOnArm, LoadingLogsItsStepsAtDebugLevel)
{
    const std::vector<std::string> without_tool{
        "[varnik::oka::Model::Reload] Synced tool model data from server",
        "[varnik::oka::Model::Reload] Synced robot model data from server",
        "[varnik::oka::Model] No end-effector tool installed",
        "[varnik::oka::Model] Reload complete",
    };
    std::vector<std::string> with_tool = without_tool;
    // Only the third line depends on the tool; the sync and completion lines are the same in both
    // cases.
    with_tool[2] = "[varnik::oka::Model] Robot tool detected, including new tool model";
    for (const bool tool : {false, true}) {
        SCOPED_TRACE(tool);
        simulator().SetTool(tool ? Tool() : sim::ToolData{});
        // The capture starts before the model is built, so the logs written while it is
        // constructed are caught.
        LogCapture log;
        Model model(robot(), kGravity);
        // Only debug-level lines starting with the model's prefix are compared, in the order they
        // were logged.
        EXPECT_EQ(log.Find(spdlog::level::debug, "[varnik::oka::Model"), tool ? with_tool : without_tool);
    }
}

// Every way a reload can fail leaves the model as it was: same links, same joint state, same results.
TEST_F(ModelOnArm, FailedReloadKeepsThePreviousModel)
{
    struct Case {
        std::string name;
        std::function<void()> arrange;
        bool runtime; // std::runtime_error, else std::logic_error
        std::string message;
    };
    sim::ToolData no_rotation = Tool();
    // An all-zero quaternion has no direction and cannot be normalised into a rotation, so the
    // tool sync refuses it.
    no_rotation.tcp_location = {0.0, 0.0, 0.1, 0.0, 0.0, 0.0, 0.0};
    // With this rule the arm sends no reply, as the "No reply from the robot" cases further down
    // also show.
    const sim::ReplyRule refuse{false, std::chrono::milliseconds(0), true, std::nullopt, -1};
    const auto without_flange = [](int dof) {
        std::string urdf = SimulatedUrdf(dof);
        // Each pass searches from the start again; this ends because the replacement text never
        // contains the pattern. The 8 is the length of the quoted name, quotes included.
        for (auto at = urdf.find("\"flange\""); at != std::string::npos; at = urdf.find("\"flange\"")) {
            urdf.replace(at, 8, "\"plate\"");
        }
        return urdf;
    };
    const std::vector<Case> cases{
        {"tool refused", [&] { simulator().SetReplyRule(34, refuse); }, true,
            "[varnik::oka::Model] Failed to sync tool model data from server"},
        {"tool frame without rotation", [&] { simulator().SetTool(no_rotation); }, true,
            "[varnik::oka::Model] Failed to sync tool model data from server"},
        {"URDF refused", [&] { simulator().SetReplyRule(5, refuse); }, true,
            "[varnik::oka::Model] Failed to sync robot model data from server"},
        {"URDF unreadable", [&] { simulator().SetUrdf("<robot name=\"x\"><link name="); }, true,
            "[varnik::oka::Model] Failed to parse robot model data from server"},
        {"six joints", [&] { simulator().SetUrdf(SimulatedUrdf(6)); }, false,
            "[varnik::oka::Model] Incorrect robot degrees of freedom parsed from URDF: [6], expecting [7]"},
        {"tool without flange",
            [&] {
                simulator().SetTool(Tool());
                simulator().SetUrdf(without_flange(7));
            },
            false, "[varnik::oka::Model] Body [flange] to fix the tool model to does not exist"},
        // The joints are checked before the tool is hung on the flange.
        {"six joints, tool without flange",
            [&] {
                simulator().SetTool(Tool());
                simulator().SetUrdf(without_flange(6));
            },
            false,
            "[varnik::oka::Model] Incorrect robot degrees of freedom parsed from URDF: [6], expecting [7]"},
    };
    const std::vector<double> q{0.3, -0.5, 0.2, 1.3, -0.4, 0.9, 0.7};
    const std::vector<double> qd{0.1, 0.2, -0.3, 0.4, -0.5, 0.6, -0.7};
    // The baseline uses non-zero velocities so that the Coriolis vector compared after each
    // failure is not trivially zero.
    Model model(robot(), kGravity);
    model.Update(q, qd);
    const auto links = model.link_names();
    const Eigen::Isometry3d pose = model.T("link7");
    const Eigen::MatrixXd mass = model.M();
    const Eigen::VectorXd coriolis = model.c();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        if (c.runtime) {
            ExpectThrowExactly<std::runtime_error>([&] { model.Reload(); }, c.message);
        } else {
            ExpectThrowExactly<std::logic_error>([&] { model.Reload(); }, c.message);
        }
        // The arm's knobs are reset after each failure, but the same model is kept, so the checks
        // below see only what the failed reload did to it.
        TearDown();
        EXPECT_EQ(model.link_names(), links);
        // Exact comparison: a failed reload must leave the state and its results bit for bit as
        // they were.
        ExpectNear(model.T("link7"), pose, 0.0);
        EXPECT_EQ(model.M(), mass);
        EXPECT_EQ(model.c(), coriolis);
    }
    // The same failures refuse to build a model at all.
    simulator().SetUrdf(SimulatedUrdf(6));
    ExpectThrowExactly<std::logic_error>([&] { Model refused(robot(), kGravity); },
        "[varnik::oka::Model] Incorrect robot degrees of freedom parsed from URDF: [6], expecting [7]");
}

TEST_F(ModelOnArm, GravityAndCoriolisTermsLeaveTheStateAsTheyFoundIt)
{
    Model model(robot(), kGravity);
    model.Update({0.3, -0.5, 0.2, 1.3, -0.4, 0.9, 0.7}, {0.1, 0.2, -0.3, 0.4, -0.5, 0.6, -0.7});
    std::vector<Eigen::Isometry3d> poses;
    for (const auto& link : model.link_names()) {
        poses.push_back(model.T(link));
    }
    const Eigen::VectorXd coriolis = model.c();
    EXPECT_GT(coriolis.norm(), 0.0);
    // These three calls may use the model's state as scratch space; the checks after them show
    // that c and every link pose are exactly as before.
    model.g();
    model.c();
    model.C();
    EXPECT_EQ(model.c(), coriolis);
    for (std::size_t i = 0; i < poses.size(); ++i) {
        ExpectNear(model.T(model.link_names()[i]), poses[i], 0.0);
    }
    model.Update(std::vector<double>(7, 0.3), std::vector<double>(7, 0.0));
    // With zero velocities the Coriolis term is exactly zero, which shows c follows the latest
    // Update rather than a cached earlier result.
    EXPECT_TRUE(model.c().isZero(0.0));
}

TEST(ModelOnArmConstruction, CobaltineIsRefusedBeforeAnyRemoteCall)
{
    SimulatedArm arm("Cobaltine");
    auto robot = arm.Connect();
    // Records are cleared after connecting, so any request seen afterwards comes from building the
    // model.
    arm.simulator->ClearRecords();
    ExpectThrowExactly<std::logic_error>(
        [&] { Model model(*robot, kGravity); }, "[varnik::oka::Model] Cobaltine is not supported");
    EXPECT_TRUE(arm.simulator->requests().empty());
}

// The model keeps its own share of the connection and copies of what it needs from the robot.
TEST(ModelOnArmConstruction, ModelOutlivesItsRobot)
{
    SimulatedArm arm("Zerak4");
    auto robot = arm.Connect();
    Model model(*robot, kGravity);
    // The robot object is destroyed before the model is used again: reload and reachable must work
    // through the model's own share of the connection.
    robot.reset();
    arm.simulator->SetTool(Tool());
    model.Reload();
    EXPECT_EQ(model.link_names().back(), "tool");
    const auto answer
        = model.reachable({0.4, 0.0, 0.5, 1.0, 0.0, 0.0, 0.0}, std::vector<double>(7, 0.1), true);
    EXPECT_EQ(answer.second.size(), 7u);
    // The size check still works without the robot, because the model holds its own copy of the
    // degrees of freedom.
    ExpectThrowExactly<std::invalid_argument>(
        [&] {
            model.reachable({0.4, 0.0, 0.5, 1.0, 0.0, 0.0, 0.0}, std::vector<double>(8, 0.1), true);
        },
        "[varnik::oka::Model::reachable] Size of input vector [seed_positions] does not match robot DoF");
}

TEST_F(ModelOnArm, ReachableSendsPoseSeedAndFlagAndReturnsTheReply)
{
    Model model(robot(), kGravity);
    const std::array<double, 7> pose{0.4, -0.1, 0.5, 0.0, 1.0, 0.0, 0.0};
    const std::vector<double> seed{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
    simulator().ClearRecords();
    // A wrong seed size is refused before anything is sent, which the zero request count confirms.
    ExpectThrowExactly<std::invalid_argument>(
        [&] { model.reachable(pose, std::vector<double>(6, 0.0), false); },
        "[varnik::oka::Model::reachable] Size of input vector [seed_positions] does not match robot DoF");
    EXPECT_EQ(arm_->RequestCount(10), 0u);

    const std::vector<double> solution{-0.5, 0.25, 1.5, -1.0, 0.75, 0.5, -0.25};
    for (const bool flag : {true, false}) {
        // The simulator answers with this fixed reply, so the model's return value can be compared
        // exactly with what the arm said.
        simulator().SetReachability(std::make_pair(flag, solution));
        const auto answer = model.reachable(pose, seed, flag);
        EXPECT_EQ(answer.first, flag);
        EXPECT_EQ(answer.second, solution);
    }
    const auto requests = simulator().requests(10);
    ASSERT_EQ(requests.size(), 2u);
    // The flag travels as a single integer argument, 1 for true and 0 for false.
    EXPECT_EQ(requests[0].int_args, std::vector<int32_t>{1});
    EXPECT_EQ(requests[1].int_args, std::vector<int32_t>{0});
    // The floats sent are the seven pose values followed by the seven seed values, each narrowed
    // to float.
    std::vector<float> sent(pose.begin(), pose.end());
    sent.insert(sent.end(), seed.begin(), seed.end());
    EXPECT_EQ(requests[0].float_args, sent);

    // Without a set reply the arm solves it: its own flange pose is reachable.
    simulator().SetReachability(std::nullopt);
    const auto current = simulator().joint_positions();
    // With no fixed reply the arm solves the request itself; its current flange pose with its
    // current joints as seed must be reachable.
    EXPECT_TRUE(model.reachable(simulator().flange_pose(), current, false).first);

    // With the arm refusing to reply, reachable throws instead of returning a made-up answer.
    simulator().SetReplyRule(10, sim::ReplyRule{false, std::chrono::milliseconds(0), true, std::nullopt, -1});
    ExpectThrowExactly<std::runtime_error>([&] { model.reachable(pose, seed, true); },
        "[varnik::oka::Model::reachable] No reply from the robot");
}

// The request carries 32-bit floats: NaN, the infinities and values beyond the float range (which the
// narrowing would saturate) are refused before anything is sent, in every position of pose and seed. The
// same call with good values goes out.
TEST_F(ModelOnArm, ReachableRefusesValuesTheRequestCannotCarry)
{
    Model model(robot(), kGravity);
    const std::array<double, 7> pose{0.4, -0.1, 0.5, 0.0, 1.0, 0.0, 0.0};
    const std::vector<double> seed{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
    const double inf = std::numeric_limits<double>::infinity();
    const std::string not_a_number = "holds a value that is not a number or infinite";
    const std::string beyond_float = "is outside the range the controller accepts";
    const std::vector<std::pair<double, std::string>> bad_values = {
        {std::numeric_limits<double>::quiet_NaN(), not_a_number},
        {inf, not_a_number},
        {-inf, not_a_number},
        {std::nextafter(static_cast<double>(std::numeric_limits<float>::max()), inf), beyond_float},
        {-1e39, beyond_float},
    };
    // A fixed positive reply, so that the one call allowed through at the end returns true.
    simulator().SetReachability(std::make_pair(true, seed));
    simulator().ClearRecords();
    // Pose and seed both have seven entries, so one index walks both, and every bad value is tried
    // in every position of each.
    for (std::size_t i = 0; i < pose.size(); ++i) {
        for (const auto& [value, sentence] : bad_values) {
            SCOPED_TRACE("pose[" + std::to_string(i) + "] = " + std::to_string(value));
            std::array<double, 7> bad_pose = pose;
            bad_pose[i] = value;
            ExpectThrowExactly<std::invalid_argument>([&] { model.reachable(bad_pose, seed, true); },
                "[varnik::oka::Model::reachable] Input parameter [pose] " + sentence);
            std::vector<double> bad_seed = seed;
            bad_seed[i] = value;
            ExpectThrowExactly<std::invalid_argument>([&] { model.reachable(pose, bad_seed, true); },
                "[varnik::oka::Model::reachable] Input parameter [seed_positions] " + sentence);
        }
    }
    // The wrong seed size is still reported first.
    ExpectThrowExactly<std::invalid_argument>(
        [&] {
            // Six seed values, one of them infinite: the size message wins, so size is checked
            // before values.
            model.reachable(pose, {inf, 0, 0, 0, 0, 0}, true);
        },
        "[varnik::oka::Model::reachable] Size of input vector [seed_positions] does not match robot DoF");
    EXPECT_EQ(arm_->RequestCount(10), 0u);

    // The largest float is the bound, and goes out as it is.
    std::array<double, 7> largest = pose;
    // The largest float itself passes and reaches the request unchanged, so the range check is
    // inclusive.
    largest[0] = std::numeric_limits<float>::max();
    EXPECT_TRUE(model.reachable(largest, seed, true).first);
    const auto requests = simulator().requests(10);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].float_args.front(), std::numeric_limits<float>::max());
}

TEST_F(ModelOnArm, ConfigurationScoreReadsTheThirdValueOfEachManipulabilityTriple)
{
    Model model(robot(), kGravity);
    // Reals 2-4 are the first triple, 5-7 the second.
    simulator().SetManipulability(std::vector<float>{9, 9, 9, 9, 0.04f, 9, 9, 0.04f});
    const auto low = model.configuration_score();
    // 0.04 falls where both score tables give 10, as the band test lists.
    EXPECT_NEAR(low.first, 10.0, 1e-5);
    EXPECT_NEAR(low.second, 10.0, 1e-5);
    simulator().SetManipulability(std::vector<float>{0, 0, 0, 0, 1.0f, 0, 0, -1.0f});
    // 1.0 is above every band of the first score, giving 100, and a negative value scores 0 in the
    // second, so the first triple feeds the first score and the second triple the second.
    EXPECT_EQ(model.configuration_score(), std::make_pair(100.0, 0.0));

    // A data request with no reply makes configuration_score throw rather than report a score.
    simulator().SetDataReplyRule(
        8, sim::ReplyRule{false, std::chrono::milliseconds(0), true, std::nullopt, -1});
    ExpectThrowExactly<std::runtime_error>([&] { model.configuration_score(); },
        "[varnik::oka::Model::configuration_score] No reply from the robot");
}

// ----- URDF template synchronisation -----------------------------------------------------------------------

class ModelOnArmSyncUrdf : public ModelOnArm {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "model-sync-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // Each test writes its template into its own fresh folder, which TearDown removes again.
        path_ = (folder_ / "arm.urdf").string();
    }
    void TearDown() override
    {
        // The arm's knobs are reset first, then the folder with every file the test left in it.
        ModelOnArm::TearDown();
        std::filesystem::remove_all(folder_);
    }

    static std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void Write(const std::string& text) const { std::ofstream(path_) << text; }
    static std::string Printed(const std::string& text)
    {
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        EXPECT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
        tinyxml2::XMLPrinter printer;
        document.Print(&printer);
        return printer.CStr();
    }

    std::filesystem::path folder_;
    std::string path_;
};

TEST_F(ModelOnArmSyncUrdf, CopiesTheArmsJointOriginsIntoTheTemplate)
{
    Model model(robot(), kGravity);
    Write("<?xml version=\"1.0\"?>\n<robot name=\"mine\">\n"
          "  <joint name=\"joint2\" type=\"revolute\"><origin xyz=\"9 9 9\" rpy=\"1 1 1\"/></joint>\n"
          "  <joint name=\"joint3\" type=\"revolute\"><axis xyz=\"0 0 1\"/></joint>\n"
          "  <joint name=\"gripper_joint\" type=\"fixed\"><origin xyz=\"7 7 7\" rpy=\"0 0 0\"/></joint>\n"
          "</robot>\n");
    simulator().ClearRecords();
    model.SyncURDF(path_);
    // Exactly one URDF request: the sync fetches the arm's description once per call.
    EXPECT_EQ(arm_->RequestCount(5), 1u);
    // The file is the template as the XML library prints it, with the arm's origin for joint2 only.
    EXPECT_EQ(Read(path_),
        Printed(
            "<?xml version=\"1.0\"?>\n<robot name=\"mine\">\n"
            "  <joint name=\"joint2\" type=\"revolute\"><origin xyz=\"0 0 0.21\" rpy=\"0 0 0\"/></joint>\n"
            "  <joint name=\"joint3\" type=\"revolute\"><axis xyz=\"0 0 1\"/></joint>\n"
            "  <joint name=\"gripper_joint\" type=\"fixed\"><origin xyz=\"7 7 7\" rpy=\"0 0 0\"/></joint>\n"
            "</robot>\n"));
    // The model itself is untouched.
    EXPECT_EQ(model.link_names().size(), 9u);
}

TEST_F(ModelOnArmSyncUrdf, UnloadableTemplateIsRefusedBeforeAnyRemoteCall)
{
    Model model(robot(), kGravity);
    simulator().ClearRecords();
    const std::string missing = (folder_ / "missing.urdf").string();
    // The model also prints a line to standard error when a template fails to load; it is captured
    // here to be checked.
    testing::internal::CaptureStderr();
    ExpectThrowExactly<std::invalid_argument>([&] { model.SyncURDF(missing); },
        "[varnik::oka::Model::SyncURDF] Failed to load template URDF at [" + missing + "]");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error loading template URDF\n");

    Write("<robot name=\"broken\"><joint></robot>");
    testing::internal::CaptureStderr();
    ExpectThrowExactly<std::invalid_argument>([&] { model.SyncURDF(path_); },
        "[varnik::oka::Model::SyncURDF] Failed to load template URDF at [" + path_ + "]");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error loading template URDF\n");

    // This text parses as XML but has no robot element, so it is refused as a runtime_error
    // instead of as a load failure.
    Write("<model name=\"not a robot\"/>");
    ExpectThrowExactly<std::runtime_error>([&] { model.SyncURDF(path_); },
        "[varnik::oka::Model::SyncURDF] Template URDF at [" + path_ + "] has no robot element");
    // None of the three refusals reached the arm.
    EXPECT_EQ(arm_->RequestCount(5), 0u);
}

TEST_F(ModelOnArmSyncUrdf, FailuresLeaveTheTemplateAsItWas)
{
    Model model(robot(), kGravity);
    const std::string original
        = "<robot name=\"mine\"><joint name=\"joint1\"><origin xyz=\"1 1 1\" rpy=\"0 0 0\"/></joint></robot>";
    Write(original);
    const sim::ReplyRule refuse{false, std::chrono::milliseconds(0), true, std::nullopt, -1};
    struct Case {
        std::function<void()> arrange;
        std::string message;
    };
    const std::string scope = "[varnik::oka::Model::SyncURDF] ";
    const std::vector<Case> cases{
        {[&] { simulator().SetReplyRule(5, refuse); },
            scope + "Failed to obtain the actual URDF from server"},
        {[&] { simulator().SetUrdf("<robot name=\"x\"><joint>"); },
            scope + "Failed to parse the actual URDF obtained from server"},
        {[&] { simulator().SetUrdf(""); }, scope + "Failed to parse the actual URDF obtained from server"},
        {[&] { simulator().SetUrdf("<model name=\"x\"/>"); },
            scope + "Actual URDF obtained from server has no robot element"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        c.arrange();
        ExpectThrowExactly<std::runtime_error>([&] { model.SyncURDF(path_); }, c.message);
        // The arm is reset after each case so the next case starts from its own behaviour again.
        ModelOnArm::TearDown();
        EXPECT_EQ(Read(path_), original);
    }

    // The folder moves away while the arm takes its time to answer: saving fails, and the template (now in
    // the moved folder) is whole, with no temporary file beside it.
    simulator().SetReplyRule(
        5, sim::ReplyRule{false, std::chrono::milliseconds(1500), false, std::nullopt, 1});
    simulator().ClearRecords();
    const std::filesystem::path moved = folder_.string() + "-moved";
    // The thread waits until the URDF request has been seen, then renames the folder during the
    // arm's delayed reply, so the save finds its path gone.
    std::thread mover([&] {
        WaitFor([&] { return arm_->RequestCount(5) == 1; });
        std::filesystem::rename(folder_, moved);
    });
    ExpectThrowExactly<std::runtime_error>(
        [&] { model.SyncURDF(path_); }, scope + "Failed to save updated URDF to [" + path_ + "]");
    // The mover is joined before the checks, so the rename has surely happened when the moved
    // folder is read.
    mover.join();
    EXPECT_EQ(Read((moved / "arm.urdf").string()), original);
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(moved), std::filesystem::directory_iterator()), 1);
    // The folder is moved back so that TearDown removes it.
    std::filesystem::rename(moved, folder_);
}

} // namespace
} // namespace varnik::oka::test
