/*
 * Exercises the base math helpers with table-driven and seeded random gtest cases. They cover
 * vector angles, rotation matrices, collinearity, tolerance checks, element-wise vector order,
 * soft normalisation and sparse non-zero extraction. Quaternion cases cover distance, logarithm,
 * exponential, power, slerp and squad, and scalar cases cover integer conversion, wrapping,
 * smoothstep, factorial and cubic roots. Vec builds vectors from a list, RandomUnitQuat draws from
 * a seeded generator, and AboutZ makes rotations about z. QuatNear compares quaternions by their
 * largest coefficient difference, and the fixed seeds make random failures repeat from run to run.
 */
#include "varnik/base/math_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace varnik::base; // also brings the quaternion and vector operators into reach

constexpr double kPi = 3.141592653589793;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builds a dynamic vector of any length, zero included, so table rows can hold vectors of
// differing sizes.
Eigen::VectorXd Vec(std::initializer_list<double> values)
{
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double x : values) {
        v[i++] = x;
    }
    return v;
}

// Four independent normal draws, once normalised, spread evenly over the unit quaternions.
Eigen::Quaterniond RandomUnitQuat(std::mt19937& rng)
{
    std::normal_distribution<double> g;
    Eigen::Quaterniond q(g(rng), g(rng), g(rng), g(rng));
    q.normalize();
    return q;
}

// Gives (cos(a/2), 0, 0, sin(a/2)), the unit quaternion for a rotation by a about z; for a = 1 its
// logarithm is (0, 0, 0, 0.5).
Eigen::Quaterniond AboutZ(double angle)
{
    return Eigen::Quaterniond(std::cos(angle / 2), 0, 0, std::sin(angle / 2));
}

::testing::AssertionResult QuatNear(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b, double tol)
{
    // Takes the largest absolute difference over the four coefficients. q and -q are the same
    // rotation but differ here, so every expected value must carry the right sign.
    const double err = (a.coeffs() - b.coeffs()).cwiseAbs().maxCoeff();
    if (err <= tol) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
        << "(" << a.w() << ", " << a.x() << ", " << a.y() << ", " << a.z() << ") vs (" << b.w() << ", "
        << b.x() << ", " << b.y() << ", " << b.z() << "), error " << err;
}

// ---- Vectors and rotations ----

TEST(MathUtilsTest, VectorAngle)
{
    const struct {
        Eigen::Vector3d a, b;
        double angle;
    } cases[] = {
        {{1, 0, 0}, {0, 2, 0}, kPi / 2},
        {{1, 0, 0}, {3, 0, 0}, 0.0},
        {{1, 0, 0}, {-1, 0, 0}, kPi},
        {{1, 1, 0}, {1, 0, 0}, kPi / 4},
        {{0, 0, 0}, {1, 2, 3}, 0.0},
        {{1, 2, 3}, {0, 0, 0}, 0.0},
        {{1, 0, 0}, {-1, 1, 0}, 3 * kPi / 4},
    };
    // A zero vector on either side must give angle 0, not NaN, and every angle is held to 1e-15.
    for (const auto& c : cases) {
        EXPECT_NEAR(_ComputeVectorAngle(c.a, c.b), c.angle, 1e-15)
            << c.a.transpose() << " / " << c.b.transpose();
    }
}

// The result must be orthonormal with determinant 1 and carry a's direction onto b's. This
// includes exactly and nearly opposite pairs, where the cross product of a and b is zero or tiny.
TEST(MathUtilsTest, RotationMatrixTurnsAIntoBDirection)
{
    const struct {
        Eigen::Vector3d a, b;
    } cases[] = {
        {{1, 0, 0}, {0, 1, 0}},
        {{1, 2, 3}, {-3, 0.5, 2}},
        {{0, 0, 1}, {0, 0, -1}}, // opposite
        {{1, 0, 0}, {-2, 0, 0}},
        {{1, 2, 3}, {-2, -4, -6}}, // opposite
        {{0, 1, 0}, {0, -1, 0}},
        {{1, 1e-9, 0}, {-1, 0, 0}}, // nearly opposite
        {{5, -1, 2}, {5, -1, 2.001}},
    };
    for (const auto& c : cases) {
        const Eigen::Matrix3d r = _ComputeRotationMatrix(c.a, c.b);
        EXPECT_TRUE((r * r.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-12)) << r;
        EXPECT_NEAR(r.determinant(), 1.0, 1e-12) << r;
        // Only directions are compared, so a and b may differ in length, as (1, 0, 0) does from
        // (-2, 0, 0).
        EXPECT_TRUE((r * c.a.normalized()).isApprox(c.b.normalized(), 1e-9))
            << c.a.transpose() << " -> " << (r * c.a).transpose();
    }
}

