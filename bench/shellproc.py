"""Shared by the benchmark scripts: ending a shell they started."""
import shutil
import signal
import subprocess


def stop(proc, tmp):
    """SIGTERM (the shell's own exit path), a kill if it hangs, then its folder."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(tmp, ignore_errors=True)
