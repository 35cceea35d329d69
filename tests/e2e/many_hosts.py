#!/usr/bin/env python3
"""Helpers of the many-hosts scenario that work across its namespaces from
one process, so that they cost one start-up instead of one per host.

  many_hosts.py arp WHOM NS,DEV,ADDR...
      Sends broadcast ARP requests from each given host's overlay device.
      WHOM is "self" (one gratuitous request for the host's own address),
      "others" (one request for each other host listed) or an address (one
      request for it). The sockets are opened first and the frames then go
      out round-robin, so that with "others" every host asks for every
      other at nearly the same moment. Prints the time (seconds since the
      epoch) at which the first frame went out.

  many_hosts.py udp NS...
      One line per namespace: its UDP InDatagrams, OutDatagrams and
      RcvbufErrors.

Run as root; NS is a name under /run/netns."""

import ctypes
import os
import socket
import sys
import time

CLONE_NEWNET = 0x40000000
ETH_P_ARP = 0x0806
BROADCAST = b"\xff" * 6

libc = ctypes.CDLL(None, use_errno=True)


def enter(ns):
    """Moves this thread into network namespace ns; sockets opened there
    stay there after the next move."""
    fd = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "setns(%s): %s" % (ns, os.strerror(err)))
    finally:
        os.close(fd)


def arp_request(mac, addr, target):
    """An Ethernet broadcast frame carrying an ARP request (RFC 826) from
    mac/addr for target."""
    return (BROADCAST + mac + ETH_P_ARP.to_bytes(2, "big")
            + bytes.fromhex("0001 0800 06 04 0001") + mac + socket.inet_aton(addr)
            + bytes(6) + socket.inet_aton(target))


def arp(whom, hosts):
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    senders = []
    addrs = [h.split(",")[2] for h in hosts]
    for host in hosts:
        ns, dev, addr = host.split(",")
        enter(ns)
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
        s.bind((dev, 0))
        mac = s.getsockname()[4]
        if whom == "self":
            targets = [addr]
        elif whom == "others":
            targets = [a for a in addrs if a != addr]
        else:
            targets = [whom]
        senders.append((s, [arp_request(mac, addr, t) for t in targets]))
    libc.setns(home, CLONE_NEWNET)
    print("%.6f" % time.time(), flush=True)
    for i in range(max(len(frames) for _, frames in senders)):
        for s, frames in senders:
            if i < len(frames):
                s.send(frames[i])


def udp(namespaces):
    for ns in namespaces:
        enter(ns)
        with open("/proc/thread-self/net/snmp") as f:
            head, values = [l.split() for l in f if l.startswith("Udp:")][:2]
        row = dict(zip(head, values))
        print(row["InDatagrams"], row["OutDatagrams"], row["RcvbufErrors"])


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "arp":
        arp(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) >= 2 and sys.argv[1] == "udp":
        udp(sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
