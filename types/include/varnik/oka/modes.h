#pragma once

// The arm controller's own codes for its control mode and condition, with the numbers it puts on the
// wire, and the one table that names the control modes.

#include <array>
#include <cstdint>

namespace qel {

// Robot-side control mode: 0 to 11 are the user-selectable modes of varnik::oka::Mode with the same
// numbers; AUTO_RECOVERY exists only on the controller's side. The wire field is 16-bit, so a received
// value above 12 names no mode.
enum class ExtCtrlMode : int32_t {
    UNKNOWN = 0,
    IDLE = 1,
    RT_JOINT_TORQUE = 2,
    RT_JOINT_IMPEDANCE = 3,
    NRT_JOINT_IMPEDANCE = 4,
    RT_JOINT_POSITION = 5,
    NRT_JOINT_POSITION = 6,
    NRT_PLAN_EXECUTION = 7,
    NRT_PRIMITIVE_EXECUTION = 8,
    RT_CARTESIAN_MOTION_FORCE = 9,
    NRT_CARTESIAN_MOTION_FORCE = 10,
    NRT_SUPER_PRIMITIVE = 11,
    AUTO_RECOVERY = 12,
};

// The controller's numbering puts the external-auto working and rewind states before their manual and
// auto siblings, but the external-auto stopped, fault and recovery states after them.
enum class SystemState : int32_t {
    UNKNOWN = 0,
    INIT = 1,
    STOPPED_MANUAL = 2,
    STOPPED_AUTO = 3,
    STOPPED_EXTERNAL_AUTO = 4,
    WORKING_EXTERNAL_AUTO = 5,
    WORKING_MANUAL_EXECUTE = 6,
    WORKING_AUTO_EXECUTE = 7,
    REWIND_EXTERNAL_AUTO = 8,
    REWIND_MANUAL = 9,
    REWIND_AUTO = 10,
    FREEDRIVE_MANUAL = 11,
    FREEDRIVE_AUTO = 12,
    FAULT_MANUAL = 13,
    FAULT_AUTO = 14,
    FAULT_EXTERNAL_AUTO = 15,
    RECOVERY_MANUAL = 16,
    RECOVERY_AUTO = 17,
    RECOVERY_EXTERNAL_AUTO = 18,
};

// Safety-board states are bit patterns of the board, hence signed (UNKNOWN is -1) and sparse:
// 11, 13 or 255, for example, are not states.
enum class SafetyBoardState : int32_t {
    UNKNOWN = -1,
    STARTUP = 0x00,
    SYNC = 0x08,
    RECOVERY = 0x09,
    REDUCED = 0x0A,
    NORMAL = 0x0C,
    TRANSITION = 0x0E,
    RELEASE_BRAKE = 0x18,
    CAT_0_STOP = 0x28,
    CAT_1_STOP = 0x48,
    CAT_2_STOP = 0x88,
};

} // namespace qel

namespace varnik::oka {

// Names of the control modes, indexed by the qel::ExtCtrlMode value (0 to 12); entries 0 to 11 also
// name the varnik::oka::Mode values. Constant-initialised, so it is usable from any static initialiser.
inline constexpr std::array<const char*, 13> kCtrlModeNames = {
    "UNKNOWN",
    "IDLE",
    "RT_JOINT_TORQUE",
    "RT_JOINT_IMPEDANCE",
    "NRT_JOINT_IMPEDANCE",
    "RT_JOINT_POSITION",
    "NRT_JOINT_POSITION",
    "NRT_PLAN_EXECUTION",
    "NRT_PRIMITIVE_EXECUTION",
    "RT_CARTESIAN_MOTION_FORCE",
    "NRT_CARTESIAN_MOTION_FORCE",
    "NRT_SUPER_PRIMITIVE",
    "AUTO_RECOVERY",
};

} // namespace varnik::oka
