// The Python class GripperPair: the grippers of both arms of a RobotPair. No argument has a name; Stop's
// pair form is defined before the argument-less one, so a 2-tuple selects arms and nothing stops both.

#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "varnik/oka/data_types.h"
#include "varnik/zolt/gripper_pair.h"
#include "varnik/zolt/robot_pair.h"

namespace py = pybind11;

namespace varnik::python {

void BindGripperPair(py::module_& module)
{
    using zolt::GripperPair;

    py::class_<GripperPair>(module, "GripperPair")
        // The grippers hold their arms' connections themselves; the pair is kept alive all the same, so
        // that every object built on a pair ends the pair only when it is gone.
        .def(py::init<const zolt::RobotPair&>(), py::keep_alive<1, 2>())
        .def("Enable", &GripperPair::Enable)
        .def("Disable", &GripperPair::Disable)
        .def("Init", &GripperPair::Init)
        .def("Grasp", &GripperPair::Grasp)
        .def("Move", &GripperPair::Move)
        .def("Stop", py::overload_cast<std::pair<bool, bool>>(&GripperPair::Stop))
        .def("Stop", py::overload_cast<>(&GripperPair::Stop))
        .def("params", &GripperPair::params)
        .def("states", &GripperPair::states)
        .def("__repr__", [](const GripperPair&) { return "<varnikzolt.GripperPair>"; });
}

} // namespace varnik::python
