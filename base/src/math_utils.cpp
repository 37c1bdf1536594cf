/*
 * Pure implementations of the header's helpers, sharing no state. Rotations are built from an axis
 * and angle by AxisAngleMatrix. The quaternion group rests on _QuaternionLogarithm and
 * _QuaternionExponential, which _QuaternionPow combines and which _SquadFirstDerivative uses next
 * to _SlerpQuaternion. The coefficient-wise operators defined here do the scaling and adding in
 * slerp, squad and power, while quaternion products stay Eigen's Hamilton product. The integer
 * conversions pass through CheckedToInt.
 */
#include "varnik/base/math_utils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace varnik::base {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Eigen stores the coefficients as (x, y, z, w); this puts w first, the order
// _ComputeQuatDistanceVec uses.
Eigen::Vector4d ToWxyz(const Eigen::Quaterniond& q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

// c*I + (1 - c)*n*n^T + s*[n]x
Eigen::Matrix3d AxisAngleMatrix(const Eigen::Vector3d& n, double angle)
{
    // Rodrigues' form, which needs a unit n to give a rotation. A zero n with angle 0 gives the
    // identity, which is how parallel vectors come out of _ComputeRotationMatrix.
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    return c * Eigen::Matrix3d::Identity() + (1.0 - c) * n * n.transpose() + s * _SkewSymmetricMatrix(n);
}

// Converting a double outside the int range to int is undefined, so such values are refused.
int CheckedToInt(double r, const char* caller)
{
    // The negated range test also throws for NaN, which fails every comparison. Callers pass
    // values that are already rounded or floored, so 2147483647.0 passes and 2147483648.0 throws.
    if (!(r >= static_cast<double>(std::numeric_limits<int>::min())
            && r <= static_cast<double>(std::numeric_limits<int>::max()))) {
        throw std::out_of_range(std::string(caller) + ": value does not fit in an int");
    }
    return static_cast<int>(r);
}

} // namespace

// ---- Vectors and rotations ----

double _ComputeVectorAngle(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    return std::atan2(a.cross(b).norm(), a.dot(b));
}

Eigen::Matrix3d _ComputeRotationMatrix(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    const double angle = _ComputeVectorAngle(a, b);
    Eigen::Vector3d n = a.cross(b);
    if (n.squaredNorm() > 0.0) {
        n.normalize();
    } else if (angle > 0.0) {
        // Opposite vectors: a x b vanishes, so any axis perpendicular to a serves. Cross a with the
        // coordinate axis it is least aligned with to keep the result well conditioned.
        Eigen::Index least = 0;
        // On ties minCoeff takes the first index. For a = (1, 0, 0) it picks y, a x y = (0, 0, 1),
        // and a half turn about z sends a to -a.
        a.cwiseAbs().minCoeff(&least);
        n = a.cross(Eigen::Vector3d::Unit(least)).normalized();
    }
    return AxisAngleMatrix(n, angle);
}

Eigen::Matrix3d _SkewSymmetricMatrix(const Eigen::Vector3d& v)
{
    Eigen::Matrix3d m;
    m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return m;
}

Eigen::Matrix3f _SkewSymmetricMatrix(const Eigen::Vector3f& v)
{
    Eigen::Matrix3f m;
    m << 0.0f, -v.z(), v.y(), v.z(), 0.0f, -v.x(), -v.y(), v.x(), 0.0f;
    return m;
}

bool _Is3PtCollinear(const Eigen::Vector3d& p1, const Eigen::Vector3d& p2, const Eigen::Vector3d& p3)
{
    // The cross norm is twice the triangle's area, so 1e-9 is an absolute threshold that depends
    // on scale: (0,0,0), (1,0,0), (2,1e-10,0) count as collinear.
    return (p2 - p1).cross(p3 - p1).norm() < 1e-9;
}

bool _IsEqualWithinTolerance(const Eigen::VectorXd& a, const Eigen::VectorXd& b, const double& tolerance)
{
    if (a.size() != b.size()) {
        return false;
    }
    // One norm is taken over all elements. With tolerance 5, a difference (3, 4) has norm 5 and
    // fails, although each element is below 5.
    return tolerance > (a - b).norm();
}

bool operator>(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs)
{
    if (lhs.size() != rhs.size()) {
        throw std::invalid_argument("lhs and rhs cannot have different size");
    }
    for (Eigen::Index i = 0; i < lhs.size(); ++i) {
        if (rhs[i] > lhs[i]) {
            return false;
        }
    }
    return true;
}

