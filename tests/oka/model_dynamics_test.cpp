// The dynamics model's kinematics and dynamics without a controller: closed forms on small URDFs (a pendulum
// with a fixed tip, a two-link planar arm, a slider, a tool on a flange), the URDFs the model refuses, and
// properties that tie one algorithm to another on the simulated arm's URDF.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <kdl/chainidsolver_recursive_newton_euler.hpp>

#include <cmath>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_data.h"
#include "model_multibody.h"
#include "test_checks.h"
#include "varnik/sim/arm_simulator.h"

namespace varnik::oka {
namespace {

using varnik::test::ExpectThrowExactly;

// Checks the multibody model against hand-derived formulas and against itself. Small URDF strings
// are built by the Inertial and Joint helpers, or taken from the arm simulator, and passed with an
// optional ToolBody to Multibody. A MultibodyData is bound to that model and to a gravity vector.
// Each Update(q, qd) refreshes every quantity read afterwards: M, C, c, g, and J, dJ and T for
// each body index. The parameterised fixture compares finite differences of these outputs taken at
// q ± step·qd. It also compares the mass matrix with inverse dynamics run on the model's own
// chain.
constexpr double kG = 9.81;

// Writes an inertial element whose inertia has only the three diagonal entries read from the
// space-separated string. The products of inertia are always zero, so any coupling comes only from
// the rpy rotation.
std::string Inertial(const std::string& xyz, const std::string& rpy, double mass, const std::string& diagonal)
{
    std::istringstream in(diagonal);
    double ixx = 0, iyy = 0, izz = 0;
    in >> ixx >> iyy >> izz;
    std::ostringstream out;
    out << "<inertial><origin xyz=\"" << xyz << "\" rpy=\"" << rpy << "\"/><mass value=\"" << mass
        << "\"/><inertia ixx=\"" << ixx << "\" ixy=\"0\" ixz=\"0\" iyy=\"" << iyy << "\" iyz=\"0\" izz=\""
        << izz << "\"/></inertial>";
    return out.str();
}

// Passes the joint type through verbatim, so the refusal cases can ask for floating or planar
// joints. The origin never carries a rotation, and every joint gets the same limits.
std::string Joint(const std::string& name, const std::string& type, const std::string& parent,
    const std::string& child, const std::string& xyz, const std::string& axis = "0 0 1")
{
    return "<joint name=\"" + name + "\" type=\"" + type + "\"><parent link=\"" + parent
        + "\"/><child link=\"" + child + "\"/><origin xyz=\"" + xyz + "\" rpy=\"0 0 0\"/><axis xyz=\"" + axis
        + "\"/><limit lower=\"-3\" upper=\"3\" effort=\"10\" velocity=\"1\"/></joint>";
}

// A pendulum swinging about z, 0.1 above the base: an arm of 2 kg whose centre of mass lies 0.3 along its x
// axis and whose inertia is given in a frame turned a quarter about x (so its z inertia is the given y
// inertia, 0.02), and a fixed end link of 0.5 kg at 0.5 along x. With gravity along -y:
//   M = 0.02 + 2 * 0.3^2 + 0.004 + 0.5 * 0.5^2,   g = (2 * 0.3 + 0.5 * 0.5) * 9.81 * cos q.
// The end link is named "flange" so that a tool can be fixed to it.
std::string PendulumUrdf()
{
    return "<robot name=\"pendulum\"><link name=\"base\"/>"
           "<link name=\"arm\">"
        + Inertial("0.3 0 0", "1.5707963267948966 0 0", 2.0, "0.01 0.02 0.03")
        + "</link><link name=\"flange\">" + Inertial("0 0 0", "0 0 0", 0.5, "0.001 0.001 0.004") + "</link>"
        + Joint("hinge", "revolute", "base", "arm", "0 0 0.1")
        + "<joint name=\"flange_joint\" type=\"fixed\"><parent link=\"arm\"/><child link=\"flange\"/>"
          "<origin xyz=\"0.5 0 0\" rpy=\"0 0 0\"/></joint></robot>";
}
// Sums to 0.329 kg m². The 0.1 lift of the hinge lies along the axis, so it adds nothing.
constexpr double kPendulumInertia = 0.02 + 2 * 0.09 + 0.004 + 0.5 * 0.25;
// Equals 0.85 kg m, so the gravity torque at q = 0 is 0.85 · 9.81 = 8.3385 N m.
constexpr double kPendulumMoment = 2 * 0.3 + 0.5 * 0.5; // mass times distance of the centre of mass

// Two links turning about z in the x-y plane, gravity along -y; "tip" is a massless end link.
struct TwoLink {
    // These fields feed both Urdf() and the closed forms in TwoLinkPlanarArm, so changing a value
    // keeps the URDF and its expected results in step. c1 and c2 are the distances of the centres
    // of mass along each link.
    double m1 = 1.5, l1 = 0.4, c1 = 0.2, i1 = 0.02;
    double m2 = 1.0, l2 = 0.3, c2 = 0.15, i2 = 0.01;

