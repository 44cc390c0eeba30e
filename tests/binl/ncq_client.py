#!/usr/bin/python3
"""A booting Windows setup's network-card query, as the tests send it.

  ncq_client.py SERVER VEN DEV COUNT PATHHEX   one NCQ (vendor and device in
                                               hex, the source path as hex bytes)
  ncq_client.py SERVER --raw HEX               any datagram, as given

Sends to SERVER:4011 from an ephemeral port and prints the answer as hex, or
"none" when nothing came within the wait.
"""
import socket
import struct
import sys


def main():
    server = sys.argv[1]
    if sys.argv[2] == '--raw':
        data = bytes.fromhex(sys.argv[3])
        wait = 1.0
    else:
        vendor, device = int(sys.argv[2], 16), int(sys.argv[3], 16)
        count = int(sys.argv[4])
        data = bytearray(54)
        data[0:4] = b'\x81NCQ'
        struct.pack_into('<HH', data, 36, vendor, device)
        struct.pack_into('<H', data, 52, count)
        data = bytes(data) + bytes.fromhex(sys.argv[5]) + b'\0'
        wait = 10.0
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(('0.0.0.0', 0))
    sock.settimeout(wait)
    sock.sendto(data, (server, 4011))
    try:
        answer, _ = sock.recvfrom(4096)
        print(answer.hex())
    except socket.timeout:
        print('none')


if __name__ == '__main__':
    main()