bool operator<(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs)
{
    if (lhs.size() != rhs.size()) {
        throw std::invalid_argument("lhs and rhs cannot have different size");
    }
    for (Eigen::Index i = 0; i < lhs.size(); ++i) {
        if (lhs[i] > rhs[i]) {
            return false;
        }
    }
    return true;
}

Eigen::VectorXd _SoftNorm(const Eigen::VectorXd& v, double k)
{
    // At n = 0 the divisor is ln 2 / k', never zero, so a zero vector stays zero. For large k' n
    // the log term fades and the result nears a unit vector. Example: k = 1 and n = 0 give s = ln
    // 2 ≈ 0.693.
    const double kk = std::abs(k) + 1e-9;
    const double n = v.norm();
    const double s = n + std::log(std::exp(-2.0 * kk * n) + 1.0) / kk;
    return v / s;
}

void _FindNonZeroElements(const Eigen::SparseMatrix<double, Eigen::ColMajor, int>& m, Eigen::VectorXi* vr,
    Eigen::VectorXi* vc, Eigen::VectorXd* vs)
{
    if (vr == nullptr) {
        throw std::invalid_argument("Input param <vr> is nullptr");
    }
    if (vc == nullptr) {
        throw std::invalid_argument("Input param <vc> is nullptr");
    }
    if (vs == nullptr) {
        throw std::invalid_argument("Input param <vs> is nullptr");
    }
    // nonZeros() counts stored entries in both compressed and uncompressed mode; InnerIterator walks the
    // same entries, so the three vectors are filled exactly.
    const Eigen::Index count = m.nonZeros();
    vr->resize(count);
    vc->resize(count);
    vs->resize(count);
    Eigen::Index k = 0;
    for (int col = 0; col < m.outerSize(); ++col) {
        for (Eigen::SparseMatrix<double, Eigen::ColMajor, int>::InnerIterator it(m, col); it; ++it) {
            (*vr)[k] = it.row();
            (*vc)[k] = it.col();
            (*vs)[k] = it.value();
            ++k;
        }
    }
}

// ---- Quaternions ----

double _ComputeQuatDistanceVec(const Eigen::Vector4d& q1, const Eigen::Vector4d& q2)
{
    // q2 = -q1 zeroes the sum and gives 0. For q1 = (1, 0, 0, 0) and q2 = (cos(theta/2),
    // sin(theta/2), 0, 0), |q1 - q2| ≈ theta/2, so the result approximates the rotation angle
    // theta.
    return 2.0 * std::min((q1 + q2).norm(), (q1 - q2).norm());
}

double _ComputeQuatDistance(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2)
{
    return _ComputeQuatDistanceVec(ToWxyz(q1), ToWxyz(q2));
}

bool _IsUnitQuaternion(const Eigen::Quaterniond& q) { return std::abs(q.norm() - 1.0) < 1e-9; }

Eigen::Quaterniond _PureQuaternion(const Eigen::Vector3d& v)
{
    return Eigen::Quaterniond(0.0, v.x(), v.y(), v.z());
}

Eigen::Quaterniond _QuaternionLogarithm(const Eigen::Quaterniond& q)
{
    // acos of a w outside [-1, 1] is NaN, which fails the test below and so also gives zero.
    const double theta = std::acos(q.w());
    // For a unit q, w = cos(theta) and the vector part is sin(theta) n. Scaling by theta /
    // sin(theta) leaves theta n, that is half the rotation angle times the axis.
    const double s = std::sin(theta);
    if (s > 1e-9) {
        const double f = theta / s;
        return Eigen::Quaterniond(0.0, q.x() * f, q.y() * f, q.z() * f);
    }
    return Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0);
}

Eigen::Quaterniond _QuaternionExponential(const Eigen::Quaterniond& q)
{
    const double theta = q.vec().norm();
    const double c = std::cos(theta);
    if (theta > 1e-9) {
        const double f = std::sin(theta) / theta;
        return Eigen::Quaterniond(c, q.x() * f, q.y() * f, q.z() * f);
    }
    return Eigen::Quaterniond(c, 0.0, 0.0, 0.0);
}

Eigen::Quaterniond _QuaternionPow(const Eigen::Quaterniond& q, double e)
{
    // Example: 90° about z, (cos 45°, 0, 0, sin 45°), has log (0, 0, 0, pi/4). With e = 0.5 that
    // becomes pi/8, whose exponential is the 45° turn.
    return _QuaternionExponential(_QuaternionLogarithm(q) * e);
}

Eigen::Quaterniond operator+(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2)
{
    return Eigen::Quaterniond(q1.coeffs() + q2.coeffs());
}

