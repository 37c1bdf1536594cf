#pragma once

// The plain value records and enumerations that every layer shares for one arm: the client transport
// fills them from wire messages, the single-arm API returns and takes them, the dual-arm kit passes them
// on in pairs. Every member has a default initialiser, so a default-constructed record is all zeros,
// false, empty.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "varnik/oka/modes.h"

namespace varnik::oka {

// Control mode a user selects; sent to the controller as the qel::ExtCtrlMode of the same number.
enum class Mode : int32_t {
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
};

// Whether the arm can be operated, and if not, why (see _DeriveOperationalStatus).
enum class OperationalStatus : int32_t {
    UNKNOWN = 0,
    READY = 1,
    BOOTING = 2,
    ESTOP_NOT_RELEASED = 3,
    NOT_ENABLED = 4,
    RELEASING_BRAKE = 5,
    IN_FAULT = 6,
    CATEGORY_0_STOP = 7,
    IN_REDUCED_STATE = 8,
    IN_RECOVERY_STATE = 9,
    IN_MANUAL_MODE = 10,
    IN_AUTO_MODE = 11,
};

// Reference frame of the force-control settings; travels as the text "WORLD" or "TCP".
enum class CoordType : int32_t {
    WORLD = 0,
    TCP = 1,
};

// Summarises the controller's condition. The safety-board state decides first; the system state matters
// only in NORMAL and CAT_2_STOP, the emergency-stop input (true while the e-stop is pressed) only in
// CAT_1_STOP. Both states are taken as the raw wire numbers, since a controller may send values that
// name no state: those give UNKNOWN.
OperationalStatus _DeriveOperationalStatus(
    int32_t safety_board_state, int32_t system_state, bool estop_pressed) noexcept;

// Same decision for callers that read the e-stop input from a live source: the read is made only when
// the safety board is in CAT_1_STOP, the one state where it decides.
template <typename ReadEstopPressed,
    typename = std::enable_if_t<std::is_invocable_r_v<bool, ReadEstopPressed&>>>
OperationalStatus _DeriveOperationalStatus(
    int32_t safety_board_state, int32_t system_state, ReadEstopPressed&& read_estop_pressed)
{
    const bool estop_pressed = safety_board_state == static_cast<int32_t>(qel::SafetyBoardState::CAT_1_STOP)
        && read_estop_pressed();
    return _DeriveOperationalStatus(safety_board_state, system_state, estop_pressed);
}

// Joint position, as a value of primitive parameters and global variables.
struct JPos {
    std::array<double, 7> q_m{};
    std::array<double, 6> q_e{};
};

// Cartesian coordinate, as a value of primitive parameters and global variables. The preferred joint
// blocks are optional: a block counts as given when _HasValues is true for it, and ref_q_e may be given
// only together with ref_q_m (checked by _CheckCoord).
struct Coord {
    std::array<double, 3> position{};
    std::array<double, 3> orientation{};
    std::array<std::string, 2> ref_frame{};
    std::array<double, 7> ref_q_m{};
    std::array<double, 6> ref_q_e{};
};

// A block has values when any element compares unequal to 0.0: -0.0 counts as empty, NaN as a value.
template <std::size_t N> bool _HasValues(const std::array<double, N>& block) noexcept
{
    for (const double element : block) {
        if (element != 0.0) {
            return true;
        }
    }
    return false;
}

// Throws std::invalid_argument when ref_q_e has values but ref_q_m has none.
void _CheckCoord(const Coord& coord);

// Value of one primitive parameter, primitive state or global variable. The order of the alternatives
// gives their indices, which the text encoding relies on.
using ParamValue = std::variant<int, double, std::string, JPos, Coord, std::vector<int>, std::vector<double>,
    std::vector<std::string>, std::vector<JPos>, std::vector<Coord>>;

// Fixed facts about the connected arm, read once when the robot object is constructed.
struct RobotInfo {
    std::string serial_num{};
    std::string info_string{};
    std::string model_name{};
    int64_t DoF_e{};
    int64_t DoF_m{};
    int64_t DoF{};
    std::array<double, 6> K_x_max{};
    std::vector<double> K_q_max{};
    std::vector<double> q_min{};
    std::vector<double> q_max{};
    std::vector<double> dq_max{};
    std::vector<double> tau_max{};
    bool server_flag{};
};

// One snapshot of the arm's measured state. The joint vectors stay empty until the first stream sample;
// note torque_des follows torque here, unlike on the wire. Poses are x, y, z, qw, qx, qy, qz.
struct RobotStates {
    std::pair<int32_t, uint32_t> server_time{}; // seconds, nanoseconds
    std::vector<double> link_position{};
    std::vector<double> motor_position{};
    std::vector<double> link_velocity{};
    std::vector<double> motor_velocity{};
    std::vector<double> torque{};
    std::vector<double> torque_des{};
    std::vector<double> torque_dot{};
    std::vector<double> torque_ext{};
    std::vector<double> torque_interact{};
    std::vector<double> temperature{};
    std::array<double, 7> tcp_pose{};
    std::array<double, 6> tcp_velocity{};
    std::array<double, 7> flange_pose{};
    std::array<double, 6> ft_sensor_raw{};
    std::array<double, 6> ext_wrench_in_tcp{};
    std::array<double, 6> ext_wrench_in_world{};
    std::array<double, 6> ext_wrench_in_tcp_raw{};
    std::array<double, 6> ext_wrench_in_world_raw{};
};

// Plan execution information: the eight strings of the plan-information reply, in order.
struct PlanInfo {
    std::string plan_text_1{};
    std::string plan_text_2{};
    std::string plan_text_3{};
    std::string plan_text_4{};
    std::string plan_text_5{};
    std::string plan_text_6{};
    double plan_value{};
    bool plan_flag{};
};

// Limits of the enabled gripper, from the gripper device's parameters.
struct GripperParams {
    std::string name{};
    double min_width{};
    double max_width{};
    double min_vel{};
    double max_vel{};
    double min_force{};
    double max_force{};
};

// The gripper's latest measured state.
struct GripperStates {
    double width{};
    double force{};
    bool is_moving{};
};

// Writes the state as a small JSON-like block. Leaves the stream in fixed notation with precision 3.
std::ostream& operator<<(std::ostream& os, const GripperStates& states);

// Tool mounted on the flange. inertia is xx, yy, zz, xy, xz, yz; tcp_location is x, y, z, qw, qx, qy, qz
// relative to the flange. The tool's name travels beside this record, not in it.
struct ToolParams {
    double mass{};
    std::array<double, 3> CoM{};
    std::array<double, 6> inertia{};
    std::array<double, 7> tcp_location{};
};

// One entry of the arm's event log; timestamp is when the client received it.
struct RobotEvent {
    int32_t level{};
    int32_t id{};
    std::string description{};
    std::string consequences{};
    std::string probable_causes{};
    std::string recommended_actions{};
    std::chrono::system_clock::time_point timestamp{};
};

} // namespace varnik::oka
