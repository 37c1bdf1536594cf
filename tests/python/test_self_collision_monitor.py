"""SelfCollisionMonitor against two simulated arms side by side: its arguments and errors, Start and Stop,
and the monitor stopping both arms when they are driven towards each other, while Python holds the
interpreter lock throughout."""

import math
import sys
import time

import pytest

from conftest import LOOPBACK, connect_pair, wait_for

# The arms stand 0.7 m apart along y, each turned towards the other, so that joint 2 leans it over the gap:
# upright their links are about 0.25 m apart, leaning by 0.3 rad they overlap.
TRANSLATIONS = ([0.0, 0.35, 0.0], [0.0, -0.35, 0.0])


def posture(lean):
    return ([-math.pi / 2, lean, 0.0, 0.3, 0.0, 0.0, 0.0], [math.pi / 2, lean, 0.0, 0.3, 0.0, 0.0, 0.0])


UPRIGHT, OVERLAPPING = posture(0.0), posture(0.3)


@pytest.fixture(scope="module")
def pair(varnikoka, varnikzolt, start_arms):
    return connect_pair(varnikzolt, start_arms(2), TRANSLATIONS, LOOPBACK)


@pytest.fixture
def monitor(varnikzolt, pair, arm_urdf):
    monitor = varnikzolt.SelfCollisionMonitor(pair, (arm_urdf, arm_urdf))
    yield monitor
    monitor.Stop()


def move_joints(pair, Mode, targets, velocity=2.0):
    pair.SwitchMode(Mode.NRT_JOINT_POSITION)
    pair.SendJointPosition(targets, ([0.0] * 7,) * 2, ([velocity] * 7,) * 2, ([10.0] * 7,) * 2)


def reached(pair, targets):
    return all(all(abs(q - t) < 1e-3 for q, t in zip(states.link_position, target))
               for states, target in zip(pair.states(), targets))


def started_at(capfd, interval_ms):
    """Waits for the monitor thread's start line with the given interval."""
    line = (f"[varnik::zolt::SelfCollisionMonitor::Start] Running collision monitor at {interval_ms} ms interval, "
            f"or {1000 // interval_ms} Hz frequency")
    output = ""
    deadline = time.monotonic() + 5.0
    while line not in output and time.monotonic() < deadline:
        time.sleep(0.02)
        output += capfd.readouterr().out
    return line in output


def test_start_stop_and_argument_refusals(monitor, capfd):
    assert repr(monitor) == "<varnikzolt.SelfCollisionMonitor>"
    monitor.Start()
    assert started_at(capfd, 10)  # the default interval
    with pytest.raises(RuntimeError) as error:
        monitor.Start(loop_interval_ms=20)
    assert type(error.value) is RuntimeError
    assert str(error.value) == (
        "[varnik::zolt::SelfCollisionMonitor::Start] The collision monitor is already started and running")
    monitor.Stop()
    monitor.Stop()  # stopping an idle monitor is harmless
    monitor.Start(loop_interval_ms=20)
    assert started_at(capfd, 20)
    monitor.Stop()
    for refused in (-1, 2.5, 4294967296, None):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            monitor.Start(refused)
    with pytest.raises(ValueError) as error:
        monitor.Start(0)
    assert str(error.value) == (
        "[varnik::zolt::SelfCollisionMonitor::Start] Input parameter [loop_interval_ms] is not a positive number")
    monitor.SetMinDistance(1)  # an int converts to the distance
    monitor.SetMinDistance(0.05)
    for refused in (-0.1, float("nan")):
        with pytest.raises(ValueError) as error:
            monitor.SetMinDistance(refused)
        assert str(error.value) == ("[varnik::zolt::SelfCollisionMonitor::SetMinDistance] Input parameter "
                                    "[min_distance] is not a non-negative number")


def test_monitor_stops_both_arms_driven_together(monitor, pair, varnikoka):
    Mode = varnikoka.Mode
    move_joints(pair, Mode, UPRIGHT)
    assert wait_for(lambda: reached(pair, UPRIGHT))
    monitor.Start()
    move_joints(pair, Mode, OVERLAPPING, velocity=0.5)
    # Python keeps the interpreter lock from here on: a monitor thread that needed it could not stop the arms.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        deadline = time.monotonic() + 20.0
        while pair.mode() != (Mode.IDLE, Mode.IDLE) and time.monotonic() < deadline:
            pass
    finally:
        sys.setswitchinterval(interval)
    assert pair.mode() == (Mode.IDLE, Mode.IDLE)
    # Stopped on the way, well short of the overlapping posture.
    assert [states.link_position[1] < 0.25 for states in pair.states()] == [True, True]


def test_construction_failures_leave_no_monitor(varnikzolt, pair, arm_urdf, tmp_path):
    missing = str(tmp_path / "missing.urdf")
    with pytest.raises(RuntimeError) as error:
        varnikzolt.SelfCollisionMonitor(pair, (arm_urdf, missing))
    assert str(error.value) == (
        f"[varnik::zolt::Robot2RobotCollision::LoadRobotFromUrdf] Failed to parse URDF: {missing}")
    for refused in [(None, (arm_urdf, arm_urdf)), (pair, (arm_urdf,)), (pair, arm_urdf)]:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            varnikzolt.SelfCollisionMonitor(*refused)


SWITCH_CTRL_MODE = 7  # the operations procedure id of a mode switch


@pytest.mark.parametrize("end", ["Stop", "del"])
def test_waiting_for_a_stop_under_way_releases_the_interpreter_lock(varnikoka, varnikzolt, start_arms, arm_urdf,
                                                                    end):
    """Stop and deallocation finish a stop still under way (here an arm that answers its switches after
    1.5 s); meanwhile other Python threads run on."""
    import gc
    import threading

    (prompt,) = start_arms(1)
    (slow,) = start_arms(1, "--delay", f"{SWITCH_CTRL_MODE}:1500")
    pair = connect_pair(varnikzolt, (prompt, slow), TRANSLATIONS, LOOPBACK)
    pair.SwitchMode(varnikoka.Mode.NRT_JOINT_POSITION)
    monitor = varnikzolt.SelfCollisionMonitor(pair, (arm_urdf, arm_urdf))
    monitor.SetMinDistance(100.0)  # any posture is too close: the first cycle stops both arms
    monitor.Start()
    assert wait_for(lambda: pair.mode()[0] == varnikoka.Mode.IDLE, timeout=5.0)

    ticks = []
    ending = threading.Event()

    def tick():
        while not ending.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    began = time.monotonic()
    if end == "Stop":
        monitor.Stop()
    else:
        del monitor
        gc.collect()
    ended = time.monotonic()
    ending.set()
    ticker.join()
    # The slow arm's stop was waited for, and finished: it reports IDLE.
    assert ended - began > 0.5
    assert pair.mode() == (varnikoka.Mode.IDLE, varnikoka.Mode.IDLE)
    # The other thread ran while it waited.
    assert len([t for t in ticks if began < t < ended]) >= 10
