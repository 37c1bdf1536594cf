// The module `varnikoka`: the single-arm data types and varnik::oka::Robot, registered in pybind11's shared
// type registry so that varnikzolt can return and accept them. It stands in for the single-arm kit's own
// module and binds what a program driving a pair reads: the records' fields, the enumerations, and the
// status getters of Robot (held by std::shared_ptr, as RobotPair.instances() hands robots out).
//
// Import it before varnikzolt for varnikzolt's signatures to name these types by their Python names;
// importing it at any time before a call makes that call's results convert.

#include <array>
#include <sstream>
#include <string>

#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "varnik/oka/data_types.h"
#include "varnik/oka/robot.h"

namespace py = pybind11;

namespace {

using namespace varnik::oka;

// Writes the values comma-separated inside brackets; for example, {1.5, 2.0} prints "[1.5, 2]".
// The separator starts empty so that no comma comes first, and an empty sequence prints "[]".
template <typename Sequence> void WriteList(std::ostream& os, const Sequence& values)
{
    os << '[';
    const char* separator = "";
    for (const auto& value : values) {
        os << separator << value;
        separator = ", ";
    }
    os << ']';
}

void BindEnums(py::module_& module)
{
    // Mode includes UNKNOWN, so the value mode() returns for an out-of-range controller mode still
    // has a Python name. Any enumerator not listed here would reach Python without a name.
    py::enum_<Mode>(module, "Mode")
        .value("UNKNOWN", Mode::UNKNOWN)
        .value("IDLE", Mode::IDLE)
        .value("RT_JOINT_TORQUE", Mode::RT_JOINT_TORQUE)
        .value("RT_JOINT_IMPEDANCE", Mode::RT_JOINT_IMPEDANCE)
        .value("NRT_JOINT_IMPEDANCE", Mode::NRT_JOINT_IMPEDANCE)
        .value("RT_JOINT_POSITION", Mode::RT_JOINT_POSITION)
        .value("NRT_JOINT_POSITION", Mode::NRT_JOINT_POSITION)
        .value("NRT_PLAN_EXECUTION", Mode::NRT_PLAN_EXECUTION)
        .value("NRT_PRIMITIVE_EXECUTION", Mode::NRT_PRIMITIVE_EXECUTION)
        .value("RT_CARTESIAN_MOTION_FORCE", Mode::RT_CARTESIAN_MOTION_FORCE)
        .value("NRT_CARTESIAN_MOTION_FORCE", Mode::NRT_CARTESIAN_MOTION_FORCE)
        .value("NRT_SUPER_PRIMITIVE", Mode::NRT_SUPER_PRIMITIVE);

    py::enum_<OperationalStatus>(module, "OperationalStatus")
        .value("UNKNOWN", OperationalStatus::UNKNOWN)
        .value("READY", OperationalStatus::READY)
        .value("BOOTING", OperationalStatus::BOOTING)
        .value("ESTOP_NOT_RELEASED", OperationalStatus::ESTOP_NOT_RELEASED)
        .value("NOT_ENABLED", OperationalStatus::NOT_ENABLED)
        .value("RELEASING_BRAKE", OperationalStatus::RELEASING_BRAKE)
        .value("IN_FAULT", OperationalStatus::IN_FAULT)
        .value("CATEGORY_0_STOP", OperationalStatus::CATEGORY_0_STOP)
        .value("IN_REDUCED_STATE", OperationalStatus::IN_REDUCED_STATE)
        .value("IN_RECOVERY_STATE", OperationalStatus::IN_RECOVERY_STATE)
        .value("IN_MANUAL_MODE", OperationalStatus::IN_MANUAL_MODE)
        .value("IN_AUTO_MODE", OperationalStatus::IN_AUTO_MODE);

    py::enum_<CoordType>(module, "CoordType").value("WORLD", CoordType::WORLD).value("TCP", CoordType::TCP);
}

// JPos and Coord are values of global variables and primitive parameters, so a program builds them too.
void BindParameterValues(py::module_& module)
{
    // Lists convert to these std::array parameters only when they have exactly the declared
    // length. A 6-element q_m fails to convert, and the call raises TypeError.
    py::class_<JPos>(module, "JPos")
        .def(py::init<>())
        .def(py::init([](const std::array<double, 7>& q_m, const std::array<double, 6>& q_e) {
            // Aggregate initialisation fills members in declaration order, so q_m and q_e must
            // stay the first two members of JPos, in this order.
            return JPos{q_m, q_e};
        }),
            py::arg("q_m"), py::arg("q_e") = std::array<double, 6>{})
        .def_readwrite("q_m", &JPos::q_m)
        .def_readwrite("q_e", &JPos::q_e)
        .def("__repr__", [](const JPos& jpos) {
            // Doubles are streamed at the default precision of six significant digits, so
            // 0.1234567 shows as 0.123457 and 1.0 as 1.
            std::ostringstream os;
            os << "JPos(q_m=";
            WriteList(os, jpos.q_m);
            os << ", q_e=";
            WriteList(os, jpos.q_e);
            os << ')';
            return os.str();
        });

    py::class_<Coord>(module, "Coord")
        .def(py::init<>())
        .def(py::init([](const std::array<double, 3>& position, const std::array<double, 3>& orientation,
                          const std::array<std::string, 2>& ref_frame, const std::array<double, 7>& ref_q_m,
                          const std::array<double, 6>& ref_q_e) {
            // Same order rule as for JPos: position, orientation, ref_frame, ref_q_m, ref_q_e.
            return Coord{position, orientation, ref_frame, ref_q_m, ref_q_e};
        }),
            py::arg("position"), py::arg("orientation"), py::arg("ref_frame") = std::array<std::string, 2>{},
            py::arg("ref_q_m") = std::array<double, 7>{}, py::arg("ref_q_e") = std::array<double, 6>{})
        .def_readwrite("position", &Coord::position)
        .def_readwrite("orientation", &Coord::orientation)
        .def_readwrite("ref_frame", &Coord::ref_frame)
        .def_readwrite("ref_q_m", &Coord::ref_q_m)
        .def_readwrite("ref_q_e", &Coord::ref_q_e)
        .def("__repr__", [](const Coord& coord) {
            std::ostringstream os;
            os << "Coord(position=";
            WriteList(os, coord.position);
            os << ", orientation=";
            WriteList(os, coord.orientation);
            // The repr shows position, orientation and ref_frame only. ref_q_m and ref_q_e are
            // left out.
            os << ", ref_frame=['" << coord.ref_frame[0] << "', '" << coord.ref_frame[1] << "'])";
            return os.str();
        });
}

// Records the arm reports: read-only fields.
void BindRecords(py::module_& module)
{
    // No constructor is bound, so Python only receives a RobotInfo from a call such as
    // Robot.info(). Every field read converts that field again into a new Python object.
    py::class_<RobotInfo>(module, "RobotInfo")
        .def_readonly("serial_num", &RobotInfo::serial_num)
        .def_readonly("info_string", &RobotInfo::info_string)
        .def_readonly("model_name", &RobotInfo::model_name)
        .def_readonly("DoF_e", &RobotInfo::DoF_e)
        .def_readonly("DoF_m", &RobotInfo::DoF_m)
        .def_readonly("DoF", &RobotInfo::DoF)
        .def_readonly("K_x_max", &RobotInfo::K_x_max)
        .def_readonly("K_q_max", &RobotInfo::K_q_max)
        .def_readonly("q_min", &RobotInfo::q_min)
        .def_readonly("q_max", &RobotInfo::q_max)
        .def_readonly("dq_max", &RobotInfo::dq_max)
        .def_readonly("tau_max", &RobotInfo::tau_max)
        .def_readonly("server_flag", &RobotInfo::server_flag)
        .def("__repr__", [](const RobotInfo& info) {
            // For a 7-DoF arm, this shows the serial number, the model name and then "DoF 7".
            return "<RobotInfo " + info.serial_num + " " + info.model_name + " DoF "
                + std::to_string(info.DoF) + ">";
        });

    // There is no __repr__, so these print with pybind11's default object text. Each field access
    // builds a new list from the vector, so a loop reading one field many times should keep the
    // list it gets.
    py::class_<RobotStates>(module, "RobotStates")
        .def_readonly("server_time", &RobotStates::server_time)
        .def_readonly("link_position", &RobotStates::link_position)
        .def_readonly("motor_position", &RobotStates::motor_position)
        .def_readonly("link_velocity", &RobotStates::link_velocity)
        .def_readonly("motor_velocity", &RobotStates::motor_velocity)
        .def_readonly("torque", &RobotStates::torque)
        .def_readonly("torque_des", &RobotStates::torque_des)
        .def_readonly("torque_dot", &RobotStates::torque_dot)
        .def_readonly("torque_ext", &RobotStates::torque_ext)
        .def_readonly("torque_interact", &RobotStates::torque_interact)
        .def_readonly("temperature", &RobotStates::temperature)
        .def_readonly("tcp_pose", &RobotStates::tcp_pose)
        .def_readonly("tcp_velocity", &RobotStates::tcp_velocity)
        .def_readonly("flange_pose", &RobotStates::flange_pose)
        .def_readonly("ft_sensor_raw", &RobotStates::ft_sensor_raw)
        .def_readonly("ext_wrench_in_tcp", &RobotStates::ext_wrench_in_tcp)
        .def_readonly("ext_wrench_in_world", &RobotStates::ext_wrench_in_world)
        .def_readonly("ext_wrench_in_tcp_raw", &RobotStates::ext_wrench_in_tcp_raw)
        .def_readonly("ext_wrench_in_world_raw", &RobotStates::ext_wrench_in_world_raw);

    py::class_<PlanInfo>(module, "PlanInfo")
        .def_readonly("plan_text_1", &PlanInfo::plan_text_1)
        .def_readonly("plan_text_2", &PlanInfo::plan_text_2)
        .def_readonly("plan_text_3", &PlanInfo::plan_text_3)
        .def_readonly("plan_text_4", &PlanInfo::plan_text_4)
        .def_readonly("plan_text_5", &PlanInfo::plan_text_5)
        .def_readonly("plan_text_6", &PlanInfo::plan_text_6)
        .def_readonly("plan_value", &PlanInfo::plan_value)
        .def_readonly("plan_flag", &PlanInfo::plan_flag);

    py::class_<GripperParams>(module, "GripperParams")
        .def_readonly("name", &GripperParams::name)
        .def_readonly("min_width", &GripperParams::min_width)
        .def_readonly("max_width", &GripperParams::max_width)
        .def_readonly("min_vel", &GripperParams::min_vel)
        .def_readonly("max_vel", &GripperParams::max_vel)
        .def_readonly("min_force", &GripperParams::min_force)
        .def_readonly("max_force", &GripperParams::max_force);

    py::class_<GripperStates>(module, "GripperStates")
        .def_readonly("width", &GripperStates::width)
        .def_readonly("force", &GripperStates::force)
        .def_readonly("is_moving", &GripperStates::is_moving)
        .def("__repr__", [](const GripperStates& states) {
            // Uses GripperStates' own stream operator, so the repr follows whatever that operator
            // writes.
            std::ostringstream os;
            os << states;
            return os.str();
        });

    py::class_<ToolParams>(module, "ToolParams")
        .def_readonly("mass", &ToolParams::mass)
        .def_readonly("CoM", &ToolParams::CoM)
        .def_readonly("inertia", &ToolParams::inertia)
        .def_readonly("tcp_location", &ToolParams::tcp_location);

    py::class_<RobotEvent>(module, "RobotEvent")
        .def_readonly("level", &RobotEvent::level)
        .def_readonly("id", &RobotEvent::id)
        .def_readonly("description", &RobotEvent::description)
        .def_readonly("consequences", &RobotEvent::consequences)
        .def_readonly("probable_causes", &RobotEvent::probable_causes)
        .def_readonly("recommended_actions", &RobotEvent::recommended_actions)
        .def_readonly("timestamp", &RobotEvent::timestamp);
}

// Robots come only from RobotPair.instances(): no constructor here. The shared-pointer holder lets a
// Python robot keep its arm's connection alive after the pair is gone.
void BindRobot(py::module_& module)
{
    // Every module that passes Robot through the shared registry must declare the same holder.
    // pybind11 refuses to mix a shared_ptr holder with another holder for one type.
    py::class_<Robot, std::shared_ptr<Robot>>(module, "Robot")
        .def("lite", &Robot::lite)
        .def("connected", &Robot::connected)
        .def("info", &Robot::info)
        .def("mode", &Robot::mode)
        .def("states", &Robot::states)
        .def("stopped", &Robot::stopped)
        .def("operational", &Robot::operational)
        .def("operational_status", &Robot::operational_status)
        .def("busy", &Robot::busy)
        .def("fault", &Robot::fault)
        .def("__repr__",
            [](const Robot& robot) { return "<varnikoka.Robot " + robot.info().serial_num + ">"; });
}

} // namespace

// For Python to import this module, the module name must match the file name the build gives the
// extension.
PYBIND11_MODULE(varnikoka, module)
{
    module.doc() = "Single-arm data types and Robot, shared with varnikzolt";
    // Enums and records are registered before Robot, because pybind11 writes a method's signature
    // when it is defined. Types bound later would appear in Robot's signatures under their C++
    // names.
    BindEnums(module);
    BindParameterValues(module);
    BindRecords(module);
    BindRobot(module);
}