// Same-direction pairs, and pairs with any zero vector, must give exactly the identity: EXPECT_EQ,
// not approximate.
TEST(MathUtilsTest, RotationMatrixOfParallelOrZeroVectorsIsIdentity)
{
    const struct {
        Eigen::Vector3d a, b;
    } cases[]
        = {{{1, 2, 3}, {2, 4, 6}}, {{0, 0, 0}, {1, 0, 0}}, {{1, 0, 0}, {0, 0, 0}}, {{0, 0, 0}, {0, 0, 0}}};
    for (const auto& c : cases) {
        EXPECT_EQ(_ComputeRotationMatrix(c.a, c.b), Eigen::Matrix3d::Identity()) << c.a.transpose();
    }
}

TEST(MathUtilsTest, SkewSymmetricMatrixIsTheCrossProduct)
{
    const Eigen::Vector3d v(1.5, -2, 0.25);
    const Eigen::Vector3d u(-0.5, 3, 7);
    // The matrix times u must equal v cross u, the matrix must be antisymmetric, and the float
    // version must agree too.
    EXPECT_TRUE((_SkewSymmetricMatrix(v) * u).isApprox(v.cross(u)));
    EXPECT_EQ(_SkewSymmetricMatrix(v).transpose(), -_SkewSymmetricMatrix(v));
    const Eigen::Vector3f vf = v.cast<float>();
    const Eigen::Vector3f uf = u.cast<float>();
    EXPECT_TRUE((_SkewSymmetricMatrix(vf) * uf).isApprox(vf.cross(uf)));
}

TEST(MathUtilsTest, CollinearPoints)
{
    const struct {
        Eigen::Vector3d p1, p2, p3;
        bool collinear;
    } cases[] = {
        {{0, 0, 0}, {1, 1, 1}, {3, 3, 3}, true},
        {{0, 0, 0}, {0, 0, 0}, {1, 2, 3}, true},
        {{0, 0, 0}, {1, 0, 0}, {0, 1e-9, 0}, false}, // |cross| exactly 1e-9: strict test
        {{0, 0, 0}, {1, 0, 0}, {0, 5e-10, 0}, true},
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, false},
    };
    // With p1 at the origin, the cross product of the two offsets has length 1e-9 in the third row
    // and 5e-10 in the fourth. Two coinciding points make any third point collinear.
    for (const auto& c : cases) {
        EXPECT_EQ(_Is3PtCollinear(c.p1, c.p2, c.p3), c.collinear) << c.p3.transpose();
    }
}

TEST(MathUtilsTest, EqualWithinTolerance)
{
    const struct {
        Eigen::VectorXd a, b;
        double tolerance;
        bool equal;
    } cases[] = {
        {Vec({0}), Vec({0.5}), 0.5, false}, // strict
        {Vec({0}), Vec({0.5}), 0.5000001, true},
        {Vec({1, 2}), Vec({1, 2, 3}), 10.0, false},
        {Vec({}), Vec({}), 0.0, false},
        {Vec({}), Vec({}), 1e-300, true},
        {Vec({0, kNaN}), Vec({0, 0}), 1e300, false},
        {Vec({3, 4}), Vec({0, 0}), 5.0000001, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_IsEqualWithinTolerance(c.a, c.b, c.tolerance), c.equal)
            << c.a.transpose() << " / " << c.b.transpose() << " tol " << c.tolerance;
    }
}

