"""A scripted SMB server that answers the share probe wrongly on purpose.

usage: smb_misbehaving_server.py PORT MODE READY_FILE

Accepts one connection on 127.0.0.1:PORT, answers according to MODE and
exits. READY_FILE is created once the socket listens.

MODE:
  dialect2    negotiate answer chooses dialect index 2
  nosig       negotiate answer without the 0xFF "SMB" signature
  short       negotiate answer of 20 bytes
  longname    negotiate answer whose server name has 16 characters
  chainpast   good negotiate; session answer whose chain offset lies past its end
  silent      accepts and never answers
  bigsession  session header announcing 0xFFFFFF bytes
"""
import socket
import struct
import sys
import time


def header(command, status=0):
    return (b"\xffSMB" + bytes([command]) + struct.pack("<I", status) + b"\x98" +
            struct.pack("<H", 0xC001) + b"\x00" * 12 + struct.pack("<HHHH", 1, 0xFE57, 100, 0))


def session(payload):
    return b"\x00" + struct.pack(">I", len(payload))[1:] + payload


def negotiate_answer(dialect=5, server="QUILOTEST"):
    words = struct.pack("<HBHHIIIIQhB", dialect, 3, 50, 1, 16644, 65536, 0, 0xD4, 0, 0, 8)
    data = b"\x11" * 8 + "WORKGROUP\0".encode("utf-16-le") + (server + "\0").encode("utf-16-le")
    return session(header(0x72) + bytes([17]) + words + struct.pack("<H", len(data)) + data)


def read_message(conn):
    head = b""
    while len(head) < 4:
        chunk = conn.recv(4 - len(head))
        if not chunk:
            return None
        head += chunk
    length = int.from_bytes(head[1:], "big")
    body = b""
    while len(body) < length:
        chunk = conn.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return body


def main():
    port, mode, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    open(ready, "w").close()
    listener.settimeout(30)
    conn, _ = listener.accept()
    conn.settimeout(30)
    if read_message(conn) is None:
        return
    if mode == "silent":
        time.sleep(3)
        return
    if mode == "bigsession":
        conn.sendall(b"\x00\xff\xff\xff" + b"\x00" * 64)
    elif mode == "dialect2":
        conn.sendall(negotiate_answer(dialect=2))
    elif mode == "nosig":
        answer = bytearray(negotiate_answer())
        answer[4:8] = b"\xfeSMB"
        conn.sendall(bytes(answer))
    elif mode == "short":
        conn.sendall(session(b"\xffSMB\x72" + b"\x00" * 15))
    elif mode == "longname":
        conn.sendall(negotiate_answer(server="SIXTEENCHARSLONG"))
    elif mode == "chainpast":
        conn.sendall(negotiate_answer())
        if read_message(conn) is None:
            return
        words = bytes([0x75, 0]) + struct.pack("<HH", 4000, 0)
        conn.sendall(session(header(0x73) + bytes([3]) + words + struct.pack("<H", 0)))
        if read_message(conn) is not None:  # the log-off
            conn.sendall(session(header(0x74) + bytes([2]) + b"\xff\x00\x00\x00" + b"\x00\x00"))
    time.sleep(0.5)


if __name__ == "__main__":
    main()
