#!/usr/bin/python3
"""A fake xdg-open for the bridge tests: installed as "xdg-open" in a folder put first on PATH, it
appends its argv as one JSON line to "xdg-open.records" beside itself and exits 0."""
import json
import os
import sys

here = os.path.abspath(__file__)
with open(here + ".records", "a") as f:
    f.write(json.dumps({"argv": sys.argv, "pid": os.getpid()}) + "\n")