TEST(MathUtilsTest, ElementWiseOrder)
{
    const struct {
        Eigen::VectorXd lhs, rhs;
        bool greater, less;
    } cases[] = {
        {Vec({1, 2}), Vec({1, 2}), true, true},
        {Vec({2, 3}), Vec({1, 2}), true, false},
        {Vec({0, 3}), Vec({1, 2}), false, false},
        {Vec({kNaN, 0}), Vec({1, 0}), true, true},
        {Vec({}), Vec({}), true, true},
        {Vec({-1, -1}), Vec({0, -1}), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.lhs > c.rhs, c.greater) << c.lhs.transpose() << " / " << c.rhs.transpose();
        EXPECT_EQ(c.lhs < c.rhs, c.less) << c.lhs.transpose() << " / " << c.rhs.transpose();
    }
    for (bool greater : {true, false}) {
        try {
            // Both operators must throw invalid_argument when the sizes differ. The void casts
            // make both arms of the ternary the same type.
            greater ? (void)(Vec({1, 2}) > Vec({1, 2, 3})) : (void)(Vec({1, 2}) < Vec({1, 2, 3}));
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "lhs and rhs cannot have different size");
        }
    }
}

TEST(MathUtilsTest, SoftNorm)
{
    // Far from zero it is nearly a normalisation; at zero the divisor is ln 2 / k', never zero.
    const Eigen::VectorXd big = Vec({3, 4});
    // (3, 4) has norm 5. At k = 10 the correction ln(e^-100 + 1)/10 is negligible, so the result
    // has unit length.
    EXPECT_NEAR(_SoftNorm(big, 10.0).norm(), 1.0, 1e-12);
    // The zero vector must map exactly onto zero.
    EXPECT_EQ(_SoftNorm(Vec({0, 0, 0}), 1.0), Vec({0, 0, 0}));
    const Eigen::VectorXd small = Vec({1e-6, 0});
    const double k = 2.0 + 1e-9;
    // Rebuilds the divisor by hand: k' = |k| + 1e-9, and the divisor is |v| + ln(exp(-2 k' |v|) +
    // 1)/k'. With |v| = 1e-6 and k = -2, this is what the first element gets divided by.
    const double s = 1e-6 + std::log(std::exp(-2.0 * k * 1e-6) + 1.0) / k;
    EXPECT_DOUBLE_EQ(_SoftNorm(small, -2.0)[0], 1e-6 / s); // the sign of k does not matter
    // With k = 0, k' is 1e-9 instead of zero, so the output stays finite.
    EXPECT_TRUE(_SoftNorm(small, 0.0).allFinite());
}

// Stored entries come out column by column and by row within each column, whatever their insertion
// order and whether or not the matrix is compressed.
TEST(MathUtilsTest, FindNonZeroElementsListsStoredEntriesColumnByColumn)
{
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> m(3, 4);
    m.insert(2, 0) = 1.5;
    m.insert(0, 0) = -1.0;
    m.insert(1, 2) = 0.0; // an explicitly stored zero counts
    m.insert(2, 3) = 7.0;
    // The output vectors are reused across both runs and the empty-matrix call, so each call must
    // resize them, not append. The empty call proves this by leaving all three at size 0.
    Eigen::VectorXi rows, cols;
    Eigen::VectorXd values;
    for (bool compressed : {false, true}) {
        if (compressed) {
            m.makeCompressed();
        }
        ASSERT_EQ(m.isCompressed(), compressed);
        _FindNonZeroElements(m, &rows, &cols, &values);
        EXPECT_EQ(rows, Eigen::Vector4i(0, 2, 1, 2)) << rows.transpose();
        EXPECT_EQ(cols, Eigen::Vector4i(0, 0, 2, 3)) << cols.transpose();
        EXPECT_EQ(values, Eigen::Vector4d(-1.0, 1.5, 0.0, 7.0)) << values.transpose();
    }
    const Eigen::SparseMatrix<double, Eigen::ColMajor, int> empty(2, 2);
    _FindNonZeroElements(empty, &rows, &cols, &values);
    EXPECT_EQ(rows.size() + cols.size() + values.size(), 0);
}