    // Places joint2 at l1 along link1 and the massless tip at l2 along link2. The x and y inertias
    // of 0.001 never enter, because both joints turn about z.
    std::string Urdf() const
    {
        // Default stream precision keeps six significant digits. A value with more digits would be
        // rounded in the URDF but not in the expected formulas.
        std::ostringstream c1s, c2s, l1s, l2s, i1s, i2s;
        c1s << c1 << " 0 0";
        c2s << c2 << " 0 0";
        l1s << l1 << " 0 0";
        l2s << l2 << " 0 0";
        i1s << "0.001 0.001 " << i1;
        i2s << "0.001 0.001 " << i2;
        return "<robot name=\"planar\"><link name=\"base\"/><link name=\"link1\">"
            + Inertial(c1s.str(), "0 0 0", m1, i1s.str()) + "</link><link name=\"link2\">"
            + Inertial(c2s.str(), "0 0 0", m2, i2s.str()) + "</link><link name=\"tip\"/>"
            + Joint("joint1", "revolute", "base", "link1", "0 0 0")
            + Joint("joint2", "continuous", "link1", "link2", l1s.str())
            + "<joint name=\"tip_joint\" type=\"fixed\"><parent link=\"link2\"/><child link=\"tip\"/><origin "
              "xyz=\""
            + l2s.str() + "\" rpy=\"0 0 0\"/></joint></robot>";
    }
};

Eigen::Isometry3d Translation(double x, double y, double z)
{
    return Eigen::Isometry3d(Eigen::Translation3d(x, y, z));
}
Eigen::Isometry3d RotationZ(double angle)
{
    return Eigen::Isometry3d(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
}

// The ASSERTs return only from this helper, so a size mismatch still lets the calling test run on.
// The check is on the largest absolute entry difference, so a tolerance of 0 demands exact
// equality.
void ExpectMatrixNear(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected, double tolerance)
{
    ASSERT_EQ(actual.rows(), expected.rows());
    ASSERT_EQ(actual.cols(), expected.cols());
    EXPECT_LE((actual - expected).cwiseAbs().maxCoeff(), tolerance) << "actual\n"
                                                                    << actual << "\nexpected\n"
                                                                    << expected;
}

TEST(ModelClosedForms, PendulumWithFixedEndLink)
{
    Multibody multibody(PendulumUrdf(), std::nullopt);
    // Index 0 is the base, which is kept as a body. The fixed flange keeps its own index 2 rather
    // than being merged into the arm.
    EXPECT_EQ(multibody.body_names(), (std::vector<std::string>{"base", "arm", "flange"}));
    MultibodyData data(multibody, Eigen::Vector3d(0, -kG, 0));
    // -2.1 makes cos q negative, so the sign of the gravity torque is exercised as well.
    for (const double q : {0.0, 0.7, -2.1}) {
        SCOPED_TRACE(q);
        // With a single revolute joint M does not depend on q, so the velocity terms must vanish
        // even at this non-zero rate.
        const double qd = 1.3;
        data.Update({q}, {qd});
        ExpectMatrixNear(data.M(), Eigen::MatrixXd::Constant(1, 1, kPendulumInertia), 1e-12);
        ExpectMatrixNear(data.g(), Eigen::VectorXd::Constant(1, kPendulumMoment * kG * std::cos(q)), 1e-12);
        ExpectMatrixNear(data.c(), Eigen::VectorXd::Zero(1), 1e-12);
        ExpectMatrixNear(data.C(), Eigen::MatrixXd::Zero(1, 1), 1e-12);

        const Eigen::Isometry3d flange = Translation(0, 0, 0.1) * RotationZ(q) * Translation(0.5, 0, 0);
        ExpectMatrixNear(data.T(2).matrix(), flange.matrix(), 1e-12);
        // The base frame is the world frame, so an exact identity is required.
        ExpectMatrixNear(data.T(0).matrix(), Eigen::Matrix4d::Identity(), 0.0);

        Eigen::MatrixXd j(6, 1), dj(6, 1);
        // The rows are linear velocity first, then angular. At q = 0 the flange origin moves at
        // (0, 0.5, 0) per unit rate, on a circle of radius 0.5.
        j << -0.5 * std::sin(q), 0.5 * std::cos(q), 0, 0, 0, 1;
        // Each entry is the time derivative of the one above. For example, d(-0.5 sin q)/dt = -0.5
        // cos q · qd.
        dj << -0.5 * std::cos(q) * qd, -0.5 * std::sin(q) * qd, 0, 0, 0, 0;
        ExpectMatrixNear(data.J(2), j, 1e-12);
        ExpectMatrixNear(data.dJ(2), dj, 1e-12);
        // The arm's own origin lies on the axis; the base does not move at all.
        ExpectMatrixNear(data.J(1), (Eigen::MatrixXd(6, 1) << 0, 0, 0, 0, 0, 1).finished(), 1e-12);
        ExpectMatrixNear(data.J(0), Eigen::MatrixXd::Zero(6, 1), 0.0);
        ExpectMatrixNear(data.dJ(0), Eigen::MatrixXd::Zero(6, 1), 0.0);
    }
}

TEST(ModelClosedForms, TwoLinkPlanarArm)
{
    const TwoLink a;
    Multibody multibody(a.Urdf(), std::nullopt);
    MultibodyData data(multibody, Eigen::Vector3d(0, -kG, 0));
    // Bodies are numbered base 0, link1 1, link2 2, tip 3, following the URDF order.
    const int tip = multibody.BodyIndex("tip");
    ASSERT_EQ(tip, 3);
    const std::vector<std::array<double, 4>> states{
        {0.0, 0.0, 0.0, 0.0}, {0.4, -1.1, 0.8, -0.6}, {-2.5, 2.0, -1.7, 2.3}};
    for (const auto& s : states) {
        const double q1 = s[0], q2 = s[1], v1 = s[2], v2 = s[3];
        SCOPED_TRACE(testing::Message() << q1 << " " << q2 << " " << v1 << " " << v2);
        data.Update({q1, q2}, {v1, v2});
        const double c12 = std::cos(q1 + q2), s12 = std::sin(q1 + q2);
        // With the default fields h = 0.06 sin q2.
        const double h = a.m2 * a.l1 * a.c2 * std::sin(q2);

        // At q2 = 0 this gives m(0,0) = 0.06 + 0.02 + (0.16 + 0.0225 + 0.12) + 0.01 = 0.3925 and
        // m(1,1) = 0.0325.
        Eigen::Matrix2d m;
        m(0, 0) = a.m1 * a.c1 * a.c1 + a.i1
            + a.m2 * (a.l1 * a.l1 + a.c2 * a.c2 + 2 * a.l1 * a.c2 * std::cos(q2)) + a.i2;
        m(0, 1) = m(1, 0) = a.m2 * (a.c2 * a.c2 + a.l1 * a.c2 * std::cos(q2)) + a.i2;
        m(1, 1) = a.m2 * a.c2 * a.c2 + a.i2;
        ExpectMatrixNear(data.M(), m, 1e-12);

        Eigen::Matrix2d c;
        // This fixes one particular factorisation, not just any C with C·v = c. Row 0 gives
        // -h·v2·v1 - h(v1 + v2)·v2 = -h(2·v1·v2 + v2²), which matches the c expected next.
        c << -h * v2, -h * (v1 + v2), h * v1, 0.0;
        ExpectMatrixNear(data.C(), c, 1e-12);
        ExpectMatrixNear(data.c(), Eigen::Vector2d(-h * (2 * v1 * v2 + v2 * v2), h * v1 * v1), 1e-12);
        ExpectMatrixNear(data.g(),
            Eigen::Vector2d((a.m1 * a.c1 + a.m2 * a.l1) * kG * std::cos(q1) + a.m2 * a.c2 * kG * c12,
                a.m2 * a.c2 * kG * c12),
            1e-12);

        Eigen::MatrixXd j = Eigen::MatrixXd::Zero(6, 2);
        // The tip's linear velocity is the sum over both joints of rate times the perpendicular to
        // the lever arm. Each joint adds 1 to the z angular rate.
        j << -a.l1 * std::sin(q1) - a.l2 * s12, -a.l2 * s12, a.l1 * std::cos(q1) + a.l2 * c12, a.l2 * c12, 0,
            0, 0, 0, 0, 0, 1, 1;
        Eigen::MatrixXd dj = Eigen::MatrixXd::Zero(6, 2);
        dj << -a.l1 * std::cos(q1) * v1 - a.l2 * c12 * (v1 + v2), -a.l2 * c12 * (v1 + v2),
            -a.l1 * std::sin(q1) * v1 - a.l2 * s12 * (v1 + v2), -a.l2 * s12 * (v1 + v2), 0, 0, 0, 0, 0, 0, 0,
            0;
        ExpectMatrixNear(data.J(tip), j, 1e-12);
        ExpectMatrixNear(data.dJ(tip), dj, 1e-12);
        const Eigen::Isometry3d t
            = RotationZ(q1) * Translation(a.l1, 0, 0) * RotationZ(q2) * Translation(a.l2, 0, 0);
        ExpectMatrixNear(data.T(tip).matrix(), t.matrix(), 1e-12);
    }
}

// The axis "0 0 2" has length 2. Unless it is normalised, position 0.25 would move the carriage
// 0.5 and the mass matrix would read 12 instead of 3.
TEST(ModelClosedForms, SliderAlongAnAxisOfAnyLength)
{
    const std::string urdf = "<robot name=\"slider\"><link name=\"base\"/><link name=\"carriage\">"
        + Inertial("0.1 0 0", "0 0 0", 3.0, "0.01 0.01 0.01") + "</link>"
        + Joint("rail", "prismatic", "base", "carriage", "0 0 0", "0 0 2") + "</robot>";
    Multibody multibody(urdf, std::nullopt);
    MultibodyData data(multibody, Eigen::Vector3d(0, 0, -kG));
    data.Update({0.25}, {0.4});
    ExpectMatrixNear(data.M(), Eigen::MatrixXd::Constant(1, 1, 3.0), 1e-12);
    // Gravity along -z against a +z slide gives 3 · 9.81 = 29.43 N.
    ExpectMatrixNear(data.g(), Eigen::VectorXd::Constant(1, 3.0 * kG), 1e-12);
    ExpectMatrixNear(data.J(1), (Eigen::MatrixXd(6, 1) << 0, 0, 1, 0, 0, 0).finished(), 1e-12);
    ExpectMatrixNear(data.dJ(1), Eigen::MatrixXd::Zero(6, 1), 1e-12);
    ExpectMatrixNear(data.T(1).matrix(), Translation(0, 0, 0.25).matrix(), 1e-12);
}

// The tool of 0.8 kg hangs 0.1 beyond the flange, turned a quarter about x; its centre of mass lies 0.02
// along the tool's x axis, so 0.62 from the hinge axis, and its z inertia about the hinge axis is the
// tool's y inertia.
TEST(ModelClosedForms, ToolCountsAsABodyFixedToTheFlange)
{
    ToolBody tool;
    tool.mass = 0.8;
    tool.com = Eigen::Vector3d(0.02, 0, 0);
    tool.inertia = Eigen::Vector3d(0.001, 0.002, 0.003).asDiagonal();
    tool.frame = Translation(0.1, 0, 0) * Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX());
    Multibody multibody(PendulumUrdf(), tool);
    // The tool is appended as a further body named "tool", after every URDF body.
    EXPECT_EQ(multibody.body_names(), (std::vector<std::string>{"base", "arm", "flange", "tool"}));
    MultibodyData data(multibody, Eigen::Vector3d(0, -kG, 0));
    const double q = 0.9;
    data.Update({q}, {0.0});
    // 0.329 + 0.002 + 0.8 · 0.3844 = 0.63852 kg m².
    ExpectMatrixNear(
        data.M(), Eigen::MatrixXd::Constant(1, 1, kPendulumInertia + 0.002 + 0.8 * 0.62 * 0.62), 1e-12);
    // The moment grows from 0.85 to 0.85 + 0.496 = 1.346 kg m.
    ExpectMatrixNear(
        data.g(), Eigen::VectorXd::Constant(1, (kPendulumMoment + 0.8 * 0.62) * kG * std::cos(q)), 1e-12);
    // The tool's pose is the flange pose followed by tool.frame, so T(3) moves with the flange.
    ExpectMatrixNear(data.T(3).matrix(), (data.T(2) * tool.frame).matrix(), 1e-12);
}

// A point mass on a fixed side link half-way up the arm adds m Jv' Jv to the mass matrix and Jv' m (-gravity)
// to the gravity torques, Jv the linear rows of the side link's Jacobian.
TEST(ModelSideLinks, FixedSideLinkCountsInMassAndGravity)
{
    sim::ArmSimulator::Options options;
    options.serial = "Zerak4-1";
    const std::string bare = sim::ArmSimulator(options).urdf();
    std::string with_camera = bare;
    // 8 is the length of "</robot>". The camera has zero inertia, so it acts as a point mass at
    // its frame origin. Its rpy then changes neither M nor g.
    with_camera.replace(with_camera.find("</robot>"), 8,
        "<link name=\"camera\"><inertial><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/><mass value=\"0.7\"/>"
        "<inertia ixx=\"0\" ixy=\"0\" ixz=\"0\" iyy=\"0\" iyz=\"0\" izz=\"0\"/></inertial></link>"
        "<joint name=\"camera_mount\" type=\"fixed\"><parent link=\"link3\"/><child link=\"camera\"/>"
        "<origin xyz=\"0.05 0.02 0.1\" rpy=\"0.3 0 0\"/></joint></robot>");
    const Eigen::Vector3d gravity(0, 0, -kG);
    Multibody arm(bare, std::nullopt), arm_with_camera(with_camera, std::nullopt);
    MultibodyData data(arm, gravity), data_with_camera(arm_with_camera, gravity);
    const int camera = arm_with_camera.BodyIndex("camera");
    // Guards the index before J uses it.
    ASSERT_GE(camera, 0);
    const std::vector<double> q{0.3, -0.5, 0.2, 1.3, -0.4, 0.9, 0.7};
    // Zero rates keep velocity terms out, so only M and g are compared.
    const std::vector<double> qd(7, 0.0);
    data.Update(q, qd);
    data_with_camera.Update(q, qd);
    // The top three rows give the velocity of the camera frame's origin, which is where its 0.7 kg
    // sits.
    const Eigen::MatrixXd jv = data_with_camera.J(camera).topRows(3);
    ExpectMatrixNear(data_with_camera.M(), data.M() + 0.7 * jv.transpose() * jv, 1e-12);
    ExpectMatrixNear(data_with_camera.g(), data.g() + jv.transpose() * (0.7 * -gravity), 1e-12);
}

TEST(ModelRefusals, UrdfsThatTheModelCannotRepresent)
{
    // Every case reuses these three links, so only the joints differ between cases.
    const std::string link = "<link name=\"base\"/><link name=\"a\"/><link name=\"b\"/>";
    struct Case {
        std::string urdf;
        bool runtime; // std::runtime_error, else std::logic_error
        std::string message;
    };
    // The cases cover, in order: text that is not a URDF, a floating joint, a planar joint, a zero
    // axis, and two moving joints hanging off base.
    const std::vector<Case> cases{
        {"no robot here", true, "[varnik::oka::Model] Failed to parse robot model data from server"},
        {"<robot name=\"r\">" + link + Joint("free", "floating", "base", "a", "0 0 0")
                + Joint("j", "revolute", "a", "b", "0 0 0") + "</robot>",
            false,
            "[varnik::oka::Model] Unsupported joint type parsed from URDF: [floating] of joint [free]"},
        {"<robot name=\"r\">" + link + Joint("j", "revolute", "base", "a", "0 0 0")
                + Joint("sliding", "planar", "a", "b", "0 0 0") + "</robot>",
            false,
            "[varnik::oka::Model] Unsupported joint type parsed from URDF: [planar] of joint [sliding]"},
        {"<robot name=\"r\">" + link + Joint("j", "revolute", "base", "a", "0 0 0", "0 0 0")
                + Joint("k", "revolute", "a", "b", "0 0 0") + "</robot>",
            false, "[varnik::oka::Model] Joint [j] parsed from URDF has no axis"},
        {"<robot name=\"r\">" + link + Joint("a_joint", "revolute", "base", "a", "0 0 0")
                + Joint("b_joint", "revolute", "base", "b", "0 0 0") + "</robot>",
            false,
            "[varnik::oka::Model] Moving joints parsed from URDF do not form one chain: joint [b_joint] "
            "branches off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Construction alone must throw. The model is discarded at once.
        const auto build = [&] { Multibody multibody(c.urdf, std::nullopt); };
        if (c.runtime) {
            ExpectThrowExactly<std::runtime_error>(build, c.message);
        } else {
            ExpectThrowExactly<std::logic_error>(build, c.message);
        }
    }
    // Fixed side links may branch anywhere.
    EXPECT_NO_THROW(Multibody("<robot name=\"r\">" + link + Joint("a_joint", "revolute", "base", "a", "0 0 0")
            + Joint("b_joint", "fixed", "base", "b", "0 0 0") + "</robot>",
        std::nullopt));
}

TEST(ModelRefusals, ToolNeedsAFlangeAndItsOwnName)
{
    const ToolBody tool;
    // The two-link URDF has no link named flange, so the tool has nothing to attach to.
    ExpectThrowExactly<std::logic_error>([&] { Multibody multibody(TwoLink().Urdf(), tool); },
        "[varnik::oka::Model] Body [flange] to fix the tool model to does not exist");
    std::string urdf = PendulumUrdf();
    // A link named "tool" hanging off the flange collides with the name given to the tool body.
    urdf.replace(urdf.find("</robot>"), 8,
        "<link name=\"tool\"/><joint name=\"t\" type=\"fixed\"><parent link=\"flange\"/><child "
        "link=\"tool\"/>"
        "</joint></robot>");
    ExpectThrowExactly<std::logic_error>([&] { Multibody multibody(urdf, tool); },
        "[varnik::oka::Model] Body [tool] for the tool model already exists in URDF");
}

// ----- Properties on the simulated arm's URDF -------------------------------------------------------------

struct ArmCase {
    // Number of joints beyond the seven of the bare arm. SetUp checks that the model has 7 + dof_e
    // joints.
    int dof_e;
    bool with_tool;
};

class ModelProperties : public testing::TestWithParam<ArmCase> {
protected:
    // multibody_ is declared before data_, so it is built first here and destroyed last.
    void SetUp() override
    {
        sim::ArmSimulator::Options options;
        options.serial = "Zerak4-1";
        options.dof_e = GetParam().dof_e;
        const std::string urdf = sim::ArmSimulator(options).urdf();
        std::optional<ToolBody> tool;
        if (GetParam().with_tool) {
            tool.emplace();
            tool->mass = 1.2;
            tool->com = Eigen::Vector3d(0.01, -0.02, 0.04);
            // Non-zero products of inertia, together with the skewed frame below, test rotated
            // inertias that the diagonal-only helpers cannot produce.
            tool->inertia << 0.004, 0.0005, 0.0002, 0.0005, 0.003, -0.0001, 0.0002, -0.0001, 0.002;
            tool->frame = Translation(0.01, 0.0, 0.12)
                * Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized());
        }
        multibody_.emplace(urdf, tool);
        data_.emplace(*multibody_, Eigen::Vector3d(0, 0, -kG));
        dof_ = multibody_->dof();
        // A failed ASSERT here skips the test body.
        ASSERT_EQ(dof_, static_cast<std::size_t>(7 + GetParam().dof_e));
    }

    // Random joint states, the same in every run.
    std::vector<std::pair<std::vector<double>, std::vector<double>>> States(int count) const
    {
        // The fixed seed makes every call return the same sequence. States(3) is therefore the
        // first three states of States(5). q and qd are drawn alternately, joint by joint.
        std::mt19937 random(12345);
        std::uniform_real_distribution<double> position(-2.0, 2.0), velocity(-1.5, 1.5);
        std::vector<std::pair<std::vector<double>, std::vector<double>>> states;
        for (int i = 0; i < count; ++i) {
            std::vector<double> q(dof_), qd(dof_);
            for (std::size_t k = 0; k < dof_; ++k) {
                q[k] = position(random);
                qd[k] = velocity(random);
            }
            states.emplace_back(q, qd);
        }
        return states;
    }

    // q + step * qd
    std::vector<double> Along(const std::vector<double>& q, const std::vector<double>& qd, double step) const
    {
        std::vector<double> out(q);
        for (std::size_t k = 0; k < dof_; ++k) {
            out[k] += step * qd[k];
        }
        return out;
    }

    std::optional<Multibody> multibody_;
    std::optional<MultibodyData> data_;
    std::size_t dof_ = 0;
};

// Mdot - 2C must be skew-symmetric, so n + nᵀ is zero up to the O(step²) error of the central
// difference.
TEST_P(ModelProperties, CoriolisMatrixTimesVelocitiesIsTheCoriolisTorqueAndKeepsThePassivity)
{
    constexpr double kStep = 1e-6;
    for (const auto& [q, qd] : States(5)) {
        data_->Update(q, qd);
        // Copied before the shifted Updates below overwrite the data.
        const Eigen::MatrixXd c_matrix = data_->C();
        // Views qd in place as an Eigen vector of length dof_.
        const Eigen::Map<const Eigen::VectorXd> velocities(qd.data(), static_cast<Eigen::Index>(dof_));
        // The C under test must reproduce c exactly, not just any matrix with the same product.
        ExpectMatrixNear(c_matrix * velocities, data_->c(), 1e-10);

        data_->Update(Along(q, qd, kStep), qd);
        const Eigen::MatrixXd ahead = data_->M();
        data_->Update(Along(q, qd, -kStep), qd);
        const Eigen::MatrixXd behind = data_->M();
        // The central difference of M along qd approximates Mdot.
        const Eigen::MatrixXd n = (ahead - behind) / (2 * kStep) - 2 * c_matrix;
        ExpectMatrixNear(n + n.transpose(), Eigen::MatrixXd::Zero(n.rows(), n.cols()), 1e-6);
    }
}

TEST_P(ModelProperties, JacobianDerivativeIsTheRateOfTheJacobianForEveryBody)
{
    constexpr double kStep = 1e-6;
    for (const auto& [q, qd] : States(3)) {
        for (std::size_t body = 0; body < multibody_->bodies().size(); ++body) {
            SCOPED_TRACE(multibody_->body_names()[body]);
            const int b = static_cast<int>(body);
            // dJ is read at q before the shifted Updates replace the state.
            data_->Update(q, qd);
            const Eigen::MatrixXd dj = data_->dJ(b);
            data_->Update(Along(q, qd, kStep), qd);
            const Eigen::MatrixXd ahead = data_->J(b);
            data_->Update(Along(q, qd, -kStep), qd);
            const Eigen::MatrixXd behind = data_->J(b);
            // Both sides are time derivatives, since J is differenced along the velocity.
            ExpectMatrixNear(dj, (ahead - behind) / (2 * kStep), 1e-7);
        }
    }
}

// The Jacobian maps joint rates to the body's motion: the rate of its frame's origin and its rotation.
TEST_P(ModelProperties, JacobianIsTheRateOfEveryBodyFrame)
{
    constexpr double kStep = 1e-6;
    for (const auto& [q, qd] : States(3)) {
        for (std::size_t body = 0; body < multibody_->bodies().size(); ++body) {
            SCOPED_TRACE(multibody_->body_names()[body]);
            const int b = static_cast<int>(body);
            data_->Update(q, qd);
            const Eigen::VectorXd twist
                = data_->J(b) * Eigen::Map<const Eigen::VectorXd>(qd.data(), static_cast<Eigen::Index>(dof_));
            data_->Update(Along(q, qd, kStep), qd);
            const Eigen::Isometry3d ahead = data_->T(b);
            data_->Update(Along(q, qd, -kStep), qd);
            const Eigen::Isometry3d behind = data_->T(b);
            const Eigen::Vector3d linear = (ahead.translation() - behind.translation()) / (2 * kStep);
            // ahead·behindᵀ is the rotation from one frame to the other, expressed in world axes.
            // The angular rows are therefore checked in the world frame.
            const Eigen::AngleAxisd turn(ahead.linear() * behind.linear().transpose());
            // Dividing the small turn angle by 2·step gives the angular rate about its axis.
            const Eigen::Vector3d angular = turn.axis() * turn.angle() / (2 * kStep);
            ExpectMatrixNear(twist.head<3>(), linear, 1e-7);
            ExpectMatrixNear(twist.tail<3>(), angular, 1e-7);
        }
    }
}

// Inverse dynamics (Newton-Euler) against the model's mass matrix (composite bodies): unit accelerations
// without gravity and velocity give it column by column.
TEST_P(ModelProperties, MassMatrixAgreesWithInverseDynamicsColumnByColumn)
{
    const auto n = static_cast<unsigned>(dof_);
    // Runs on the model's own chain, so the tool must be part of that chain for the WithTool cases
    // to agree.
    KDL::ChainIdSolver_RNE without_gravity(multibody_->chain(), KDL::Vector::Zero());
    // One zero external wrench per segment.
    const KDL::Wrenches no_wrenches(multibody_->chain().getNrOfSegments(), KDL::Wrench::Zero());
    for (const auto& [q, qd] : States(3)) {
        data_->Update(q, qd);
        // zero serves as the joint velocity, so the torques equal M times the acceleration with no
        // velocity terms.
        KDL::JntArray kq(n), zero(n), torques(n);
        for (unsigned k = 0; k < n; ++k) {
            kq(k) = q[k];
        }
        const Eigen::MatrixXd m = data_->M();
        for (unsigned k = 0; k < n; ++k) {
            KDL::JntArray unit(n);
            // With acceleration e_k and no gravity or velocity, the torques are column k of M.
            unit(k) = 1.0;
            // A return of 0 means the solver succeeded.
            ASSERT_EQ(without_gravity.CartToJnt(kq, zero, unit, no_wrenches, torques), 0);
            ExpectMatrixNear(torques.data, m.col(k), 1e-10);
        }
    }
}

// Yields the suffixes ExternalAxes0, ExternalAxes0WithTool and ExternalAxes1WithTool. These must
// stay distinct and alphanumeric for the test names to be valid.
INSTANTIATE_TEST_SUITE_P(SimulatedArm, ModelProperties,
    testing::Values(ArmCase{0, false}, ArmCase{0, true}, ArmCase{1, true}),
    [](const testing::TestParamInfo<ArmCase>& param_info) {
        return "ExternalAxes" + std::to_string(param_info.param.dof_e)
            + (param_info.param.with_tool ? "WithTool" : "");
    });

} // namespace
} // namespace varnik::oka
