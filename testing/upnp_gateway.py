#!/usr/bin/python3
"""A UPnP Internet gateway on loopback, for port-mapping tests. Never reaches a real network.

SSDP on UDP 0.0.0.0:1900, joined to 239.255.255.250 on 127.0.0.1: every M-SEARCH is answered
(to its sender) with LOCATION http://127.0.0.1:<http port>/rootDesc.xml. The HTTP port is
ephemeral on 127.0.0.1 and serves a root description with WANIPConnection:1 and
WANCommonInterfaceConfig:1 and answers GetStatusInfo, GetExternalIPAddress, AddPortMapping and
DeletePortMapping (other actions: an empty answer). Every request is appended to --record as one
JSON line {"action", "control", "args", "body", "method", "raw", "ms"}: "raw" is the request line
and header as received, "ms" the arrival in CLOCK_MONOTONIC ms; a GET has the action "".

  upnp_gateway.py --record FILE [--mode normal|fault718|malformed] [--address A]
                  [--description normal|wanppp|urlbase] [--notify] [--no-search-answer]
                  [--script ACTION=ANSWER,ANSWER,...]...

fault718: AddPortMapping answers the SOAP fault 718 (ConflictInMappingEntry).
malformed: the root description is not well-formed XML.
--address A: HTTP, the SSDP membership and the answers on A, LOCATION with A; only senders in A's
  /24 are answered, so A must be an address of a network namespace the test made.
--description wanppp: the connection service is WANPPPConnection only; urlbase: a URLBase ending
  in "/" and the control address "/ctl/IPConn" relative to it.
--notify: NOTIFY ssdp:alive at start and every 2 s; each line on stdin sends ssdp:byebye instead
  and stops the alives.
--no-search-answer: M-SEARCH goes unanswered.
--script: the answers to successive calls of ACTION, then the usual ones: "ok", "fault<code>",
  "status<code>" (an empty body), "partial" ("HTTP/1.1 500 Internal" and a close) or "silent"
  (nothing, until the client closes or 60 s pass).
Prints "ready <http port>" once both sockets are up; ends when stdin closes or on SIGTERM."""
import argparse
import http.server
import ipaddress
import json
import select
import signal
import socket
import struct
import sys
import threading
import time
import xml.etree.ElementTree as ET

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
UUID = "uuid:0c0ffee0-0000-4000-8000-0000000f1900"

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Fixture Gateway</friendlyName>
<manufacturer>orvo tests</manufacturer>
<modelName>fixture</modelName>
<UDN>{uuid}</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
<serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId>
<controlURL>/ctl/L3F</controlURL><eventSubURL>/evt/L3F</eventSubURL><SCPDURL>/L3F.xml</SCPDURL>
</service>
</serviceList>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<friendlyName>WANDevice</friendlyName>
<UDN>{uuid}-1</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service>
</serviceList>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<friendlyName>WANConnectionDevice</friendlyName>
<UDN>{uuid}-2</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service>
</serviceList>
</device>
</deviceList>
</device>
</deviceList>
<presentationURL>http://127.0.0.1/</presentationURL>
</device>
</root>
""".format(uuid=UUID)

WANPPP = DESCRIPTION.replace("urn:schemas-upnp-org:service:WANIPConnection:1",
                             "urn:schemas-upnp-org:service:WANPPPConnection:1").replace(
    "WANIPConn1", "WANPPPConn1").replace("/ctl/IPConn", "/ctl/PPPConn")

MALFORMED = DESCRIPTION[:DESCRIPTION.index("<serviceType>urn:schemas-upnp-org:service:WANIPConnection")] + \
    "<serviceType>urn:schemas-upnp-org:service:WANIPConn<<</device></root"

ANSWERS = {
    "GetStatusInfo": "<NewConnectionStatus>Connected</NewConnectionStatus>"
                     "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>1000</NewUptime>",
    "GetExternalIPAddress": "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>",
    "GetCommonLinkProperties": "<NewWANAccessType>Ethernet</NewWANAccessType>"
                               "<NewLayer1UpstreamMaxBitRate>100000000</NewLayer1UpstreamMaxBitRate>"
                               "<NewLayer1DownstreamMaxBitRate>100000000</NewLayer1DownstreamMaxBitRate>"
                               "<NewPhysicalLinkStatus>Up</NewPhysicalLinkStatus>",
}

FAULT = """<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{code}</errorCode><errorDescription>{text}</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>"""
FAULT_718 = FAULT.format(code=718, text="ConflictInMappingEntry")


def description_for(kind, host, port):
    if kind == "wanppp":
        return WANPPP
    if kind == "urlbase":
        return DESCRIPTION.replace("<specVersion>", f"<URLBase>http://{host}:{port}/</URLBase>\n<specVersion>", 1)
    return DESCRIPTION


def parse_scripts(items):
    """["ACTION=a,b", ...] -> {ACTION: [a, b]}"""
    scripts = {}
    for item in items:
        action, _, answers = item.partition("=")
        scripts.setdefault(action, []).extend(a for a in answers.split(",") if a)
    return scripts


def soap_answer(service, action, inner):
    return ('<?xml version="1.0"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action}Response xmlns:u="{service}">{inner}</u:{action}Response></s:Body></s:Envelope>')


def soap_args(body):
    """The action's arguments by name ("" for an empty element); {} when the body is not XML."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return None, {}
    for elem in root.iter():
        if elem.tag.endswith("}Body") or elem.tag == "Body":
            children = list(elem)
            if not children:
                return None, {}
            action = children[0].tag.split("}")[-1].split(":")[-1]
            return action, {c.tag.split("}")[-1]: (c.text or "") for c in children[0]}
    return None, {}