TEST(MathUtilsTest, FindNonZeroElementsRefusesNullOutputs)
{
    const Eigen::SparseMatrix<double, Eigen::ColMajor, int> m(2, 2);
    Eigen::VectorXi r, c;
    Eigen::VectorXd v;
    const struct {
        Eigen::VectorXi* vr;
        Eigen::VectorXi* vc;
        Eigen::VectorXd* vs;
        const char* message;
    } cases[] = {
        {nullptr, nullptr, nullptr, "Input param <vr> is nullptr"},
        {&r, nullptr, nullptr, "Input param <vc> is nullptr"},
        {&r, &c, nullptr, "Input param <vs> is nullptr"},
        {nullptr, &c, &v, "Input param <vr> is nullptr"},
    };
    // Null outputs are checked in the order vr, vc, vs, so the last row, where only vr is null,
    // still names vr.
    for (const auto& tc : cases) {
        try {
            _FindNonZeroElements(m, tc.vr, tc.vc, tc.vs);
            ADD_FAILURE() << "no exception for " << tc.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), tc.message);
        }
    }
}

// ---- Quaternions ----

TEST(MathUtilsTest, QuaternionDistance)
{
    const struct {
        Eigen::Vector4d q1, q2;
        double distance;
    } cases[] = {
        {{1, 0, 0, 0}, {-1, 0, 0, 0}, 0.0},
        {{1, 0, 0, 0}, {0, 1, 0, 0}, 2 * std::sqrt(2.0)},
        {{1, 0, 0, 0}, {1, 0, 0, 0}, 0.0},
        {{0, 0, 0, 1}, {0, 0, 0, -1}, 0.0},
        {{1, 0, 0, 0}, {std::sqrt(0.5), 0, 0, std::sqrt(0.5)}, 2 * std::sqrt(2 - std::sqrt(2.0))},
    };
    for (const auto& c : cases) {
        // q and -q must be at distance 0. (1, 0, 0, 0) against (0, 1, 0, 0) gives 2 sqrt 2, and a
        // 90 degree turn about z gives 2 sqrt(2 - sqrt 2).
        EXPECT_NEAR(_ComputeQuatDistanceVec(c.q1, c.q2), c.distance, 1e-15) << c.q2.transpose();
        const Eigen::Quaterniond a(c.q1[0], c.q1[1], c.q1[2], c.q1[3]);
        const Eigen::Quaterniond b(c.q2[0], c.q2[1], c.q2[2], c.q2[3]);
        // Both overloads must return bit-identical results, not merely close ones.
        EXPECT_EQ(_ComputeQuatDistance(a, b), _ComputeQuatDistanceVec(c.q1, c.q2));
    }
}

TEST(MathUtilsTest, UnitAndPureQuaternions)
{
    EXPECT_TRUE(_IsUnitQuaternion(Eigen::Quaterniond(1, 0, 0, 0)));
    EXPECT_TRUE(_IsUnitQuaternion(Eigen::Quaterniond(0.5, 0.5, -0.5, 0.5)));
    // A w of 1 + 5e-10 still counts as unit and 1 + 2e-9 does not. The zero and NaN quaternions
    // are rejected.
    EXPECT_TRUE(_IsUnitQuaternion(Eigen::Quaterniond(1 + 5e-10, 0, 0, 0)));
    EXPECT_FALSE(_IsUnitQuaternion(Eigen::Quaterniond(1 + 2e-9, 0, 0, 0)));
    EXPECT_FALSE(_IsUnitQuaternion(Eigen::Quaterniond(0, 0, 0, 0)));
    EXPECT_FALSE(_IsUnitQuaternion(Eigen::Quaterniond(kNaN, 0, 0, 0)));
    // A pure quaternion carries the vector in x, y, z, with w exactly 0.
    EXPECT_TRUE(QuatNear(_PureQuaternion({1, 2, 3}), Eigen::Quaterniond(0, 1, 2, 3), 0));
}

