// Temporary stand-ins for the Robot members whose groups are still being written, so that everything
// that uses Robot links meanwhile. Each stand-in throws std::logic_error("not implemented").
//
// Whoever implements a group deletes its stand-ins from this file in the same commit that adds the
// group's file (robot_motion.cpp, robot_settings.cpp, robot_plans.cpp, robot_globals.cpp), which then
// defines both the facade's forwarders (Robot::X calling pimpl_->X) and the Impl members. Delete this
// file when it is empty.

#include <stdexcept>

#include "robot_impl.h"

namespace varnik::oka {

namespace {

[[noreturn]] void NotImplemented() { throw std::logic_error("not implemented"); }

} // namespace

// ----- Motion commands (robot_motion.cpp) -----

void Robot::StreamJointTorque(const std::vector<double>&, bool, bool) { NotImplemented(); }
void Robot::StreamJointPosition(
    const std::vector<double>&, const std::vector<double>&, const std::vector<double>&)
{
    NotImplemented();
}
void Robot::StreamCartesianMotionForce(const std::array<double, 7>&, const std::array<double, 6>&,
    const std::array<double, 6>&, const std::array<double, 6>&)
{
    NotImplemented();
}
void Robot::SendJointPosition(const std::vector<double>&, const std::vector<double>&,
    const std::vector<double>&, const std::vector<double>&)
{
    NotImplemented();
}
void Robot::SendCartesianMotionForce(const std::array<double, 7>&, const std::array<double, 6>&,
    const std::array<double, 6>&, double, double, double, double)
{
    NotImplemented();
}

// ----- Controller settings (robot_settings.cpp) -----

void Robot::SetJointImpedance(const std::vector<double>&, const std::vector<double>&) { NotImplemented(); }
void Robot::SetMaxContactTorque(const std::vector<double>&) { NotImplemented(); }
void Robot::SetJointInertiaScale(const std::vector<double>&) { NotImplemented(); }
void Robot::SetCartesianImpedance(const std::array<double, 6>&, const std::array<double, 6>&)
{
    NotImplemented();
}
void Robot::SetMaxContactWrench(const std::array<double, 6>&) { NotImplemented(); }
void Robot::SetNullSpacePosture(const std::vector<double>&) { NotImplemented(); }
void Robot::SetNullSpaceObjectives(double, double, double) { NotImplemented(); }
void Robot::SetForceControlAxis(const std::array<bool, 6>&, const std::array<double, 3>&)
{
    NotImplemented();
}
void Robot::SetForceControlFrame(CoordType, const std::array<double, 7>&) { NotImplemented(); }
void Robot::SetPassiveForceControl(bool) { NotImplemented(); }
void Robot::SetDigitalOutputs(const std::map<unsigned int, bool>&) { NotImplemented(); }
void Robot::LockExternalAxes(bool) { NotImplemented(); }
void Robot::SyncWithPositioner(bool) { NotImplemented(); }

} // namespace varnik::oka