class Gateway:
    def __init__(self, record, mode, address="127.0.0.1", description="normal", answer_search=True,
                 scripts=None):
        self.record = record
        self.mode = mode
        self.address = address
        self.answer_search = answer_search
        self.scripts = scripts or {}
        self.lock = threading.Lock()
        self.alive = threading.Event()
        gateway = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def reply(self, code, body, ctype="text/xml; charset=\"utf-8\""):
                data = body.encode()
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)

            def raw(self):
                head = self.raw_requestline.decode("latin-1")
                return head + "".join(f"{k}: {v}\r\n" for k, v in self.headers.items()) + "\r\n"

            def do_GET(self):
                gateway.write({"action": "", "control": self.path, "args": {}, "body": "", "method": "GET",
                               "raw": self.raw(), "ms": int(time.monotonic() * 1000)})
                if self.path == "/rootDesc.xml":
                    self.reply(200, MALFORMED if gateway.mode == "malformed" else gateway.description)
                else:
                    self.reply(404, "")

            def do_POST(self):
                arrival = int(time.monotonic() * 1000)
                length = int(self.headers.get("Content-Length", "0") or 0)
                body = self.rfile.read(min(length, 1 << 20)).decode("utf-8", "replace")
                header = (self.headers.get("SOAPAction") or "").strip('"')
                service, _, action_name = header.partition("#")
                action, args = soap_args(body)
                action = action or action_name
                gateway.write({"action": action, "control": self.path, "args": args, "body": body,
                               "method": "POST", "raw": self.raw(), "ms": arrival})
                scripted = gateway.next_answer(action)
                if scripted == "partial":
                    self.wfile.write(b"HTTP/1.1 500 Internal")
                    self.close_connection = True
                elif scripted == "silent":
                    # Until the client gives up (its close reads as the end) or 60 s pass.
                    deadline = time.monotonic() + 60
                    while time.monotonic() < deadline:
                        readable, _, _ = select.select([self.connection], [], [], 0.5)
                        if readable and not self.connection.recv(4096):
                            break
                    self.close_connection = True
                elif scripted.startswith("fault"):
                    self.reply(500, FAULT.format(code=int(scripted[5:]), text="Scripted"))
                elif scripted.startswith("status"):
                    self.reply(int(scripted[6:]), "")
                elif action == "AddPortMapping" and gateway.mode == "fault718":
                    self.reply(500, FAULT_718)
                else:
                    self.reply(200, soap_answer(service, action, ANSWERS.get(action, "")))

        self.http = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.http.daemon_threads = True
        self.port = self.http.server_address[1]
        self.description = description_for(description, address, self.port)
        self.location = f"http://{address}:{self.port}/rootDesc.xml"
        self.senders = ipaddress.ip_network(f"{address}/24", strict=False)

        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.bind(("0.0.0.0", SSDP_PORT))
        mreq = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(address))
        self.udp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        # Answers and notifications leave from the address itself, not the link's first address.
        self.out = self.udp
        if address != "127.0.0.1":
            self.out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.out.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.out.bind((address, SSDP_PORT))
            self.out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))

    def next_answer(self, action):
        with self.lock:
            queue = self.scripts.get(action)
            return queue.pop(0) if queue else "ok"

    def write(self, entry):
        with self.lock, open(self.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def allowed(self, sender):
        # Never a real network: loopback, or the test's own namespace subnet.
        if self.address == "127.0.0.1":
            return sender.startswith("127.")
        return ipaddress.ip_address(sender) in self.senders

    def ssdp(self):
        while True:
            try:
                data, sender = self.udp.recvfrom(2048)
            except OSError:
                return
            text = data.decode("latin-1")
            if not text.startswith("M-SEARCH") or not self.answer_search:
                continue
            st = "upnp:rootdevice"
            for line in text.split("\r\n"):
                name, _, value = line.partition(":")
                if name.strip().lower() == "st":
                    st = value.strip()
            answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                      f"ST: {st}\r\nUSN: {UUID}::{st}\r\nEXT:\r\n"
                      "SERVER: Linux/6 UPnP/1.0 fixture/1.0\r\n"
                      f"LOCATION: {self.location}\r\n\r\n")
            if self.allowed(sender[0]):
                self.out.sendto(answer.encode(), sender)

    def notify(self, kind):
        nt = "urn:schemas-upnp-org:service:WANIPConnection:1"
        text = (f"NOTIFY * HTTP/1.1\r\nHOST: {SSDP_GROUP}:{SSDP_PORT}\r\nCACHE-CONTROL: max-age=120\r\n"
                + (f"LOCATION: {self.location}\r\n" if kind == "alive" else "")
                + f"NT: {nt}\r\nNTS: ssdp:{kind}\r\nUSN: {UUID}::{nt}\r\n\r\n")
        self.out.sendto(text.encode(), (SSDP_GROUP, SSDP_PORT))

    def notify_alive(self, done):
        while self.alive.is_set() and not done.is_set():
            self.notify("alive")
            done.wait(2.0)

    def run(self):
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        threading.Thread(target=self.ssdp, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True)
    ap.add_argument("--mode", default="normal", choices=["normal", "fault718", "malformed"])
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--description", default="normal", choices=["normal", "wanppp", "urlbase"])
    ap.add_argument("--notify", action="store_true")
    ap.add_argument("--no-search-answer", action="store_true")
    ap.add_argument("--script", action="append", default=[])
    args = ap.parse_args()
    open(args.record, "a").close()
    gw = Gateway(args.record, args.mode, args.address, args.description, not args.no_search_answer,
                 parse_scripts(args.script))
    gw.run()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    if args.notify:
        gw.alive.set()
        threading.Thread(target=gw.notify_alive, args=(done,), daemon=True).start()
    print(f"ready {gw.port}", flush=True)

    def wait_stdin():
        for _ in sys.stdin:
            if args.notify:
                gw.alive.clear()
                gw.notify("byebye")
                print("byebye", flush=True)
        done.set()
    threading.Thread(target=wait_stdin, daemon=True).start()
    done.wait()
    gw.http.shutdown()
    gw.udp.close()


if __name__ == "__main__":
    main()
