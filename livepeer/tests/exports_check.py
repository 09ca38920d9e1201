"""liblivepeer.so exports the service's six entry points and no other function."""
import os
import subprocess
import sys

lib = os.path.join(os.environ["ORVO_BIN_DIR"], "liblivepeer.so")
out = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True, check=True).stdout
functions = sorted(line.split()[2] for line in out.splitlines()
                   if len(line.split()) == 3 and line.split()[1] in ("T", "W", "i"))
want = sorted(["ServiceMain", "ServiceInstall", "ServiceUnInstall", "ServiceStart", "service_start", "service_stop"])
if functions != want:
    print(f"exported functions: {functions}\nexpected: {want}")
    sys.exit(1)
print("exports ok:", " ".join(functions))
