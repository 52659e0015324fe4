#!/usr/bin/env python3
# Stands in for an installer in tests: appends the arguments it was started
# with, as one JSON line, to the file named by LUMO_RECORD_ARGS. When
# LUMO_RELAUNCH names a program and the arguments ask for it
# (AUTOLAUNCHAPP=True), it starts that program at once, as the MSI package
# starts the installed version: while the shell that started the installer
# may not have ended yet. The relaunched program journals to
# LUMO_RELAUNCH_JOURNAL and does not update itself again. The SHA-256 of
# each argument that names a file is recorded as it is at the start: the
# relaunched program clears earlier installers' folders.
# LUMO_INSTALLER_EXIT_CODE=<n> makes it end with n without starting anything,
# as an installer the user cancelled (1602) or one that failed does; only
# once when LUMO_INSTALLER_EXIT_ONCE names a file it may create.
import hashlib
import json
import os
import subprocess
import sys

record = {"argv0": sys.argv[0], "args": sys.argv[1:], "files": {}}
for arg in sys.argv[1:]:
    if os.path.isfile(arg):
        with open(arg, "rb") as f:
            record["files"][arg] = hashlib.sha256(f.read()).hexdigest()
exit_code = int(os.environ.get("LUMO_INSTALLER_EXIT_CODE", "0"))
once = os.environ.get("LUMO_INSTALLER_EXIT_ONCE")
if exit_code and once:
    if os.path.exists(once):
        exit_code = 0
    else:
        open(once, "w").close()
relaunch = os.environ.get("LUMO_RELAUNCH") if exit_code == 0 else None
if relaunch and "AUTOLAUNCHAPP=True" in sys.argv[1:]:
    env = {k: v for k, v in os.environ.items()
           if k not in ("LUMO_RELAUNCH", "ORKANO_STUB_AUTO_UPDATE", "ORKANO_STUB_REPORT_TO", "ORKANO_STUB_FRAME")}
    env["ORKANO_JOURNAL"] = os.environ["LUMO_RELAUNCH_JOURNAL"]
    child = subprocess.Popen([relaunch], env=env, start_new_session=True,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    record["relaunched_pid"] = child.pid
with open(os.environ["LUMO_RECORD_ARGS"], "a", encoding="utf-8") as f:
    f.write(json.dumps(record) + "\n")
sys.exit(exit_code)
