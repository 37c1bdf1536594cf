"""BimanualPrimitives against two simulated arms: the arguments of MoveTensioned, the tensioned motion with
an object held between the arms, the interpreter lock released while it runs, and Ctrl-C stopping it."""

import json
import math
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import LOOPBACK, Armsim, connect_pair, unique_serial

TRANSLATIONS = ([0.0, 0.3, 0.0], [0.0, -0.3, 0.0])


@pytest.fixture(scope="module")
def serials(start_arms):
    return start_arms(2)


@pytest.fixture(scope="module")
def pair(varnikoka, varnikzolt, serials):
    return connect_pair(varnikzolt, serials, TRANSLATIONS, LOOPBACK)


@pytest.fixture
def primitives(varnikzolt, pair, varnikoka):
    pair.SwitchMode(varnikoka.Mode.IDLE)
    return varnikzolt.BimanualPrimitives(pair)


def shifted(pose, dx=0.0, dy=0.0, dz=0.0):
    return [pose[0] + dx, pose[1] + dy, pose[2] + dz] + list(pose[3:])


def test_argument_refusals(primitives, pair, varnikzolt, varnikoka):
    assert repr(primitives) == "<varnikzolt.BimanualPrimitives>"
    target = list(pair.states()[0].tcp_pose)
    for refused in [
        lambda: primitives.MoveTensioned(1, target, 0.0, 0.1, 0.5),               # an int is no ReferenceArm
        lambda: primitives.MoveTensioned(None, target, 0.0, 0.1, 0.5),
        lambda: primitives.MoveTensioned(varnikzolt.LEFT, target[:6], 0.0, 0.1, 0.5),  # six numbers
        lambda: primitives.MoveTensioned(varnikzolt.LEFT, target, 0.0, 0.1),         # angular_vel missing
        lambda: primitives.MoveTensioned(varnikzolt.LEFT, target, 0.0, 0.1, 0.5, acc=1.0),
    ]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            refused()
    # UNKOWN converts and is refused by the member before anything moves.
    with pytest.raises(ValueError) as error:
        primitives.MoveTensioned(varnikzolt.UNKOWN, target, 0.0, 0.1, 0.5)
    assert str(error.value) == "[varnik::zolt::MoveTensioned] Input parameter [ref_arm] is not set"
    # Each named limit, given by keyword alone, reaches the member's parameter of that name.
    limits = {"linear_vel": 0.1, "angular_vel": 0.5}
    for name in ("linear_vel", "angular_vel", "linear_acc", "angular_acc"):
        with pytest.raises(ValueError) as error:
            primitives.MoveTensioned(ref_arm=varnikzolt.LEFT, target=target, tension_force=0.0,
                                     **{**limits, name: 0.0})
        assert str(error.value) == (
            f"[varnik::zolt::MoveTensioned] Input parameter [{name}] must be finite and greater than 0")
    assert pair.mode() == (varnikoka.Mode.IDLE,) * 2


# An object held between the arms: a spring of 1000 N/m (1 N per millimetre of stretch) whose rest length is
# the distance between the two TCPs at the start, the bases being 0.5 m apart.
HOLDING = ([0.0, 0.25, 0.0], [0.0, -0.25, 0.0])
STIFFNESS, REST_LENGTH = 1000.0, 0.5


@pytest.fixture(scope="module")
def holding_pair(varnikoka, varnikzolt, start_arms):
    serials = start_arms(2, "--spring", f"{STIFFNESS}:{REST_LENGTH}",
                         *[option for base in HOLDING for option in ("--base", ",".join(map(str, base)))])
    return connect_pair(varnikzolt, serials, HOLDING, LOOPBACK)


