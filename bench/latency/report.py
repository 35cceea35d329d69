#!/usr/bin/env python3
"""Turns bench/latency's raw.tsv into a Markdown table: every run's p50,
p99 and wakeups per round trip, and each krix path's ratio to the kernel's
path of the same shape and to the socket-pair floor.
    report.py raw.tsv
"""
import csv
import sys

KERNEL = {"tap_krix_switch": "veth_linux_bridge", "vxlan_krix": "vxlan_kernel"}
WHAT = {
    "socketpair_floor": "floor: socket pair between two processes",
    "veth_linux_bridge": "(a) veth to veth, Linux bridge",
    "tap_krix_switch": "(a) TAP to TAP, krix_switch",
    "vxlan_kernel": "(b) host to host, kernel bridge and VXLAN",
    "vxlan_krix": "(b) host to host, 2 krix_switch + 2 krix_vxlan",
}


def num(v):
    try:
        return float(v)
    except ValueError:
        return None


def ratio(a, b):
    return "%.2f" % (a / b) if a is not None and b else "NA"


rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
by = {(r["case"], r["busy_poll_us"]): r for r in rows}
floor = num(by.get(("socketpair_floor", "0"), {}).get("p50_us", "NA"))
print("| path | busy-poll µs | p50 µs | p99 µs | wakeups/round trip | p50 / kernel path | p50 / floor |")
print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
for r in rows:
    p50 = num(r["p50_us"])
    kernel = KERNEL.get(r["case"])
    base = num(by.get((kernel, "0"), {}).get("p50_us", "NA")) if kernel else None
    print("| %s | %s | %s | %s | %s | %s | %s |" % (
        WHAT.get(r["case"], r["case"]), r["busy_poll_us"], r["p50_us"], r["p99_us"],
        r["wakeups_per_rt"], ratio(p50, base) if kernel else "", ratio(p50, floor)))
