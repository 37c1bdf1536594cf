// The numbers the arm controller knows its remote procedures by: the operations service's procedure ids and
// the data service's request ids. The two services are separate protocols, so the same number names different
// things in each (2 is "clear a fault" there and "primitive states" here).
//
// The single-arm API, the client and the tests take their ids from here. The simulated arm keeps its own copy
// on purpose, so that a wrong number here shows up as a refused request rather than passing unnoticed.
#pragma once

#include <cstdint>

namespace varnik::oka_impl {

// Operations service (oka_msgs RPCRequest::procedure_id).
namespace procedure {
constexpr uint16_t kEnable = 1;
constexpr uint16_t kClearFault = 2;
constexpr uint16_t kServerVersion = 3;
constexpr uint16_t kUrdf = 5; // the robot description, split over the reply's strings
constexpr uint16_t kRobotInfo = 6;
constexpr uint16_t kSwitchCtrlMode = 7;
constexpr uint16_t kSetDigitalOutputs = 8;
constexpr uint16_t kBrake = 9;
constexpr uint16_t kReachability = 10;
constexpr uint16_t kGlobalVariableList = 11;
constexpr uint16_t kGlobalVariableAssignment = 12;
constexpr uint16_t kLockExternalAxes = 13;
constexpr uint16_t kSyncWithPositioner = 14;
constexpr uint16_t kVelocityScale = 20;
constexpr uint16_t kExecutePrimitive = 21;
constexpr uint16_t kExecutePlan = 22;
constexpr uint16_t kPlanList = 23;
constexpr uint16_t kPausePlan = 24;
constexpr uint16_t kResumePlan = 25;
constexpr uint16_t kStopPlan = 26;
constexpr uint16_t kBreakpointMode = 27;
constexpr uint16_t kStepBreakpoint = 28;
constexpr uint16_t kToolInUse = 34;
constexpr uint16_t kNamedTool = 35;
constexpr uint16_t kToolPayloadCaliResult = 37;
constexpr uint16_t kDeviceList = 40;
constexpr uint16_t kEnableDevice = 41; // enable or disable, by the integer argument
constexpr uint16_t kCommandDevice = 42;
constexpr uint16_t kDeviceParamNames = 43;
constexpr uint16_t kDeviceParamValue = 44;
constexpr uint16_t kWorkCoordPose = 53;
constexpr uint16_t kSetCartesianImpedance = 70;
constexpr uint16_t kSetJointImpedance = 71;
constexpr uint16_t kSetMaxContactWrench = 72;
constexpr uint16_t kSetNullSpacePosture = 73;
constexpr uint16_t kSetNullSpaceObjectives = 74;
constexpr uint16_t kSetJointInertiaScale = 75;
constexpr uint16_t kSetMaxContactTorque = 76;
constexpr uint16_t kSetForceControlAxis = 80;
constexpr uint16_t kSetForceControlFrame = 81;
constexpr uint16_t kSetPassiveForceControl = 82;
} // namespace procedure

// Data service (varnik_uma_msgs RPCRequest::request_id).
namespace data_request {
constexpr uint16_t kPrimitiveStates = 2;
constexpr uint16_t kPlanInfo = 3;
constexpr uint16_t kManipulability = 8;
} // namespace data_request

} // namespace varnik::oka_impl
