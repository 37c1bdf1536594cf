"""Ownership across the binding: robots from instances() outlive the pair, a failed construction leaves no
object, and an arm's failure reaches Python with the pair's wording."""

import gc
import sys

import pytest

from conftest import LOOPBACK, connect_pair, unique_serial, wait_for


def test_instances_outlive_the_pair(start_arms, varnikoka, varnikzolt, capfd):
    serials = start_arms(2)
    pair = connect_pair(varnikzolt, serials, network_interface_whitelist=LOOPBACK)
    robots = pair.instances()
    assert isinstance(robots, tuple) and all(isinstance(robot, varnikoka.Robot) for robot in robots)
    # A robot's Python object is found again while it lives.
    again = pair.instances()
    assert robots[0] is again[0] and robots[1] is again[1]
    del again
    capfd.readouterr()

    del pair
    gc.collect()
    assert ">>>>> Varnik ZOLT exited <<<<<" in capfd.readouterr().out
    assert [robot.info().serial_num for robot in robots] == serials
    assert all(robot.connected() for robot in robots)
    assert len(robots[1].states().link_position) == 7


def test_failed_construction_names_the_arm(start_arms, varnikzolt):
    serials = start_arms(1)
    with pytest.raises(ValueError, match=r"^\[varnik::zolt::RobotPair\]\(first\) "):
        varnikzolt.RobotPair(("not a serial", serials[0]), network_interface_whitelist=LOOPBACK)
    # A serial number that no arm answers to.
    with pytest.raises(RuntimeError, match=r"^\[varnik::zolt::RobotPair\]\(second\) "):
        varnikzolt.RobotPair((serials[0], unique_serial()), network_interface_whitelist=LOOPBACK)


def test_enable_with_the_first_arms_estop_pressed(start_arms, varnikzolt):
    (first,) = start_arms(1, "--estop")
    (second,) = start_arms(1)
    pair = connect_pair(varnikzolt, (first, second), network_interface_whitelist=LOOPBACK)
    assert pair.estop_released() == (False, True)
    with pytest.raises(RuntimeError) as error:
        pair.Enable()
    assert str(error.value) == "[varnik::zolt::RobotPair::Enable](first) E-stop is not released"


def test_objects_built_on_a_pair_keep_it_alive(start_arms, varnikoka, varnikzolt, arm_urdf, capfd):
    Mode = varnikoka.Mode
    pair = connect_pair(varnikzolt, start_arms(2), ([0.0, 0.35, 0.0], [0.0, -0.35, 0.0]), LOOPBACK)
    # Each object holds one reference of its own to the pair: the last object alone would keep it alive below.
    references = sys.getrefcount(pair)
    grippers = varnikzolt.GripperPair(pair)
    assert sys.getrefcount(pair) == references + 1
    primitives = varnikzolt.BimanualPrimitives(pair)
    assert sys.getrefcount(pair) == references + 2
    monitor = varnikzolt.SelfCollisionMonitor(pair, (arm_urdf, arm_urdf))
    assert sys.getrefcount(pair) == references + 3
    robots = pair.instances()
    first_tcp = pair.states()[0].tcp_pose
    gc.collect()  # pairs that earlier tests left to the collector end now, not below
    capfd.readouterr()

    del pair
    gc.collect()
    assert "Varnik ZOLT exited" not in capfd.readouterr().out
    # Each object still drives the arms through the pair it was built on: the grippers ...
    grippers.Enable(("Gripper", "Gripper"))
    assert [arm.name for arm in grippers.params()] == ["Gripper", "Gripper"]
    # ... the primitive switches both arms
    # to the motion-force mode (no tension asked, the target is where the first arm stands) ...
    primitives.MoveTensioned(varnikzolt.LEFT, first_tcp, 0.0, 0.1, 0.5)
    assert [robot.mode() for robot in robots] == [Mode.NRT_CARTESIAN_MOTION_FORCE] * 2
    # ... and the monitor stops them: 10 m apart is too close.
    monitor.SetMinDistance(10.0)
    monitor.Start()
    assert wait_for(lambda: [robot.mode() for robot in robots] == [Mode.IDLE, Mode.IDLE])

    # The pair ends with the last object built on it; a monitor joins its thread first.
    del grippers, primitives
    gc.collect()
    assert "Varnik ZOLT exited" not in capfd.readouterr().out
    del monitor
    gc.collect()
    assert ">>>>> Varnik ZOLT exited <<<<<" in capfd.readouterr().out
