/*
 * QelFrame holds a rotation matrix, a translation and cached user Euler angles in degrees, which
 * are zero when unset. Local helpers convert between forms. A quaternion becomes a matrix only
 * after it is normalised and checked, a matrix becomes an unnormalised quaternion, and Euler
 * angles become a matrix through a product of unit quaternions. The quaternion and pose setters
 * refresh the cached angles from R, and the Euler setters store the angles given. Axis-angle
 * setting, composition and inversion leave the angles zero, for getUserEulerAngleZYX to recompute.
 */
#include "varnik/base/qel_frame.h"

#include "varnik/base/math_utils.h"

#include <Eigen/LU>
#include <Eigen/QR>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace varnik::base {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDegToRad = 0.017453292519943295;

// Quaternion of a matrix by the largest-pivot method; the result is not normalised, so a
// non-orthonormal R keeps its scale in the quaternion.
Eigen::Quaterniond QuatOfMatrix(const Eigen::Matrix3d& r)
{
    // The trace branch keeps w = sqrt(tr + 1) / 2 positive. Example: the identity has tr = 3 and
    // gives (1, 0, 0, 0).
    const double tr = r(0, 0) + r(1, 1) + r(2, 2);
    if (tr > 0.0) {
        double s = std::sqrt(tr + 1.0);
        const double w = s / 2.0;
        s = 0.5 / s;
        return Eigen::Quaterniond(
            w, (r(2, 1) - r(1, 2)) * s, (r(0, 2) - r(2, 0)) * s, (r(1, 0) - r(0, 1)) * s);
    }
    // Otherwise the largest diagonal element leads, which keeps the square root and its reciprocal
    // away from zero. A half turn about x, diag(1, -1, -1), picks i = 0 and s = 2, and yields (0,
    // 1, 0, 0).
    int i = 0;
    if (r(1, 1) > r(0, 0)) {
        i = 1;
    }
    if (r(2, 2) > r(i, i)) {
        i = 2;
    }
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    double v[3];
    double s = std::sqrt(r(i, i) - r(j, j) - r(k, k) + 1.0);
    v[i] = s / 2.0;
    s = 0.5 / s;
    const double w = (r(k, j) - r(j, k)) * s;
    v[j] = (r(j, i) + r(i, j)) * s;
    v[k] = (r(k, i) + r(i, k)) * s;
    return Eigen::Quaterniond(w, v[0], v[1], v[2]);
}

// Rotation matrix of (w, x, y, z), exact for unit quaternions.
Eigen::Matrix3d MatrixOfQuat(double w, double x, double y, double z)
{
    Eigen::Matrix3d r;
    r << 1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y), 2.0 * (x * y + w * z),
        1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x), 2.0 * (x * z - w * y), 2.0 * (y * z + w * x),
        1.0 - 2.0 * (x * x + y * y);
    return r;
}

// A non-unit quaternion would give a scaled, non-orthonormal R; a zero one has no rotation at all.
Eigen::Matrix3d MatrixOfQuatVec(const Eigen::Vector4d& q)
{
    // stableNorm protects extreme coefficients from overflow and underflow, and the negated test
    // also refuses NaN. Example: (2, 0, 0, 0) normalises to the identity.
    const double n = q.stableNorm();
    if (!(n > 0.0) || !std::isfinite(n)) {
        throw std::invalid_argument("[varnik::base::QelFrame] The quaternion must be finite and non-zero");
    }
    const Eigen::Vector4d u = q / n;
    return MatrixOfQuat(u[0], u[1], u[2], u[3]);
}

// Rz(a) * Ry(b) * Rx(c), formed as the product of the three elementary unit quaternions.
Eigen::Matrix3d MatrixOfEulerZYX(double a, double b, double c)
{
    const Eigen::Quaterniond qz(std::cos(a / 2.0), 0.0, 0.0, std::sin(a / 2.0));
    const Eigen::Quaterniond qy(std::cos(b / 2.0), 0.0, std::sin(b / 2.0), 0.0);
    const Eigen::Quaterniond qx(std::cos(c / 2.0), std::sin(c / 2.0), 0.0, 0.0);
    // qz * qy * qx applies x first, matching Rz * Ry * Rx. The product is unit up to rounding.
    const Eigen::Quaterniond q = qz * qy * qx;
    return MatrixOfQuat(q.w(), q.x(), q.y(), q.z());
}

// Angle in [0, pi] and unit axis of a quaternion (Eigen's AngleAxis from a quaternion).
Eigen::Vector3d RotationVectorOfQuat(const Eigen::Quaterniond& q)
{
    double m = q.vec().norm();
    // A tiny vector part can square to zero inside norm(). stableNorm rescales first, so only a
    // truly zero vector part returns zero.
    if (m < std::numeric_limits<double>::epsilon()) {
        m = q.vec().stableNorm();
    }
    if (m == 0.0) {
        return Eigen::Vector3d::Zero();
    }
    // atan2 uses only the ratio m / |w|, so q need not be unit. Flipping the axis for a negative w
    // makes q and -q give the same vector, with theta in [0, pi]. Example: (0.7071, 0, 0, 0.7071)
    // gives (0, 0, pi/2).
    const double theta = 2.0 * std::atan2(m, std::abs(q.w()));
    const Eigen::Vector3d axis = q.w() < 0.0 ? Eigen::Vector3d(-q.vec() / m) : Eigen::Vector3d(q.vec() / m);
    return theta * axis;
}

} // namespace

