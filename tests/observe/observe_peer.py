#!/usr/bin/env python3
"""Helpers of the capture and monitor tests that krix_plug cannot play.

    observe_peer.py stream DIR      a peer on the switch's stream socket
                                    DIR/stream: sends each hex line of standard
                                    input as a frame, prints each frame it gets
                                    as a hex line; runs until it is ended
    observe_peer.py packet IFACE    sends each hex line of standard input out
                                    of the interface IFACE (a packet socket),
                                    so that it enters the switch from a TAP
    observe_peer.py tcpdump_hex     reads `tcpdump -r FILE -nn -xx` and prints
                                    one line of hex per frame
    observe_peer.py metrics PORTS   parses krix_switchctl metrics on standard
                                    input with the Prometheus client's parser;
                                    checks that every per-port counter is there
                                    for each of the ports given (comma
                                    separated), with its labels, and prints
                                    "family port value" lines

Standard library only, but for the Prometheus client (Debian's
python3-prometheus-client).
"""
import os
import re
import select
import socket
import struct
import sys


def hex_frames(stream):
    for line in stream:
        line = line.strip()
        if line and not line.startswith("#"):
            yield bytes.fromhex(line)


def stream_peer(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(path, "stream"))
    print("connected", file=sys.stderr, flush=True)
    buf = b""
    lines = b""
    stdin = sys.stdin.fileno()
    stdin_open = True
    while True:
        fds = [s] + ([stdin] if stdin_open else [])
        ready, _, _ = select.select(fds, [], [])
        if stdin in ready:
            # Read as the descriptor has it: a buffered reader would keep
            # lines that select() then never reports again.
            data = os.read(stdin, 65536)
            if not data:
                stdin_open = False
            lines += data
            *whole, lines = lines.split(b"\n")
            for line in whole:
                if line.strip():
                    frame = bytes.fromhex(line.strip().decode())
                    s.sendall(struct.pack("!I", len(frame)) + frame)
        if s in ready:
            data = s.recv(65536)
            if not data:
                return 0
            buf += data
            while len(buf) >= 4:
                (n,) = struct.unpack("!I", buf[:4])
                if len(buf) < 4 + n:
                    break
                print(buf[4:4 + n].hex(), flush=True)
                buf = buf[4 + n:]


def packet(iface):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    for frame in hex_frames(sys.stdin):
        s.send(frame)
    return 0


def tcpdump_hex():
    """tcpdump -xx prints each frame as a header line and then lines of
    "\\t0x0010:  4500 0054 ..." words."""
    frames = []
    for line in sys.stdin:
        m = re.match(r"\s+0x[0-9a-f]+:\s+((?:[0-9a-f]{2,4}\s?)+)", line)
        if m and frames:
            frames[-1] += re.sub(r"\s", "", m.group(1))
        elif not line.startswith((" ", "\t")):
            frames.append("")
    for f in frames:
        print(f)
    return 0


def metrics(ports):
    from prometheus_client.parser import text_string_to_metric_families

    text = sys.stdin.read()
    families = {f.name: f for f in text_string_to_metric_families(text)}
    want_ports = set(ports.split(",")) if ports else set()
    status = 0
    counters = [f for f in families.values() if f.name.startswith("krix_switch_port_")
                and f.type == "counter"]
    if not counters:
        print("no per-port counters", file=sys.stderr)
        return 1
    for f in sorted(counters, key=lambda f: f.name):
        seen = set()
        for s in f.samples:
            if not {"port", "kind", "name"} <= set(s.labels):
                print(f"{s.name}: labels {s.labels}", file=sys.stderr)
                status = 1
            seen.add(s.labels.get("port"))
            print(f.name, s.labels.get("port"), s.value)
        if seen != want_ports:
            print(f"{f.name}: ports {sorted(seen)}, wanted {sorted(want_ports)}", file=sys.stderr)
            status = 1
    for f in families.values():
        if not f.documentation:
            print(f"{f.name}: no help", file=sys.stderr)
            status = 1
    return status


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "stream":
        return stream_peer(args[0])
    if cmd == "packet":
        return packet(args[0])
    if cmd == "tcpdump_hex":
        return tcpdump_hex()
    if cmd == "metrics":
        return metrics(args[0] if args else "")
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
