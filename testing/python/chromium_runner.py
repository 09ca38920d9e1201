"""Headless chromium that loads one page and returns its DOM after the load event: no sandbox
(tests may run as root), a temporary profile, bounded time."""
import os
import shutil
import signal
import subprocess
import tempfile

CHROMIUM = "/usr/bin/chromium"


def dump_dom(url, timeout=60):
    """(exit code, DOM text, stderr text). At the deadline the whole browser process group is
    killed and the exit code is None."""
    profile = tempfile.mkdtemp(prefix="orvo-chromium-")
    p = subprocess.Popen([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--no-default-browser-check", "--disable-background-networking",
                          "--disable-component-update", "--disable-sync", "--disable-extensions",
                          f"--user-data-dir={profile}", "--dump-dom", url],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
        code = p.returncode
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        code = None
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)  # helpers that outlived the browser
        except ProcessLookupError:
            pass
        shutil.rmtree(profile, ignore_errors=True)
    return code, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
