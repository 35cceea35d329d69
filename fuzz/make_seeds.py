#!/usr/bin/env python3
"""Writes the seed corpora, corpus/<harness>/<name>, from the cases below.

Each harness reads a first byte of variations and then its payload; the
layouts are described at the top of each harness. The management requests
take their numbers from switch/mgmt_wire.py, which the build writes from the
switch's headers. Run from anywhere:
    python3 fuzz/make_seeds.py           writes the corpora
    python3 fuzz/make_seeds.py --check   exits 1 when a seed differs or is missing
"""
import os
import struct
import sys

# The tests run the check in the source tree, where the imports below
# should leave no compiled copies behind.
sys.dont_write_bytecode = True
from seed_corpus import seed_corpus_main  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "switch"))
import mgmt_wire  # noqa: E402
VNI = 42
BCAST = b"\xff" * 6
GROUP_MAC = bytes([0x01, 0x00, 0x5E, 0x00, 0x00, 0x01])
MAC_A = bytes([2, 0, 0, 0, 0, 0x0A])
MAC_B = bytes([2, 0, 0, 0, 0, 0x0B])
KRIX_MAGIC = 0x4B524958


def frame(dst, src, length=60):
    body = dst + src + b"\x08\x00"
    return (body + bytes(i * 7 & 0xFF for i in range(length)))[:length]


def vxlan(flags=0x08, vni=VNI):
    return bytes([flags, 0, 0, 0, vni >> 16 & 0xFF, vni >> 8 & 0xFF, vni & 0xFF, 0])


def hello(port=0, version=1, magic=KRIX_MAGIC, descr=b"fuzz", group=b""):
    return struct.pack("<IIiiI32s64s", magic, version, port, 1234, 0o700, group, descr)


def record(data):
    return struct.pack("<H", len(data)) + data


def pub(length):
    """fuzz_switch_ring: the plug publishes a frame of length bytes."""
    return b"\x02" + struct.pack("<H", length)


def poke(word, value):
    """fuzz_switch_ring: the plug stores value in an index word."""
    return b"\x00" + bytes([word]) + struct.pack("<I", value)


def poke_len(slot, value):
    """fuzz_switch_ring: the plug stores value as a slot's length."""
    return b"\x01" + struct.pack("<HI", slot, value)


def reply(error=0, port=3, magic=KRIX_MAGIC):
    return struct.pack("<Iii", magic, error, port)


def stream(data, length=None):
    return struct.pack(">I", len(data) if length is None else length) + data


def mgmt(command, port=0, arg=b"", version=mgmt_wire.VERSION, magic=mgmt_wire.MAGIC, arg_len=None):
    n = len(arg) if arg_len is None else arg_len
    number = mgmt_wire.COMMANDS.get(command.replace("_", "-"), 0) if isinstance(command, str) else command
    return struct.pack(mgmt_wire.REQUEST, magic, version, number, port, n) + arg