QelFrame::QelFrame(const Eigen::Vector3d& translation, const Eigen::Matrix3d& rotation)
    : rotation_(rotation)
    , translation_(translation)
    , user_euler_deg_(Eigen::Vector3d::Zero())
{
    updateUserEulerAngle();
}

QelFrame::~QelFrame() = default;

void QelFrame::clear()
{
    rotation_.setIdentity();
    translation_.setZero();
    user_euler_deg_.setZero();
}

bool QelFrame::operator==(const QelFrame& other) const
{
    return translation_ == other.translation_ && rotation_ == other.rotation_
        && user_euler_deg_ == other.user_euler_deg_;
}

QelFrame QelFrame::operator*(const QelFrame& other) const
{
    QelFrame result;
    result.rotation_ = rotation_ * other.rotation_;
    // other is applied first. Example: this frame turns 90° about z with t = (1, 0, 0), and other
    // is a pure shift (1, 0, 0); the result has t = (1, 1, 0).
    result.translation_ = rotation_ * other.translation_ + translation_;
    return result;
}

Eigen::Vector3d QelFrame::operator*(const Eigen::Vector3d& point) const
{
    return rotation_ * point + translation_;
}

QelFrame QelFrame::inverse() const
{
    QelFrame result;
    // The transpose is R's inverse only while R is orthonormal; orthonormalizeRotationMatrix
    // restores that.
    result.rotation_ = rotation_.transpose();
    result.translation_ = -(rotation_.transpose() * translation_);
    return result;
}

Eigen::Quaterniond QelFrame::getQuat() const { return QuatOfMatrix(rotation_); }

