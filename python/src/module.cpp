// Entry point of the extension module `varnikzolt`.
//
// PYBIND11_MODULE supplies the import steps: the interpreter version guard (the version the module was
// compiled for, "3.12" for the 3.12 build, must begin the interpreter's version string and not be followed
// by a digit), the shared type registry, single-phase module creation with no doc string in the definition,
// and the translation of a failed registration into ImportError.
//
// The single-arm data types and varnik::oka::Robot are not registered here: the single-arm kit's module
// (varnikoka, built beside this one) registers them in the shared registry. Without it, results of those
// types raise TypeError after the operation has run.

#include <pybind11/pybind11.h>

#include "bindings.h"
#include "varnik/zolt/reference_arm.h"

namespace py = pybind11;

PYBIND11_MODULE(varnikzolt, module)
{
    module.doc() = "Varnik Trondavel (ZOLT)";

    py::enum_<varnik::zolt::ReferenceArm>(module, "ReferenceArm")
        .value("UNKOWN", varnik::zolt::ReferenceArm::UNKOWN)
        .value("LEFT", varnik::zolt::ReferenceArm::LEFT)
        .value("RIGHT", varnik::zolt::ReferenceArm::RIGHT)
        .export_values();

    // BimanualPrimitives and GripperPair register before RobotPair, so their constructors' signatures name
    // the pair natively; the monitor after it, so that its constructor names varnikzolt.RobotPair.
    varnik::python::BindBimanualPrimitives(module);
    varnik::python::BindGripperPair(module);
    varnik::python::BindRobotPair(module);
    varnik::python::BindSelfCollisionMonitor(module);
}
