/*
 * Exercises QelFrame, a rigid transform kept as a translation and a rotation matrix, through its
 * conversions between a scalar-first quaternion, a seven-element pose, a 4x4 homogeneous matrix
 * and ZYX Euler angles. It also covers a second set of user Euler angles in degrees that the frame
 * stores alongside the rotation. Rot and Trans read results back out of getHomo, Pose builds the
 * translation-then-quaternion vector the pose setters take, and RandomFrame feeds unnormalised
 * Gaussian poses through setPoseVec. Exact cases pin signed zeros, half turns and tolerance
 * boundaries, while seeded random loops check round trips, composition, inversion, distances,
 * differences and velocities to about 1e-12.
 */
#include "varnik/base/qel_frame.h"

#include "varnik/base/math_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using varnik::base::QelFrame;

constexpr double kPi = 3.141592653589793;
// Degrees per radian: the tests multiply radian angles by kDeg to get the degrees the user-angle
// getters report, and 150 / kDeg is 150 degrees in radians.
constexpr double kDeg = 57.29577951308232;
// A quiet NaN, used both as setter input that must be refused and to show that a NaN anywhere
// makes frame comparisons fail.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Vector7d = Eigen::Matrix<double, 7, 1>;

// Both helpers slice the homogeneous matrix, so every check made through them sees what getHomo
// reports.
Eigen::Matrix3d Rot(const QelFrame& f) { return f.getHomo().topLeftCorner<3, 3>(); }
Eigen::Vector3d Trans(const QelFrame& f) { return f.getHomo().topRightCorner<3, 1>(); }

// The order is translation x, y, z followed by the quaternion with w first, the same scalar-first
// layout getQuatVec uses, so the identity pose is Pose(0, 0, 0, 1, 0, 0, 0).
Vector7d Pose(double x, double y, double z, double w, double qx, double qy, double qz)
{
    Vector7d p;
    p << x, y, z, w, qx, qy, qz;
    return p;
}

// -30 degrees about z, built exactly with +0.0 outside the z block.
Eigen::Matrix3d MinusThirtyAboutZ()
{
    const double c = std::cos(kPi / 6);
    Eigen::Matrix3d r;
    // Filled row by row as (c, 0.5, 0), (-0.5, c, 0), (0, 0, 1): the z-rotation layout with cos =
    // c and sin = -0.5, where the literal zeros give the exact signs the Euler tests below depend
    // on.
    r << c, 0.5, 0.0, -0.5, c, 0.0, 0.0, 0.0, 1.0;
    return r;
}

// The seven draws are not normalised, so every random frame also passes through setPoseVec's
// normalisation; the generator is passed in so that a fixed seed reproduces the same frames.
QelFrame RandomFrame(std::mt19937& rng)
{
    std::normal_distribution<double> g;
    QelFrame f;
    f.setPoseVec(Pose(g(rng), g(rng), g(rng), g(rng), g(rng), g(rng), g(rng)));
    return f;
}

::testing::AssertionResult SameOrientation(const Eigen::Vector4d& a, const Eigen::Vector4d& b, double tol)
{
    // Passes when the distance is at most tol, inclusive. On failure the message prints both
    // quaternions and the distance, so the failing iteration of a random loop can be read off.
    const double d = varnik::base::_ComputeQuatDistanceVec(a, b);
    if (d <= tol) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << a.transpose() << " vs " << b.transpose() << ", distance " << d;
}