Eigen::Vector4d QelFrame::getQuatVec() const
{
    const Eigen::Quaterniond q = getQuat();
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Matrix<double, 7, 1> QelFrame::getPoseVec() const
{
    Eigen::Matrix<double, 7, 1> pose;
    pose << translation_, getQuatVec();
    return pose;
}

Eigen::Matrix4d QelFrame::getHomo() const
{
    Eigen::Matrix4d homo = Eigen::Matrix4d::Identity();
    homo.topLeftCorner<3, 3>() = rotation_;
    homo.topRightCorner<3, 1>() = translation_;
    return homo;
}

Eigen::Vector3d QelFrame::getEulerAngleZYX() const
{
    // Written out rather than calling eulerAngles(2, 1, 0): the range convention and the signed zeros
    // of the result are part of what callers see.
    const Eigen::Matrix3d& r = rotation_;
    // A negative heading is raised by pi and the |cos b| value c2 is negated, so b and c absorb
    // the extra half turn. Example: Rz(-pi/2) comes out as a = pi/2 with b and c near ±pi.
    double a = std::atan2(r(1, 0), r(0, 0));
    double c2 = std::sqrt(r(2, 2) * r(2, 2) + r(2, 1) * r(2, 1));
    if (a < 0.0) {
        a += kPi;
        c2 = -c2;
    }
    const double b = std::atan2(-r(2, 0), c2);
    const double s = std::sin(a);
    const double k = std::cos(a);
    // c is read from row 1 of Rz(-a) R, which equals Ry(b) Rx(c) and holds (0, cos c, -sin c).
    const double c = std::atan2(s * r(0, 2) - k * r(1, 2), k * r(1, 1) - s * r(0, 1));
    return Eigen::Vector3d(a, b, c);
}

std::string QelFrame::str() const
{
    // Both angle blocks come from R. The degree block scales getEulerAngleZYX, and user_euler_deg_
    // is not read.
    const Eigen::Vector3d euler = getEulerAngleZYX();
    std::ostringstream out;
    out << "\ntranslation = " << translation_.transpose() << "\nrotation = \n"
        << rotation_ << "\nEulerAngleFromRot (rad) = \n"
        << euler << "\nUserEulerAngle (deg) = \n"
        << Eigen::Vector3d(euler * kRadToDeg);
    return out.str();
}

void QelFrame::setRotVec(const Eigen::Vector4d& quat)
{
    // MatrixOfQuatVec throws before the assignment, so a refused quaternion changes nothing.
    rotation_ = MatrixOfQuatVec(quat);
    updateUserEulerAngle();
}

void QelFrame::setPoseVec(const Eigen::Matrix<double, 7, 1>& pose)
{
    // Validate the quaternion before touching the translation, so a refused pose changes nothing.
    rotation_ = MatrixOfQuatVec(pose.tail<4>());
    translation_ = pose.head<3>();
    updateUserEulerAngle();
}

void QelFrame::setAxisAngleRotation(const Eigen::Vector3d& rotation_vector)
{
    const double theta = rotation_vector.norm();
    // A zero vector gives n = 0 and theta = 0, so the Rodrigues form below yields the identity.
    const Eigen::Vector3d n
        = rotation_vector.squaredNorm() > 0.0 ? Eigen::Vector3d(rotation_vector / theta) : rotation_vector;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    rotation_ = c * Eigen::Matrix3d::Identity() + (1.0 - c) * n * n.transpose() + s * _SkewSymmetricMatrix(n);
    user_euler_deg_.setZero();
}

void QelFrame::setEulerAngleZYX(double a, double b, double c)
{
    rotation_ = MatrixOfEulerZYX(a, b, c);
    // The angles are stored as given, not re-extracted. Example: setEulerAngleZYX(-pi/2, 0, 0)
    // keeps (-90, 0, 0), although getEulerAngleZYX reports a = 90 degrees.
    user_euler_deg_ = Eigen::Vector3d(a, b, c) * kRadToDeg;
}

void QelFrame::setUserEulerAngleZYX(double a_deg, double b_deg, double c_deg)
{
    rotation_ = MatrixOfEulerZYX(a_deg * kDegToRad, b_deg * kDegToRad, c_deg * kDegToRad);
    user_euler_deg_ = Eigen::Vector3d(a_deg, b_deg, c_deg);
}

void QelFrame::updateUserEulerAngle() { user_euler_deg_ = getEulerAngleZYX() * kRadToDeg; }

void QelFrame::orthonormalizeRotationMatrix()
{
    const Eigen::HouseholderQR<Eigen::Matrix3d> qr(rotation_);
    Eigen::Matrix3d q = qr.householderQ();
    // Householder QR fixes each column only up to sign; choosing the sign that agrees with R's column
    // gives the Gram-Schmidt result, so a nearly orthonormal R barely moves.
    for (int i = 0; i < 3; ++i) {
        if (rotation_.col(i).dot(q.col(i)) < 0.0) {
            q.col(i) = -q.col(i);
        }
    }
    rotation_ = q;
}

Eigen::Vector3d QelFrame::getUserEulerAngleZYX()
{
    // Angles really set to zero give R = I, whose recomputed angles are zero too, so the zero
    // marker loses nothing. Frames from composition, inversion or axis-angle setting get their
    // angles here.
    if (user_euler_deg_.norm() < 1e-9) {
        updateUserEulerAngle();
    }
    return user_euler_deg_;
}

double QelFrame::computePosDistance(const QelFrame& other) const
{
    return (other.translation_ - translation_).norm();
}

Eigen::Vector3d QelFrame::computeEulerAngleDistance(const QelFrame& other) const
{
    Eigen::Vector3d d = other.getEulerAngleZYX() - getEulerAngleZYX();
    // Each extracted angle lies in [-pi, pi], so a difference lies in [-2pi, 2pi] and one shift is
    // enough. Example: this at 170° and other at -170° differ by -340°, which wraps to 20°.
    for (int i = 0; i < 3; ++i) {
        if (d[i] > kPi) {
            d[i] -= kTwoPi;
        } else if (d[i] < -kPi) {
            d[i] += kTwoPi;
        }
    }
    return d;
}

bool QelFrame::isEqual(const QelFrame& other, double pos_tolerance, double ori_tolerance) const
{
    // Written as "within" tests so that a NaN distance fails them.
    const double d = (translation_ - other.translation_).norm();
    if (!(d <= pos_tolerance)) {
        return false;
    }
    // The quaternion distance ignores sign, so the sign QuatOfMatrix picks does not matter.
    const double e = _ComputeQuatDistanceVec(getQuatVec(), other.getQuatVec());
    return e <= ori_tolerance;
}

Eigen::Matrix<double, 6, 1> QelFrame::operator-(const QelFrame& other) const
{
    const Eigen::Quaterniond q = QuatOfMatrix(rotation_.transpose() * other.rotation_);
    Eigen::Matrix<double, 6, 1> result;
    // R^T R_other leaves its own axis n fixed, so R_other n = R n. Multiplying by other's rotation
    // therefore gives the same world vector as multiplying by this one's.
    result << translation_ - other.translation_, other.rotation_ * RotationVectorOfQuat(q);
    return result;
}

Eigen::Matrix<double, 6, 1> QelFrame::computeRelativeVelocity(const QelFrame& other, double dt) const
{
    if (!(dt > 0.0)) {
        throw std::invalid_argument("[varnik::base::QelFrame::computeRelativeVelocity] dt must be positive");
    }
    // A general inverse rather than the transpose: R need not be orthonormal here.
    const Eigen::Matrix3d r_inv = rotation_.inverse();
    const Eigen::Quaterniond q = QuatOfMatrix(r_inv * other.rotation_);
    Eigen::Matrix<double, 6, 1> result;
    // The linear part is expressed in this frame's axes and points from other to this, as in
    // operator-.
    result << r_inv * (translation_ - other.translation_) / dt, RotationVectorOfQuat(q) / dt;
    return result;
}

} // namespace varnik::base
