"""Several hosts for one test, each in a network namespace of its own, joined on a hub.

    with Topology() as net:
        a, b = net.add_host(1), net.add_host(2)     # 10.77.0.11 and 10.77.0.12 on eth0
        cap = b.capture("eth0")
        server = b.proc(["/usr/bin/python3", "server.py"])
        a.run(["/usr/bin/python3", "client.py", b.address])
        cap.wait_for(lambda p: p.protocol == "tcp" and p.destination == "10.77.0.12:7000")

The hub is a namespace holding the bridge `br0` (10.77.0.1/24); every host with a link has an `eth0`
whose other end is a port of that bridge. A host can also sit on a second LAN, 10.78.0.0/16: the
hub's bridge `br1` (10.78.0.1/16) and the host's `eth1` at 10.78.0.(10+n). Reverse-path filtering is
off in every namespace (a host on two LANs answers on both). Nothing here touches the namespace the
test runs in: links are made inside the hub, hosts have no route past the hub's subnets, and the
addresses exist only in namespaces the topology made. Namespace names carry the owner's pid, so the
sweep at the start of each topology removes what a test killed at its time-out left behind.

udp_capture() records, in the hub, every IPv4/UDP datagram once, where it entered the hub (the
sending host's veth, or the hub's own bridge for what the hub sends), as JSON lines; given a host,
it records every datagram sent on that host's `lo` instead (a host made with link=False is a lone
namespace with only `lo`).

A test script calls require() before running its cases: it exits 77 with one SKIPPED line where
namespaces cannot be made (and fails instead when CI is set).

A host may also sit behind a NAT built with nftables: Topology.add_nat_pair(n, kind) makes host n the
NAT (its bridge link named `wan`) and an inside host on 192.168.<n>.0/24 behind it (see NAT_KINDS).

A test may also run its driver inside the hub: Topology.run_in_hub(argv) starts it there with the
topology described in its environment, and the driver takes the same hosts back with attached()
(it starts programs in them, but removes nothing: the topology that made them does)."""
import collections
import ipaddress
import json
import os
import re
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
from orvo_testing import Proc, die_with_parent, end_process, skip_or_fail, wait_until  # noqa: E402

SUBNET = "10.77.0"
HUB_ADDRESS = SUBNET + ".1"
SECOND_SUBNET = "10.78.0"
SECOND_HUB_ADDRESS = SECOND_SUBNET + ".1"
PREFIX = "orvo-netns-"
_OWNER = re.compile(r"^" + re.escape(PREFIX) + r"(\d+)-")
IP_TIMEOUT = 10.0
_TOOL_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
ENV_TOPOLOGY = "ORVO_NETNS_TOPOLOGY"


class NetnsError(Exception):
    pass


# The NATs add_nat_pair builds, by the inbound connections each lets through to the inside host:
#   none                the host sits on the bridge itself, no NAT;
#   full_cone           any address to a port the inside host used (DNAT of every high port);
#   address_restricted  the same, but only from addresses the inside host has sent to;
#   port_restricted     only from the address and port the inside host sent to (conntrack alone);
#   symmetric           as port_restricted, and every outbound connection gets a random port.
NAT_KINDS = ("none", "full_cone", "address_restricted", "port_restricted", "symmetric")


def nat_rules(kind, inside):
    """The nftables ruleset of a NAT of that kind in front of `inside`."""
    masquerade = "masquerade fully-random" if kind == "symmetric" else "masquerade"
    dnat = {"full_cone": f'iifname "wan" tcp dport 1024-65535 dnat to {inside}',
            "address_restricted": f'iifname "wan" ip saddr @peers tcp dport 1024-65535 dnat to {inside}'}
    pre = ""
    if kind in dnat:
        pre = f"""  chain nat_pre {{
    type nat hook prerouting priority dstnat; policy accept;
    {dnat[kind]}
  }}
"""
    # An unsolicited SYN to the NAT itself is dropped, not reset: a reset would end the conntrack
    # entry that a punch opened.
    return f"""table ip nat_pair {{
  set peers {{
    type ipv4_addr; flags dynamic,timeout; timeout 120s;
  }}
  chain nat_post {{
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" {masquerade}
  }}
{pre}  chain through {{
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan" ct state new update @peers {{ ip daddr }} accept
    iifname "lan" accept
    ct status dnat accept
  }}
  chain to_self {{
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state new drop
  }}
}}
"""