@pytest.mark.parametrize("ref_arm", ["LEFT", "RIGHT"])
def test_carries_the_held_object_under_tension(holding_pair, varnikzolt, varnikoka, ref_arm):
    pair = holding_pair
    leader = 0 if ref_arm == "LEFT" else 1
    start = pair.states()
    # Lifted 5 cm, across the spring's line, orientation kept.
    target = shifted(start[leader].tcp_pose, dz=0.05)

    varnikzolt.BimanualPrimitives(pair).MoveTensioned(getattr(varnikzolt, ref_arm), target, 3.0, 0.05, 0.5)

    first, second = pair.states()
    assert pair.mode() == (varnikoka.Mode.NRT_CARTESIAN_MOTION_FORCE,) * 2
    assert math.dist((first, second)[leader].tcp_pose[:3], target[:3]) < 5e-3
    # The follower came along (it rose too) and kept the object stretched to the tension asked for.
    assert abs(first.tcp_pose[2] - second.tcp_pose[2]) < 5e-3
    stretch = math.dist(first.tcp_pose[:3], second.tcp_pose[:3]) - REST_LENGTH
    assert STIFFNESS * stretch == pytest.approx(3.0, abs=0.7)
    # The first arm feels the pull along the line towards the second.
    line = [(b - a) / (REST_LENGTH + stretch) for a, b in zip(first.tcp_pose[:3], second.tcp_pose[:3])]
    assert sum(f * u for f, u in zip(first.ext_wrench_in_world[:3], line)) == pytest.approx(3.0, abs=0.7)


def test_other_python_threads_run_during_the_motion(primitives, pair, varnikzolt):
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    # No object between the arms and no tension asked: the tension phase ends at once and the first arm
    # moves 3 cm down at 5 cm/s while the second follows.
    target = shifted(pair.states()[0].tcp_pose, dz=-0.03)
    thread = threading.Thread(target=tick)
    thread.start()
    try:
        start = time.monotonic()
        primitives.MoveTensioned(varnikzolt.LEFT, target, 0.0, 0.05, 0.5)
        end = time.monotonic()
    finally:
        done.set()
        thread.join()
    assert math.dist(pair.states()[0].tcp_pose[:3], target[:3]) < 5e-3
    assert end - start > 0.3
    # With the lock held for the whole call the other thread could tick at most once or twice, at its ends;
    # a loaded machine may slow the ticks down, but not to fewer than ten in over 0.3 s.
    assert len([t for t in ticks if start < t < end]) >= 10


INTERRUPTED = """
import json, signal, sys, threading, time
import varnikoka, varnikzolt
sys.path.insert(0, {tests!r})
from conftest import connect_pair
signal.signal(signal.SIGINT, {handler})
pair = connect_pair(varnikzolt, {serials!r}, {translations!r}, {whitelist!r})
primitives = varnikzolt.BimanualPrimitives(pair)
target = list(pair.states()[0].tcp_pose)
report = {{"interrupted": False}}


def announce():
    # The call releases the interpreter lock, so this thread sees the arms switched to the motion-force mode:
    # the motion has begun, and the signal cannot arrive before it.
    while pair.mode() != (varnikoka.Mode.NRT_CARTESIAN_MOTION_FORCE,) * 2:
        time.sleep(0.01)
    print("moving", flush=True)


threading.Thread(target=announce, daemon=True).start()
try:
    # Nothing is held between the arms: the tension never builds up, so only a cancellation (or, after many
    # seconds, the tension phase's bound) ends the call.
    primitives.MoveTensioned(varnikzolt.LEFT, target, 5.0, 0.1, 0.5)
except BaseException as error:
    report["interrupted"] = isinstance(error, KeyboardInterrupt)
    report["raised"] = [type(error).__name__, str(error)]
    cause = error.__cause__ or error.__context__
    report["cause"] = type(cause).__name__ if cause is not None else None
    report["ended"] = time.monotonic()
report["mode"] = [mode.name for mode in pair.mode()]
print("report:", json.dumps(report), flush=True)
"""


def signal_child(script, ready, before_signal=None, logs=None):
    """Runs `script` in a child process, sends it SIGINT once it has printed the line `ready` and returns the
    report it printed ("report: " and JSON) and the time the signal was sent. `before_signal` runs just
    before the signal; `logs`, a list, receives everything else the child wrote."""
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    # A child that never gets ready is killed, which ends its output.
    watchdog = threading.Timer(60.0, child.kill)
    watchdog.start()
    try:
        for line in child.stdout:
            if line.strip() == ready:
                break
        assert child.poll() is None, child.stderr.read()
        if before_signal:
            before_signal()
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        output, errors = child.communicate(timeout=30)
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, errors
    (line,) = [line for line in output.splitlines() if line.startswith("report: ")]
    if logs is not None:
        logs.append(output + errors)
    return json.loads(line[len("report: "):]), sent


