// The Python class SelfCollisionMonitor: stops both arms of a RobotPair when they come too close. Its threads
// are the kit's and never call into Python, so they keep watching and stopping while the program holds the
// interpreter lock. Stop and deallocation wait for a stop still under way, which can take about 2 s for an
// arm that does not answer: they release the lock meanwhile, so that the program's other threads run on.

#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "varnik/zolt/robot_pair.h"
#include "varnik/zolt/self_collision_monitor.h"

namespace py = pybind11;

namespace varnik::python {

namespace {

// Deletes the monitor with the interpreter lock released when the deleting thread holds it (the last
// reference going, the garbage collector).
struct ReleaseLockWhileDeleting {
    void operator()(zolt::SelfCollisionMonitor* monitor) const
    {
        if (PyGILState_Check() != 0) {
            py::gil_scoped_release release;
            delete monitor;
        } else {
            delete monitor;
        }
    }
};

} // namespace

void BindSelfCollisionMonitor(py::module_& module)
{
    using zolt::SelfCollisionMonitor;

    py::class_<SelfCollisionMonitor, std::unique_ptr<SelfCollisionMonitor, ReleaseLockWhileDeleting>>(
        module, "SelfCollisionMonitor")
        // A running monitor stops the pair's arms: the pair lives as long as the monitor does.
        .def(py::init<const zolt::RobotPair&, const std::pair<std::string, std::string>&>(),
            py::keep_alive<1, 2>())
        // Start waits while another thread's Stop finishes a stop under way: neither holds the lock
        // meanwhile.
        .def("Start", &SelfCollisionMonitor::Start, py::arg("loop_interval_ms") = 10u,
            py::call_guard<py::gil_scoped_release>())
        .def("Stop", &SelfCollisionMonitor::Stop, py::call_guard<py::gil_scoped_release>())
        .def("SetMinDistance", &SelfCollisionMonitor::SetMinDistance)
        .def("__repr__", [](const SelfCollisionMonitor&) { return "<varnikzolt.SelfCollisionMonitor>"; });
}

} // namespace varnik::python
