#pragma once

// Registration steps of the module `varnikzolt`, one per bound class. module.cpp calls them in the order
// that decides how signatures render: a class registered later shows in earlier signatures by its native
// name, not as varnikzolt.<name>.

#include <pybind11/pybind11.h>

namespace varnik::python {

void BindRobotPair(pybind11::module_& module);

} // namespace varnik::python
