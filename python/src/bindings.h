#pragma once

// Registration steps of the module `varnikzolt`, one per bound class. module.cpp calls them in the order
// that decides how signatures render: a class registered later shows in earlier signatures by its native
// name, not as varnikzolt.<name>.
//
// Every class built on a RobotPair keeps the Python RobotPair alive for as long as it lives (a keep-alive
// from the new object to its pair argument): the kit's primitives and monitor reach the pair's robots at
// every call or cycle, and no Python program may end the pair under them.

#include <pybind11/pybind11.h>

namespace varnik::python {

void BindBimanualPrimitives(pybind11::module_& module);
void BindGripperPair(pybind11::module_& module);
void BindRobotPair(pybind11::module_& module);
void BindSelfCollisionMonitor(pybind11::module_& module);

} // namespace varnik::python
