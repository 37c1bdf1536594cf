#!/usr/bin/env python3
"""Drives two arms as one pair through varnikzolt.

Connects the pair with each arm's base placed in a common world frame, prints what the arms report, enables
them and their grippers, and starts the self-collision monitor. With the monitor watching, it moves both arms
with joint targets and then with Cartesian targets given in the world frame (printing the world-frame TCP
positions while they move), grasps with both grippers, reads and writes a global variable, and finally drives
the arms towards each other: the monitor stops both before they touch. Both arms are stopped at the end,
also when a step fails.

    PYTHONPATH=build/python python3.12 examples/demo.py --serials Zerak4-000001 Zerak4-000002 \
        --urdf first.urdf second.urdf

scripts/demo.sh starts two simulated arms and runs this script against them with the URDF they hand out.
"""

import argparse
import math
import sys
import time

# The single-arm kit's module registers the types that the pair's getters return (information, states,
# modes); importing it first also lets varnikzolt's signatures name them.
import varnikoka
import varnikzolt
from varnikoka import Mode

# The first arm's base sits 0.5 m to the left of the world origin, the second's 0.5 m to the right.
TRANSLATIONS_IN_WORLD = ([0.0, 0.5, 0.0], [0.0, -0.5, 0.0])

JOINT_TARGETS = (
    [0.3, -0.4, 0.2, 1.2, 0.0, 0.8, 0.0],
    [-0.3, -0.4, -0.2, 1.2, 0.0, 0.8, 0.0],
)

# Each arm turned towards the other and leaned over: on their way there the two arms' links would meet.
TOWARDS_EACH_OTHER = (
    [-math.pi / 2, 1.0, 0.0, 0.3, 0.0, 0.0, 0.0],
    [math.pi / 2, 1.0, 0.0, 0.3, 0.0, 0.0, 0.0],
)

GRIPPER = "Gripper"

MOTION_TIMEOUT_SEC = 15.0


def fmt(values):
    return "[" + ", ".join(f"{v:+.3f}" for v in values) + "]"


def print_states(pair, label):
    first, second = pair.states()
    print(f"  {label:>6}  first tcp {fmt(first.tcp_pose[:3])}  second tcp {fmt(second.tcp_pose[:3])}")
    return first, second


def wait_until(pair, reached, label):
    """Prints the world-frame states every 0.25 s until reached(arm index, states) holds for both arms."""
    start = time.monotonic()
    while True:
        states = print_states(pair, f"{time.monotonic() - start:4.2f}s")
        if all(reached(arm, arm_states) for arm, arm_states in enumerate(states)):
            return
        if time.monotonic() - start > MOTION_TIMEOUT_SEC:
            raise RuntimeError(f"{label}: the arms did not reach their targets in {MOTION_TIMEOUT_SEC} s")
        time.sleep(0.25)


def wait_gripper(grippers, reached, label):
    """Waits until reached(gripper states, arm index) holds for both arms, then prints the grippers' states."""
    start = time.monotonic()
    while not all(reached(arm, index) for index, arm in enumerate(grippers.states())):
        if time.monotonic() - start > MOTION_TIMEOUT_SEC:
            raise RuntimeError(f"{label}: the grippers did not get there in {MOTION_TIMEOUT_SEC} s")
        time.sleep(0.1)
    widths = ", ".join(f"{arm.width:.3f} m at {arm.force:.1f} N" for arm in grippers.states())
    print(f"  grippers: {widths}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serials", nargs=2, default=["Zerak4-000001", "Zerak4-000002"],
                        metavar=("FIRST", "SECOND"), help="serial numbers of the first and second arm")
    parser.add_argument("--whitelist", nargs="*", default=["127.0.0.1"],
                        help="network interface addresses DDS may use (default: loopback only)")
    parser.add_argument("--urdf", nargs=2, required=True, metavar=("FIRST", "SECOND"),
                        help="URDF files (with their meshes) of the first and second arm, for the "
                             "self-collision monitor")
    args = parser.parse_args()

    print(f"varnikzolt: {varnikzolt.__doc__}")
    pair = varnikzolt.RobotPair(args.serials, TRANSLATIONS_IN_WORLD, args.whitelist)
    print(f"{pair} connected: {pair.connected()}")
    try:
        run(pair, tuple(args.urdf))
    finally:
        # Whatever failed above, neither arm is left moving.
        pair.Stop()
        print(f"stopped: {pair.stopped()}, mode: {[mode.name for mode in pair.mode()]}")
    return 0