SEEDS = {
    "fuzz_datagram": {
        "broadcast": b"\x00" + vxlan() + frame(BCAST, MAC_A),
        "to_switch": b"\x04" + vxlan() + frame(MAC_B, MAC_A),
        "unknown": b"\x01" + vxlan() + frame(MAC_B, MAC_A),
        "group_mac": b"\x11" + vxlan() + frame(GROUP_MAC, MAC_B),
        "zero_sender": b"\x0a" + vxlan() + frame(BCAST, MAC_A),
        "one_sender_to_switch": b"\x07" + vxlan() + frame(MAC_B, MAC_A),
        "verbose_not_found": b"\x08" + vxlan() + frame(MAC_B, MAC_A),
        "bad_flags": b"\x00" + vxlan(flags=0x0C) + frame(BCAST, MAC_A),
        "bad_vni": b"\x00" + vxlan(vni=43) + frame(BCAST, MAC_A),
        "short": b"\x00" + vxlan() + MAC_B,
        "empty": b"\x00",
        "longest": b"\x34" + vxlan() + frame(BCAST, MAC_B, 1600),
    },
    "fuzz_frame": {
        "broadcast": b"\x00" + frame(BCAST, MAC_A),
        "unknown": b"\x00" + frame(MAC_B, MAC_A),
        "to_peer": b"\x01" + frame(MAC_B, MAC_A),
        "to_peer_verbose": b"\x09" + frame(MAC_B, MAC_A),
        "to_switch": b"\x02" + frame(MAC_B, MAC_A),
        "to_self": b"\x00" + frame(MAC_A, MAC_A),
        "group_mac": b"\x30" + frame(GROUP_MAC, MAC_A),
        "short": b"\x00" + MAC_B + MAC_A[:3],
        "empty": b"\x00",
        "longest": b"\x01" + frame(MAC_B, MAC_A, 1526),
        "too_long": b"\x00" + frame(BCAST, MAC_A, 1600),
    },
    "fuzz_switch_ctl": {
        "attach_and_frames": b"\x01" + record(hello()) + record(frame(BCAST, MAC_A))
        + record(frame(MAC_B, MAC_A)) + record(frame(MAC_A, MAC_B)) + record(frame(GROUP_MAC, MAC_A)),
        "port_taken": b"\x01" + record(hello(port=1)),
        "port_range": b"\x00" + record(hello(port=9)),
        "port_negative": b"\x00" + record(hello(port=-1)),
        "version": b"\x00" + record(hello(version=2)),
        "magic": b"\x00" + record(hello(magic=0)),
        "short_hello": b"\x00" + record(hello()[:10]),
        "long_hello": b"\x00" + record(hello() + b"\x00" * 8),
        "empty_hello": b"\x00" + record(b""),
        "hang_up": b"\x03" + record(hello(port=2)) + record(frame(MAC_B, MAC_A)) + record(b"")
        + record(frame(BCAST, MAC_A)),
        "ctl_chatter": b"\x05" + record(hello(descr=b"\x1bname\xff" * 10, group=b"g" * 32)),
        "frame_sizes": b"\x01" + record(hello()) + record(frame(BCAST, MAC_A, 13))
        + record(frame(BCAST, MAC_A, 14)) + record(frame(BCAST, MAC_A, 1526))
        + record(frame(BCAST, MAC_A, 1527)) + record(frame(BCAST, MAC_A, 2100)),
    },
    "fuzz_stream": {
        "two_frames": b"\x00\x00" + stream(frame(BCAST, MAC_A)) + stream(frame(MAC_B, MAC_A, 1526)),
        "split_everywhere": b"\x07\x03" + stream(frame(MAC_A, MAC_B, 14))
        + stream(frame(MAC_B, MAC_A, 700)) + stream(frame(BCAST, MAC_B, 61)),
        # The longest record the stream allows is announced at the end, its
        # bytes cut short: a whole one would make this seed 64 kB, and the
        # fuzzer sizes every input it tries by its largest seed.
        "sizes": b"\x05\x09" + stream(b"") + stream(frame(BCAST, MAC_A, 13))
        + stream(frame(BCAST, MAC_A, 14)) + stream(frame(BCAST, MAC_A, 1527))
        + stream(bytes(4096)) + stream(frame(MAC_B, MAC_A)) + stream(bytes(64), 65535),
        "broken": b"\x01\x01" + stream(frame(BCAST, MAC_A)) + stream(b"\x00" * 8, 65536)
        + stream(frame(MAC_B, MAC_A)),
        "many": b"\x02\x05" + b"".join(stream(frame(BCAST, MAC_A, 60 + i % 7)) for i in range(100)),
        "partial_tail": b"\x03\x02" + stream(frame(BCAST, MAC_A)) + stream(frame(MAC_B, MAC_A))[:30],
        "empty": b"\x00\x00",
    },
    "fuzz_mgmt_request": {
        "show": mgmt("show"),
        "ports": mgmt("ports"),
        "fdb_all": mgmt("fdb"),
        "fdb_port": mgmt("fdb", port=2),
        "add_tap": mgmt("add_tap", arg=b"ktap1"),
        "add_stream": mgmt("add_stream", arg=b"/run/vm1.sock"),
        "add_dgram": mgmt("add_dgram", arg=b"/run/krix_switch/vm1.dgram"),
        "add_dgram_peer": mgmt("add_dgram", arg=b"/run/krix_switch/vm1.dgram\x00/run/vm1.sock"),
        "add_dgram_three_words": mgmt("add_dgram", arg=b"/a\x00/b\x00/c"),
        "max_learned": mgmt("max_learned", arg=b"256"),
        "max_learned_not_a_number": mgmt("max_learned", arg=b"12x"),
        "del_port": mgmt("del_port", port=3),
        "fdb_flush_port": mgmt("fdb_flush", port=1),
        "back_to_back": mgmt("show") + mgmt("fdb", port=1) + mgmt("add_tap", arg=b"t") + mgmt("ports"),
        "partial": mgmt("ports") + mgmt("add_tap", arg=b"ktap2")[:19],
        "bad_magic": mgmt("show", magic=0x4B524958),
        "version": mgmt("ports", version=mgmt_wire.VERSION - 1),
        "arg_too_long": mgmt("add_tap", arg=b"n" * 256),
        "arg_len_lies": mgmt("add_tap", arg=b"tap", arg_len=0xFFFFFFFF),
        "unknown": mgmt(99),
        "no_command": mgmt(0),
        "nul_in_name": mgmt("add_tap", arg=b"ta\x00p"),
        "del_without_port": mgmt("del_port"),
        "negative_port": mgmt("fdb", port=-5),
        "port_not_taken": mgmt("ports", port=1),
        "name_not_taken": mgmt("show", arg=b"x"),
        "empty": b"",
    },
    "fuzz_switch_ring": {
        "publish_take": pub(60) * 3 + b"\x03\x1f" + b"\x05" + pub(1526) + b"\x03\x00",
        "wrap": (pub(64) * 31 + b"\x03\x1f") * 40 + b"\x05",
        "lengths": pub(60) * 4 + poke_len(1, 5) + poke_len(2, 0xFFFFFFFF) + poke_len(3, 1527)
        + b"\x03\x1f",
        "garbage_head": pub(60) + poke(0, 0xFFFF0000) + b"\x03\x1f" + pub(60) + b"\x03\x1f",
        "garbage_tail": b"\x04\x03\x0a" + poke(4, 0x7FFFFFFF) + b"\x04\x03\x0a",
        "full": b"\x04\x1f\x64" * 65 + b"\x06\x05" + b"\x04\x1f\x64" + b"\x06\x07" * 200
        + b"\x04\x1f\x00",
        "armed_words": poke(2, 7) + poke(5, 0xFFFFFFFF) + b"\x04\x00\x00" + b"\x05" + poke(6, 1),
        "room": b"\x04\x1f\x64" * 65 + b"\x06\x07" * 10 + b"\x07" + struct.pack("<H", 1024)
        + poke(8, 0) + poke(7, 0xDEADBEEF) + b"\x06\x07" * 150 + b"\x07\x00\x00"
        + poke(4, 0x80000000) + b"\x07\xff\xff",
    },
    "fuzz_plug_reply": {
        "good": b"\x01" + reply(),
        "good_no_fd": b"\x00" + reply(),
        "refused": b"\x00" + reply(error=98, port=0),
        "refused_with_fd": b"\x01" + reply(error=16, port=0),
        "negative_error": b"\x01" + reply(error=-1),
        "bad_magic": b"\x01" + reply(magic=0),
        "many_fds": b"\x07" + reply(),
        "dgram_fd": b"\x09" + reply(),
        "pipe_fd": b"\x11" + reply(),
        "devnull_fd": b"\x19" + reply(),
        "hang_up": b"\x21" + reply(),
        "keep_open": b"\x41" + reply(),
        "short": b"\x01" + reply()[:5],
        "long": b"\x01" + reply() + b"\x00" * 8,
        "empty": b"\x01",
    },
}