TEST(QelFrameTest, DefaultFrameConversions)
{
    QelFrame f;
    EXPECT_EQ(f.getQuatVec(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(f.getPoseVec(), Pose(0, 0, 0, 1, 0, 0, 0));
    EXPECT_EQ(f.getHomo(), Eigen::Matrix4d::Identity());
    const Eigen::Vector3d euler = f.getEulerAngleZYX();
    EXPECT_EQ(euler, Eigen::Vector3d::Zero());
    // EXPECT_EQ cannot tell -0.0 from 0.0, so signbit pins that only the middle angle comes out as
    // negative zero.
    EXPECT_FALSE(std::signbit(euler[0]));
    EXPECT_TRUE(std::signbit(euler[1])); // atan2(-0.0, 1)
    EXPECT_FALSE(std::signbit(euler[2]));
    const Eigen::Vector3d user = f.getUserEulerAngleZYX();
    EXPECT_EQ(user, Eigen::Vector3d::Zero());
    // The user angles of a default frame carry the same -0.0 in the middle, which is why str
    // prints "-0" in both angle blocks.
    EXPECT_TRUE(std::signbit(user[1]));
    const Eigen::Quaterniond q = f.getQuat();
    // coeffs() is Eigen's x, y, z, w storage, unlike getQuatVec's w-first vector.
    EXPECT_EQ(q.coeffs(), Eigen::Quaterniond::Identity().coeffs());
}

TEST(QelFrameTest, StrOfDefaultFrame)
{
    // The text starts with a newline and has none at the end. Each matrix or vector follows its
    // label on its own lines, and the angle column is padded so " 0" and "-0" line up.
    EXPECT_EQ(QelFrame().str(),
        "\ntranslation = 0 0 0\n"
        "rotation = \n1 0 0\n0 1 0\n0 0 1\n"
        "EulerAngleFromRot (rad) = \n 0\n-0\n 0\n"
        "UserEulerAngle (deg) = \n 0\n-0\n 0");
}

TEST(QelFrameTest, StrShowsTheRotationsAnglesNotTheStoredOnes)
{
    QelFrame f;
    f.setUserEulerAngleZYX(-30, 0, 0);
    // str reports angles recomputed from R rather than the stored user angles: (-30, 0, 0) goes in
    // and an equivalent triple starting with 150 comes out.
    const std::string s = f.str();
    // Built through quaternions, this R carries +0.0 where the exact one has -0.0, hence +180 twice.
    const std::string tail = "\nUserEulerAngle (deg) = \n150\n180\n180";
    // ASSERT_GE keeps substr from throwing std::out_of_range when the text is shorter than the
    // expected tail.
    ASSERT_GE(s.size(), tail.size());
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail) << s;
}

TEST(QelFrameTest, EulerAnglesOfMinusThirtyAboutZ)
{
    // The exact matrix decomposes to (150 deg, -pi, pi) rather than (-30 deg, 0, 0). Both describe
    // the same rotation, and the first angle stays non-negative, as the random test below also
    // requires.
    const QelFrame f(Eigen::Vector3d::Zero(), MinusThirtyAboutZ());
    const Eigen::Vector3d e = f.getEulerAngleZYX();
    EXPECT_NEAR(e[0], 150 / kDeg, 1e-15);
    // Exact equality: the two half-turn angles must land on -pi and +pi themselves, with signs set
    // by the signed zeros of this exact matrix.
    EXPECT_EQ(e[1], -kPi);
    EXPECT_EQ(e[2], kPi);

    // Setting the decomposed angles back must rebuild the original matrix to 1e-15, and
    // setEulerAngleZYX also stores them as user angles converted to degrees.
    QelFrame back;
    back.setEulerAngleZYX(e[0], e[1], e[2]);
    EXPECT_TRUE(Rot(back).isApprox(MinusThirtyAboutZ(), 1e-15)) << Rot(back);
    EXPECT_TRUE(back.getUserEulerAngleZYX().isApprox(e * kDeg));
}

TEST(QelFrameTest, EulerAnglesRoundTripThroughTheirRotation)
{
    std::mt19937 rng(5);
    for (int i = 0; i < 300; ++i) {
        const QelFrame f = RandomFrame(rng);
        const Eigen::Vector3d e = f.getEulerAngleZYX();
        // Across all 300 samples the first angle stays within [0, pi].
        EXPECT_GE(e[0], 0.0);
        EXPECT_LE(e[0], kPi);
        QelFrame g;
        g.setEulerAngleZYX(e[0], e[1], e[2]);
        // The frames are compared as matrices, not angles, because several angle triples give one
        // rotation.
        EXPECT_TRUE(Rot(g).isApprox(Rot(f), 1e-12)) << Rot(f) << "\n" << Rot(g);
    }
}

// The diagonal rotation matrices are the identity and the half turns about x, y and z. For
// example, diag(1, -1, -1) turns 180 degrees about x and must give exactly (0, 1, 0, 0), with the
// sign and the zeros exact.
TEST(QelFrameTest, QuaternionOfHalfTurns)
{
    const struct {
        Eigen::Vector3d diagonal;
        Eigen::Vector4d quat;
    } cases[] = {
        {{1, 1, 1}, {1, 0, 0, 0}},
        {{1, -1, -1}, {0, 1, 0, 0}},
        {{-1, 1, -1}, {0, 0, 1, 0}},
        {{-1, -1, 1}, {0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        const QelFrame f(Eigen::Vector3d(1, 2, 3), c.diagonal.asDiagonal().toDenseMatrix());
        EXPECT_EQ(f.getQuatVec(), c.quat) << c.diagonal.transpose();
        Vector7d pose;
        pose << 1, 2, 3, c.quat;
        EXPECT_EQ(f.getPoseVec(), pose);
    }
}

TEST(QelFrameTest, QuaternionToMatrixToQuaternionRoundTrips)
{
    std::mt19937 rng(9);
    std::normal_distribution<double> g;
    for (int i = 0; i < 500; ++i) {
        // Normalising four independent Gaussians gives a random unit quaternion spread evenly over
        // all orientations.
        const Eigen::Vector4d q = Eigen::Vector4d(g(rng), g(rng), g(rng), g(rng)).normalized();
        QelFrame f;
        f.setRotVec(q);
        // The quaternion is compared through the distance helper rather than element by element,
        // since it comes back from the matrix with rounding.
        EXPECT_TRUE(SameOrientation(f.getQuatVec(), q, 1e-12));
        // Together the two checks require a proper rotation: orthonormal columns and determinant
        // +1, not a reflection.
        EXPECT_TRUE((Rot(f) * Rot(f).transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-12));
        EXPECT_NEAR(Rot(f).determinant(), 1.0, 1e-12);
        // The matrix is the one Eigen builds for the same unit quaternion.
        EXPECT_TRUE(Rot(f).isApprox(Eigen::Quaterniond(q[0], q[1], q[2], q[3]).toRotationMatrix(), 1e-12));
    }
}

TEST(QelFrameTest, SetPoseVecNormalisesTheQuaternion)
{
    // h is each non-zero entry of a unit quaternion with two equal entries, such as (1, 1, 0, 0) /
    // sqrt(2).
    const double h = std::sqrt(0.5);
    // The cases cover a unit input, a pure scale, a non-unit turn about x, entries of 1e-200 whose
    // squares underflow to zero in double, and an entry of -3e300 whose square overflows to
    // infinity. All must still normalise; the last expected value is written with a positive sign
    // and checked only through SameOrientation.
    const struct {
        Vector7d pose;
        Eigen::Vector4d unit_quat;
    } cases[] = {
        {Pose(1, 2, 3, 1, 0, 0, 0), {1, 0, 0, 0}},
        {Pose(0, 0, 0, 2, 0, 0, 0), {1, 0, 0, 0}},
        {Pose(-1, 0, 5, 1, 1, 0, 0), {h, h, 0, 0}}, // non-unit: normalised, R stays a rotation
        {Pose(0, 0, 0, 1e-200, 0, 1e-200, 0), {h, 0, h, 0}}, // tiny but non-zero
        {Pose(0, 0, 0, 0, 0, 0, -3e300), {0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        QelFrame f;
        f.setPoseVec(c.pose);
        // The translation must pass through bit for bit; only the quaternion is rescaled.
        EXPECT_EQ(Trans(f), c.pose.head<3>());
        EXPECT_TRUE(SameOrientation(f.getQuatVec(), c.unit_quat, 1e-15)) << c.pose.transpose();
        EXPECT_TRUE((Rot(f) * Rot(f).transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-15)) << Rot(f);
        QelFrame g;
        // setRotVec on the same four components must give the identical matrix, bit for bit, while
        // leaving the translation at zero.
        g.setRotVec(c.pose.tail<4>());
        EXPECT_EQ(Rot(g), Rot(f));
        EXPECT_EQ(Trans(g), Eigen::Vector3d::Zero());
    }
    // Pose(1, 1, 1, 0, 0, 1, 0) is a half turn about y; after setPoseVec the user angles must
    // equal that rotation's angles in degrees.
    QelFrame f;
    f.setPoseVec(Pose(1, 1, 1, 0, 0, 1, 0));
    EXPECT_TRUE(f.getUserEulerAngleZYX().isApprox(f.getEulerAngleZYX() * kDeg));
}

TEST(QelFrameTest, ZeroOrNonFiniteQuaternionIsRefusedAndChangesNothing)
{
    const double inf = std::numeric_limits<double>::infinity();
    const Eigen::Vector4d bad[] = {{0, 0, 0, 0}, {kNaN, 0, 0, 0}, {1, inf, 0, 0}};
    // Zero, NaN and infinite quaternions must each make both setters throw std::invalid_argument.
    for (const auto& q : bad) {
        QelFrame f;
        f.setUserEulerAngleZYX(10, 20, 30);
        // The user angles are set before the pose, so before holds non-default state in every part
        // that == compares.
        f.setPoseVec(Pose(1, 2, 3, 1, 0, 0, 0));
        const QelFrame before = f;
        Vector7d pose;
        // The translation 7, 8, 9 differs from the stored one, so a translation written before the
        // throw would break the equality check below.
        pose << 7, 8, 9, q;
        EXPECT_THROW(f.setPoseVec(pose), std::invalid_argument) << q.transpose();
        EXPECT_THROW(f.setRotVec(q), std::invalid_argument) << q.transpose();
        // == compares user angles too, so this also shows that the refused calls left them
        // untouched.
        EXPECT_TRUE(f == before);
    }
}

TEST(QelFrameTest, AxisAngleRotation)
{
    QelFrame f;
    // The vector's direction is the axis and its length the angle: (0, 0, pi/2) is a quarter turn
    // about z, taking x to y.
    f.setAxisAngleRotation(Eigen::Vector3d(0, 0, kPi / 2));
    Eigen::Matrix3d rz;
    rz << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    EXPECT_TRUE(Rot(f).isApprox(rz, 1e-15));
    const Eigen::Vector3d v(0.3, -1.1, 0.7);
    f.setAxisAngleRotation(v);
    EXPECT_TRUE(Rot(f).isApprox(Eigen::AngleAxisd(v.norm(), v.normalized()).toRotationMatrix(), 1e-15));
    // A zero vector has no axis to normalise, yet it must give exactly the identity.
    f.setAxisAngleRotation(Eigen::Vector3d::Zero());
    EXPECT_EQ(Rot(f), Eigen::Matrix3d::Identity());
}

TEST(QelFrameTest, AxisAngleRotationForgetsThePreviousUserAngles)
{
    QelFrame f;
    f.setUserEulerAngleZYX(10, 20, 30);
    // setAxisAngleRotation replaces the stored user angles with the new rotation's own, so (10,
    // 20, 30) is gone and a quarter turn about z reads (90, 0, 0).
    f.setAxisAngleRotation(Eigen::Vector3d(0, 0, kPi / 2));
    EXPECT_TRUE(f.getUserEulerAngleZYX().isApprox(Eigen::Vector3d(90, 0, 0), 1e-12))
        << f.getUserEulerAngleZYX();
    f.setUserEulerAngleZYX(10, 20, 30);
    f.setAxisAngleRotation(Eigen::Vector3d::Zero());
    EXPECT_EQ(f.getUserEulerAngleZYX(), f.getEulerAngleZYX() * kDeg);
}

TEST(QelFrameTest, UserAnglesKeepTheCallersRepresentation)
{
    QelFrame f;
    f.setUserEulerAngleZYX(-30, 0, 0);
    EXPECT_EQ(f.getUserEulerAngleZYX(), Eigen::Vector3d(-30, 0, 0));
    EXPECT_TRUE(Rot(f).isApprox(MinusThirtyAboutZ(), 1e-15));
    // Radians go in and degrees are stored: the user angles are the given radians times kDeg, the
    // same product the test computes, so exact equality holds.
    f.setEulerAngleZYX(-kPi / 6, 0, 0);
    EXPECT_EQ(f.getUserEulerAngleZYX(), Eigen::Vector3d(-kPi / 6 * kDeg, 0, 0));
    f.orthonormalizeRotationMatrix(); // same rotation, so the angles stay
    EXPECT_EQ(f.getUserEulerAngleZYX(), Eigen::Vector3d(-kPi / 6 * kDeg, 0, 0));
    // updateUserEulerAngle recomputes the user angles from the rotation, which moves them to the
    // 150 degree branch.
    f.updateUserEulerAngle();
    EXPECT_NEAR(f.getUserEulerAngleZYX()[0], 150, 1e-12);
    // A frame built from a rotation reports that rotation's angles.
    QelFrame g(Eigen::Vector3d(1, 2, 3), MinusThirtyAboutZ());
    EXPECT_EQ(g.getUserEulerAngleZYX(), g.getEulerAngleZYX() * kDeg);
}

TEST(QelFrameTest, EqualityCopyAndClear)
{
    QelFrame a;
    a.setUserEulerAngleZYX(-30, 0, 0);
    const QelFrame b(Trans(a), Rot(a)); // same R and t, user angles (150, -180, 180)
    // == includes the user angles: a and b share R and t, but a keeps (-30, 0, 0), so they differ.
    EXPECT_FALSE(a == b);
    QelFrame c = a;
    EXPECT_TRUE(c == a);
    c = b;
    EXPECT_TRUE(c == b);
    // Assigning c to itself through a reference must leave it equal to b.
    const QelFrame& self = c;
    c = self;
    EXPECT_TRUE(c == b);
    // After clear the frame must equal a default one under ==, so translation, rotation and user
    // angles are all reset.
    c.clear();
    EXPECT_TRUE(c == QelFrame());
    QelFrame nan_frame;
    // A NaN user angle makes a frame unequal even to itself, so == compares the angle values with
    // floating-point equality.
    nan_frame.setUserEulerAngleZYX(kNaN, 0, 0);
    EXPECT_FALSE(nan_frame == nan_frame);
}

TEST(QelFrameTest, ComposeWithInverseGivesIdentity)
{
    std::mt19937 rng(13);
    for (int i = 0; i < 200; ++i) {
        const QelFrame f = RandomFrame(rng);
        const QelFrame g = RandomFrame(rng);
        for (const QelFrame& id : {f * f.inverse(), f.inverse() * f}) {
            EXPECT_TRUE(id.getHomo().isApprox(Eigen::Matrix4d::Identity(), 1e-12)) << id.getHomo();
        }
        // Composition matches the product of the homogeneous matrices, with f applied after g.
        EXPECT_TRUE((f * g).getHomo().isApprox(f.getHomo() * g.getHomo(), 1e-12));
        const Eigen::Vector3d p(0.5, -2, 1);
        // Applying a frame to a point gives R p + t, and applying a composed frame must equal
        // applying g and then f.
        EXPECT_TRUE(((f * g) * p).isApprox(f * (g * p), 1e-12));
        EXPECT_TRUE((f.inverse() * (f * p)).isApprox(p, 1e-12));
    }
}

TEST(QelFrameTest, ComposedAndInvertedFramesReportTheirRotationsAngles)
{
    QelFrame f;
    f.setUserEulerAngleZYX(-30, 0, 0);
    QelFrame g;
    g.setUserEulerAngleZYX(0, 0, 45);
    // Composed and inverted frames take their user angles from their own rotation, not from the
    // operands' stored user angles.
    for (QelFrame h : {f * g, f.inverse(), g.inverse()}) {
        EXPECT_EQ(h.getUserEulerAngleZYX(), h.getEulerAngleZYX() * kDeg);
    }
}

TEST(QelFrameTest, PosDistance)
{
    QelFrame a;
    a.setPoseVec(Pose(1, 2, 3, 1, 0, 0, 0));
    QelFrame b;
    b.setPoseVec(Pose(4, 6, 3, 0, 1, 0, 0));
    // Only translation counts: (1, 2, 3) to (4, 6, 3) is a 3-4-5 triangle, so the distance is
    // exactly 5 both ways, even though b is turned half about x.
    EXPECT_EQ(a.computePosDistance(b), 5.0);
    EXPECT_EQ(b.computePosDistance(a), 5.0);
}

TEST(QelFrameTest, EulerAngleDistanceWrapsSymmetrically)
{
    QelFrame a;
    a.setEulerAngleZYX(0, 0, -3.0);
    QelFrame b;
    b.setEulerAngleZYX(0, 0, 3.0);
    // Raw difference +6 wraps to 6 - 2pi, raw -6 to 2pi - 6: the same turn, seen from either end.
    EXPECT_NEAR(a.computeEulerAngleDistance(b)[2], -0.28318530717958623, 1e-12);
    // The raw difference is the other frame's angle minus this one's. From a it is 3 - (-3) = 6 >
    // pi, which wraps by -2pi to about -0.283; from b it is -6, which wraps by +2pi to +0.283.
    EXPECT_NEAR(b.computeEulerAngleDistance(a)[2], 0.28318530717958623, 1e-12);
    // Exactly pi is left alone.
    const QelFrame id;
    // diag(1, -1, -1) is a half turn about x whose third angle is pi, so the difference from the
    // identity is exactly pi and is kept: the wrapped range is closed at both ends.
    const QelFrame half(Eigen::Vector3d::Zero(), Eigen::Vector3d(1, -1, -1).asDiagonal().toDenseMatrix());
    EXPECT_EQ(id.computeEulerAngleDistance(half)[2], kPi);
    EXPECT_EQ(half.computeEulerAngleDistance(id)[2], -kPi);

    std::mt19937 rng(17);
    for (int i = 0; i < 300; ++i) {
        const QelFrame f = RandomFrame(rng);
        const QelFrame g = RandomFrame(rng);
        const Eigen::Vector3d d = f.computeEulerAngleDistance(g);
        // Every component stays within [-pi, pi], and swapping the frames only flips the sign.
        EXPECT_TRUE((d.array().abs() <= kPi).all()) << d.transpose();
        EXPECT_TRUE(d.isApprox(-g.computeEulerAngleDistance(f), 1e-12)) << d.transpose();
    }
}

TEST(QelFrameTest, IsEqualTolerances)
{
    QelFrame a;
    a.setPoseVec(Pose(0, 0, 0, 1, 0, 0, 0));
    QelFrame b;
    b.setPoseVec(Pose(3, 4, 0, 1, 0, 0, 0));
    QelFrame turned;
    // The quaternion (cos 0.05, 0, 0, sin 0.05) is a 0.1 rad turn about z at b's position.
    turned.setPoseVec(Pose(3, 4, 0, std::cos(0.05), 0, 0, std::sin(0.05)));
    // e is the orientation gap measured by the shared distance helper; the cases below put the
    // tolerance at e and one step below it.
    const double e = varnik::base::_ComputeQuatDistanceVec(b.getQuatVec(), turned.getQuatVec());
    QelFrame negated;
    // A scalar part of -1 is the same rotation as the identity, and with zero tolerance a must
    // still count as equal to it.
    negated.setRotVec(Eigen::Vector4d(-1, 0, 0, 0));
    QelFrame nan_position;
    nan_position.setPoseVec(Pose(kNaN, 0, 0, 1, 0, 0, 0));
    // The constructor takes a NaN matrix without throwing, unlike the quaternion setters.
    const QelFrame nan_rotation(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Constant(kNaN));

    // The cases hold references to the named frames above, which live until the end of the test.
    // Tolerances are inclusive: a gap of exactly 5 or e passes and one ulp less fails, while NaN
    // in position or rotation fails even with a tolerance of 1e300.
    const struct {
        const char* name;
        const QelFrame& x;
        const QelFrame& y;
        double pos_tol, ori_tol;
        bool equal;
    } cases[] = {
        {"distance at the tolerance", a, b, 5.0, 0.0, true},
        {"one ulp below", a, b, std::nextafter(5.0, 0.0), 1.0, false},
        {"same rotation, zero tolerance", b, b, 0.0, 0.0, true},
        {"orientation at the tolerance", b, turned, 0.0, e, true},
        {"orientation just outside", b, turned, 0.0, std::nextafter(e, 0.0), false},
        {"q and -q", a, negated, 0.0, 0.0, true},
        {"NaN position", a, nan_position, 1e300, 1e300, false},
        {"NaN rotation", a, nan_rotation, 1e300, 1e300, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.x.isEqual(c.y, c.pos_tol, c.ori_tol), c.equal) << c.name;
    }
}

TEST(QelFrameTest, DifferenceOperator)
{
    QelFrame a;
    QelFrame b;
    b.setPoseVec(Pose(1, 0, 0, std::cos(0.25), 0, 0, std::sin(0.25)));
    Vector6d expected;
    // For a - b, the translation part is a's minus b's, (-1, 0, 0), and the rotation part is the
    // rotation vector from a to b, 0.5 about z.
    expected << -1, 0, 0, 0, 0, 0.5;
    EXPECT_TRUE((a - b).isApprox(expected, 1e-15)) << (a - b).transpose();

    // The rotation part turns this orientation into the other's, about a world-frame axis.
    std::mt19937 rng(19);
    for (int i = 0; i < 200; ++i) {
        const QelFrame f = RandomFrame(rng);
        const QelFrame g = RandomFrame(rng);
        const Vector6d d = f - g;
        EXPECT_TRUE(d.head<3>().isApprox(Trans(f) - Trans(g)));
        const Eigen::Vector3d r = d.tail<3>();
        // The rotation vector never exceeds a half turn, so it always takes the shorter way round.
        EXPECT_LE(r.norm(), kPi + 1e-12);
        // Left-multiplying takes the axis in world coordinates: turning f by r gives g.
        const Eigen::Matrix3d turn = Eigen::AngleAxisd(r.norm(), r.normalized()).toRotationMatrix();
        EXPECT_TRUE((turn * Rot(f)).isApprox(Rot(g), 1e-10)) << r.transpose();
    }
}

TEST(QelFrameTest, RelativeVelocity)
{
    QelFrame a;
    QelFrame b;
    // b is 1 along x from a and turned 0.2 rad about z. Over dt = 0.5 that gives a linear part of
    // -1 / 0.5 = -2 and an angular part of 0.2 / 0.5 = 0.4.
    b.setPoseVec(Pose(1, 0, 0, std::cos(0.1), 0, 0, std::sin(0.1)));
    Vector6d expected;
    expected << -2, 0, 0, 0, 0, 0.4;
    EXPECT_TRUE(a.computeRelativeVelocity(b, 0.5).isApprox(expected, 1e-14));

    // Both parts are expressed in this frame's axes.
    std::mt19937 rng(23);
    for (int i = 0; i < 200; ++i) {
        const QelFrame f = RandomFrame(rng);
        const QelFrame g = RandomFrame(rng);
        const double dt = 0.02;
        const Vector6d v = f.computeRelativeVelocity(g, dt);
        // The linear part times dt, rotated by R_f, equals t_f - t_g: it is this position minus
        // the other, divided by dt and expressed in f's axes.
        EXPECT_TRUE((Rot(f) * v.head<3>() * dt).isApprox(Trans(f) - Trans(g), 1e-10));
        const Eigen::Vector3d w = v.tail<3>() * dt;
        const Eigen::Matrix3d turn = Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix();
        // Right-multiplying applies the turn in f's own axes, unlike operator-, whose turn is
        // about a world axis.
        EXPECT_TRUE((Rot(f) * turn).isApprox(Rot(g), 1e-10)) << w.transpose();
    }
}

TEST(QelFrameTest, RelativeVelocityRefusesNonPositiveTimeStep)
{
    const QelFrame a;
    const QelFrame b;
    // -0.0 compares equal to 0.0 and NaN fails every ordered comparison, so both are listed to pin
    // that each is refused along with plain zero and negatives.
    for (double dt : {0.0, -0.0, -0.01, kNaN}) {
        EXPECT_THROW(a.computeRelativeVelocity(b, dt), std::invalid_argument) << dt;
    }
}

TEST(QelFrameTest, OrthonormalizeIsGramSchmidtOnColumns)
{
    Eigen::Matrix3d skewed;
    // This matrix is close to a rotation, but its columns are neither unit length nor orthogonal.
    skewed << 1.0, 0.02, -0.01, 0.01, 0.98, 0.03, -0.02, 0.01, 1.01;
    Eigen::Matrix3d reflection = skewed;
    // Negating a column makes the determinant negative, and -skewed is negative too, since
    // negating a 3x3 matrix negates its determinant.
    reflection.col(2) = -reflection.col(2);
    // Eigen::Matrix3d(-skewed) evaluates the expression so all three list elements share one type.
    for (const Eigen::Matrix3d& m : {skewed, reflection, Eigen::Matrix3d(-skewed)}) {
        QelFrame f(Eigen::Vector3d(1, 2, 3), m);
        const Eigen::Vector3d user_before = f.getUserEulerAngleZYX();
        f.orthonormalizeRotationMatrix();
        Eigen::Matrix3d gs;
        gs.col(0) = m.col(0).normalized();
        // Hand-written Gram-Schmidt on the columns in order: column 0 is normalised, column 1 is
        // stripped of its part along column 0, and column 2 of its parts along columns 0 and 1.
        gs.col(1) = (m.col(1) - gs.col(0).dot(m.col(1)) * gs.col(0)).normalized();
        gs.col(2) = (m.col(2) - gs.col(0).dot(m.col(2)) * gs.col(0) - gs.col(1).dot(m.col(2)) * gs.col(1))
                        .normalized();
        EXPECT_TRUE(Rot(f).isApprox(gs, 1e-12)) << Rot(f) << "\n" << gs;
        EXPECT_NEAR(std::abs(Rot(f).determinant()), 1.0, 1e-12);
        // The determinant's sign is kept, so a reflection stays a reflection rather than being
        // turned into a rotation.
        EXPECT_EQ(Rot(f).determinant() > 0, m.determinant() > 0);
        EXPECT_EQ(Trans(f), Eigen::Vector3d(1, 2, 3));
        // Translation and the stored user angles are left as they were, as with the earlier call
        // on an exact rotation.
        EXPECT_EQ(f.getUserEulerAngleZYX(), user_before);
    }
}

} // namespace