def run_interrupted(serials, handler="signal.default_int_handler", before_signal=None, logs=None):
    """Runs INTERRUPTED in a child process, sends it SIGINT once its motion has begun and returns its report
    and the time the signal was sent (see signal_child)."""
    script = INTERRUPTED.format(tests=str(pathlib.Path(__file__).parent), serials=serials,
                                translations=TRANSLATIONS, whitelist=LOOPBACK, handler=handler)
    return signal_child(script, "moving", before_signal, logs)


def test_ctrl_c_stops_both_arms_and_raises_keyboard_interrupt(start_arms):
    report, sent = run_interrupted(start_arms(2))
    assert report["interrupted"] is True
    # Without the cancellation the call would go on for many seconds; with it, within a few command cycles
    # and the stop.
    assert report["ended"] - sent < 5.0
    assert report["mode"] == ["IDLE", "IDLE"]


RAISING_HANDLER = """lambda number, frame: (_ for _ in ()).throw(OSError("handler " + str(number)))"""


def test_a_handler_that_raises_cancels_and_its_exception_is_raised(start_arms):
    report, sent = run_interrupted(start_arms(2), handler=RAISING_HANDLER)
    assert report["raised"] == ["OSError", f"handler {int(signal.SIGINT)}"]
    assert report["ended"] - sent < 5.0
    assert report["mode"] == ["IDLE", "IDLE"]


def test_a_stop_that_fails_after_ctrl_c_is_raised_chained_to_the_interrupt():
    # The arms' controller stops answering (the process is frozen) just before Ctrl-C: the stop that follows
    # the interrupt times out, and the user must learn that the arms may still be moving. The frozen arms'
    # stream data stop too, so the motion may find them silent (after 100 ms) before it sees the
    # cancellation: either way the failure is raised, not the bare interrupt, chained to it, and the failed
    # stop is logged.
    sim = Armsim([unique_serial(), unique_serial()]).start()
    try:
        frozen = []

        def freeze():
            os.kill(sim.process.pid, signal.SIGSTOP)
            frozen.append(True)

        logs = []
        try:
            report, _ = run_interrupted(sim.serials, before_signal=freeze, logs=logs)
        finally:
            if frozen:
                os.kill(sim.process.pid, signal.SIGCONT)
    finally:
        sim.stop()
    kind, message = report["raised"]
    assert kind == "RuntimeError"
    assert (message.startswith("[varnik::zolt::MoveTensioned] Cancelled, but the arms may still move. "
                               "Failed to stop the first arm: ")
            or message == "[varnik::zolt::MoveTensioned] The stream data of the first arm were not refreshed "
                          "within 100 ms"), message
    assert report["cause"] == "KeyboardInterrupt"
    assert "[varnik::zolt::MoveTensioned] Failed to stop the first arm: " in logs[0]