class NatPair(collections.namedtuple("NatPair", "kind nat inside public local")):
    """A host behind a NAT: `inside` runs the programs, `nat` is the NAT (None for kind none);
    `public` is the address the hub sees, `local` the inside host's own."""
    __slots__ = ()


def host_address(n):
    """The conventional address of host n."""
    return f"{SUBNET}.{10 + n}"


def second_address(n):
    """Host n's address on the second LAN."""
    return f"{SECOND_SUBNET}.{10 + n}"


def _tool(name, package):
    path = shutil.which(name, path=_TOOL_PATH)
    if path is None:
        raise NetnsError(f"the tool {name!r} is missing (Debian package {package}; ./setup installs it)")
    return path


def ip(*args, timeout=IP_TIMEOUT):
    """Runs `ip args...` with a bound; its stdout, or NetnsError with ip's message."""
    argv = [_tool("ip", "iproute2"), *args]
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise NetnsError(f"{' '.join(argv)}: no answer within {timeout}s") from None
    if r.returncode != 0:
        message = "; ".join(line.strip() for line in r.stderr.splitlines() if line.strip())
        raise NetnsError(message or f"{' '.join(argv)} exited {r.returncode}")
    return r.stdout


def alive(pid):
    """Whether a process of that pid runs (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def _machine_root():
    """Whether root here is the machine's root, not the root of a user namespace."""
    try:
        with open("/proc/self/uid_map") as f:
            return any(line.split()[:2] == ["0", "0"] for line in f)
    except OSError:
        return True


def namespaces():
    """The names of the named network namespaces."""
    return [line.split()[0] for line in ip("netns", "list").splitlines() if line.strip()]


def _remove_namespace(name):
    # A process still inside would keep the namespace, and its links, alive after its name is gone.
    try:
        pids = [int(p) for p in ip("netns", "pids", name).split()]
    except NetnsError:
        pids = []
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    ip("netns", "delete", name)


def sweep():
    """Removes the namespaces of this helper whose owning test process has ended; their names."""
    removed = []
    for name in namespaces():
        m = _OWNER.match(name)
        if not m or alive(int(m.group(1))):
            continue
        try:
            _remove_namespace(name)
            removed.append(name)
        except NetnsError:
            pass  # removed meanwhile by another sweep, or not ours to remove; the next sweep retries
    return removed


def require():
    """For a test script, before its cases run. A missing tool fails the script; where network
    namespaces cannot be made it prints one SKIPPED line and exits 77, or fails when CI is set."""
    try:
        _tool("ip", "iproute2")
        _tool("tcpdump", "tcpdump")
        _tool("sysctl", "procps")
    except NetnsError as e:
        print(f"FAILED: {e}", flush=True)
        sys.exit(1)
    probe = f"{PREFIX}{os.getpid()}-{secrets.token_hex(3)}-probe"
    try:
        ip("netns", "add", probe)
    except NetnsError as e:
        if os.environ.get("CI"):
            print(f"FAILED: cannot create network namespaces (CI runs must): {e}", flush=True)
            sys.exit(1)
        print(f"SKIPPED: cannot create network namespaces: {e}", flush=True)
        sys.exit(77)
    ip("netns", "delete", probe)


