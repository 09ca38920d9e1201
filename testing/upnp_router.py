"""A home network for UPnP tests, in namespaces made by testing/netns.py:

    lan     10.1.0.2 on eth0 (hardware address LAN_MAC), default route via the router (optional)
    router  10.1.0.1 on lan0, 10.2.0.1 on wan0; forwards, and masquerades out of wan0 in an nft table
            of the test's own; runs miniupnpd (Miniupnpd) or the gateway fixture
    wan     10.2.0.2 on eth0: the outside hosts (probe listener, time server, report receiver)

    with netns.Topology() as net:
        lab = RouterLab(net, folder)
        upnpd = Miniupnpd(lab)
        upnpd.wait_ready()
        lab.lan.proc([...])                  # the service or a driver
        upnpd.mappings()                     # what `upnpc -l` lists, from lan

Multicast stays on the lan-router link: the router forwards no multicast. Nothing leaves the
namespaces: the WAN side ends at the wan host."""
import collections
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "python"))
from netns import NetnsError, _tool  # noqa: E402
from orvo_testing import wait_until  # noqa: E402

ROUTER_LAN = "10.1.0.1"
LAN_HOST = "10.1.0.2"
ROUTER_WAN = "10.2.0.1"
WAN_HOST = "10.2.0.2"
LAN_MAC = "02:00:00:00:00:42"
# miniupnpd refuses a reserved external address. This one is only ever a text in its SOAP answers,
# never the destination of a packet.
EXTERNAL_IP = "11.22.33.44"
MINIUPNPD = "/usr/sbin/miniupnpd"

Mapping = collections.namedtuple("Mapping", "protocol external client internal description lease")
_LISTED = re.compile(r"^\s*\d+\s+(TCP|UDP)\s+(\d+)->([\d.]+):(\d+)\s+'([^']*)'\s+'[^']*'\s+(\d+)")


class RouterLab:
    """The three hosts, their links, forwarding and the router's nft table."""

    def __init__(self, net, folder, default_route=True):
        self.net = net
        self.folder = folder
        self.router = net.add_host(1, link=False)
        self.lan = net.add_host(2, link=False)
        self.wan = net.add_host(3, link=False)
        net.link(self.lan, "eth0", f"{LAN_HOST}/24", self.router, "lan0", f"{ROUTER_LAN}/24", a_mac=LAN_MAC)
        net.link(self.router, "wan0", f"{ROUTER_WAN}/24", self.wan, "eth0", f"{WAN_HOST}/24")
        if default_route:
            self.lan.ip("route", "add", "default", "via", ROUTER_LAN)
        self.router.run([_tool("sysctl", "procps"), "-qw", "net.ipv4.ip_forward=1"])
        self.table = f"orvo_upnp_{os.getpid()}"
        rules = os.path.join(folder, "router.nft")
        # Laid out as miniupnpd's own nft_init.sh makes it, every policy accept, plus the NAT.
        with open(rules, "w") as f:
            f.write(f"""table inet {self.table} {{
    chain forward {{
        type filter hook forward priority 0; policy accept;
        jump miniupnpd
    }}
    chain miniupnpd {{
    }}
    chain prerouting {{
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }}
    chain postrouting {{
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
        oifname "wan0" masquerade
    }}
    chain prerouting_miniupnpd {{
    }}
    chain postrouting_miniupnpd {{
    }}
}}
""")
        self.router.run([_tool("nft", "nftables"), "-f", rules])

    def add_router_address(self, address):
        """A second address on the router's LAN link."""
        self.router.ip("addr", "add", f"{address}/24", "dev", "lan0")


class Miniupnpd:
    """miniupnpd on the router, configured in the test's folder and using the lab's nft table. Its
    log lines are stamped with their arrival (Proc.stamped_errors)."""

    def __init__(self, lab, secure=True, http_port=5000):
        if not os.path.exists(MINIUPNPD):
            raise NetnsError(f"{MINIUPNPD} is missing (Debian package miniupnpd-nftables; ./setup installs it)")
        _tool("upnpc", "miniupnpc")
        self.lab = lab
        self.url = f"http://{ROUTER_LAN}:{http_port}/rootDesc.xml"
        conf = os.path.join(lab.folder, "miniupnpd.conf")
        with open(conf, "w") as f:
            f.write(f"""ext_ifname=wan0
ext_ip={EXTERNAL_IP}
listening_ip=lan0
http_port={http_port}
uuid=3f2a4c4e-1c6b-4f5e-9d3a-0000000f1900
secure_mode={"yes" if secure else "no"}
enable_natpmp=no
ipv6_disable=yes
force_igd_desc_v1=yes
lease_file={os.path.join(lab.folder, "miniupnpd.leases")}
upnp_table_name={lab.table}
upnp_nat_table_name={lab.table}
allow 1024-65535 10.1.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
""")
        self.proc = lab.router.proc([MINIUPNPD, "-d", "-f", conf, "-P", os.path.join(lab.folder, "miniupnpd.pid")])

    def wait_ready(self, timeout=20.0):
        """Until rootDesc.xml answers from the LAN host."""
        def answers():
            r = self.lab.lan.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "1",
                                  self.url], check=False)
            return r.stdout == "200"
        if not wait_until(answers, timeout=timeout, step=0.2):
            raise AssertionError(f"miniupnpd did not answer within {timeout}s: {self.proc.errors[-20:]}")

    def log(self):
        """(arrival time, line) of every log line so far."""
        return list(self.proc.stamped_errors)

    def actions(self):
        """(arrival time, SOAP action) of every control request so far, in order."""
        out = []
        for t, line in self.log():
            m = re.search(r"SOAPAction: \S*#(\w+)", line)
            if m:
                out.append((t, m.group(1)))
        return out

    def upnpc(self, *args, check=True):
        return self.lab.lan.run(["upnpc", "-u", self.url, *args], check=check, timeout=15.0)

    def mappings(self):
        """What `upnpc -l` lists from the LAN host."""
        listed = []
        for line in self.upnpc("-l", check=False).stdout.splitlines():
            m = _LISTED.match(line)
            if m:
                listed.append(Mapping(m.group(1), int(m.group(2)), m.group(3), int(m.group(4)), m.group(5),
                                      int(m.group(6))))
        return listed
