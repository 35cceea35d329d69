#!/usr/bin/env python3
"""A scripted host on a stream port of krix_switch, as a virtual machine
would be: each frame travels as a 4-byte length in network byte order
followed by the Ethernet frame. It answers ARP and ICMP echo for its own
address and pings the targets it is given.

    stream_peer.py (--connect PATH | --listen PATH) --mac MAC --ip ADDR
                   [--serve] [--timeout SECONDS] [TARGET...]

--connect dials the switch's stream socket; --listen waits for the switch
to dial PATH (krix_switchctl add-stream). Every TARGET must answer one
echo request, in order; the exit status is 0 when all did. With --serve
the peer goes on answering after that until it is ended. Standard library
only; it sends nothing but what the switch carries.
"""
import argparse
import os
import select
import socket
import struct
import sys
import time

ETH_ARP, ETH_IP = 0x0806, 0x0800
BCAST = b"\xff" * 6


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def arp(op, smac, sip, tmac, tip):
    return struct.pack("!HHBBH6s4s6s4s", 1, ETH_IP, 6, 4, op, smac, sip, tmac, tip)


def ipv4_icmp(src, dst, icmp):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 0, 0x4000, 64, 1, 0, src, dst)
    hdr = hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:]
    return hdr + icmp


def icmp_echo(kind, ident, seq, payload):
    body = struct.pack("!BBHHH", kind, 0, 0, ident, seq) + payload
    return body[:2] + struct.pack("!H", checksum(body)) + body[4:]


class Peer:
    def __init__(self, sock, mac, ip):
        self.sock, self.mac, self.ip = sock, mac, ip
        self.buf = b""
        self.neighbours = {}  # IPv4 address -> MAC address
        self.echoes = set()  # (ident, seq) of the replies seen

    def send(self, dst, ethertype, payload):
        frame = dst + self.mac + struct.pack("!H", ethertype) + payload
        frame += b"\0" * max(0, 60 - len(frame))
        self.sock.sendall(struct.pack("!I", len(frame)) + frame)

    def frames(self, timeout):
        """Yields the frames that arrive within timeout seconds."""
        end = time.monotonic() + timeout
        while True:
            while len(self.buf) >= 4:
                (n,) = struct.unpack("!I", self.buf[:4])
                if len(self.buf) < 4 + n:
                    break
                frame, self.buf = self.buf[4 : 4 + n], self.buf[4 + n :]
                yield frame
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return
            data = self.sock.recv(65536)
            if not data:
                sys.exit("stream_peer: the switch closed the connection")
            self.buf += data

    def handle(self, frame):
        if len(frame) < 14:
            return
        src = frame[6:12]
        (ethertype,) = struct.unpack("!H", frame[12:14])
        body = frame[14:]
        if ethertype == ETH_ARP and len(body) >= 28:
            op, smac, sip, tip = struct.unpack("!6xH6s4s6x4s", body[:28])
            self.neighbours[sip] = smac
            if op == 1 and tip == self.ip:
                self.send(src, ETH_ARP, arp(2, self.mac, self.ip, smac, sip))
        elif ethertype == ETH_IP and len(body) >= 28 and body[9] == 1 and body[16:20] == self.ip:
            ihl = (body[0] & 15) * 4
            total = struct.unpack("!H", body[2:4])[0]
            icmp = body[ihl:total]
            kind, _, _, ident, seq = struct.unpack("!BBHHH", icmp[:8])
            if kind == 8:
                self.send(src, ETH_IP, ipv4_icmp(self.ip, body[12:16], icmp_echo(0, ident, seq, icmp[8:])))
            elif kind == 0:
                self.echoes.add((ident, seq))

    def pump(self, seconds, done=lambda: False):
        for frame in self.frames(seconds):
            self.handle(frame)
            if done():
                return True
        return done()

    def ping(self, target, deadline):
        ident = os.getpid() & 0xFFFF
        seq = 0
        while time.monotonic() < deadline:
            if target not in self.neighbours:
                self.send(BCAST, ETH_ARP, arp(1, self.mac, self.ip, b"\0" * 6, target))
                self.pump(0.5, lambda: target in self.neighbours)
                continue
            seq += 1
            icmp = icmp_echo(8, ident, seq, b"krix stream peer".ljust(56, b"."))
            self.send(self.neighbours[target], ETH_IP, ipv4_icmp(self.ip, target, icmp))
            if self.pump(0.5, lambda: (ident, seq) in self.echoes):
                return True
        return False


def open_stream(args):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if args.connect:
        sock.connect(args.connect)
        return sock
    sock.bind(args.listen)
    sock.listen(1)
    conn, _ = sock.accept()
    sock.close()
    return conn


def main():
    ap = argparse.ArgumentParser(description="a scripted host on a stream port")
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument("--connect", metavar="PATH")
    where.add_argument("--listen", metavar="PATH")
    ap.add_argument("--mac", required=True)
    ap.add_argument("--ip", required=True)
    ap.add_argument("--serve", action="store_true")
    ap.add_argument("--timeout", type=float, default=10)
    ap.add_argument("targets", nargs="*")
    args = ap.parse_args()

    mac = bytes(int(b, 16) for b in args.mac.split(":"))
    peer = Peer(open_stream(args), mac, socket.inet_aton(args.ip))
    print("stream_peer: connected", flush=True)
    ok = True
    for target in args.targets:
        if peer.ping(socket.inet_aton(target), time.monotonic() + args.timeout):
            print("stream_peer: reply from %s" % target, flush=True)
        else:
            print("stream_peer: no reply from %s" % target, flush=True)
            ok = False
    while args.serve:
        peer.pump(3600)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
