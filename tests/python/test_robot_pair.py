"""RobotPair against two simulated arms shared by this module: argument conversions, overload choice,
named arguments and defaults that reach the arms, exception translation, the world frame and the single-arm
types that the companion module registers."""

import math
import time

import pytest

from conftest import LOOPBACK, connect_pair, wait_for

# The first arm's base 0.5 m to the left of the world origin, the second's 0.5 m to the right.
TRANSLATIONS = ([0.0, 0.5, 0.0], [0.0, -0.5, 0.0])


@pytest.fixture(scope="module")
def serials(start_arms):
    return start_arms(2)


@pytest.fixture(scope="module")
def pair(varnikoka, varnikzolt, serials):
    # robots_sn as a list: any sequence of two elements is a pair.
    pair = connect_pair(varnikzolt, list(serials), TRANSLATIONS, LOOPBACK)
    yield pair
    del pair


@pytest.fixture
def Mode(varnikoka):
    return varnikoka.Mode


@pytest.fixture
def idle(pair, Mode):
    """Each test starts with both arms in IDLE."""
    pair.SwitchMode(Mode.IDLE)
    return pair


def test_pair_connects_and_reports_both_arms(pair, serials, varnikoka):
    assert repr(pair) == "<varnikzolt.RobotPair>"
    assert pair.connected() is True
    first, second = pair.info()
    assert isinstance(first, varnikoka.RobotInfo)
    assert (first.serial_num, second.serial_num) == tuple(serials)
    assert pair.operational_status() == (varnikoka.OperationalStatus.READY,) * 2
    assert pair.which_busy() == (False, False) and pair.which_fault() == (False, False)
    inputs = pair.digital_inputs()
    assert isinstance(inputs, tuple) and [len(arm) for arm in inputs] == [18, 18]
    assert all(isinstance(value, bool) for arm in inputs for value in arm)


@pytest.mark.parametrize("arguments", [
    (("A-1", "B-2", "C-3"),),                                  # three serial numbers
    (("A-1", "B-2"), ([0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0])),  # a translation of four numbers
    (("A-1", "B-2"), ([0.0] * 3, [0.0] * 3, [0.0] * 3)),        # three translations
    (("A-1", "B-2"), ([0.0] * 3, [0.0] * 3), "127.0.0.1"),      # a str is no list of str
], ids=["three-serials", "four-numbers", "three-translations", "str-whitelist"])
def test_constructor_refuses_wrong_shapes_before_connecting(varnikzolt, arguments):
    start = time.monotonic()
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        varnikzolt.RobotPair(*arguments)
    # A connection attempt would take seconds.
    assert time.monotonic() - start < 0.5


def test_unsigned_argument_conversions(idle):
    for refused in (-1, 4294967296, 1.5, None):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            idle.ClearFault(refused)
    with pytest.raises(TypeError):
        idle.SetVelocityScale((-1, 50))
    # timeout_sec reaches the arms: 0 gives them no time to report the fault cleared, the default 30 does.
    assert idle.ClearFault(timeout_sec=0) == (False, False)
    assert idle.ClearFault() == (True, True)


def test_pair_arguments_accept_two_element_sequences_only(idle, Mode):
    with pytest.raises(TypeError):
        idle.Stop((True, True, True))
    with pytest.raises(TypeError):
        idle.SwitchMode((Mode.IDLE,))
    idle.SwitchMode([Mode.NRT_JOINT_POSITION, Mode.NRT_JOINT_IMPEDANCE])
    assert idle.mode() == (Mode.NRT_JOINT_POSITION, Mode.NRT_JOINT_IMPEDANCE)
    # (1, 0) fits the pair of bools in the converting pass: only the first arm is stopped.
    idle.Stop((1, 0))
    assert idle.mode() == (Mode.IDLE, Mode.NRT_JOINT_IMPEDANCE)
    idle.Stop()
    assert idle.mode() == (Mode.IDLE, Mode.IDLE)