TEST(MathUtilsTest, LogarithmAndExponentialEdgeCases)
{
    const Eigen::Quaterniond zero(0, 0, 0, 0);
    const Eigen::Quaterniond identity(1, 0, 0, 0);
    // The exponential ignores the scalar part: w = 5 still gives the identity, and the vector part
    // (0, 0, pi/2) gives (0, 0, 0, 1).
    EXPECT_TRUE(QuatNear(_QuaternionExponential(Eigen::Quaterniond(5, 0, 0, 0)), identity, 0));
    EXPECT_TRUE(QuatNear(
        _QuaternionExponential(Eigen::Quaterniond(5, 0, 0, kPi / 2)), Eigen::Quaterniond(0, 0, 0, 1), 1e-16));
    // The logarithm returns zero for w above 1, for w = -1 and for the identity. A rotation by 1
    // about z gives half the angle along z.
    EXPECT_TRUE(QuatNear(_QuaternionLogarithm(Eigen::Quaterniond(1.5, 0, 0, 0)), zero, 0)); // w > 1
    EXPECT_TRUE(QuatNear(_QuaternionLogarithm(Eigen::Quaterniond(-1, 0, 0, 0)), zero, 0));
    EXPECT_TRUE(QuatNear(_QuaternionLogarithm(identity), zero, 0));
    EXPECT_TRUE(QuatNear(_QuaternionLogarithm(AboutZ(1.0)), Eigen::Quaterniond(0, 0, 0, 0.5), 1e-15));
}

TEST(MathUtilsTest, ExponentialInvertsLogarithmAndPowScales)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        const Eigen::Quaterniond q = RandomUnitQuat(rng);
        // Exp must undo log, squaring the 0.5 power must give back q, and the -1 power must equal
        // the conjugate. Because QuatNear keeps signs, none of these may flip q to -q.
        EXPECT_TRUE(QuatNear(_QuaternionExponential(_QuaternionLogarithm(q)), q, 1e-12));
        const Eigen::Quaterniond half = _QuaternionPow(q, 0.5);
        EXPECT_TRUE(QuatNear(half * half, q, 1e-12));
        EXPECT_TRUE(QuatNear(_QuaternionPow(q, -1.0), q.conjugate(), 1e-12));
    }
}

TEST(MathUtilsTest, CoefficientOperators)
{
    const Eigen::Quaterniond a(1, 2, 3, 4);
    const Eigen::Quaterniond b(0.5, -1, 0, 2);
    // The coefficient-wise +, -, unary -, scalar * and / come in through the using directive and
    // act on all four coefficients. Each result is exactly representable, so tolerance 0 is used.
    EXPECT_TRUE(QuatNear(a + b, Eigen::Quaterniond(1.5, 1, 3, 6), 0));
    EXPECT_TRUE(QuatNear(a - b, Eigen::Quaterniond(0.5, 3, 3, 2), 0));
    EXPECT_TRUE(QuatNear(-a, Eigen::Quaterniond(-1, -2, -3, -4), 0));
    EXPECT_TRUE(QuatNear(a * 2.0, Eigen::Quaterniond(2, 4, 6, 8), 0));
    EXPECT_TRUE(QuatNear(a / 4.0, Eigen::Quaterniond(0.25, 0.5, 0.75, 1), 0));
    // The Hamilton product is still Eigen's.
    EXPECT_TRUE(QuatNear(
        Eigen::Quaterniond(0, 1, 0, 0) * Eigen::Quaterniond(0, 0, 1, 0), Eigen::Quaterniond(0, 0, 0, 1), 0));
}

TEST(MathUtilsTest, InterpolateMatchesEigenSlerp)
{
    std::mt19937 rng(11);
    for (int i = 0; i < 100; ++i) {
        const Eigen::Quaterniond q1 = RandomUnitQuat(rng);
        const Eigen::Quaterniond q2 = RandomUnitQuat(rng);
        for (double t : {0.0, 0.25, 0.5, 0.9, 1.0}) {
            // Across 100 random pairs, the result must match Eigen's slerp to 1e-15 at both ends
            // of t and between them.
            EXPECT_TRUE(QuatNear(_InterpolateQuaternion(q1, q2, t), q1.slerp(t, q2), 1e-15));
        }
    }
    // Nearly equal: linear blend, not renormalised.
    const Eigen::Quaterniond same(1, 0, 0, 0);
    // same and same * 2 count as nearly equal despite their differing lengths, and t = 0.5 gives
    // their plain average (1.5, 0, 0, 0).
    EXPECT_TRUE(QuatNear(_InterpolateQuaternion(same, same * 2.0, 0.5), Eigen::Quaterniond(1.5, 0, 0, 0), 0));
}

