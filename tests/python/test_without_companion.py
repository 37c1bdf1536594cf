"""Without the companion module the single-arm types are unregistered: results of those types raise
TypeError after the member has run, arguments of those types never convert, everything else works. The
companion stays registered once any test imports it, so this runs in an interpreter of its own."""

import json
import pathlib

import pytest

from conftest import LOOPBACK, run_python

SCRIPT = """
import json, sys
import varnikzolt
sys.path.insert(0, {tests!r})
from conftest import connect_pair
assert "varnikoka" not in sys.modules
pair = connect_pair(varnikzolt, {serials!r}, network_interface_whitelist={whitelist!r})
report = {{"connected": pair.connected(), "which_busy": pair.which_busy(), "results": {{}}}}
grippers = varnikzolt.GripperPair(pair)
for owner, name in ((pair, "info"), (pair, "instances"), (pair, "global_variables"), (grippers, "params"),
                    (grippers, "states")):
    try:
        getattr(owner, name)()
    except TypeError as error:
        report["results"][name] = [str(error), type(error.__cause__).__name__, str(error.__cause__)]
try:
    pair.SwitchMode(1)
except TypeError as error:
    report["switch_mode"] = str(error)
pair.SetGlobalVariables(({{"count": 5, "label": [1, 2]}}, {{}}))
report["switch_mode_signature"] = varnikzolt.RobotPair.SwitchMode.__doc__
print("report:", json.dumps(report), flush=True)
"""


@pytest.fixture(scope="module")
def report(start_arms):
    serials = start_arms(2)
    result = run_python(SCRIPT.format(tests=str(pathlib.Path(__file__).parent), serials=serials, whitelist=LOOPBACK))
    assert result.returncode == 0, result.stderr
    # The kit's log lines share standard output.
    (line,) = [line for line in result.stdout.splitlines() if line.startswith("report: ")]
    return json.loads(line[len("report: "):])


def test_other_results_convert(report):
    assert report["connected"] is True
    assert report["which_busy"] == [False, False]


@pytest.mark.parametrize("method, result_type, unregistered", [
    ("info", "Tuple[varnik::oka::RobotInfo, varnik::oka::RobotInfo]", "varnik::oka::RobotInfo"),
    ("instances", "Tuple[varnik::oka::Robot, varnik::oka::Robot]", "varnik::oka::Robot"),
    # The arms' global variables hold a coordinate.
    ("global_variables", None, "varnik::oka::Coord"),
    ("params", "Tuple[varnik::oka::GripperParams, varnik::oka::GripperParams]", "varnik::oka::GripperParams"),
    ("states", "Tuple[varnik::oka::GripperStates, varnik::oka::GripperStates]", "varnik::oka::GripperStates"),
])
def test_unregistered_result_raises_type_error_with_cause(report, method, result_type, unregistered):
    message, cause_type, cause = report["results"][method]
    owner = "GripperPair" if method in ("params", "states") else "RobotPair"
    prefix = ("Unable to convert function return value to a Python type! The signature was\n"
              f"\t(self: varnikzolt.{owner}) -> ")
    assert message.startswith(prefix)
    if result_type is not None:
        assert message == prefix + result_type
    assert (cause_type, cause) == ("TypeError", f"Unregistered type : {unregistered}")


def test_unregistered_argument_never_converts(report):
    assert report["switch_mode"].startswith("SwitchMode(): incompatible function arguments.")
    assert "varnik::oka::Mode" in report["switch_mode_signature"]
