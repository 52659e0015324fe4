#!/usr/bin/env python3
# Stands in for an installer in tests: appends the arguments it was started
# with, as one JSON line, to the file named by LUMO_RECORD_ARGS.
import json
import os
import sys

with open(os.environ["LUMO_RECORD_ARGS"], "a", encoding="utf-8") as f:
    f.write(json.dumps({"argv0": sys.argv[0], "args": sys.argv[1:]}) + "\n")
