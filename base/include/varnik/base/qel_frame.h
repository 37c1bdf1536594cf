#pragma once

// Rigid-body pose: rotation matrix, translation, and the Z-Y-X Euler angles (degrees) the user last gave.
// Angles are radians except in the operations whose names contain "User". Quaternions are (w, x, y, z);
// a pose vector is (x, y, z, w, qx, qy, qz).

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <string>

namespace varnik::base {

class QelFrame {
public:
    QelFrame()
        : rotation_(Eigen::Matrix3d::Identity())
        , translation_(Eigen::Vector3d::Zero())
        , user_euler_deg_(Eigen::Vector3d::Zero())
    {
    }

    // The user angles become those of the rotation, so getUserEulerAngleZYX reports R's own angles.
    QelFrame(const Eigen::Vector3d& translation, const Eigen::Matrix3d& rotation);

    QelFrame(const QelFrame&) = default;
    QelFrame& operator=(const QelFrame&) = default;
    virtual ~QelFrame();

    // Back to the default frame.
    void clear();

    // Exact comparison of translation, rotation and user angles; any NaN makes frames unequal.
    bool operator==(const QelFrame& other) const;

    // Composition this * other, and the point map R * p + t. Results carry no user angles.
    QelFrame operator*(const QelFrame& other) const;
    Eigen::Vector3d operator*(const Eigen::Vector3d& point) const;
    QelFrame inverse() const;

    // Quaternion of R, neither normalised nor sign-canonicalised (w may be negative).
    Eigen::Quaterniond getQuat() const;
    Eigen::Vector4d getQuatVec() const;
    Eigen::Matrix<double, 7, 1> getPoseVec() const;
    Eigen::Matrix4d getHomo() const;

    // (a, b, c) with R = Rz(a) * Ry(b) * Rx(c) and a in [0, pi]: a heading in (-pi, 0) is expressed with
    // b and c beyond +-pi/2 (the convention of Eigen's eulerAngles(2, 1, 0)).
    Eigen::Vector3d getEulerAngleZYX() const;

    std::string str() const;

    // Set R from a quaternion (w, x, y, z), normalised first. A zero or non-finite quaternion throws
    // std::invalid_argument and leaves the frame unchanged.
    void setRotVec(const Eigen::Vector4d& quat);
    // Translation from elements 0..2, rotation as setRotVec from elements 3..6.
    void setPoseVec(const Eigen::Matrix<double, 7, 1>& pose);
    // Rotation by |v| about v (the identity for v = 0). Clears the user angles: they described the old R.
    void setAxisAngleRotation(const Eigen::Vector3d& rotation_vector);
    void setEulerAngleZYX(double a, double b, double c);
    void setUserEulerAngleZYX(double a_deg, double b_deg, double c_deg);
    void updateUserEulerAngle();
    // Gram-Schmidt on R's columns (via Householder QR). Keeps t and the user angles.
    void orthonormalizeRotationMatrix();

    // The user angles in degrees; when none are set (zero vector) they are first recomputed from R.
    Eigen::Vector3d getUserEulerAngleZYX();

    double computePosDistance(const QelFrame& other) const;
    // Euler(other) - Euler(this), each element wrapped into [-pi, pi].
    Eigen::Vector3d computeEulerAngleDistance(const QelFrame& other) const;
    // Position within pos_tolerance and quaternion distance within ori_tolerance (both inclusive).
    // A NaN distance is never equal.
    bool isEqual(const QelFrame& other, double pos_tolerance, double ori_tolerance) const;

    // (t - t_other, r): r is the world-frame rotation vector turning this orientation into other's.
    // Note the translation part points from other to this, the rotation part from this to other.
    Eigen::Matrix<double, 6, 1> operator-(const QelFrame& other) const;

    // (R^-1 (t - t_other) / dt, theta n / dt) with theta n the rotation vector of R^-1 R_other.
    // dt must be positive (std::invalid_argument otherwise).
    Eigen::Matrix<double, 6, 1> computeRelativeVelocity(const QelFrame& other, double dt) const;

private:
    Eigen::Matrix3d rotation_;
    Eigen::Vector3d translation_;
    // Zero means "not set".
    Eigen::Vector3d user_euler_deg_;
};

} // namespace varnik::base
