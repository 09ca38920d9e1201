#!/usr/bin/python3
"""exports_check.py LIBRARY NAME...: the library (in $ORVO_BIN_DIR) exports exactly these
functions and no other."""
import os
import subprocess
import sys

lib = os.path.join(os.environ["ORVO_BIN_DIR"], sys.argv[1])
out = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True, check=True).stdout
functions = sorted(line.split()[2] for line in out.splitlines()
                   if len(line.split()) == 3 and line.split()[1] in ("T", "W", "i"))
want = sorted(sys.argv[2:])
if functions != want:
    print(f"{sys.argv[1]} exports {functions}\nexpected {want}")
    sys.exit(1)
print("exports ok:", " ".join(functions))
