"""What the engine's peer scenarios share: the test video V1, the engine driver as a seeding or
playing process, its settings, and the checks made on it at the end."""
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "testing")
sys.path.insert(0, os.path.join(TESTING, "python"))
sys.path.insert(0, TESTING)
from orvo_testing import Proc, cpu_seconds, wait_until  # noqa: E402,F401
from media import cache_name, segment_plan  # noqa: E402,F401
from origin import record_of  # noqa: E402
from synthetic_flv import md5_of as md5_hex  # noqa: E402

BIN = os.environ.get("ORVO_BIN_DIR", os.path.join(HERE, "..", "..", "build", "bin"))
PY = "/usr/bin/python3"
V1_SIZE = 9 * 1024 * 1024 + 12345  # 9449529: its last piece, 9228, holds 57 bytes
LAST_PIECE = (V1_SIZE - 1) // 1024


def make_v1(path, seed=24, size=V1_SIZE):
    """V1, or with `size` another video of seeded random bytes."""
    subprocess.run([PY, os.path.join(TESTING, "media.py"), "random", "--out", path, "--size",
                    str(size), "--seed", str(seed)], check=True, timeout=120)
    return path


def served_video(work, seed, size, segments, folders=("a",)):
    """A video of `size` seeded random bytes that nginx serves as <work>/root/v/<folder>/v.flv,
    the same bytes in each of `folders`, which the engine plans in `segments` 2 MiB segments:
    (the first path, its bytes, the index server's record of it)."""
    for folder in folders:
        os.makedirs(os.path.join(work, "root", "v", folder))
    source = make_v1(os.path.join(work, "root", "v", folders[0], "v.flv"), seed=seed, size=size)
    for folder in folders[1:]:
        shutil.copyfile(source, os.path.join(work, "root", "v", folder, "v.flv"))
    assert segment_plan(size) == (segments, 2 * 1024 * 1024), segment_plan(size)
    with open(source, "rb") as f:
        video = f.read()
    return source, video, record_of(source)


def md5_of(path):
    """The file's MD5 digest (16 bytes)."""
    return bytes.fromhex(md5_hex(path))


def quiet_env(extra=None):
    """The engine's settings with no outside host it could reach, then `extra`."""
    env = dict(os.environ, ORVO_CORE_INDEX_SERVER="http://127.0.0.1:1",
               ORVO_CORE_NAME_SERVER="http://127.0.0.1:1/ns?f=", ORVO_CORE_STATS_HOST="127.0.0.9")
    env.update(extra or {})
    return env


def seed(folder, env, start=Proc):
    """engine_play --seed on the folder (started by `start`, e.g. a namespace's proc): the process
    and the engine's UDP port."""
    p = start([os.path.join(BIN, "engine_play"), "--seed", "--folder", folder], env=env)
    port = int(p.expect("port ", timeout=30).split()[1])
    p.address = p.expect("address ", timeout=10).split()[1]
    return p, port


def idle_cpu(pid, seconds=2.0):
    """CPU seconds the process used over `seconds` of wall time."""
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return cpu_seconds(pid) - before


def sanitizer_reports(lines):
    """Lines of AddressSanitizer, LeakSanitizer or UBSan reports."""
    marks = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer",
             "ThreadSanitizer")
    return [line for line in lines if any(m in line for m in marks)]
