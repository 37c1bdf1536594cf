"""GripperPair against two simulated arms, each with a "Gripper" device: the pair and selection arguments,
the Stop overloads, the per-arm error texts and the gripper types that the companion module registers."""

import pytest

from conftest import LOOPBACK, connect_pair, wait_for

GRIPPER = "Gripper"


@pytest.fixture(scope="module")
def pair(varnikoka, varnikzolt, start_arms):
    return connect_pair(varnikzolt, start_arms(2), network_interface_whitelist=LOOPBACK)


@pytest.fixture
def grippers(varnikzolt, pair):
    """A fresh GripperPair per test; it disables what it enabled, so the next test starts with none."""
    grippers = varnikzolt.GripperPair(pair)
    yield grippers
    for arm in ((True, False), (False, True)):
        try:
            grippers.Disable(arm)
        except RuntimeError:
            pass  # that arm was not enabled through this pair


def test_nothing_enabled_commands_do_nothing_and_getters_answer(grippers, varnikoka):
    assert repr(grippers) == "<varnikzolt.GripperPair>"
    for command in (grippers.Init, lambda: grippers.Grasp((10.0, 10.0)), lambda: grippers.Stop((True, True)),
                    grippers.Stop, lambda: grippers.Move((0.04, 0.04), (0.05, 0.05), (10.0, 10.0))):
        assert command() is None
    params = grippers.params()
    assert isinstance(params, tuple) and all(isinstance(arm, varnikoka.GripperParams) for arm in params)
    assert [(arm.name, arm.max_width) for arm in params] == [("", 0.0), ("", 0.0)]
    states = grippers.states()
    assert isinstance(states, tuple) and all(isinstance(arm, varnikoka.GripperStates) for arm in states)


@pytest.mark.parametrize("call", [
    lambda g: g.Enable(("Gripper",)),                          # one name for two arms
    lambda g: g.Disable((True, False, True)),                  # three selections
    lambda g: g.Grasp(10.0),                                   # a number, not a pair
    lambda g: g.Move((0.04, 0.04), (0.05, 0.05)),              # two pairs instead of three
    lambda g: g.Stop((True,)),
    lambda g: g.Stop(None),
    lambda g: g.Grasp(force=(10.0, 10.0)),                     # no argument has a name
], ids=["enable-one-name", "disable-three", "grasp-scalar", "move-two-pairs", "stop-one", "stop-none",
        "grasp-keyword"])
def test_arguments_that_fit_no_definition(grippers, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(grippers)


def test_enable_disable_in_sequence_with_the_arms_named(grippers):
    # An unknown first name fails on the first arm; the second arm is not tried.
    with pytest.raises(ValueError) as error:
        grippers.Enable(("Nope", GRIPPER))
    assert str(error.value) == "[varnik::zolt::GripperPair::Enable](first) The specified gripper [Nope] does not exist"
    assert [arm.name for arm in grippers.params()] == ["", ""]

    # An empty first name leaves the first arm alone.
    grippers.Enable(("", GRIPPER))
    assert [arm.name for arm in grippers.params()] == ["", GRIPPER]
    with pytest.raises(RuntimeError) as error:
        grippers.Disable((True, True))
    assert type(error.value) is RuntimeError
    assert str(error.value) == "[varnik::zolt::GripperPair::Disable](first) No gripper enabled"
    grippers.Disable((False, 1))  # (False, 1) fits in the converting pass
    assert [arm.name for arm in grippers.params()] == ["", ""]


def test_simultaneous_commands_on_enabled_arms(grippers):
    grippers.Enable((GRIPPER, GRIPPER))
    first, second = grippers.params()
    # The limits travel as 32-bit floats.
    assert first.name == second.name == GRIPPER
    assert [first.min_width, first.max_width, first.min_force, first.max_force] == pytest.approx(
        [0.0, 0.08, 5.0, 80.0])
    assert [second.min_vel, second.max_vel] == pytest.approx([0.005, 0.1])

    # Both forces out of range: only the first arm's error is reported.
    with pytest.raises(ValueError) as error:
        grippers.Grasp((1000.0, 1000))
    assert str(error.value) == (
        "[varnik::zolt::GripperPair::Grasp](first) Input parameter [force] is outside the valid range")
    with pytest.raises(ValueError) as error:
        grippers.Move((0.04, 0.5), (0.05, 0.05), (10.0, 10.0))
    assert str(error.value) == (
        "[varnik::zolt::GripperPair::Move](second) Input parameter [width] is outside the valid range")

    grippers.Init()
    grippers.Move((0.02, 0.03), (0.1, 0.1), (20.0, 20.0))
    # Arrived: both still, each at its own width.
    assert wait_for(lambda: [(arm.is_moving, round(arm.width, 3)) for arm in grippers.states()] == [
        (False, 0.02), (False, 0.03)])

    # Both arms move slowly, for several seconds, so that a loaded machine still stops them on the way; the
    # pair form stops the second arm only, the bare form both.
    grippers.Move((0.07, 0.07), (0.006, 0.006), (20.0, 20.0))
    assert wait_for(lambda: all(arm.is_moving for arm in grippers.states()))
    grippers.Stop((0, 1))  # integers select arms in the converting pass, the pair form still tried first
    assert wait_for(lambda: [arm.is_moving for arm in grippers.states()] == [True, False])
    grippers.Stop()
    assert wait_for(lambda: [arm.is_moving for arm in grippers.states()] == [False, False])
    # Both stopped short of the 7 cm they were sent to.
    assert all(arm.width < 0.069 for arm in grippers.states())