def test_switch_mode_overloads_and_refusals(idle, Mode):
    idle.SwitchMode(Mode.NRT_PLAN_EXECUTION)
    assert idle.mode() == (Mode.NRT_PLAN_EXECUTION,) * 2
    idle.SwitchMode((Mode.IDLE, Mode.NRT_PRIMITIVE_EXECUTION))
    assert idle.mode() == (Mode.IDLE, Mode.NRT_PRIMITIVE_EXECUTION)
    for refused in [None, (Mode.IDLE, None), 1, "IDLE"]:
        with pytest.raises(TypeError):
            idle.SwitchMode(refused)


def test_exceptions_carry_the_paired_texts(idle, Mode):
    # std::invalid_argument from both arms: only the first arm is named.
    with pytest.raises(ValueError) as error:
        idle.SwitchMode(Mode(99))
    assert str(error.value) == "[varnik::zolt::RobotPair::SwitchMode](first) Invalid control mode input"

    # std::logic_error (wrong mode) reaches Python as RuntimeError.
    with pytest.raises(RuntimeError) as error:
        idle.SetVelocityScale((50, 50))
    assert type(error.value) is RuntimeError
    assert str(error.value) == (
        "[varnik::zolt::RobotPair::SetVelocityScale](first) Robot is not in an applicable control mode")

    # The value reaches the member unchanged: the second arm's 150 is refused there, the first arm's 50 set.
    idle.SwitchMode(Mode.NRT_PLAN_EXECUTION)
    with pytest.raises(ValueError) as error:
        idle.SetVelocityScale((50, 150))
    assert str(error.value) == (
        "[varnik::zolt::RobotPair::SetVelocityScale](second) Input parameter [velocity_scale] cannot exceed 100%")


def test_execute_plan_overloads(idle, Mode):
    # The index form looks the index up first (ValueError); the name form checks the mode first.
    with pytest.raises(ValueError, match=r"^\[varnik::zolt::RobotPair::ExecutePlan\]\(first\) Input parameter "
                                         r"\[index\] is outside the valid range$"):
        idle.ExecutePlan((99, 99))
    for by_name in [lambda: idle.ExecutePlan(("none", "none")), lambda: idle.ExecutePlan(names=("none", "none"))]:
        with pytest.raises(RuntimeError, match=r"^\[varnik::zolt::RobotPair::ExecutePlan\]\(first\) Robot is not "):
            by_name()
    with pytest.raises(TypeError):
        idle.ExecutePlan((0.0, 1.0))

    plans = idle.plan_list()
    assert all(isinstance(name, str) for arm in plans for name in arm) and plans[0] and plans[1]
    idle.SwitchMode(Mode.NRT_PLAN_EXECUTION)
    idle.ExecutePlan(names=(plans[0][0], plans[1][0]), block_until_started=True)
    assert wait_for(idle.busy)
    idle.StopPlan()
    assert wait_for(lambda: not idle.busy())
    idle.ExecutePlan((0, 0), continue_exec=False)
    assert wait_for(lambda: idle.which_busy() == (True, True))
    idle.StopPlan((True, True))


def test_keywords_only_for_named_arguments(idle):
    with pytest.raises(TypeError):
        idle.Brake(engage=False)
    with pytest.raises(TypeError):
        idle.ClearFault(timeout=1)
    with pytest.raises(TypeError):
        idle.SetNullSpaceObjectives(linear_manipulability=(0.0, 0.0), weights=(1.0, 1.0))


def test_digital_outputs_take_dicts_of_unsigned_keys(idle):
    idle.SetDigitalOutputs(({0: True, 1: False}, {}))
    with pytest.raises(TypeError):
        idle.SetDigitalOutputs(({-1: True}, {}))
    with pytest.raises(ValueError, match=r"^\[varnik::zolt::RobotPair::SetDigitalOutputs\]\(second\) "):
        idle.SetDigitalOutputs(({}, {99: True}))


