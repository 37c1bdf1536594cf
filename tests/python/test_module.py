"""The module itself: its attributes, ReferenceArm, the interpreter version guard and the rendered signatures
(argument names and stored defaults) of RobotPair. No arm is needed."""

import glob
import os
import re
import sys

import pytest

from conftest import BUILD, run_python

PYENV = os.path.expanduser("~/.pyenv/versions")


def test_module_attributes_in_registration_order(varnikzolt):
    assert varnikzolt.__doc__ == "Varnik Trondavel (ZOLT)"
    own = [name for name in vars(varnikzolt) if not name.startswith("__")]
    assert own == ["ReferenceArm", "UNKOWN", "LEFT", "RIGHT", "BimanualPrimitives", "GripperPair", "RobotPair",
                   "SelfCollisionMonitor"]
    assert not hasattr(varnikzolt, "__version__")


def test_reference_arm_values_and_module_aliases(varnikzolt):
    ReferenceArm = varnikzolt.ReferenceArm
    assert varnikzolt.LEFT is ReferenceArm.LEFT
    assert varnikzolt.UNKOWN is ReferenceArm.UNKOWN and varnikzolt.RIGHT is ReferenceArm.RIGHT
    assert list(ReferenceArm.__members__) == ["UNKOWN", "LEFT", "RIGHT"]
    assert [int(value) for value in ReferenceArm.__members__.values()] == [0, 1, 2]
    assert repr(varnikzolt.RIGHT) == "<ReferenceArm.RIGHT: 2>"
    assert str(varnikzolt.UNKOWN) == "ReferenceArm.UNKOWN"
    assert ReferenceArm.__doc__ == "Members:\n\n  UNKOWN\n\n  LEFT\n\n  RIGHT"


def test_reference_arm_compares_only_with_its_own_values(varnikzolt):
    ReferenceArm = varnikzolt.ReferenceArm
    assert not (varnikzolt.LEFT == 1) and varnikzolt.LEFT != 1
    assert int(varnikzolt.RIGHT) == 2 and varnikzolt.RIGHT.value == 2
    assert ReferenceArm(1) == varnikzolt.LEFT and hash(varnikzolt.LEFT) == hash(1)
    assert [0, 1, 2][varnikzolt.RIGHT] == 2  # __index__
    unnamed = ReferenceArm(7)
    assert unnamed.name == "???" and int(unnamed) == 7
    with pytest.raises(TypeError):
        varnikzolt.LEFT < varnikzolt.RIGHT
    with pytest.raises(TypeError):
        varnikzolt.LEFT + 1
    assert ReferenceArm.LEFT.__getstate__() == 1


# Loads the 3.12 build by its path under another interpreter. Lazy binding lets the module's entry point
# run, and refuse, before the symbols that only 3.12 exports are looked up.
LOAD_BY_PATH = """
import importlib.machinery, importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY)
path = {path!r}
loader = importlib.machinery.ExtensionFileLoader("varnikzolt", path)
try:
    importlib.util.module_from_spec(importlib.util.spec_from_file_location("varnikzolt", path, loader=loader))
except ImportError as error:
    print("ImportError:", error)
else:
    print("imported")
"""


# The interpreter running the tests is the one the module was built for (3.12 where the machine has it).
BUILT_FOR = "%d.%d" % sys.version_info[:2]


def interpreter(minor):
    candidates = sorted(glob.glob(os.path.join(PYENV, f"{minor}.*", "bin", f"python{minor}")))
    candidates += [path for path in (f"/usr/bin/python{minor}", f"/usr/local/bin/python{minor}")
                   if os.access(path, os.X_OK)]
    return candidates[-1] if candidates else None


@pytest.mark.parametrize("minor", ["3.11", "3.13"])
def test_import_under_another_interpreter_is_refused(minor):
    other = interpreter(minor)
    if minor == BUILT_FOR or other is None:
        pytest.skip(f"no Python {minor} interpreter other than the build's on this machine")
    (module_path,) = glob.glob(str(BUILD / "python" / "varnikzolt.*.so"))
    result = run_python(LOAD_BY_PATH.format(path=module_path), interpreter=other)
    assert result.returncode == 0, result.stderr
    version = run_python("import sys; print(sys.version)", interpreter=other).stdout.strip()
    assert result.stdout.strip() == (
        f"ImportError: Python version mismatch: module was compiled for Python {BUILT_FOR}, "
        f"but the interpreter version is incompatible: {version}.")


def test_import_under_the_build_interpreter_passes_the_guard():
    assert sys.version.startswith(BUILT_FOR) and not sys.version[len(BUILT_FOR)].isdigit()
    result = run_python("import varnikzolt; print(varnikzolt.__name__)")
    assert result.stdout.strip() == "varnikzolt", result.stderr


def signature_of(method, overload=0, owner="RobotPair"):
    """The rendered signature of one definition of a method (docstrings list one per overload)."""
    lines = [line for line in method.__doc__.splitlines() if f"(self: varnikzolt.{owner}" in line]
    return re.sub(r"^\d+\. ", "", lines[overload])


