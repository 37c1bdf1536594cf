// The Python class RobotPair: one method per public member of varnik::zolt::RobotPair (the real-time
// streaming commands excepted), in a fixed order, with the argument names and defaults below. A method only
// converts: every check, effect and error text is the member's. Arguments without a py::arg are
// positional-only. Overloads are tried in the order they are defined here, so the pair forms of SwitchMode,
// Stop and StopPlan and the index form of ExecutePlan come first.
//
// No method releases the interpreter lock: the kit's own threads never call into Python, and a call that
// waits for the arms keeps other Python threads out of the pair.

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "varnik/oka/data_types.h"
#include "varnik/oka/robot.h" // complete type for the shared robots of instances()
#include "varnik/zolt/robot_pair.h"

namespace py = pybind11;

namespace varnik::python {

namespace {

using zolt::RobotPair;

template <typename T> using PerArm = std::pair<T, T>;

template <std::size_t N> using Values = std::array<double, N>;

using Vector = std::vector<double>;
using ParamValues = RobotPair::ParamValues;

template <typename T> PerArm<T> Both(const T& value) { return {value, value}; }

// The identity pose: zero position, then the unit quaternion with its scalar part first.
constexpr Values<7> kIdentityPose{0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0};

} // namespace

void BindRobotPair(py::module_& module)
{
    py::class_<RobotPair>(module, "RobotPair")
        .def(
            py::init<const PerArm<std::string>&, const PerArm<Values<3>>&, const std::vector<std::string>&>(),
            py::arg("robots_sn"), py::arg("translations_in_world") = Both(Values<3>{}),
            py::arg("network_interface_whitelist") = std::vector<std::string>{})

        // Status and information.
        .def("connected", &RobotPair::connected)
        .def("info", &RobotPair::info)
        .def("mode", &RobotPair::mode)
        .def("states", &RobotPair::states)
        .def("stopped", &RobotPair::stopped)
        .def("operational", &RobotPair::operational)
        .def("operational_status", &RobotPair::operational_status)
        .def("busy", &RobotPair::busy)
        .def("which_busy", &RobotPair::which_busy)
        .def("fault", &RobotPair::fault)
        .def("which_fault", &RobotPair::which_fault)
        .def("reduced", &RobotPair::reduced)
        .def("recovery", &RobotPair::recovery)
        .def("estop_released", &RobotPair::estop_released)
        .def("enabling_button_pressed", &RobotPair::enabling_button_pressed)
        .def("event_log", &RobotPair::event_log)
        .def("instances", &RobotPair::instances)

        // Enabling, modes, stopping and recovery.
        .def("Enable", &RobotPair::Enable)
        .def("Brake", &RobotPair::Brake)
        .def("SwitchMode", py::overload_cast<const PerArm<oka::Mode>&>(&RobotPair::SwitchMode))
        .def("SwitchMode", py::overload_cast<oka::Mode>(&RobotPair::SwitchMode))
        .def("Stop", py::overload_cast<PerArm<bool>>(&RobotPair::Stop))
        .def("Stop", py::overload_cast<>(&RobotPair::Stop))
        .def("ClearFault", &RobotPair::ClearFault, py::arg("timeout_sec") = 30u)
        .def("RunAutoRecovery", &RobotPair::RunAutoRecovery)

        // Global variables and external axes.
        .def("SetGlobalVariables", &RobotPair::SetGlobalVariables)
        .def("global_variables", &RobotPair::global_variables)
        .def("LockExternalAxes", &RobotPair::LockExternalAxes)
        .def("SyncWithPositioner", &RobotPair::SyncWithPositioner)

        // Plans and primitives.
        .def("ExecutePlan", py::overload_cast<PerArm<unsigned int>, bool, bool>(&RobotPair::ExecutePlan),
            py::arg("indices"), py::arg("continue_exec") = false, py::arg("block_until_started") = true)
        .def("ExecutePlan",
            py::overload_cast<const PerArm<std::string>&, bool, bool>(&RobotPair::ExecutePlan),
            py::arg("names"), py::arg("continue_exec") = false, py::arg("block_until_started") = true)
        .def("PausePlan", &RobotPair::PausePlan)
        .def("StopPlan", py::overload_cast<PerArm<bool>>(&RobotPair::StopPlan))
        .def("StopPlan", py::overload_cast<>(&RobotPair::StopPlan))
        .def("plan_list", &RobotPair::plan_list)
        .def("plan_info", &RobotPair::plan_info)
        .def("SetBreakpointMode", &RobotPair::SetBreakpointMode)
        .def("StepBreakpoint", &RobotPair::StepBreakpoint)
        .def("SetVelocityScale", &RobotPair::SetVelocityScale)
        .def("ExecutePrimitive", &RobotPair::ExecutePrimitive, py::arg("primitive_names"),
            py::arg("input_params"), py::arg("block_until_started") = true)
        .def("primitive_states", &RobotPair::primitive_states)

        // Motion commands and controller settings.
        .def("SendJointPosition", &RobotPair::SendJointPosition)
        .def("SetJointImpedance", &RobotPair::SetJointImpedance, py::arg("K_q"),
            py::arg("Z_q") = PerArm<Vector>{})
        .def("SetMaxContactTorque", &RobotPair::SetMaxContactTorque)
        .def("SetJointInertiaScale", &RobotPair::SetJointInertiaScale)
        .def("SendCartesianMotionForce", &RobotPair::SendCartesianMotionForce, py::arg("poses"),
            py::arg("wrenches") = Both(Values<6>{}), py::arg("velocities") = Both(Values<6>{}),
            py::arg("max_linear_vel") = Both(0.5), py::arg("max_angular_vel") = Both(1.0),
            py::arg("max_linear_acc") = Both(2.0), py::arg("max_angular_acc") = Both(5.0))
        .def("SetCartesianImpedance", &RobotPair::SetCartesianImpedance, py::arg("K_x"),
            py::arg("Z_x") = Both(Values<6>{0.7, 0.7, 0.7, 0.7, 0.7, 0.7}))
        .def("SetMaxContactWrench", &RobotPair::SetMaxContactWrench)
        .def("SetNullSpacePosture", &RobotPair::SetNullSpacePosture)
        .def("SetNullSpaceObjectives", &RobotPair::SetNullSpaceObjectives,
            py::arg("linear_manipulability") = Both(0.0), py::arg("angular_manipulability") = Both(0.0),
            py::arg("ref_positions_tracking") = Both(0.5))
        .def("SetForceControlAxis", &RobotPair::SetForceControlAxis, py::arg("enabled_axes"),
            py::arg("max_linear_vel") = Both(Values<3>{1.0, 1.0, 1.0}))
        .def("SetForceControlFrame", &RobotPair::SetForceControlFrame, py::arg("root_coord"),
            py::arg("T_in_root") = Both(kIdentityPose))
        .def("SetPassiveForceControl", &RobotPair::SetPassiveForceControl)
        .def("SetDigitalOutputs", &RobotPair::SetDigitalOutputs)
        .def("digital_inputs", &RobotPair::digital_inputs)

        .def("__repr__", [](const RobotPair&) { return "<varnikzolt.RobotPair>"; });
}

} // namespace varnik::python