Eigen::Quaterniond operator-(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2)
{
    return Eigen::Quaterniond(q1.coeffs() - q2.coeffs());
}

Eigen::Quaterniond operator-(const Eigen::Quaterniond& q) { return Eigen::Quaterniond(-q.coeffs()); }

Eigen::Quaterniond operator*(const Eigen::Quaterniond& q, double s)
{
    return Eigen::Quaterniond(q.coeffs() * s);
}

Eigen::Quaterniond operator/(const Eigen::Quaterniond& q, double s)
{
    return Eigen::Quaterniond(q.coeffs() / s);
}

Eigen::Quaterniond _InterpolateQuaternion(
    const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2, const double& t)
{
    // Near |d| = 1, sin(theta) is too small to divide by, so the linear weights remain. A negative
    // d negates the second weight, which is the same as interpolating toward -q2.
    const double one = 1.0 - std::numeric_limits<double>::epsilon();
    const double d = q1.dot(q2);
    const double abs_d = std::abs(d);
    double s0 = 1.0 - t;
    double s1 = t;
    if (!(abs_d >= one)) {
        const double theta = std::acos(abs_d);
        const double sin_theta = std::sin(theta);
        s0 = std::sin((1.0 - t) * theta) / sin_theta;
        s1 = std::sin(t * theta) / sin_theta;
    }
    if (d < 0.0) {
        s1 = -s1;
    }
    return q1 * s0 + q2 * s1;
}

Eigen::Quaterniond _SlerpQuaternion(
    const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2, double t, bool shortest)
{
    double d = q1.dot(q2);
    if (d > 0.999999999 || d < -0.999999999) {
        return q1;
    }
    Eigen::Quaterniond p = q2;
    if (shortest && d < 0.0) {
        p = -q2;
        d = -d;
    }
    // Only d just above -1 gets here, because the early return took the rest; this holds even
    // without shortest. p flips, so the linear branch runs toward -q2. Example: d = -0.9999995
    // gives q1 (1 - t) - q2 t, which is not normalised, unlike the slerp below.
    if (std::abs(d + 1.0) < 1e-6) {
        p = -p;
        d = -d;
    }
    if (std::abs(d - 1.0) < 1e-6) {
        return q1 * (1.0 - t) + p * t;
    }
    const double theta = std::acos(d);
    const Eigen::Quaterniond r
        = (q1 * std::sin((1.0 - t) * theta) + p * std::sin(t * theta)) / std::sin(theta);
    const double sq = r.coeffs().squaredNorm();
    return sq > 0.0 ? r / std::sqrt(sq) : r;
}

Eigen::Quaterniond _SquadQuaternion(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2,
    const Eigen::Quaterniond& q3, const Eigen::Quaterniond& q4, const double& t)
{
    // No shortest-path flips are made, so the caller's signs choose the arcs. The weight 2t(1 - t)
    // is 0 at both ends, so there the result is a alone: q1 at t = 0 and slerp(q1, q2, 1) at t =
    // 1. q3 and q4 bend the path in between, most at t = 0.5.
    const Eigen::Quaterniond a = _SlerpQuaternion(q1, q2, t, false);
    const Eigen::Quaterniond b = _SlerpQuaternion(q3, q4, t, false);
    return _SlerpQuaternion(a, b, 2.0 * t * (1.0 - t), false);
}

Eigen::Quaterniond _SquadFirstDerivative(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2,
    const Eigen::Quaterniond& q3, const Eigen::Quaterniond& q4, const double& t)
{
    const Eigen::Quaterniond a = _SlerpQuaternion(q1, q2, t, false);
    const Eigen::Quaterniond b = _SlerpQuaternion(q3, q4, t, false);
    const Eigen::Quaterniond l1 = _QuaternionLogarithm(q1.conjugate() * q2);
    const Eigen::Quaterniond l2 = _QuaternionLogarithm(q3.conjugate() * q4);
    const Eigen::Quaterniond da = a * l1;
    const Eigen::Quaterniond db = b * l2;
    // The curve is a c^h with c = a* b and h = 2t(1 - t); the last line is the product rule da c^h
    // + a d(c^h). dc takes d(a^-1) as -a^-2 da, and l1, l2 are the rates of the inner slerps, so
    // da = a l1.
    const Eigen::Quaterniond c = a.conjugate() * b;
    const Eigen::Quaterniond dc = a.conjugate() * db - (_QuaternionPow(a, -2.0) * da) * b;
    const double h = 2.0 * t * (1.0 - t);
    const double dh = 2.0 - 4.0 * t;
    const Eigen::Quaterniond c_pow_h = _QuaternionPow(c, h);
    const Eigen::Quaterniond d
        = (c_pow_h * dh) * _QuaternionLogarithm(c) + (_QuaternionPow(c, h - 1.0) * h) * dc;
    return a * d + da * c_pow_h;
}

