"""A real web page on another origin drives the control port through <script src> tags, as the
player's page does: headless chromium loads the page from nginx on 127.0.0.1, and the page writes
what it learnt into its DOM. Binds the fixed ports 32768 and 1936 (ctest resource locks)."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing", "python"))
from chromium_runner import dump_dom  # noqa: E402
from nginx_site import NginxSite  # noqa: E402
from orvo_testing import Proc, port_open, wait_ports_free  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
PORT = "http://127.0.0.1:32768"
CREATE = ("/?cmd=create&broker=127.0.0.2:9000&tracker=127.0.0.2:9001&time_server=127.0.0.2:9002"
          "&http_source=http://127.0.0.2:9003/live/&dts=127.0.0.2:9004&program_id=web&stream_id=page&script=true")

# Each script address differs by an unused key, so the browser never answers one from its cache.
PAGE = f"""<!DOCTYPE html>
<html><head><title>control port</title></head><body>
<pre id="out"></pre>
<script>
var lines = [];
function note(text) {{ lines.push(text); document.getElementById("out").textContent = lines.join("\\n"); }}
</script>
<script src="{PORT}/crossdomain.js?t=1"></script>
<script>note("exist=" + (typeof p2p_module_exist !== "undefined" && p2p_module_exist === true));</script>
<script src="{PORT}{CREATE}&t=2"></script>
<script>note("handle1=" + handle);</script>
<script src="{PORT}{CREATE}&t=3"></script>
<script>
note("handle2=" + handle);
document.write('<script src="{PORT}/?cmd=destroy&script=true&t=4&handle=' + handle + '"><\\/script>');
</script>
<script>
note("use_count1=" + use_count);
document.write('<script src="{PORT}/?cmd=destroy&script=true&t=5&handle=' + handle + '"><\\/script>');
</script>
<script>
note("use_count2=" + use_count);
Object.getOwnPropertyNames(window).filter(function (k) {{ return /^d?fn\\d+$/.test(k); }}).sort().forEach(function (k) {{
  var id = BigInt(k.replace(/^d?fn/, ""));
  note("id " + k + " " + Number(id >> 32n));
}});
note("done");
</script>
</body></html>
"""


class BrowserTest(unittest.TestCase):
    def setUp(self):
        taken = wait_ports_free((32768, 1936))
        if taken:
            self.fail(f"ports {taken} are in use on 127.0.0.1: the service must bind them")
        self.runner = Proc([os.path.join(BIN, "livepeer_runner"), "--commands"])
        self.assertEqual(self.runner.command("start"), "start -> ok")

    def tearDown(self):
        self.runner.command("stop")
        self.assertEqual(self.runner.finish(), 0)

    def test_page_on_another_origin_drives_the_control_port(self):
        with NginxSite({"player.html": PAGE.encode()}) as web:
            started = time.time()
            code, dom, err = dump_dom(web.url("player.html"), timeout=90)
        self.assertEqual(code, 0, err[-2000:])
        m = re.search(r'<pre id="out">(.*?)</pre>', dom, re.S)
        self.assertIsNotNone(m, dom[-2000:])
        lines = m.group(1).split("\n")
        self.assertEqual(lines[-1], "done", lines)
        values = dict(line.split("=", 1) for line in lines if "=" in line)
        self.assertEqual(values["exist"], "true")
        self.assertRegex(values["handle1"], r"^[0-9A-F]{8}$")
        self.assertNotEqual(values["handle1"], "00000000")
        self.assertEqual(values["handle2"], values["handle1"])
        self.assertEqual((values["use_count1"], values["use_count2"]), ("1", "0"))
        ids = [line for line in lines if line.startswith("id ")]
        self.assertEqual(len(ids), 4, lines)  # two "create" and two "destroy" answers, each its own id
        # The answers' ids begin with the Unix seconds they were made at: within this test's run,
        # however long a busy machine made the page take.
        ended = time.time()
        for line in ids:
            self.assertTrue(int(started) - 1 <= int(line.split()[2]) <= ended + 1, (line, started, ended))


if __name__ == "__main__":
    unittest.main()
