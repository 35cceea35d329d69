#!/usr/bin/env python3
"""Helpers of switchctl_test.sh that krix_switchctl cannot play itself.

    mgmt_client.py fields COMMAND      reads krix_switchctl -j COMMAND on
                                       standard input; checks that it is JSON
                                       with exactly the documented fields
    mgmt_client.py counters FILE       reads krix_switchctl -j ports on
                                       standard input; FILE holds lines
                                       "PORT FIELD VALUE"; prints each mismatch
    mgmt_client.py garbage DIR         a client that sends junk: it must get an
                                       EPROTO reply, then the end of the stream
    mgmt_client.py hostile DIR OUT     fills every client slot with clients
                                       that say nothing or never read a reply,
                                       checks that one more is served all the
                                       same (a silent one gives way), then
                                       waits for the switch to drop the rest;
                                       writes a JSON result to OUT (OUT.ready
                                       once that one was served)
    mgmt_client.py plug BUILD DIR PORT a plug on PORT that sends each hex line
                                       of standard input as it is, whatever
                                       its size, until the input ends

Exits 0 when every check holds. The layouts and names come from
switch/mgmt_wire.py, which the build writes from switch/mgmt_wire.h.
"""
import ctypes
import errno
import json
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "switch"))
import mgmt_wire  # noqa: E402  (generated; found beside the switch's sources)

MAGIC = mgmt_wire.MAGIC
SHOW = mgmt_wire.COMMANDS["show"]
CLIENTS = mgmt_wire.CLIENTS
REPLY_HEADER = struct.Struct(mgmt_wire.REPLY_HEADER)
FIELDS = {cmd: dict(rec["fields"]) for cmd, rec in mgmt_wire.RECORDS.items()}


def request(command, port=0, arg=b""):
    return struct.pack(mgmt_wire.REQUEST, MAGIC, mgmt_wire.VERSION, command, port, len(arg)) + arg


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(path, mgmt_wire.SOCKET))
    return s


def read_header(s, timeout=10):
    s.settimeout(timeout)
    data = b""
    while len(data) < REPLY_HEADER.size:
        chunk = s.recv(REPLY_HEADER.size - len(data))
        if not chunk:
            return None
        data += chunk
    return REPLY_HEADER.unpack(data)


def closed_within(s, timeout):
    """True when the peer ends the stream (after any data) within timeout."""
    deadline = time.monotonic() + timeout
    s.setblocking(False)
    while time.monotonic() < deadline:
        select.select([s], [], [], max(0.0, deadline - time.monotonic()))
        try:
            if not s.recv(65536):
                return True
        except BlockingIOError:
            continue
        except ConnectionResetError:
            return True
    return False


def check_fields(command):
    doc = json.load(sys.stdin)
    rows = [doc] if command == "show" else doc[command]
    if command != "show" and set(doc) != {command}:
        print(f"members {sorted(doc)}, not [{command!r}]")
        return 1
    bad = 0
    for row in rows:
        if set(row) != set(FIELDS[command]):
            print(f"fields {sorted(row)}, not {sorted(FIELDS[command])}")
            bad += 1
        for name, kind in FIELDS[command].items():
            value = row.get(name)
            # A time of a whole number of seconds may read as an int.
            ok = isinstance(value, (int, float)) if kind is float else isinstance(value, kind)
            if not ok or (isinstance(value, bool) and kind is not bool):
                print(f"{name} = {value!r} is not a {kind.__name__}")
                bad += 1
    return 1 if bad else 0


def check_counters(path):
    ports = {row["port"]: row for row in json.load(sys.stdin)["ports"]}
    bad = 0
    with open(path) as f:
        for line in f:
            if not line.strip():
                continue
            port, field, want = line.split()
            got = ports.get(int(port), {}).get(field)
            if got != int(want):
                print(f"port {port} {field}: {got}, expected {want}")
                bad += 1
    return 1 if bad else 0


def garbage(path):
    s = connect(path)
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    h = read_header(s)
    if h is None or h[0] != MAGIC or h[3] != errno.EPROTO or h[4] != 0:
        print(f"reply {h}, expected an EPROTO refusal")
        return 1
    if not closed_within(s, 5):
        print("the connection stayed open after the refusal")
        return 1
    return 0


def flooded_until_dropped(s, timeout):
    """Sends requests and never reads a reply: true once the switch ends
    the connection, which it must do when its replies go unread."""
    deadline = time.monotonic() + timeout
    chunk = request(SHOW) * 256
    s.setblocking(False)
    while time.monotonic() < deadline:
        try:
            s.send(chunk)
        except BlockingIOError:
            time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            return True
    return False


def hostile(path, out):
    result = {}
    silent = [connect(path) for _ in range(CLIENTS - 1)]
    flood = connect(path)
    started = time.monotonic()
    extra = connect(path)
    try:
        extra.sendall(request(SHOW))
    except (BrokenPipeError, ConnectionResetError):
        pass  # turned away before the request went out: the answer waits
    h = read_header(extra)
    result["served"] = h is not None and h[0] == MAGIC and h[2] == SHOW and h[3] == 0
    with open(out + ".ready", "w"):
        pass
    result["flood_dropped"] = flooded_until_dropped(flood, 30)
    result["silent_dropped"] = [closed_within(s, 20) for s in silent]
    result["seconds"] = round(time.monotonic() - started, 1)
    with open(out, "w") as f:
        json.dump(result, f)
    ok = result["served"] and result["flood_dropped"] and all(result["silent_dropped"])
    return 0 if ok else 1


def plug(build, path, port):
    """Frames of any size, which krix_plug rightly refuses to send."""
    class OpenArgs(ctypes.Structure):
        _fields_ = [("port", ctypes.c_int32), ("group", ctypes.c_char_p),
                    ("mode", ctypes.c_uint32)]
    lib = ctypes.CDLL(os.path.join(build, "libkrixplug.so.3"), use_errno=True)
    lib.krix_open_real.restype = ctypes.c_void_p
    lib.krix_open_real.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                                   ctypes.POINTER(OpenArgs)]
    lib.krix_send.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
    args = OpenArgs(int(port), None, 0o700)
    conn = lib.krix_open_real(path.encode(), b"raw plug", 1, ctypes.byref(args))
    if not conn:
        print(f"krix_open_real: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        return 1
    print("attached", file=sys.stderr, flush=True)
    for line in sys.stdin:
        frame = bytes.fromhex(line.strip())
        if lib.krix_send(conn, frame, len(frame), 0) != len(frame):
            print(f"krix_send: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
            return 1
    return 0


def main():
    cmd = sys.argv[1]
    if cmd == "plug":
        return plug(sys.argv[2], sys.argv[3], sys.argv[4])
    if cmd == "fields":
        return check_fields(sys.argv[2])
    if cmd == "counters":
        return check_counters(sys.argv[2])
    if cmd == "garbage":
        return garbage(sys.argv[2])
    if cmd == "hostile":
        return hostile(sys.argv[2], sys.argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
