// The Python class BimanualPrimitives: the tensioned two-arm motion of a RobotPair.
//
// MoveTensioned blocks for the whole motion, which has no time limit, so it is the one call of the module
// that releases the interpreter lock: other Python threads run meanwhile, and Ctrl-C reaches it. Once per
// command cycle the kit asks whether to cancel; the check takes the lock just long enough to run Python's
// pending signal handlers. A handler that raises (SIGINT's raises KeyboardInterrupt) cancels the motion, the
// kit stops both arms, and the handler's exception is raised in place of the kit's "Cancelled" error.

#include <array>
#include <memory>
#include <optional>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "varnik/zolt/bimanual_primitives.h"
#include "varnik/zolt/reference_arm.h"
#include "varnik/zolt/robot_pair.h"

namespace py = pybind11;

namespace varnik::python {

namespace {

using zolt::BimanualPrimitives;
using zolt::ReferenceArm;

// Runs Python's pending signal handlers from a thread that does not hold the interpreter lock, and keeps
// the first exception a handler raises. Handlers run only on the main thread: a motion started from another
// Python thread is not cancelled by signals, as Python delivers KeyboardInterrupt to the main thread only.
class PendingSignal {
public:
    bool operator()()
    {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() == 0) {
            return false;
        }
        raised_.emplace(); // takes the handler's exception off the interpreter
        return true;
    }

    // Raises the handler's exception, if one cancelled the motion. Call with the lock held.
    void RaiseIfCancelled()
    {
        if (raised_) {
            py::error_already_set raised = std::move(*raised_);
            raised_.reset();
            throw raised;
        }
    }

private:
    std::optional<py::error_already_set> raised_;
};

void MoveTensioned(BimanualPrimitives& primitives, ReferenceArm ref_arm, const std::array<double, 7>& target,
    double tension_force, double linear_vel, double angular_vel, double linear_acc, double angular_acc)
{
    PendingSignal pending_signal;
    try {
        py::gil_scoped_release release;
        primitives.MoveTensioned(ref_arm, target, tension_force, linear_vel, angular_vel, linear_acc,
            angular_acc, [&pending_signal] { return pending_signal(); });
    } catch (const std::exception&) {
        // The motion was cancelled for a signal: its handler's exception is what the program waits for.
        pending_signal.RaiseIfCancelled();
        throw;
    }
    pending_signal.RaiseIfCancelled();
}

} // namespace

void BindBimanualPrimitives(py::module_& module)
{
    py::class_<BimanualPrimitives>(module, "BimanualPrimitives")
        // The primitives reach the pair's robots at every call: the pair lives as long as they do.
        .def(py::init<const zolt::RobotPair&>(), py::keep_alive<1, 2>())
        .def("MoveTensioned", &MoveTensioned, py::arg("ref_arm"), py::arg("target"), py::arg("tension_force"),
            py::arg("linear_vel"), py::arg("angular_vel"), py::arg("linear_acc") = 2.0,
            py::arg("angular_acc") = 5.0)
        .def("__repr__", [](const BimanualPrimitives&) { return "<varnikzolt.BimanualPrimitives>"; });
}

} // namespace varnik::python