TEST(MathUtilsTest, SlerpThresholdsAndDirection)
{
    const Eigen::Quaterniond q1(1, 0, 0, 0);
    // q1 . q2 = 0.9999999995: inside the (anti)parallel band, q1 comes back whatever t.
    const double w = 0.9999999995;
    const Eigen::Quaterniond near(w, std::sqrt(1 - w * w), 0, 0);
    for (double t : {0.0, 0.5, 1.0, 3.0}) {
        // Both the shortest and the direct variant return q1 unchanged even at t = 3, and the
        // direct one does so for -near as well. The band therefore covers dot products near +1 and
        // near -1.
        EXPECT_TRUE(QuatNear(_SlerpQuaternion(q1, near, t, true), q1, 0));
        EXPECT_TRUE(QuatNear(_SlerpQuaternion(q1, -near, t, false), q1, 0));
    }
    // q1 . q2 = -0.5: shortest goes towards -q2, otherwise towards q2.
    const Eigen::Quaterniond q2(-0.5, 0, 0, std::sqrt(0.75));
    EXPECT_TRUE(QuatNear(_SlerpQuaternion(q1, q2, 1.0, true), -q2, 1e-15));
    EXPECT_TRUE(QuatNear(_SlerpQuaternion(q1, q2, 1.0, false), q2, 1e-15));
    // q2 is a 240 degree turn about z and -q2 a -120 degree turn. Halfway along, the shortest path
    // is -60 degrees and the direct path +120 degrees.
    EXPECT_TRUE(QuatNear(_SlerpQuaternion(q1, q2, 0.5, true), AboutZ(-kPi / 3), 1e-15));
    EXPECT_TRUE(QuatNear(_SlerpQuaternion(q1, q2, 0.5, false), AboutZ(2 * kPi / 3), 1e-15));
    EXPECT_TRUE(QuatNear(_SlerpQuaternion(q1, q2, 0.0, false), q1, 1e-15));
}

TEST(MathUtilsTest, SquadEndpoints)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 20; ++i) {
        const Eigen::Quaterniond q[4]
            = {RandomUnitQuat(rng), RandomUnitQuat(rng), RandomUnitQuat(rng), RandomUnitQuat(rng)};
        // Squad passes through its first two arguments at t = 0 and t = 1, whatever the other two
        // are.
        EXPECT_TRUE(QuatNear(_SquadQuaternion(q[0], q[1], q[2], q[3], 0.0), q[0], 1e-12));
        EXPECT_TRUE(QuatNear(_SquadQuaternion(q[0], q[1], q[2], q[3], 1.0), q[1], 1e-12));
    }
}

TEST(MathUtilsTest, SquadDerivativeMatchesDifferenceQuotientForCoaxialRotations)
{
    // All four rotations share the z axis. The analytic first derivative must match a central
    // difference with step 1e-6 to within 1e-8 at interior t.
    const Eigen::Quaterniond q1 = AboutZ(0.1), q2 = AboutZ(1.2), q3 = AboutZ(-0.4), q4 = AboutZ(2.0);
    const double h = 1e-6;
    for (double t : {0.1, 0.3, 0.5, 0.8}) {
        const Eigen::Quaterniond numeric
            = (_SquadQuaternion(q1, q2, q3, q4, t + h) - _SquadQuaternion(q1, q2, q3, q4, t - h)) / (2 * h);
        EXPECT_TRUE(QuatNear(_SquadFirstDerivative(q1, q2, q3, q4, t), numeric, 1e-8)) << "t = " << t;
    }
}

// ---- Scalars ----