// ---- Scalars ----

int _RoundToInt(double x) { return CheckedToInt(std::round(x), "_RoundToInt"); }

// The value is rounded in float and then widened exactly, so the same int range check applies.
int _RoundToInt(float x) { return CheckedToInt(static_cast<double>(std::round(x)), "_RoundToInt"); }

int _FloorToInt(double x) { return CheckedToInt(std::floor(x), "_FloorToInt"); }

int _FloorToInt(float x) { return CheckedToInt(static_cast<double>(std::floor(x)), "_FloorToInt"); }

double _Wrap(double x, double lo, double hi)
{
    const double r = hi - lo;
    if (!std::isfinite(x) || !std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(r) || !(hi > lo)) {
        throw std::invalid_argument("_Wrap: needs finite x, lo, hi with hi > lo");
    }
    if (x >= lo && x <= hi) {
        return x;
    }
    // fmod is exact, so one step replaces repeated shifting by r, whatever the distance from the range.
    const double m = std::fmod(x - lo, r);
    // fmod keeps the sign of x - lo. Trace with lo = 0, hi = 10: x = 25 gives m = 5 and result 5;
    // x = 30 gives m = 0 and result 10; x = -3 gives m = -3 and result 7.
    if (x > hi) {
        // Repeated subtraction stops at the first value <= hi, so an exact multiple lands on hi, not lo.
        return m == 0.0 ? hi : lo + m;
    }
    // x = -20 gives m = -0, which compares equal to 0.0, so lo is returned.
    return m == 0.0 ? lo : lo + m + r;
}

double _Smoothstep(double edge0, double edge1, double x)
{
    // This is the clamped 3u^2 - 2u^3 of x's position u between the edges. Example: u = 0.25 gives
    // 0.15625.
    const double u = (x - edge0) / (edge1 - edge0);
    if (u < 0.0) {
        return 0.0;
    }
    if (u > 1.0) {
        return 1.0;
    }
    return (3.0 - 2.0 * u) * u * u;
}

uint32_t _Factorial(uint32_t n)
{
    // 13! already exceeds 2^32; a wrapped result would look like a valid number.
    if (n > 12) {
        throw std::overflow_error("_Factorial: " + std::to_string(n) + "! does not fit in 32 bits");
    }
    uint32_t result = 1;
    // Stopping at i = 2 makes 0! and 1! return 1 without running the loop, and the unsigned
    // counter never passes below zero.
    for (uint32_t i = n; i >= 2; --i) {
        result *= i;
    }
    return result;
}

void _CubicEquationRealRoots(double a, double b, double c, std::vector<double>& roots)
{
    roots.clear();
    // With x = y - a/3 the square term vanishes, and d = r^2 - q^3 <= 0 then means three real
    // roots.
    const double q = (a * a - 3.0 * b) / 9.0;
    const double r = (2.0 * std::pow(a, 3.0) - 9.0 * a * b + 27.0 * c) / 54.0;
    const double q3 = std::pow(q, 3.0);
    const double d = r * r - q3;
    if (d <= 0.0) {
        const double shift = a / 3.0;
        if (q3 == 0.0) {
            // Q = R = 0: a triple root, where the arc cosine below would see 0/0.
            roots.assign(3, -shift);
            return;
        }
        // Trace x^3 - 6x^2 + 11x - 6: q = 1/3, r = 0, theta = pi/2, m ≈ 1.1547 and shift = -2, so
        // the pushes give 1, 2 and 3.
        const double theta = std::acos(r / std::sqrt(q3));
        const double m = 2.0 * std::sqrt(q);
        roots.push_back(-m * std::cos(theta / 3.0) - shift);
        roots.push_back(-m * std::cos((theta - kTwoPi) / 3.0) - shift);
        roots.push_back(-m * std::cos((theta + kTwoPi) / 3.0) - shift);
        return;
    }
    // One real root. std::pow gives NaN for a negative base with a fractional exponent, so the
    // cube root is taken of |r| + sqrt(d), which is positive, and signed opposite to r. Trace x^3
    // - 1: r = -0.5, d = 0.25, big_a = 1, root 1.
    const double sign = r < 0.0 ? 1.0 : -1.0;
    const double big_a = sign * std::pow(std::abs(r) + std::sqrt(d), 0.3333333333333333);
    roots.push_back(big_a + q / big_a - a / 3.0);
}

} // namespace varnik::base
