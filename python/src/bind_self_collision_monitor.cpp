// The Python class SelfCollisionMonitor: stops both arms of a RobotPair when they come too close. Its thread
// is the kit's and never calls into Python, so it keeps watching while the program holds the interpreter
// lock; Stop and deallocation wait for its current cycle with the lock held.

#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "varnik/zolt/robot_pair.h"
#include "varnik/zolt/self_collision_monitor.h"

namespace py = pybind11;

namespace varnik::python {

void BindSelfCollisionMonitor(py::module_& module)
{
    using zolt::SelfCollisionMonitor;

    py::class_<SelfCollisionMonitor>(module, "SelfCollisionMonitor")
        // A running monitor stops the pair's arms: the pair lives as long as the monitor does.
        .def(py::init<const zolt::RobotPair&, const std::pair<std::string, std::string>&>(),
            py::keep_alive<1, 2>())
        .def("Start", &SelfCollisionMonitor::Start, py::arg("loop_interval_ms") = 10u)
        .def("Stop", &SelfCollisionMonitor::Stop)
        .def("SetMinDistance", &SelfCollisionMonitor::SetMinDistance)
        .def("__repr__", [](const SelfCollisionMonitor&) { return "<varnikzolt.SelfCollisionMonitor>"; });
}

} // namespace varnik::python