TEST(MathUtilsTest, IntegerConversions)
{
    const struct {
        double x;
        int round, floor;
    } cases[] = {
        {2.5, 3, 2},
        {-2.5, -3, -3},
        {0.49999999999999994, 0, 0},
        {-0.5, -1, -1},
        {-0.0, 0, 0},
        {1e9 + 0.5, 1000000001, 1000000000},
        {2147483647.4, 2147483647, 2147483647},
    };
    for (const auto& c : cases) {
        // Halves round away from zero (2.5 to 3, -2.5 to -3, -0.5 to -1), and the double just
        // below 0.5 rounds to 0. 2147483647.4 still rounds to INT_MAX.
        EXPECT_EQ(_RoundToInt(c.x), c.round) << c.x;
        EXPECT_EQ(_FloorToInt(c.x), c.floor) << c.x;
    }
    // Rounding -2147483648.4 lands exactly on INT_MIN and is accepted.
    EXPECT_EQ(_RoundToInt(-2147483648.4), std::numeric_limits<int>::min());
    EXPECT_THROW(_FloorToInt(-2147483648.4), std::out_of_range); // its floor is -2^31 - 1
    EXPECT_EQ(_RoundToInt(2.5f), 3);
    EXPECT_EQ(_RoundToInt(-1.5f), -2);
    EXPECT_EQ(_FloorToInt(-0.25f), -1);
    // 16777216 is 2^24, up to which a float holds every integer.
    EXPECT_EQ(_FloorToInt(16777216.0f), 16777216);
}

TEST(MathUtilsTest, IntegerConversionsRefuseOutOfRange)
{
    for (double x : {2147483647.5, 2147483648.0, -2147483648.6, 1e300, kInf, -kInf, kNaN}) {
        // 2147483647.5 rounds up past INT_MAX, and infinities and NaN throw out_of_range like any
        // other value outside int.
        EXPECT_THROW(_RoundToInt(x), std::out_of_range) << x;
    }
    for (double x : {2147483648.0, -2147483648.5, kInf, kNaN}) {
        EXPECT_THROW(_FloorToInt(x), std::out_of_range) << x;
    }
    // The largest float below 2^31 is 2147483520; 2^31 itself does not fit.
    EXPECT_EQ(_RoundToInt(2147483520.0f), 2147483520);
    // -2147483904.0f is the next float below -2^31, so both conversions refuse it, while -2^31
    // itself floors to INT_MIN.
    for (float x : {2147483648.0f, -2147483904.0f, std::numeric_limits<float>::infinity(),
             std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THROW(_RoundToInt(x), std::out_of_range) << x;
        EXPECT_THROW(_FloorToInt(x), std::out_of_range) << x;
    }
    EXPECT_EQ(_FloorToInt(-2147483648.0f), std::numeric_limits<int>::min());
}

TEST(MathUtilsTest, Wrap)
{
    const struct {
        double x, lo, hi, expected;
    } cases[] = {
        {370, 0, 360, 10},
        {360, 0, 360, 360},
        {-10, 0, 360, 350},
        {720, 0, 360, 360},
        {0, 0, 360, 0},
        {-360, 0, 360, 0},
        {-720.5, 0, 360, 359.5},
        {180, -180, 180, 180},
        {-180, -180, 180, -180},
        {190, -180, 180, -170},
        {-190, -180, 180, 170},
        {540, -180, 180, 180},
        {-540, -180, 180, -180},
        {1e15 + 10, 0, 360, 290},
        {7.5, 1, 3, 1.5},
    };
    // Values within [lo, hi] come back unchanged. Values above hi land in (lo, hi] and values
    // below lo in [lo, hi): 720 gives 360 but -360 gives 0, and 540 gives 180 but -540 gives -180.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(_Wrap(c.x, c.lo, c.hi), c.expected) << c.x << " in [" << c.lo << ", " << c.hi << "]";
    }
    // Far beyond where repeated shifting could move the value at all.
    const double far = _Wrap(1e300, 0, 360);
    // Only the range is checked, following the above-hi rule (0, 360]. At this size doubles are
    // far more than 360 apart, so no exact remainder can be expected.
    EXPECT_GT(far, 0.0);
    EXPECT_LE(far, 360.0);
    const double far_below = _Wrap(-1e300, -kPi, kPi);
    // Below lo, the result must stay within [-pi, pi).
    EXPECT_GE(far_below, -kPi);
    EXPECT_LT(far_below, kPi);
}