def test_states_are_in_the_world_frame(pair, varnikoka):
    world = pair.states()
    first, second = pair.instances()
    for arm, robot, translation in zip(world, (first, second), TRANSLATIONS):
        assert isinstance(arm, varnikoka.RobotStates)
        base = robot.states()
        assert len(arm.tcp_pose) == 7 and len(arm.link_position) == 7
        for axis in range(3):
            assert arm.tcp_pose[axis] == pytest.approx(base.tcp_pose[axis] + translation[axis], abs=1e-3)
            assert arm.flange_pose[axis] == pytest.approx(base.flange_pose[axis] + translation[axis], abs=1e-3)


def test_cartesian_targets_with_defaults_and_integer_limits(idle, Mode):
    idle.SwitchMode(Mode.NRT_CARTESIAN_MOTION_FORCE)
    with pytest.raises(TypeError):
        idle.SendCartesianMotionForce(([0.0] * 6, [0.0] * 6))
    targets = []
    for states in idle.states():
        pose = list(states.tcp_pose)
        pose[0] += 0.05
        pose[2] -= 0.05
        targets.append(pose)
    # poses alone: the default wrenches, velocities and limits go with them.
    idle.SendCartesianMotionForce(tuple(targets))
    assert wait_for(lambda: all(math.dist(states.tcp_pose[:3], target[:3]) < 5e-3
                                for states, target in zip(idle.states(), targets)))
    # Integers are accepted where doubles are expected.
    idle.SendCartesianMotionForce(poses=tuple(targets), max_linear_vel=(1, 1), max_angular_vel=(1, 1))


def test_joint_targets_and_settings_take_lists_of_any_length(idle, Mode):
    idle.SwitchMode(Mode.NRT_JOINT_POSITION)
    target = [0.1, 0.2, 0.0, 0.5, 0.0, 0.3, 0.0]
    idle.SendJointPosition((target, target), ([0.0] * 7,) * 2, ([1.0] * 7,) * 2, ([2.0] * 7,) * 2)
    assert wait_for(lambda: all(
        all(abs(q - t) < 1e-2 for q, t in zip(states.link_position, target)) for states in idle.states()))
    # The lengths are judged by the member, after conversion.
    with pytest.raises(ValueError, match=r"^\[varnik::zolt::RobotPair::SendJointPosition\]\(first\) Size of input "
                                         r"vector \[positions\] does not match robot DoF$"):
        idle.SendJointPosition(([0.0] * 3, target), ([0.0] * 7,) * 2, ([1.0] * 7,) * 2, ([2.0] * 7,) * 2)
    with pytest.raises(TypeError):
        idle.SendJointPosition((target, target), ([0.0] * 7,) * 2, ([1.0] * 7,) * 2)


def test_global_variables_round_trip_through_param_values(idle, varnikoka):
    Coord = varnikoka.Coord
    # Both preferred joint blocks given: only a coordinate of all 21 values reads back as one.
    target = Coord([0.4, 0.1, 0.2], [180.0, 0.0, 45.0], ["WORLD", "WORLD_ORIGIN"],
                   ref_q_m=[0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7], ref_q_e=[1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    # A bool is the integer alternative; an int list with a float in it is a list of doubles.
    idle.SetGlobalVariables(({"count": True, "label": "left", "target": target},
                             {"count": 7, "ratio": 0.25, "label": [1, 2.5]}))
    first, second = idle.global_variables()
    assert first["count"] == 1 and type(first["count"]) is int
    assert first["label"] == "left"
    assert isinstance(first["target"], Coord)
    assert first["target"].position == [0.4, 0.1, 0.2] and first["target"].orientation == [180.0, 0.0, 45.0]
    assert first["target"].ref_frame == ["WORLD", "WORLD_ORIGIN"]
    assert first["target"].ref_q_m == target.ref_q_m and first["target"].ref_q_e == target.ref_q_e
    assert second["count"] == 7 and second["ratio"] == 0.25
    assert second["label"] == [1.0, 2.5] and all(type(value) is float for value in second["label"])
    # An empty map leaves its arm alone.
    idle.SetGlobalVariables(({}, {"count": 8}))
    assert [arm["count"] for arm in idle.global_variables()] == [1, 8]
    with pytest.raises(TypeError):
        idle.SetGlobalVariables(({"count": None}, {}))
