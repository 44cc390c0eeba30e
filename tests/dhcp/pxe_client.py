#!/usr/bin/python3
"""Scripted PXE client for the proxyDHCP tests.

  pxe_client.py discover IFACE MAC [--arch N] [--no-class] [--ipxe]
      broadcasts a DHCPDISCOVER to port 67 and waits for answers on port 68
  pxe_client.py request IFACE MAC CIADDR SERVER [--arch N] [--no-class]
      sends a DHCPREQUEST from CIADDR:4011 to SERVER:4011 and waits for the
      answer on port 4011

Prints one line per answer: a JSON object of its fields and options, or
"none" when nothing came within the wait. Every wait is bounded.
"""
import json
import socket
import sys
import time

from scapy.all import AsyncSniffer, BOOTP, DHCP, Ether, IP, UDP, conf, send, sendp

conf.verb = 0
WAIT_SECONDS = 6


def options(kind, args):
    opts = [("message-type", kind)]
    if "--no-class" not in args:
        opts.append(("vendor_class_id", b"PXEClient:Arch:00000:UNDI:002001"))
        arch = 0
        if "--arch" in args:
            arch = int(args[args.index("--arch") + 1])
        opts.append((93, arch.to_bytes(2, "big")))
        if "--ipxe" in args:
            opts.append((77, b"iPXE"))
    opts.append("end")
    return opts


def describe(packet):
    # Port 4011 is not one that the dissector knows as BOOTP.
    bootp = BOOTP(bytes(packet[UDP].payload))
    fields = {
        "op": bootp.op,
        "ciaddr": bootp.ciaddr,
        "yiaddr": bootp.yiaddr,
        "siaddr": bootp.siaddr,
        "sname": bootp.sname.rstrip(b"\0").decode("latin-1"),
        "file": bootp.file.rstrip(b"\0").decode("latin-1"),
        "dst": packet[IP].dst,
        "dport": packet[UDP].dport,
        "options": {},
        "codes": [],
    }
    # Walk the raw options so that the exact codes and bytes are seen.
    payload = bytes(packet[UDP].payload)[240:]
    i = 0
    while i < len(payload):
        code = payload[i]
        if code == 0:
            fields["codes"].append(0)
            i += 1
            continue
        if code == 255:
            fields["codes"].append(255)
            break
        if i + 1 >= len(payload):
            break
        length = payload[i + 1]
        fields["codes"].append(code)
        fields["options"][str(code)] = payload[i + 2:i + 2 + length].hex()
        i += 2 + length
    return fields


def run(args):
    mode, iface, mac = args[0], args[1], args[2]
    chaddr = bytes.fromhex(mac.replace(":", "")) + bytes(10)
    if mode == "discover":
        frame = (Ether(src=mac, dst="ff:ff:ff:ff:ff:ff") / IP(src="0.0.0.0", dst="255.255.255.255") /
                 UDP(sport=68, dport=67) / BOOTP(op=1, chaddr=chaddr, xid=0x1234, flags=0x8000) /
                 DHCP(options=options("discover", args)))
        wanted = lambda p: UDP in p and p[UDP].dport == 68
    else:
        ciaddr, server = args[3], args[4]
        frame = (IP(src=ciaddr, dst=server) /
                 UDP(sport=4011, dport=4011) / BOOTP(op=1, chaddr=chaddr, xid=0x5678, ciaddr=ciaddr) /
                 DHCP(options=options("request", args)))
        wanted = lambda p: UDP in p and IP in p and p[UDP].sport == 4011 and p[UDP].dport == 4011 and p[IP].src == server
    sniffer = AsyncSniffer(iface=iface, lfilter=wanted, stop_filter=wanted, timeout=WAIT_SECONDS)
    sniffer.start()
    # A listener on the client's port, so the answer is not refused with ICMP.
    listener = None
    if mode == "request" and ciaddr != "0.0.0.0":
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.bind((ciaddr, 4011))
    time.sleep(0.5)
    if mode == "discover":
        sendp(frame, iface=iface)
    else:
        send(frame, iface=iface)
    sniffer.join()
    if listener:
        listener.close()
    answers = [p for p in (sniffer.results or []) if len(p[UDP].payload) > 240 and bytes(p[UDP].payload)[0] == 2]
    if not answers:
        print("none")
    for packet in answers:
        print(json.dumps(describe(packet)))


if __name__ == "__main__":
    run(sys.argv[1:])
