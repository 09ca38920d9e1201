#!/usr/bin/python3
"""A UPnP Internet gateway on loopback, for port-mapping tests. Never reaches a real network.

SSDP on UDP 0.0.0.0:1900, joined to 239.255.255.250 on 127.0.0.1: every M-SEARCH is answered
(to its sender) with LOCATION http://127.0.0.1:<http port>/rootDesc.xml. The HTTP port is
ephemeral on 127.0.0.1 and serves a root description with WANIPConnection:1 and
WANCommonInterfaceConfig:1 and answers GetStatusInfo, GetExternalIPAddress, AddPortMapping and
DeletePortMapping (other actions: an empty answer). Every SOAP request is appended to --record
as one JSON line {"action", "control", "args", "body"}.

  upnp_gateway.py --record FILE [--mode normal|fault718|malformed]

fault718: AddPortMapping answers the SOAP fault 718 (ConflictInMappingEntry).
malformed: the root description is not well-formed XML.
Prints "ready <http port>" once both sockets are up; ends when stdin closes or on SIGTERM."""
import argparse
import http.server
import json
import signal
import socket
import struct
import sys
import threading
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

FAULT_718 = """<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>718</errorCode><errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>"""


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
    def __init__(self, record, mode):
        self.record = record
        self.mode = mode
        self.lock = threading.Lock()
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

            def do_GET(self):
                if self.path == "/rootDesc.xml":
                    self.reply(200, MALFORMED if gateway.mode == "malformed" else DESCRIPTION)
                else:
                    self.reply(404, "")

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0") or 0)
                body = self.rfile.read(min(length, 1 << 20)).decode("utf-8", "replace")
                header = (self.headers.get("SOAPAction") or "").strip('"')
                service, _, action_name = header.partition("#")
                action, args = soap_args(body)
                action = action or action_name
                gateway.write({"action": action, "control": self.path, "args": args, "body": body})
                if action == "AddPortMapping" and gateway.mode == "fault718":
                    self.reply(500, FAULT_718)
                else:
                    self.reply(200, soap_answer(service, action, ANSWERS.get(action, "")))

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.http.daemon_threads = True
        self.port = self.http.server_address[1]

        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.bind(("0.0.0.0", SSDP_PORT))
        mreq = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton("127.0.0.1"))
        self.udp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)

    def write(self, entry):
        with self.lock, open(self.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def ssdp(self):
        while True:
            try:
                data, sender = self.udp.recvfrom(2048)
            except OSError:
                return
            text = data.decode("latin-1")
            if not text.startswith("M-SEARCH"):
                continue
            st = "upnp:rootdevice"
            for line in text.split("\r\n"):
                name, _, value = line.partition(":")
                if name.strip().lower() == "st":
                    st = value.strip()
            answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                      f"ST: {st}\r\nUSN: {UUID}::{st}\r\nEXT:\r\n"
                      "SERVER: Linux/6 UPnP/1.0 fixture/1.0\r\n"
                      f"LOCATION: http://127.0.0.1:{self.port}/rootDesc.xml\r\n\r\n")
            # Only loopback senders: the fixture must never talk to a real network.
            if sender[0].startswith("127."):
                self.udp.sendto(answer.encode(), sender)

    def run(self):
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        threading.Thread(target=self.ssdp, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True)
    ap.add_argument("--mode", default="normal", choices=["normal", "fault718", "malformed"])
    args = ap.parse_args()
    open(args.record, "a").close()
    gw = Gateway(args.record, args.mode)
    gw.run()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    print(f"ready {gw.port}", flush=True)

    def wait_stdin():
        sys.stdin.read()
        done.set()
    threading.Thread(target=wait_stdin, daemon=True).start()
    done.wait()
    gw.http.shutdown()
    gw.udp.close()


if __name__ == "__main__":
    main()