def run(pair, urdf):
    for arm, info in zip(("first", "second"), pair.info()):
        print(f"  {arm}: {info.serial_num} model {info.model_name}, {info.DoF} joints, "
              f"q_min {fmt(info.q_min)}, q_max {fmt(info.q_max)}")
    print(f"  operational status: {[status.name for status in pair.operational_status()]}")

    pair.Enable()
    print(f"enabled, operational: {pair.operational()}")

    # The grippers of both arms: enabled one arm after the other, then initialised together (they open).
    grippers = varnikzolt.GripperPair(pair)
    grippers.Enable((GRIPPER, GRIPPER))
    for arm, params in zip(("first", "second"), grippers.params()):
        print(f"  {arm} gripper {params.name}: width {params.min_width:.3f}..{params.max_width:.3f} m, "
              f"force {params.min_force:.1f}..{params.max_force:.1f} N")
    grippers.Init()
    print("grippers initialised (fully open):")
    max_width = [params.max_width for params in grippers.params()]
    wait_gripper(grippers, lambda arm, index: not arm.is_moving and abs(arm.width - max_width[index]) < 1e-3,
                 "gripper initialisation")

    # From here on the monitor watches the distance between the two arms' links at every 10 ms.
    monitor = varnikzolt.SelfCollisionMonitor(pair, urdf)
    monitor.Start()
    print(f"{monitor} started")

    # Joint targets: both arms start at once and move at bounded speed.
    pair.SwitchMode(Mode.NRT_JOINT_POSITION)
    print(f"mode: {[mode.name for mode in pair.mode()]}")
    dof = [info.DoF for info in pair.info()]
    pair.SendJointPosition(
        JOINT_TARGETS,
        ([0.0] * dof[0], [0.0] * dof[1]),
        ([0.5] * dof[0], [0.5] * dof[1]),
        ([3.0] * dof[0], [3.0] * dof[1]),
    )
    print("moving to the joint targets (world-frame TCP positions):")
    wait_until(pair, lambda arm, states: len(states.link_position) == dof[arm] and all(
        abs(q - target) < 1e-2 for q, target in zip(states.link_position, JOINT_TARGETS[arm])), "joint motion")

    # Cartesian targets in the world frame: 0.1 m forward and 0.1 m down from where each TCP stands, same
    # orientation. The pair subtracts each arm's base translation before sending.
    first, second = pair.states()
    targets = []
    for states in (first, second):
        pose = list(states.tcp_pose)
        pose[0] += 0.1
        pose[2] -= 0.1
        targets.append(pose)
    pair.SwitchMode((Mode.NRT_CARTESIAN_MOTION_FORCE, Mode.NRT_CARTESIAN_MOTION_FORCE))
    print(f"mode: {[mode.name for mode in pair.mode()]}")
    print(f"Cartesian targets (world): first {fmt(targets[0][:3])}  second {fmt(targets[1][:3])}")
    pair.SendCartesianMotionForce(tuple(targets), max_linear_vel=(0.2, 0.2))

    wait_until(pair, lambda arm, states: math.dist(states.tcp_pose[:3], targets[arm][:3]) < 5e-3,
               "Cartesian motion")

    # A grasp with both grippers: open to 5 cm, then close on what lies between the fingers with 20 N.
    grippers.Move((0.05, 0.05), (0.05, 0.05), (20.0, 20.0))
    print("grippers to 5 cm:")
    wait_gripper(grippers, lambda arm, index: not arm.is_moving and abs(arm.width - 0.05) < 1e-3, "gripper move")
    grippers.Grasp((20.0, 20.0))
    print("grasping with 20 N:")
    wait_gripper(grippers, lambda arm, index: not arm.is_moving and arm.width < 0.049, "grasp")

    # Global variables: read both arms' sets, change one variable per arm, read it back.
    before = pair.global_variables()
    print(f"global variables: first {before[0]}")
    print(f"                  second {before[1]}")
    pair.SetGlobalVariables(({"count": 1}, {"count": 2}))
    after = pair.global_variables()
    print(f"after SetGlobalVariables: count = {after[0]['count']}, {after[1]['count']}")
    if (after[0]["count"], after[1]["count"]) != (1, 2):
        raise RuntimeError("the global variable did not take its new values")

    # Both arms turned towards each other: the monitor stops them (both in IDLE) before their links meet.
    pair.SwitchMode(Mode.NRT_JOINT_POSITION)
    pair.SendJointPosition(
        TOWARDS_EACH_OTHER,
        ([0.0] * dof[0], [0.0] * dof[1]),
        ([0.5] * dof[0], [0.5] * dof[1]),
        ([3.0] * dof[0], [3.0] * dof[1]),
    )
    print("driving the arms towards each other:")
    wait_until(pair, lambda arm, states: pair.mode()[arm] == Mode.IDLE, "self-collision stop")
    print(f"the monitor stopped both arms, mode: {[mode.name for mode in pair.mode()]}")
    monitor.Stop()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, ValueError, TypeError) as error:
        print(f"demo failed: {type(error).__name__}: {error}", file=sys.stderr)
        sys.exit(1)