def test_the_follower_is_commanded_on_time_while_another_thread_holds_the_lock(varnikzolt, varnikoka,
                                                                              tmp_path):
    # The arms write when each motion command arrived; procedure 23 (the plan list) is never answered, so a
    # call of it holds the interpreter lock for the 2 s of its time-out.
    times_file = tmp_path / "command_times.txt"
    sim = Armsim([unique_serial(), unique_serial()], "--command-times", str(times_file), "--drop", "23").start()
    try:
        pair = connect_pair(varnikzolt, sim.serials, TRANSLATIONS, LOOPBACK)
        pair.SwitchMode(varnikoka.Mode.IDLE)
        primitives = varnikzolt.BimanualPrimitives(pair)
        # No tension asked and nothing held: the first arm goes 12 cm down at 3 cm/s, about 4 s, while the
        # second follows; the other call's 2 s begin some 0.2 s after the switch, which leaves the motion well
        # over a second to spare on a loaded machine.
        target = shifted(pair.states()[0].tcp_pose, dz=-0.12)
        held = {}

        def hold_the_lock():
            while pair.mode() != (varnikoka.Mode.NRT_CARTESIAN_MOTION_FORCE,) * 2:
                time.sleep(0.01)
            time.sleep(0.2)
            held["from"] = time.monotonic()
            try:
                pair.plan_list()
            except RuntimeError:
                pass
            held["to"] = time.monotonic()

        other = threading.Thread(target=hold_the_lock)
        other.start()
        try:
            start = time.monotonic()
            primitives.MoveTensioned(varnikzolt.LEFT, target, 0.0, 0.03, 0.5)
            end = time.monotonic()
        finally:
            other.join()
        follower = sorted(float(at) for serial, _, at in (line.split() for line in times_file.read_text().splitlines())
                          if serial == sim.serials[1])
    finally:
        sim.stop()
    assert held["to"] - held["from"] > 1.5, "the other call held the lock for its time-out"
    assert start < held["from"] and held["to"] < end, "while the motion ran"
    during = [at for at in follower if start <= at <= end]
    gaps = [b - a for a, b in zip(during, during[1:])]
    largest = max(gaps)
    print(f"largest gap between the follower's commands: {largest * 1000:.1f} ms over {len(during)} commands; "
          f"the other call held the lock for {(held['to'] - held['from']) * 1000:.0f} ms")
    assert largest < 0.25


ARRIVAL = """
import json, math, sys, threading, time
import varnikoka, varnikzolt
sys.path.insert(0, {tests!r})
from conftest import connect_pair
pair = connect_pair(varnikzolt, {serials!r}, {translations!r}, {whitelist!r})
pair.SwitchMode(varnikoka.Mode.IDLE)
primitives = varnikzolt.BimanualPrimitives(pair)
start = list(pair.states()[0].tcp_pose)
# 1.5 cm down at 10 cm/s: within the 5 mm of arrival some 0.1 s after the switch.
target = start[:2] + [start[2] - 0.015] + start[3:]
report = {{"returned": False, "raised": None, "after_the_call": False}}


def hold_the_lock():
    while pair.mode() != (varnikoka.Mode.NRT_CARTESIAN_MOTION_FORCE,) * 2:
        time.sleep(0.005)
    print("holding", flush=True)
    try:
        pair.plan_list()  # never answered: the interpreter lock is held for the 2 s of its time-out
    except RuntimeError:
        pass


other = threading.Thread(target=hold_the_lock)
other.start()
try:
    try:
        primitives.MoveTensioned(varnikzolt.LEFT, target, 0.0, 0.1, 0.5)
        report["returned"] = True
    except BaseException as error:
        report["raised"] = type(error).__name__
    other.join()
except KeyboardInterrupt:
    report["after_the_call"] = True
    other.join()
report["mode"] = [mode.name for mode in pair.mode()]
report["distance"] = math.dist(pair.states()[0].tcp_pose[:3], target[:3])
print("report:", json.dumps(report), flush=True)
"""


def test_ctrl_c_while_another_thread_holds_the_lock_across_the_arrival_stops_both_arms(varnikzolt):
    # The motion arrives while another thread holds the interpreter lock, and Ctrl-C comes after the arrival
    # but before the lock is free: the call must not return normally, leaving the interrupt to be raised
    # after it with both arms still in motion-force mode. It asks once more after the arrival, answered only
    # once the lock is free and the signal seen: both arms are stopped and the interrupt is the call's.
    sim = Armsim([unique_serial(), unique_serial()], "--drop", "23").start()
    try:
        script = ARRIVAL.format(tests=str(pathlib.Path(__file__).parent), serials=sim.serials,
                                translations=TRANSLATIONS, whitelist=LOOPBACK)
        # The signal well after the arrival (some 0.1 s after the switch), well before the lock is free (2 s).
        report, _ = signal_child(script, "holding", before_signal=lambda: time.sleep(1.0))
    finally:
        sim.stop()
    assert report["distance"] < 5e-3, "the reference arm had arrived"
    assert report["returned"] is False and report["after_the_call"] is False, report
    assert report["raised"] == "KeyboardInterrupt"
    assert report["mode"] == ["IDLE", "IDLE"]