# fuzz_bpf: capture requests whose programs are what tcpdump -ddd prints for
# a few expressions, programs the switch must refuse, and frames to run on.
BPF_PROGRAMS = {
    "all": "6 0 0 262144",
    "icmp_or_arp": "40 0 0 12;21 0 2 2048;48 0 0 23;21 1 2 1;21 0 1 2054;6 0 0 262144;6 0 0 0",
    "ether_host": "32 0 0 8;21 0 2 1;40 0 0 6;21 4 0 21076;32 0 0 2;21 0 3 1;40 0 0 0;"
    "21 0 1 21076;6 0 0 262144;6 0 0 0",
    "tcp_port": "40 0 0 12;21 0 6 34525;48 0 0 20;21 0 15 6;40 0 0 54;21 12 0 80;40 0 0 56;"
    "21 10 11 80;21 0 10 2048;48 0 0 23;21 0 8 6;40 0 0 20;69 6 0 8191;177 0 0 14;72 0 0 14;"
    "21 2 0 80;72 0 0 16;21 0 1 80;6 0 0 262144;6 0 0 0",
    "vlan_icmp": "40 0 0 12;21 2 0 33024;21 1 0 34984;21 0 8 37120;40 0 0 14;84 0 0 4095;"
    "21 0 5 10;40 0 0 16;21 0 3 2048;48 0 0 27;21 0 1 1;6 0 0 262144;6 0 0 0",
    "div_by_x": "40 0 0 12;21 0 10 2048;40 0 0 16;2 0 0 1;48 0 0 22;7 0 0 5;28 0 0 0;"
    "7 0 0 5;96 0 0 1;60 0 0 0;21 0 1 0;6 0 0 262144;6 0 0 0",
    "jump_past_end": "21 5 0 1;6 0 0 1",
    "no_return": "6 0 0 1;40 0 0 12",
    "div_by_zero": "52 0 0 0;6 0 0 1",
    "scratch_out": "2 0 0 16;6 0 0 1",
    "unknown_code": "255 0 0 0;6 0 0 1",
}


