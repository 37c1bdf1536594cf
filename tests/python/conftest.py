"""Simulated arms for the Python tests.

Each test module starts its own armsim process(es) with serial numbers of its own, on the loopback interface
only, and shares them between its tests; every process is stopped when the module ends. The build to test is
$VARNIK_BUILD (scripts/test.sh sets it), else build/ of this tree; its python/ folder must be on PYTHONPATH.
"""

import itertools
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VARNIK_BUILD", ROOT / "build")).resolve()
ARMSIM = BUILD / "sim" / "armsim"
LOOPBACK = ["127.0.0.1"]
READY_TIMEOUT_SEC = 20.0

_serial_numbers = itertools.count(1)


def sanitizer_runtime():
    """The sanitizer runtime library the build's modules need loaded first, or None for a plain build."""
    try:
        cache = (BUILD / "CMakeCache.txt").read_text()
    except OSError:
        return None
    match = re.search(r"^VARNIK_SANITIZE:\w+=(\w*)$", cache, re.MULTILINE)
    return {"address": "libasan.so", "thread": "libtsan.so"}.get(match.group(1) if match else "")


def pytest_collection_modifyitems(config, items):
    # An instrumented module cannot be loaded into an interpreter that did not start with the sanitizer
    # runtime: the runtime would abort the whole run. An address-sanitizer run needs
    #   LD_PRELOAD="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)"
    #   ASAN_OPTIONS=detect_leaks=0:new_delete_type_mismatch=0
    # (libstdc++ so that the runtime finds the C++ throw it intercepts; the interpreter keeps its objects
    # until exit; Fast DDS frees its statistics writers through a base pointer of another size).
    runtime = sanitizer_runtime()
    if runtime and runtime not in os.environ.get("LD_PRELOAD", ""):
        skip = pytest.mark.skip(reason=f"sanitizer build: the interpreter needs {runtime} in LD_PRELOAD")
        for item in items:
            item.add_marker(skip)


def unique_serial(robot_type="Zerak4"):
    """A serial number no other test process uses at the same time (topics are named after it)."""
    return f"{robot_type}-{os.getpid()}7{next(_serial_numbers):02d}"


class Armsim:
    """One armsim process serving the given serial numbers; start() returns once it reports ready."""

    def __init__(self, serials, *options):
        self.serials = list(serials)
        self.options = list(options)
        self.process = None

    def start(self):
        command = [str(ARMSIM), "--whitelist", LOOPBACK[0], *self.options]
        if shutil.which("setpriv"):
            # armsim ends with this process even when the process dies before its finalizers run.
            command = ["setpriv", "--pdeathsig", "TERM", "--"] + command
        for serial in self.serials:
            command += ["--serial", serial]
        # Output goes to a file: a pipe that nobody reads any more could fill up and block armsim.
        fd, self.log_path = tempfile.mkstemp(prefix="armsim-", suffix=".log")
        with os.fdopen(fd, "ab") as log:
            self.process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + READY_TIMEOUT_SEC
        while time.monotonic() < deadline:
            if "armsim ready:" in self.output():
                return self
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        output = self.output()
        self.stop()
        raise RuntimeError(f"armsim did not get ready: {output}")

    def output(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        os.unlink(self.log_path)
        self.process = None


@pytest.fixture(scope="module")
def start_arms():
    """Factory: start_arms(count, *armsim_options) starts one armsim process with `count` fresh serial
    numbers and returns them; every process started through it is stopped when the module ends."""
    started = []

    def start(count=2, *options):
        sim = Armsim([unique_serial() for _ in range(count)], *options)
        started.append(sim)
        sim.start()
        return sim.serials

    yield start
    for sim in reversed(started):
        sim.stop()


@pytest.fixture(scope="session")
def arm_urdf(tmp_path_factory):
    """The simulated arm's URDF file, with its meshes beside it, as armsim hands them out."""
    folder = tmp_path_factory.mktemp("urdf")
    subprocess.run([str(ARMSIM), "--export-urdf", str(folder)], check=True, capture_output=True, timeout=30)
    (urdf,) = folder.glob("*.urdf")
    return str(urdf)


@pytest.fixture(scope="module")
def varnikoka():
    """The companion module that registers the single-arm types; once imported it stays registered for the
    rest of the process, so tests that need it absent run in a subprocess (run_python)."""
    import varnikoka as module

    return module


@pytest.fixture(scope="module")
def varnikzolt():
    import varnikzolt as module

    return module


def connect_pair(varnikzolt, *arguments, **keywords):
    """A RobotPair on simulated arms. The kit waits 2 s for each arm to show up, which a heavily loaded machine
    can exceed while the arms' participants discover each other, so a failed connection is tried again."""
    attempts = 3
    for attempt in range(1, attempts + 1):
        try:
            return varnikzolt.RobotPair(*arguments, **keywords)
        except RuntimeError as error:
            if attempt == attempts or "Failed to connect" not in str(error):
                raise


def wait_for(condition, timeout=10.0):
    """Polls condition every 50 ms until it holds (True) or the timeout has passed (False)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def run_python(code, interpreter=None, timeout=60):
    """Runs code in a fresh interpreter (this one by default) with this process's environment."""
    return subprocess.run([interpreter or sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout)
