#!/usr/bin/env python3
"""Peers of a krix_switch that push it to its limits, for hostile.sh.

    hostile_peer.py plugs DIR N SECONDS   attaches up to N plugs (no shared
                                          memory) and holds them SECONDS;
                                          prints "attached K"
    hostile_peer.py flood DIR SECONDS     connects to the control socket and
                                          closes again, as fast as it can;
                                          prints "flood K"
    hostile_peer.py attach DIR N          attaches N plugs one after another,
                                          each closed again; prints
                                          "attach OK FAILED"

Unix sockets only: nothing here touches a network.
"""
import array
import os
import socket
import struct
import sys
import time

MAGIC = 0x4B524958


def hello(descr=b"hostile"):
    return struct.pack("<IIiiI32s64s", MAGIC, 1, 0, os.getpid(), 0o700, b"", descr)


def attach(ctl_path, timeout=5.0):
    """A plug's attach: the control connection and the data channel, or None."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        # A blocking connect waits while the switch's backlog is full, as
        # the plug library's does; with a timeout set it would fail at once.
        s.connect(ctl_path)
        s.settimeout(timeout)
        s.send(hello())
        fds = array.array("i")
        msg, anc, _, _ = s.recvmsg(12, socket.CMSG_SPACE(2 * fds.itemsize))
        for level, kind, data in anc:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(data[: len(data) - len(data) % fds.itemsize])
        if len(msg) != 12 or struct.unpack("<Iii", msg)[1] != 0 or not fds:
            s.close()
            for fd in fds:
                os.close(fd)
            return None
        return s, list(fds)
    except OSError:
        s.close()
        return None


def main():
    what, sw_dir = sys.argv[1], sys.argv[2]
    ctl = os.path.join(sw_dir, "ctl")
    if what == "plugs":
        n, secs = int(sys.argv[3]), float(sys.argv[4])
        held = []
        for _ in range(n):
            p = attach(ctl, timeout=1.0)
            if p is None:
                break
            held.append(p)
        print("attached", len(held), flush=True)
        time.sleep(secs)
    elif what == "flood":
        end = time.monotonic() + float(sys.argv[3])
        k = 0
        while time.monotonic() < end:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            s.setblocking(False)
            try:
                s.connect(ctl)
                k += 1
            except OSError:
                pass
            s.close()
        print("flood", k)
    elif what == "attach":
        ok = failed = 0
        for _ in range(int(sys.argv[3])):
            p = attach(ctl)
            if p is None:
                failed += 1
                continue
            ok += 1
            p[0].close()
            for fd in p[1]:
                os.close(fd)
        print("attach", ok, failed)


if __name__ == "__main__":
    main()