def bpf_prog(text):
    out = b""
    for insn in text.split(";"):
        code, jt, jf, k = (int(v) for v in insn.split())
        out += struct.pack("<HBBI", code, jt, jf, k)
    return out


def capture_request(prog, port=0, direction=3, snaplen=262144):
    return struct.pack("<iB3xII", port, direction, snaplen, len(prog) // 8) + prog


BPF_FRAMES = [frame(MAC_B, MAC_A), frame(BCAST, MAC_A, 1514), frame(MAC_B, MAC_A, 14), b""]
bpf_cases = {}
for name, text in BPF_PROGRAMS.items():
    frames = b"".join(record(f) for f in BPF_FRAMES)
    bpf_cases["request_" + name] = b"\x00" + record(capture_request(bpf_prog(text))) + frames
    bpf_cases["program_" + name] = b"\x01" + record(bpf_prog(text)) + frames
bpf_cases["request_bad_direction"] = b"\x00" + record(capture_request(bpf_prog("6 0 0 1"), direction=4))
bpf_cases["request_short"] = b"\x00" + record(capture_request(bpf_prog("6 0 0 1"))[:20])
SEEDS["fuzz_bpf"] = bpf_cases

# The management requests of capture, monitor, metrics and static addresses,
# and captures whose programs the switch must refuse.
ICMP_OR_ARP = bpf_prog(BPF_PROGRAMS["icmp_or_arp"])
SEEDS["fuzz_mgmt_request"].update({
    "capture_all": mgmt("capture", arg=capture_request(ICMP_OR_ARP)),
    "capture_port": mgmt("capture", port=3, arg=capture_request(ICMP_OR_ARP, port=3, direction=1)),
    "capture_port_differs": mgmt("capture", port=3, arg=capture_request(ICMP_OR_ARP, port=4)),
    "capture_refused_program": mgmt("capture", arg=capture_request(bpf_prog(BPF_PROGRAMS["jump_past_end"]))),
    "capture_no_return": mgmt("capture", arg=capture_request(bpf_prog(BPF_PROGRAMS["no_return"]))),
    "capture_longest": mgmt("capture", arg=capture_request(bpf_prog(";".join(["6 0 0 1"] * 4096)))),
    "capture_too_long": mgmt("capture", arg=capture_request(bpf_prog(";".join(["6 0 0 1"] * 4097)))),
    "capture_cut": mgmt("capture", arg=capture_request(ICMP_OR_ARP)[:-3]),
    "capture_then_show": mgmt("capture", arg=capture_request(ICMP_OR_ARP)) + mgmt("show"),
    "monitor": mgmt("monitor"),
    "monitor_with_port": mgmt("monitor", port=2),
    "metrics": mgmt("metrics"),
    "fdb_add": mgmt("fdb_add", port=2, arg=b"52:54:00:12:34:56"),
    "fdb_add_no_port": mgmt("fdb_add", arg=b"52:54:00:12:34:56"),
    "fdb_add_bad_mac": mgmt("fdb_add", port=2, arg=b"52:54:00:12:34"),
    "fdb_add_group": mgmt("fdb_add", port=2, arg=b"01:00:5e:00:00:01"),
    "fdb_del": mgmt("fdb_del", arg=b"52:54:00:12:34:56"),
    "fdb_del_dashes": mgmt("fdb_del", arg=b"52-54-00-12-34-56"),
    "fdb_flush_static": mgmt("fdb_flush", arg=b"static"),
    "fdb_flush_static_port": mgmt("fdb_flush", port=2, arg=b"static"),
    "fdb_flush_other_word": mgmt("fdb_flush", arg=b"learned"),
})


if __name__ == "__main__":
    sys.exit(seed_corpus_main(SEEDS, "make_seeds.py"))
