#pragma once

// Free vector, quaternion and scalar helpers of the foundation. Every function is pure and may be
// called from any thread. Quaternions held in an Eigen::Vector4d are ordered (w, x, y, z); quaternion
// products are Hamilton products, as Eigen::Quaterniond multiplies.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/SparseCore>

#include <cstdint>
#include <vector>

namespace varnik::base {

// ---- Vectors and rotations ----

// Angle between a and b in [0, pi]; 0 when either is zero.
double _ComputeVectorAngle(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

// Rotation that turns a into b's direction: by their angle about a x b. Parallel vectors (or a zero
// vector) give the identity; opposite vectors give a half turn about an axis perpendicular to a.
Eigen::Matrix3d _ComputeRotationMatrix(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

// Cross-product matrix [v]x, so that [v]x * u == v.cross(u).
Eigen::Matrix3d _SkewSymmetricMatrix(const Eigen::Vector3d& v);
Eigen::Matrix3f _SkewSymmetricMatrix(const Eigen::Vector3f& v);

bool _Is3PtCollinear(const Eigen::Vector3d& p1, const Eigen::Vector3d& p2, const Eigen::Vector3d& p3);

// Strict: tolerance > |a - b|. Vectors of different sizes are never equal; a NaN difference is not equal.
bool _IsEqualWithinTolerance(const Eigen::VectorXd& a, const Eigen::VectorXd& b, const double& tolerance);

// Element-wise "not less" / "not greater". Equal vectors satisfy both; NaN elements never fail them.
// Throw std::invalid_argument when the sizes differ.
bool operator>(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs);
bool operator<(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs);

// v scaled by a smooth, never-zero stand-in for its norm: s = n + ln(exp(-2k'n) + 1) / k', k' = |k| + 1e-9.
Eigen::VectorXd _SoftNorm(const Eigen::VectorXd& v, double k);

// The stored entries of m (explicit zeros included) as (row, column, value) triplets, column by column.
// Throws std::invalid_argument for a null output pointer.
void _FindNonZeroElements(const Eigen::SparseMatrix<double, Eigen::ColMajor, int>& m, Eigen::VectorXi* vr,
    Eigen::VectorXi* vc, Eigen::VectorXd* vs);

// ---- Quaternions ----

// 2 * min(|q1 + q2|, |q1 - q2|): q and -q are the same orientation, at distance 0.
double _ComputeQuatDistanceVec(const Eigen::Vector4d& q1, const Eigen::Vector4d& q2);
double _ComputeQuatDistance(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2);

bool _IsUnitQuaternion(const Eigen::Quaterniond& q);

Eigen::Quaterniond _PureQuaternion(const Eigen::Vector3d& v);

// Logarithm of a unit quaternion: (0, theta * n). Gives zero when |w| > 1 and for w = -1.
Eigen::Quaterniond _QuaternionLogarithm(const Eigen::Quaterniond& q);

// Exponential of the pure quaternion (0, x, y, z); the argument's w is ignored.
Eigen::Quaterniond _QuaternionExponential(const Eigen::Quaterniond& q);

Eigen::Quaterniond _QuaternionPow(const Eigen::Quaterniond& q, double e);

// Coefficient-wise arithmetic, which Eigen::Quaterniond lacks. Code outside varnik::base needs a
// using-declaration to reach them.
Eigen::Quaterniond operator+(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2);
Eigen::Quaterniond operator-(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2);
Eigen::Quaterniond operator-(const Eigen::Quaterniond& q);
Eigen::Quaterniond operator*(const Eigen::Quaterniond& q, double s);
Eigen::Quaterniond operator/(const Eigen::Quaterniond& q, double s);

// Eigen's slerp interpolation: shortest path, result not renormalised.
Eigen::Quaterniond _InterpolateQuaternion(
    const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2, const double& t);

// Slerp that returns q1 unchanged when the two are (anti)parallel within 1e-9, and takes the shortest
// path only when asked.
Eigen::Quaterniond _SlerpQuaternion(
    const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2, double t, bool shortest);

Eigen::Quaterniond _SquadQuaternion(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2,
    const Eigen::Quaterniond& q3, const Eigen::Quaterniond& q4, const double& t);

// d/dt of _SquadQuaternion. The closed form treats the factors as commuting, so it is exact when all four
// quaternions turn about one axis and an approximation otherwise.
Eigen::Quaterniond _SquadFirstDerivative(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2,
    const Eigen::Quaterniond& q3, const Eigen::Quaterniond& q4, const double& t);

// ---- Scalars ----

// Halves round away from zero. Values whose result does not fit an int (and NaN) throw std::out_of_range.
int _RoundToInt(double x);
int _RoundToInt(float x);
int _FloorToInt(double x);
int _FloorToInt(float x);

// x shifted by whole multiples of (hi - lo) into [lo, hi]; values already inside are returned unchanged,
// values above hi land in (lo, hi], values below lo in [lo, hi). Throws std::invalid_argument when
// hi <= lo or any argument (or hi - lo) is not finite.
double _Wrap(double x, double lo, double hi);

double _Smoothstep(double edge0, double edge1, double x);

// n! for n <= 12; larger n overflow 32 bits and throw std::overflow_error.
uint32_t _Factorial(uint32_t n);

// Real roots of x^3 + a x^2 + b x + c = 0: three (repeated roots repeated) or one. roots is cleared first.
void _CubicEquationRealRoots(double a, double b, double c, std::vector<double>& roots);

} // namespace varnik::base
