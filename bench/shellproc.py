"""Shared by the benchmark scripts: the port of a shell they start, and ending it."""
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from lumo_e2e import free_port  # noqa: E402


def port_env():
    """The backend's port for one run (the bench build is a test build): a free one
    of its own, so a run neither kills nor is killed by a copy of the product in use."""
    return {"LUMO_TEST_PORTS": str(free_port())}


def stop(proc, tmp):
    """SIGTERM (the shell's own exit path), a kill if it hangs, then its folder."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(tmp, ignore_errors=True)