def split_top_level(text, separator):
    """Splits at separators outside brackets."""
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        depth += char in "([{"
        depth -= char in ")]}"
        if depth == 0 and text.startswith(separator, i):
            parts.append(text[start:i])
            start = i + len(separator)
    return parts + [text[start:]]


def parameters_of(signature):
    """[(name, annotation, default text or None)] of a rendered signature, self included."""
    inside = signature[signature.index("(") + 1:signature.rindex(") -> ")]
    parameters = []
    for parameter in split_top_level(inside, ", "):
        name, rest = parameter.split(": ", 1)
        annotation, *default = split_top_level(rest, " = ")
        parameters.append((name, annotation, default[0] if default else None))
    return parameters


# (method, overload, [(argument, Python default or REQUIRED)]) in the order of the arguments. Unnamed
# arguments render as arg0, arg1, ... and take no keyword.
REQUIRED = object()
ZEROS_3 = [0.0] * 3
ZEROS_6 = [0.0] * 6
IDENTITY = [0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0]
SIGNATURES = [
    ("__init__", 0, [("robots_sn", REQUIRED), ("translations_in_world", (ZEROS_3, ZEROS_3)),
                     ("network_interface_whitelist", [])]),
    ("ClearFault", 0, [("timeout_sec", 30)]),
    ("SwitchMode", 0, [("arg0", REQUIRED)]),
    ("Stop", 1, []),
    ("ExecutePlan", 0, [("indices", REQUIRED), ("continue_exec", False), ("block_until_started", True)]),
    ("ExecutePlan", 1, [("names", REQUIRED), ("continue_exec", False), ("block_until_started", True)]),
    ("ExecutePrimitive", 0, [("primitive_names", REQUIRED), ("input_params", REQUIRED),
                             ("block_until_started", True)]),
    ("SendJointPosition", 0, [("arg0", REQUIRED), ("arg1", REQUIRED), ("arg2", REQUIRED), ("arg3", REQUIRED)]),
    ("SetJointImpedance", 0, [("K_q", REQUIRED), ("Z_q", ([], []))]),
    ("SendCartesianMotionForce", 0, [("poses", REQUIRED), ("wrenches", (ZEROS_6, ZEROS_6)),
                                     ("velocities", (ZEROS_6, ZEROS_6)), ("max_linear_vel", (0.5, 0.5)),
                                     ("max_angular_vel", (1.0, 1.0)), ("max_linear_acc", (2.0, 2.0)),
                                     ("max_angular_acc", (5.0, 5.0))]),
    ("SetCartesianImpedance", 0, [("K_x", REQUIRED), ("Z_x", ([0.7] * 6, [0.7] * 6))]),
    ("SetNullSpaceObjectives", 0, [("linear_manipulability", (0.0, 0.0)),
                                   ("angular_manipulability", (0.0, 0.0)),
                                   ("ref_positions_tracking", (0.5, 0.5))]),
    ("SetForceControlAxis", 0, [("enabled_axes", REQUIRED), ("max_linear_vel", ([1.0] * 3, [1.0] * 3))]),
    ("SetForceControlFrame", 0, [("root_coord", REQUIRED), ("T_in_root", (IDENTITY, IDENTITY))]),
]


@pytest.mark.parametrize("method, overload, arguments", SIGNATURES,
                         ids=[f"{name}-{overload}" for name, overload, _ in SIGNATURES])
def test_argument_names_and_defaults(varnikzolt, method, overload, arguments):
    parameters = parameters_of(signature_of(getattr(varnikzolt.RobotPair, method), overload))
    assert [(name, default) for name, _, default in parameters] == [("self", None)] + [
        (name, None if default is REQUIRED else repr(default)) for name, default in arguments]


def test_overloads_in_definition_order(varnikzolt):
    RobotPair = varnikzolt.RobotPair
    for method, count in [("SwitchMode", 2), ("Stop", 2), ("StopPlan", 2), ("ExecutePlan", 2), ("Brake", 1)]:
        signatures = [line for line in getattr(RobotPair, method).__doc__.splitlines()
                      if "(self: varnikzolt.RobotPair" in line]
        assert len(signatures) == count, method
    # The pair form first: its argument is a 2-tuple; then the single-mode and argument-less forms.
    for method in ("SwitchMode", "Stop", "StopPlan"):
        first = parameters_of(signature_of(getattr(RobotPair, method), 0))
        assert first[1][0] == "arg0" and first[1][1].lower().startswith("tuple["), method
    assert not parameters_of(signature_of(RobotPair.SwitchMode, 1))[1][1].lower().startswith("tuple[")
    assert len(parameters_of(signature_of(RobotPair.Stop, 1))) == 1
    assert len(parameters_of(signature_of(RobotPair.StopPlan, 1))) == 1