class Namespace:
    """One network namespace of a topology: the hub or a host. Programs started here run inside it."""

    def __init__(self, topology, name, create=True):
        self.topology = topology
        self.name = name
        if not create:
            return
        ip("netns", "add", name)
        topology._namespaces.append(self)
        self.no_rp_filter("all", "default")
        self.ip("link", "set", "lo", "up")

    def no_rp_filter(self, *interfaces):
        """Reverse-path filtering off for these interfaces (or "all", "default") here."""
        settings = [f"net.ipv4.conf.{i}.rp_filter=0" for i in interfaces]
        r = subprocess.run(self.command([_tool("sysctl", "procps"), "-qw", *settings]),
                           capture_output=True, text=True, timeout=IP_TIMEOUT, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise NetnsError(f"sysctl in {self.name}: {r.stderr.strip()}")

    def ip(self, *args):
        """`ip args...` inside this namespace; its stdout."""
        return ip("-n", self.name, *args)

    def command(self, argv):
        """The argv that runs argv inside this namespace, with the same pid (for other launchers)."""
        return [_tool("ip", "iproute2"), "netns", "exec", self.name, *argv]

    def proc(self, argv, env=None, cwd=None, stdin=subprocess.PIPE):
        """Starts argv here as a Proc; its pid is the program's. Stopped when the topology closes,
        and sent SIGTERM when the test process dies."""
        p = Proc(self.command(argv), env=env, cwd=cwd, stdin=stdin, preexec_fn=die_with_parent)
        self.topology._procs.append(p)
        return p

    def run(self, argv, timeout=10.0, check=True, input=None, env=None):
        """Runs a short command here and waits, at most `timeout` seconds (then it is killed and
        NetnsError raised). A CompletedProcess with text stdout and stderr."""
        try:
            r = subprocess.run(self.command(argv), capture_output=True, text=True, timeout=timeout,
                               input=input, env=env, stdin=None if input is not None else subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise NetnsError(f"{argv} in {self.name}: not done within {timeout}s") from None
        if check and r.returncode != 0:
            raise NetnsError(f"{argv} in {self.name} exited {r.returncode}: {r.stderr.strip()}")
        return r

    def sysctl(self, name, value):
        """Sets a sysctl of this namespace (net.* values are per namespace)."""
        self.run([_tool("sysctl", "procps"), "-q", "-w", f"{name}={value}"])

    def mac(self, iface="eth0"):
        """The hardware address of an interface here, as 6 bytes."""
        link = json.loads(self.ip("-j", "link", "show", "dev", iface))[0]
        return bytes.fromhex(link["address"].replace(":", ""))

    def capture(self, iface="eth0", expression=()):
        """Starts capturing on iface here (tcpdump, optional filter words); returns once it listens.
        Where root is only a user namespace's (./test run by another user), the calling test skips
        (fails under CI): tcpdump gives up root for its own user, whom that namespace does not know,
        and must set its groups to do so, which that namespace refuses."""
        if not _machine_root():
            skip_or_fail(None, "packet captures need the machine's root (tcpdump cannot give up "
                               "root inside the user namespace of this run)")
        cap = Capture(self, iface, expression)
        self.topology._captures.append(cap)
        return cap


class Host(Namespace):
    """A host: `lo`, unless made without a link `eth0` at `address` on the hub's bridge, and on
    the second LAN `eth1` at `second_address`."""

    def __init__(self, topology, n, link, second=False, create=True):
        super().__init__(topology, f"{topology.tag}-h{n}", create)
        self.index = n
        self.address = host_address(n) if link else None
        self.second_address = second_address(n) if second else None
        if not create:
            return
        if link:
            self._link(f"veth{n}", "eth0", Topology.BRIDGE, f"{self.address}/24")
        if second:
            self._link(f"vethb{n}", "eth1", topology.second_bridge(), f"{self.second_address}/16")

    def _link(self, veth, iface, bridge, address):
        hub = self.topology.hub
        hub.ip("link", "add", veth, "type", "veth", "peer", "name", iface, "netns", self.name)
        hub.no_rp_filter(veth)
        hub.ip("link", "set", veth, "master", bridge, "up")
        self.no_rp_filter(iface)
        self.ip("addr", "add", address, "broadcast", "+", "dev", iface)
        self.ip("link", "set", iface, "up")


class Topology:
    """A hub and its hosts, all removed by close() (or at the end of a with block)."""

    BRIDGE = "br0"
    SECOND_BRIDGE = "br1"

    def __init__(self):
        self.tag = f"{PREFIX}{os.getpid()}-{secrets.token_hex(3)}"
        self.hosts = {}
        self._namespaces = []
        self._procs = []
        self._captures = []
        self._second = False
        sweep()
        try:
            self.hub = Namespace(self, f"{self.tag}-hub")
            self._bridge(self.BRIDGE, f"{HUB_ADDRESS}/24", "02:00:0a:4d:00:01")
        except BaseException:
            self.close()
            raise

    def _bridge(self, name, address, mac):
        # A bridge without an address of its own takes its lowest port's, so it would change as
        # hosts are added, and what the hosts had learnt for the hub would be dropped until their
        # ARP entries age out.
        self.hub.ip("link", "add", name, "address", mac, "type", "bridge", "forward_delay", "0")
        self.hub.no_rp_filter(name)
        self.hub.ip("addr", "add", address, "broadcast", "+", "dev", name)
        self.hub.ip("link", "set", name, "up")

    def second_bridge(self):
        """The second LAN's bridge in the hub, made on first use."""
        if not self._second:
            self._bridge(self.SECOND_BRIDGE, f"{SECOND_HUB_ADDRESS}/16", "02:00:0a:4e:00:01")
            self._second = True
        return self.SECOND_BRIDGE

    def add_host(self, n, link=True, second=False):
        """Host n (1..240): a namespace with `lo`; with link=True `eth0` at host_address(n), with
        second=True `eth1` at second_address(n) on the second LAN."""
        if not 1 <= n <= 240 or n in self.hosts:
            raise ValueError(f"host number {n} is out of range or taken")
        self.hosts[n] = Host(self, n, link, second)
        return self.hosts[n]

    def add_hub_address(self, address):
        """One more address of the hub on the bridge (the hub answers on every one)."""
        self.hub.ip("addr", "add", f"{address}/24", "dev", self.BRIDGE)

    def add_nat_pair(self, n, kind, liberal=False):
        """Host n as a NAT of `kind` (NAT_KINDS) with an inside host 192.168.<n>.2 behind it, whose
        default route goes through the NAT; for kind none, host n itself. `liberal` sets the NAT's
        nf_conntrack_tcp_be_liberal. A missing nft fails."""
        if kind not in NAT_KINDS:
            raise ValueError(f"unknown NAT kind {kind!r}")
        host = self.add_host(n)
        if kind == "none":
            return NatPair(kind, None, host, host.address, host.address)
        nft = _tool("nft", "nftables")
        host.ip("link", "set", "eth0", "down")
        host.ip("link", "set", "eth0", "name", "wan")
        host.ip("link", "set", "wan", "up")
        inside = Namespace(self, f"{self.tag}-h{n}in")
        local = f"192.168.{n}.2"
        self.link(host, "lan", f"192.168.{n}.1/24", inside, "eth0", f"{local}/24")
        inside.ip("route", "add", "default", "via", f"192.168.{n}.1")
        host.sysctl("net.ipv4.ip_forward", 1)
        host.run([nft, "-f", "-"], input=nat_rules(kind, local))
        if liberal:
            host.sysctl("net.netfilter.nf_conntrack_tcp_be_liberal", 1)
        return NatPair(kind, host, inside, host.address, local)

    def link(self, a, a_name, a_address, b, b_name, b_address, a_mac=None):
        """A veth pair straight between two namespaces of this topology, beside the hub: `a_name` in
        a and `b_name` in b, each with its "address/prefix" and up; a_mac sets a's hardware address.
        Made inside a, so the test's own namespace never holds either end."""
        a.ip("link", "add", a_name, "type", "veth", "peer", "name", b_name, "netns", b.name)
        if a_mac:
            a.ip("link", "set", a_name, "address", a_mac)
        for ns, name, address in ((a, a_name, a_address), (b, b_name, b_address)):
            ns.ip("addr", "add", address, "dev", name)
            ns.ip("link", "set", name, "up")

    def describe(self):
        """What attached() needs to find these namespaces again: a JSON-ready dict."""
        return {"tag": self.tag,
                "hosts": {str(n): [h.address is not None, h.second_address is not None]
                          for n, h in self.hosts.items()}}

    def run_in_hub(self, argv, env=None):
        """Starts argv inside the hub (a Proc, stopped at close) with this topology described in
        its environment, for a driver that then calls attached()."""
        env = dict(os.environ if env is None else env)
        env[ENV_TOPOLOGY] = json.dumps(self.describe())
        return self.hub.proc(argv, env=env)

    def udp_capture(self, path, host=None):
        """Starts recording every UDP datagram crossing the hub (or, given a host, every one sent on
        its `lo`) into `path` (JSON lines); returns a UdpCapture once it listens."""
        cap = UdpCapture(host or self.hub, path, loopback=host is not None)
        self._captures.append(cap)
        return cap

    def close(self):
        """Stops captures and programs started here, then removes every namespace; raises the first
        failure after trying everything."""
        errors = []
        for cap in self._captures:
            cap.stop()
        for p in self._procs:
            p.stop(timeout=10.0)
        for ns in reversed(self._namespaces):
            try:
                _remove_namespace(ns.name)
            except NetnsError as e:
                errors.append(e)
        self._captures, self._procs, self._namespaces = [], [], []
        if errors:
            raise errors[0]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Attached(Topology):
    """The hosts of a topology another process made (see attached()). Programs and captures
    started here are stopped at close; the namespaces stay for their maker to remove."""

    def __init__(self, description):
        self.tag = description["tag"]
        self._namespaces, self._procs, self._captures = [], [], []
        self.hub = Namespace(self, f"{self.tag}-hub", create=False)
        self.hosts = {int(n): Host(self, int(n), link, second, create=False)
                      for n, (link, second) in description["hosts"].items()}

    def add_host(self, n, link=True, second=False):
        raise NetnsError("an attached topology makes no hosts")


def attached():
    """The topology described by the environment (see Topology.run_in_hub)."""
    text = os.environ.get(ENV_TOPOLOGY)
    if not text:
        raise NetnsError(f"{ENV_TOPOLOGY} is not set: not started by Topology.run_in_hub")
    return Attached(json.loads(text))


class JsonLines:
    """The rows another program appends to a file, one JSON text and a newline each, read as they
    arrive. Only rows whose newline is there count: a reader can see a row in pieces even when the
    writer wrote it at once (the file grows a page at a time under it), and a file object that met
    its end halfway through a row hands out the rest as a line of its own on the next read. So the
    bytes are taken as one stream from where the last complete row ended. A complete row that is
    not JSON raises ValueError, since the writer never makes one."""

    def __init__(self, path):
        self.path = path
        self._rows = []
        self._done = 0  # bytes of complete rows already parsed
        self._lock = threading.Lock()

    def rows(self):
        """Every complete row so far, as parsed JSON, in file order (the same objects on every
        call: read them, don't change them)."""
        with self._lock:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self._done)
                    data = f.read()
            except FileNotFoundError:
                data = b""
            complete = data[:data.rfind(b"\n") + 1]
            fresh = []
            for line in complete.split(b"\n")[:-1]:
                try:
                    fresh.append(json.loads(line))
                except ValueError as e:
                    raise ValueError(f"{self.path}, row {len(self._rows) + len(fresh) + 1}: "
                                     f"{line[:200]!r} is not JSON ({e})") from None
            self._rows.extend(fresh)
            self._done += len(complete)
            return list(self._rows)


class UdpCapture:
    """Every IPv4/UDP datagram that enters the hub, once: on the veth of the host that sent it, or
    on a bridge for what the hub itself sends; with `loopback`, every one sent on the namespace's
    `lo` (once: lo shows each datagram going out and coming in, and only the copy coming in is
    read). One JSON line per datagram in `path`:
    {"t", "iface", "src", "sport", "dst", "dport", "length" (UDP payload), "type" (its first byte,
    null when empty)}, and for messages of the peer protocol: "pieces" (type 7), the indices it
    asks for; "has" (type 6), the has byte; "ack" (type 13), the ack byte; "peers" (types 4 and
    12), each peer_info's {"observed": "ip:port", "addresses": ["ip:port", ...]} (none when the
    datagram is cut short). Runs this file in the namespace (AF_PACKET). At the end the socket's
    packet and drop counts go to `path` + ".stats" ({"packets", "drops"})."""

    def __init__(self, namespace, path, loopback=False):
        self.path = path
        self._lines = JsonLines(path)
        self.where = f"{'lo of' if loopback else 'the hub'} {namespace.name}"
        self.proc = namespace.proc([sys.executable, os.path.abspath(__file__),
                                    "udp-capture-lo" if loopback else "udp-capture", path])
        self.proc.expect("listening", timeout=10.0)

    def rows(self):
        """The datagrams recorded so far, as dicts."""
        return self._lines.rows()

    def wait_for(self, predicate, timeout=10.0):
        """Waits until some row satisfies predicate; the matching rows ([] at the deadline)."""
        wait_until(lambda: any(predicate(r) for r in self.rows()), timeout=timeout, step=0.1)
        return [r for r in self.rows() if predicate(r)]

    def stop(self):
        """Ends the capture; every row."""
        if self.proc.p.poll() is None:
            self.proc.stop(signal.SIGTERM, timeout=10.0)
        return self.rows()


def _address_text(raw):
    port = struct.unpack_from(">H", raw, 4)[0]
    return "%s:%d" % (ipaddress.IPv4Address(raw[:4]), port)


def _peer_infos(data, at, n):
    """n peer_info records from `at` (count above 3 reads 3), or None when cut short."""
    out = []
    for _ in range(n):
        if at + 25 > len(data):
            return None
        count = min(data[at + 24], 3)
        if at + 25 + 8 * count > len(data):
            return None
        out.append({"observed": _address_text(data[at + 16:at + 24]),
                    "addresses": [_address_text(data[at + 25 + 8 * k:at + 33 + 8 * k])
                                  for k in range(count)]})
        at += 25 + 8 * count
    return out


def _peer_fields(payload):
    """The fields a scenario of the peer protocol checks, by message type."""
    kind = payload[0]
    if kind == 7 and len(payload) >= 50:
        n = min(payload[41], 2, (len(payload) - 50) // 4)
        return {"pieces": list(struct.unpack_from("<%dI" % n, payload, 50))}
    if kind == 6 and len(payload) >= 18:
        return {"has": payload[17]}
    if kind == 13 and len(payload) >= 2:
        return {"ack": payload[1]}
    if kind == 4 and len(payload) >= 18:
        peers = _peer_infos(payload, 18, min(payload[1], 40))
        return {"peers": peers} if peers is not None else {}
    if kind == 12:
        peers = _peer_infos(payload, 1, 1)
        return {"peers": peers} if peers is not None else {}
    return {}


def _udp_capture(path, loopback=False):
    """The capture's own process, in the hub (or on lo of its namespace): AF_PACKET on every
    interface."""
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    if loopback:
        sock.bind(("lo", 0))
        sock.setsockopt(263, 23, 1)  # SOL_PACKET, PACKET_IGNORE_OUTGOING: half the frames to read
    try:
        sock.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE, when root
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    sock.settimeout(0.2)  # the stop is seen within this
    out = open(path, "a", buffering=1)
    print("listening", flush=True)
    outgoing = socket.PACKET_OUTGOING
    while not stop:
        try:
            frame, (iface, proto, pkttype, _, _) = sock.recvfrom(65535)
        except socket.timeout:
            continue
        if loopback:
            entering = iface == "lo" and pkttype != outgoing
        else:
            entering = (iface.startswith("veth") and pkttype != outgoing) or \
                (iface.startswith("br") and pkttype == outgoing)
        if not entering or proto != 0x0800 or len(frame) < 14 + 28:
            continue
        ipv4 = frame[14:]
        ihl = (ipv4[0] & 0x0F) * 4
        if ipv4[9] != 17 or struct.unpack_from("!H", ipv4, 6)[0] & 0x1FFF:
            continue
        udp = ipv4[ihl:]
        if len(udp) < 8:
            continue
        sport, dport, length = struct.unpack_from("!HHH", udp)
        payload = udp[8:length]
        row = {"t": round(time.time(), 6), "iface": iface,
               "src": str(ipaddress.IPv4Address(ipv4[12:16])), "sport": sport,
               "dst": str(ipaddress.IPv4Address(ipv4[16:20])), "dport": dport,
               "length": max(length - 8, 0), "type": payload[0] if payload else None}
        if payload:
            row.update(_peer_fields(payload))
        out.write(json.dumps(row, separators=(",", ":")) + "\n")
    out.close()
    # struct tpacket_stats {packets, drops}: read once, at the end (reading resets it).
    packets, drops = struct.unpack("II", sock.getsockopt(263, 6, 8))  # SOL_PACKET, PACKET_STATISTICS
    with open(path + ".stats", "w") as f:
        json.dump({"packets": packets, "drops": drops}, f)


class Packet(collections.namedtuple("Packet", "source destination protocol length")):
    """One captured packet. source/destination: "addr:port" for TCP and UDP, else the address
    (the MAC where there is no IP address). protocol: "tcp", "udp", "icmp", "icmp6", "igmp", "arp",
    "ip/<n>", "ip6/<n>" or "ether/0x<type>". length: the bytes carried above TCP or UDP, else the
    bytes above the IP header (the whole ARP message, the Ethernet payload)."""
    __slots__ = ()

    @property
    def source_host(self):
        return _host_of(self.source)

    @property
    def destination_host(self):
        return _host_of(self.destination)


def _host_of(endpoint):
    if endpoint.startswith("["):
        return endpoint[1:endpoint.index("]")]
    return endpoint.rsplit(":", 1)[0] if endpoint.count(":") == 1 else endpoint


_PROTOCOLS = {1: "icmp", 2: "igmp", 6: "tcp", 17: "udp", 58: "icmp6"}


def _endpoints(proto, l4, src, dst, ip6):
    if proto in (6, 17) and len(l4) >= 4:
        sport, dport = struct.unpack_from("!HH", l4)
        if ip6:
            return f"[{src}]:{sport}", f"[{dst}]:{dport}"
        return f"{src}:{sport}", f"{dst}:{dport}"
    return str(src), str(dst)


def _transport(proto, l4, carried):
    """Bytes above TCP/UDP, else everything above IP."""
    if proto == 6 and len(l4) >= 13:
        return max(carried - (l4[12] >> 4) * 4, 0)
    if proto == 17 and len(l4) >= 8:
        return max(struct.unpack_from("!H", l4, 4)[0] - 8, 0)
    return carried


def decode(ethertype, frame, payload_at):
    """A Packet from a link-layer frame whose payload of the given ethertype starts at payload_at."""
    data = frame[payload_at:]
    if ethertype == 0x0800 and len(data) >= 20:
        ihl = (data[0] & 0x0F) * 4
        total, frag = struct.unpack_from("!H", data, 2)[0], struct.unpack_from("!H", data, 6)[0]
        proto = data[9]
        src, dst = ipaddress.IPv4Address(data[12:16]), ipaddress.IPv4Address(data[16:20])
        l4 = data[ihl:] if frag & 0x1FFF == 0 else b""
        s, d = _endpoints(proto, l4, src, dst, False)
        return Packet(s, d, _PROTOCOLS.get(proto, f"ip/{proto}"), _transport(proto, l4, total - ihl))
    if ethertype == 0x86DD and len(data) >= 40:
        carried, proto = struct.unpack_from("!HB", data, 4)
        src, dst = ipaddress.IPv6Address(data[8:24]), ipaddress.IPv6Address(data[24:40])
        l4 = data[40:]
        s, d = _endpoints(proto, l4, src, dst, True)
        return Packet(s, d, _PROTOCOLS.get(proto, f"ip6/{proto}"), _transport(proto, l4, carried))
    if ethertype == 0x0806 and len(data) >= 28:
        sender, target = ipaddress.IPv4Address(data[14:18]), ipaddress.IPv4Address(data[24:28])
        return Packet(str(sender), str(target), "arp", 28)
    mac = frame[6:12] if payload_at == 14 else b""
    return Packet(mac.hex(":"), "", f"ether/0x{ethertype:04x}", len(data))


def _link_payload(linktype, frame):
    """(ethertype, offset of its payload) for the link types an interface capture gives."""
    if linktype == 1 and len(frame) >= 14:           # Ethernet
        return struct.unpack_from("!H", frame, 12)[0], 14
    if linktype == 113 and len(frame) >= 16:         # Linux cooked
        return struct.unpack_from("!H", frame, 14)[0], 16
    if linktype == 276 and len(frame) >= 20:         # Linux cooked v2
        return struct.unpack_from("!H", frame, 0)[0], 20
    return None


class Capture:
    """tcpdump on one interface of a namespace; its packets are decoded as they arrive."""

    SNAPLEN = 256  # every IP and TCP header fits; lengths come from the headers, not the snapshot

    def __init__(self, namespace, iface, expression=()):
        self.where = f"{iface} in {namespace.name}"
        self._rows = []
        self._lock = threading.Lock()
        self._errors = []
        self._listening = threading.Event()
        argv = namespace.command([_tool("tcpdump", "tcpdump"), "-i", iface, "-n", "-U", "--immediate-mode",
                                  "-s", str(self.SNAPLEN), "-w", "-", *expression])
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, preexec_fn=die_with_parent)
        self._pumps = [threading.Thread(target=self._read_pcap, daemon=True),
                       threading.Thread(target=self._read_errors, daemon=True)]
        for t in self._pumps:
            t.start()
        wait_until(lambda: self._listening.is_set() or self.p.poll() is not None, timeout=10.0)
        if not self._listening.is_set():
            self.stop()
            raise NetnsError(f"tcpdump on {self.where} did not start: {self._errors[-5:]}")

    def _read_errors(self):
        for line in self.p.stderr:
            text = line.decode(errors="replace").rstrip()
            self._errors.append(text)
            if "listening on" in text:
                self._listening.set()

    def _read_exact(self, n):
        data = self.p.stdout.read(n)
        return data if data is not None and len(data) == n else None

    def _read_pcap(self):
        head = self._read_exact(24)
        if head is None:
            return
        magic = head[:4]
        order = {b"\xd4\xc3\xb2\xa1": "<", b"\x4d\x3c\xb2\xa1": "<",
                 b"\xa1\xb2\xc3\xd4": ">", b"\xa1\xb2\x3c\x4d": ">"}.get(magic)
        if order is None:
            self._errors.append(f"not a pcap stream: {head.hex()}")
            return
        linktype = struct.unpack_from(order + "I", head, 20)[0] & 0x0FFFFFFF
        while True:
            record = self._read_exact(16)
            if record is None:
                return
            captured = struct.unpack_from(order + "I", record, 8)[0]
            frame = self._read_exact(captured) if captured else b""
            if frame is None:
                return
            link = _link_payload(linktype, frame)
            if link is not None:
                with self._lock:
                    self._rows.append(decode(link[0], frame, link[1]))

    def rows(self):
        """The packets captured so far, in order."""
        with self._lock:
            return list(self._rows)

    def wait_for(self, predicate, timeout=10.0):
        """Waits until some packet satisfies predicate; the matching packets ([] at the deadline)."""
        wait_until(lambda: any(predicate(p) for p in self.rows()), timeout=timeout)
        return [p for p in self.rows() if predicate(p)]

    def stop(self):
        """Ends tcpdump and returns every packet it captured."""
        if self.p.poll() is None:
            end_process(self.p, signal.SIGINT, timeout=10.0)
        for t in self._pumps:
            t.join(timeout=5.0)
        if not any(t.is_alive() for t in self._pumps):
            self.p.stdout.close()
            self.p.stderr.close()
        return self.rows()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] in ("udp-capture", "udp-capture-lo"):
        _udp_capture(sys.argv[2], loopback=sys.argv[1] == "udp-capture-lo")
    else:
        print("usage: netns.py udp-capture FILE   (inside a hub namespace)\n"
              "       netns.py udp-capture-lo FILE   (lo of any namespace)", file=sys.stderr)
        sys.exit(2)