TEST(MathUtilsTest, WrapRefusesEmptyRangesAndNonFiniteInput)
{
    const struct {
        double x, lo, hi;
    } cases[] = {
        {5, 1, 1}, {5, 2, 1}, {kNaN, 0, 1}, {kInf, 0, 1}, {-kInf, 0, 1}, {0.5, kNaN, 1}, {0.5, 0, kInf},
        {0, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max()}, // width overflows
    };
    // Empty or reversed ranges, a non-finite x or bound, and a range whose width hi - lo overflows
    // must all throw invalid_argument.
    for (const auto& c : cases) {
        EXPECT_THROW(_Wrap(c.x, c.lo, c.hi), std::invalid_argument)
            << c.x << " in [" << c.lo << ", " << c.hi << "]";
    }
}

TEST(MathUtilsTest, Smoothstep)
{
    const struct {
        double e0, e1, x, expected;
    } cases[] = {
        {0, 1, 0.5, 0.5},
        {0, 1, 2, 1},
        {0, 1, -1, 0},
        {0, 1, 0.25, 0.15625},
        {2, 4, 3, 0.5},
        {1, 0, 0.25, 0.84375},
    };
    // The cases fit 3t^2 - 2t^3 with t = (x - e0)/(e1 - e0) clamped to [0, 1]: t = 0.25 gives
    // 0.15625. Reversed edges (1, 0) at x = 0.25 give t = 0.75 and so 0.84375.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(_Smoothstep(c.e0, c.e1, c.x), c.expected) << c.x;
    }
}

TEST(MathUtilsTest, Factorial)
{
    const uint32_t expected[] = {1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880, 3628800, 39916800, 479001600};
    // 12! = 479001600 is the largest factorial that fits uint32. 13 and above, the largest uint32
    // included, must throw overflow_error.
    for (uint32_t n = 0; n <= 12; ++n) {
        EXPECT_EQ(_Factorial(n), expected[n]) << n;
    }
    for (uint32_t n : {13u, 20u, 0xFFFFFFFFu}) {
        EXPECT_THROW(_Factorial(n), std::overflow_error) << n;
    }
}

TEST(MathUtilsTest, CubicRealRoots)
{
    const struct {
        double a, b, c;
        std::vector<double> roots;
        double tolerance;
    } cases[] = {
        {-6, 11, -6, {1, 2, 3}, 1e-14}, // three roots, in this order
        {0, 1, 0, {0}, 1e-15}, // x^3 + x: one real root
        {0, 0, -8, {2}, 1e-14}, // x^3 = 8
        {-3, 3, -1, {1, 1, 1}, 0}, // (x - 1)^3
        {0, 0, 0, {0, 0, 0}, 0}, // x^3
        {3, 3, 1, {-1, -1, -1}, 0}, // (x + 1)^3
        {0, -3, 2, {-2, 1, 1}, 1e-14}, // (x - 1)^2 (x + 2)
    };
    // The roots are those of x^3 + a x^2 + b x + c, real ones only and in ascending order, with a
    // repeated root listed once per multiplicity. For example, -6, 11, -6 is (x - 1)(x - 2)(x -
    // 3).
    for (const auto& c : cases) {
        std::vector<double> roots{42.0, 43.0}; // cleared first
        _CubicEquationRealRoots(c.a, c.b, c.c, roots);
        // A wrong count is fatal, since the loop below would otherwise index past the end of
        // c.roots.
        ASSERT_EQ(roots.size(), c.roots.size()) << c.a << ", " << c.b << ", " << c.c;
        for (size_t i = 0; i < roots.size(); ++i) {
            EXPECT_NEAR(roots[i], c.roots[i], c.tolerance)
                << c.a << ", " << c.b << ", " << c.c << " root " << i;
        }
    }
}

} // namespace