def test_class_has_only_methods_and_fixed_repr(varnikzolt):
    RobotPair = varnikzolt.RobotPair
    own = [name for name in vars(RobotPair) if not name.startswith("_")]
    assert len(own) == 51
    assert all(callable(getattr(RobotPair, name)) for name in own)
    assert "__repr__" in vars(RobotPair) and "__getstate__" not in vars(RobotPair)
    for streamed in ("StreamJointTorque", "StreamJointPosition", "StreamCartesianMotionForce"):
        assert not hasattr(RobotPair, streamed)


# The classes built on a pair: (class, method, overload, [(argument, rendered type, Python default or
# REQUIRED)]). GripperPair and BimanualPrimitives are registered before RobotPair, so their constructors
# name it natively; SelfCollisionMonitor comes after it and names the Python class.
KIT_SIGNATURES = [
    ("GripperPair", "__init__", 0, [("arg0", "varnik::zolt::RobotPair", REQUIRED)]),
    ("GripperPair", "Enable", 0, [("arg0", "Tuple[str, str]", REQUIRED)]),
    ("GripperPair", "Disable", 0, [("arg0", "Tuple[bool, bool]", REQUIRED)]),
    ("GripperPair", "Init", 0, []),
    ("GripperPair", "Grasp", 0, [("arg0", "Tuple[float, float]", REQUIRED)]),
    ("GripperPair", "Move", 0, [("arg0", "Tuple[float, float]", REQUIRED), ("arg1", "Tuple[float, float]", REQUIRED),
                                ("arg2", "Tuple[float, float]", REQUIRED)]),
    ("GripperPair", "Stop", 0, [("arg0", "Tuple[bool, bool]", REQUIRED)]),
    ("GripperPair", "Stop", 1, []),
    ("BimanualPrimitives", "__init__", 0, [("arg0", "varnik::zolt::RobotPair", REQUIRED)]),
    ("BimanualPrimitives", "MoveTensioned", 0, [
        ("ref_arm", "varnikzolt.ReferenceArm", REQUIRED), ("target", "List[float[7]]", REQUIRED),
        ("tension_force", "float", REQUIRED), ("linear_vel", "float", REQUIRED),
        ("angular_vel", "float", REQUIRED), ("linear_acc", "float", 2.0), ("angular_acc", "float", 5.0)]),
    ("SelfCollisionMonitor", "__init__", 0, [("arg0", "varnikzolt.RobotPair", REQUIRED),
                                             ("arg1", "Tuple[str, str]", REQUIRED)]),
    ("SelfCollisionMonitor", "Start", 0, [("loop_interval_ms", "int", 10)]),
    ("SelfCollisionMonitor", "Stop", 0, []),
    ("SelfCollisionMonitor", "SetMinDistance", 0, [("arg0", "float", REQUIRED)]),
]


@pytest.mark.parametrize("owner, method, overload, arguments", KIT_SIGNATURES,
                         ids=[f"{owner}.{method}-{overload}" for owner, method, overload, _ in KIT_SIGNATURES])
def test_kit_class_argument_names_types_and_defaults(varnikzolt, owner, method, overload, arguments):
    signature = signature_of(getattr(getattr(varnikzolt, owner), method), overload, owner)
    assert parameters_of(signature) == [("self", f"varnikzolt.{owner}", None)] + [
        (name, annotation, None if default is REQUIRED else repr(default))
        for name, annotation, default in arguments]
    assert signature.endswith(") -> None")


def test_kit_classes_have_only_methods_and_fixed_reprs(varnikzolt):
    methods = {
        "GripperPair": ["Enable", "Disable", "Init", "Grasp", "Move", "Stop", "params", "states"],
        "BimanualPrimitives": ["MoveTensioned"],
        "SelfCollisionMonitor": ["Start", "Stop", "SetMinDistance"],
    }
    for owner, names in methods.items():
        cls = getattr(varnikzolt, owner)
        assert [name for name in vars(cls) if not name.startswith("_")] == names
        assert "__repr__" in vars(cls) and "__getstate__" not in vars(cls)
    stop = varnikzolt.GripperPair.Stop.__doc__.splitlines()
    assert len([line for line in stop if "(self: varnikzolt.GripperPair" in line]) == 2


# The getters' results name the gripper types as the companion module registers them when it was imported
# first, natively otherwise; their signatures are fixed when varnikzolt is imported.
@pytest.mark.parametrize("imports, rendered", [
    ("import varnikoka, varnikzolt", "varnikoka.GripperParams"),
    ("import varnikzolt, varnikoka", "varnik::oka::GripperParams"),
])
def test_gripper_types_render_by_import_order(imports, rendered):
    result = run_python(f"{imports}; print(varnikzolt.GripperPair.params.__doc__.splitlines()[0])")
    assert result.stdout.strip() == (
        f"params(self: varnikzolt.GripperPair) -> Tuple[{rendered}, {rendered}]"), result.stderr
