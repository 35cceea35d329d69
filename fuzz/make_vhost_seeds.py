#!/usr/bin/env python3
"""Writes the seed corpora of the two vhost-user harnesses,
corpus/fuzz_vhost_msg/<name> and corpus/fuzz_vhost_vq/<name>; their input
layouts are described at the top of fuzz_vhost_msg.cpp and
fuzz_vhost_vq.cpp. Run from anywhere:
    python3 fuzz/make_vhost_seeds.py
    python3 fuzz/make_vhost_seeds.py --check   exits 1 when a seed differs or is missing
"""
import struct
import sys

# The tests run the check in the source tree, where the imports below
# should leave no compiled copies behind.
sys.dont_write_bytecode = True
from seed_corpus import seed_corpus_main  # noqa: E402

# Requests and bits as the protocol numbers them.
GET_FEATURES, SET_FEATURES, SET_OWNER, RESET_OWNER, SET_MEM_TABLE = 1, 2, 3, 4, 5
SET_LOG_BASE = 6
SET_VRING_NUM, SET_VRING_ADDR, SET_VRING_BASE, GET_VRING_BASE = 8, 9, 10, 11
SET_VRING_KICK, SET_VRING_CALL, SET_VRING_ERR = 12, 13, 14
GET_PROTOCOL_FEATURES, SET_PROTOCOL_FEATURES, GET_QUEUE_NUM, SET_VRING_ENABLE = 15, 16, 17, 18
NEED_REPLY = 1 << 3
FEATURES = 1 << 32 | 1 << 15 | 1 << 29 | 1 << 28 | 1 << 30
NOFD = 1 << 8
F_NEXT, F_WRITE, F_INDIRECT = 1, 2, 4

# The message harness: one 64 KiB memfd as guest memory at guest address 0.
UVA = 0x7F0000000000


def msg(req, payload=b"", flags=1):
    return struct.pack("<III", req, flags, len(payload)) + payload


def u64(v):
    return struct.pack("<Q", v)


def state(index, num):
    return struct.pack("<II", index, num)


def mem_table(regions):
    body = struct.pack("<II", len(regions), 0)
    for gpa, size, uva, off in regions:
        body += struct.pack("<QQQQ", gpa, size, uva, off)
    return body


def ring_base(q):
    return q * 16384


def setup_ring(q, num=16, flags=1):
    base = UVA + ring_base(q)
    addr = struct.pack("<IIQQQQ", q, 0, base, base + 8192, base + 4096, 0)
    return (msg(SET_VRING_NUM, state(q, num), flags) + msg(SET_VRING_BASE, state(q, 0), flags) +
            msg(SET_VRING_ADDR, addr, flags) + msg(SET_VRING_KICK, u64(q), flags) +
            msg(SET_VRING_CALL, u64(q), flags) + msg(SET_VRING_ENABLE, state(q, 1), flags))


def handshake(flags=1 | NEED_REPLY, features=FEATURES):
    return (msg(GET_FEATURES) + msg(GET_PROTOCOL_FEATURES) + msg(SET_PROTOCOL_FEATURES, u64(1 << 3)) +
            msg(SET_OWNER, flags=flags) + msg(SET_FEATURES, u64(features), flags) +
            msg(SET_MEM_TABLE, mem_table([(0, 65536, UVA, 0)]), flags) +
            setup_ring(0, flags=flags) + setup_ring(1, flags=flags))


def record(kind, body):
    data = bytes([kind]) + body
    return struct.pack("<H", len(data)) + data


def stream(data, piece=400):
    return b"".join(record(0, data[i:i + piece]) for i in range(0, len(data), piece))


def guest_write(off, data):
    return record(1, struct.pack("<H", off) + data)


def desc(addr, length, flags=0, nxt=0):
    return struct.pack("<QIHH", addr, length, flags, nxt)


def frame(length=60):
    return (b"\x02" * 6 + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00" +
            bytes(i * 7 & 0xFF for i in range(length)))[:length]


def guest_traffic():
    """A frame in transmit slot 0 and a buffer in receive slot 0."""
    tx, rx = ring_base(1), ring_base(0)
    return (guest_write(32768, bytes(12) + frame()) +
            guest_write(tx, desc(32768, 72)) + guest_write(tx + 4096, struct.pack("<HHH", 0, 1, 0)) +
            guest_write(rx, desc(40000, 2048, F_WRITE)) +
            guest_write(rx + 4096, struct.pack("<HHH", 0, 1, 0)) + record(2, b"\x01"))


MSG_SEEDS = {
    "handshake": stream(handshake()),
    "handshake_traffic": stream(handshake()) + guest_traffic(),
    "handshake_no_acks": stream(handshake(flags=1)) + guest_traffic(),
    "byte_by_byte": stream(handshake()[:120], piece=1),
    "traffic_then_stop": stream(handshake()) + guest_traffic() +
    stream(msg(GET_VRING_BASE, state(1, 0)) + msg(GET_VRING_BASE, state(0, 0))),
    "remap": stream(handshake()) + stream(msg(SET_MEM_TABLE, mem_table([(0, 32768, UVA, 0), (32768, 32768, UVA + 32768, 32768)]), 9)) + guest_traffic(),
    "remap_hole": stream(handshake()) + stream(msg(SET_MEM_TABLE, mem_table([(0, 32768, UVA, 0), (65536, 32768, UVA + 32768, 32768)]), 9)) + guest_traffic(),
    "reset_owner": stream(handshake() + msg(RESET_OWNER)) + guest_traffic(),
    "no_fd_rings": stream(msg(SET_VRING_KICK, u64(1 | NOFD)) + msg(SET_VRING_CALL, u64(NOFD), 9)),
    "log_base": stream(msg(SET_LOG_BASE, u64(4096) + u64(0), 9)),
    "queue_num": stream(msg(GET_QUEUE_NUM)),
    "unknown": stream(msg(77, u64(1), 9)),
    "bad_version": stream(msg(GET_FEATURES, flags=2)),
    "reply_flag": stream(msg(GET_FEATURES, flags=5)),
    "too_long": stream(struct.pack("<III", SET_FEATURES, 1, 4096)),
    "short_payload": stream(msg(SET_VRING_ADDR, bytes(16))),
    "no_regions": stream(msg(SET_MEM_TABLE, mem_table([]))),
    "nine_regions": stream(msg(SET_MEM_TABLE, struct.pack("<II", 9, 0) + bytes(32 * 8))),
    "region_past_file": stream(msg(SET_MEM_TABLE, mem_table([(0, 1 << 20, UVA, 0)]), 9)),
    "ring_outside": stream(handshake()[:0] + msg(SET_MEM_TABLE, mem_table([(0, 65536, UVA, 0)])) +
                           msg(SET_VRING_NUM, state(0, 32768)) +
                           msg(SET_VRING_ADDR, struct.pack("<IIQQQQ", 0, 0, UVA, UVA + 8192, UVA + 4096, 0), 9)),
    "legacy_features": stream(msg(SET_FEATURES, u64(1 << 15), 9)),
}

# The walker harness: rings at the start of region 0 (guest 0x10000), a
# second region at guest 0x200000.
GPA0, GPA1 = 0x10000, 0x200000
BUF = GPA0 + 12288
IND = GPA0 + 16384


def vq_setup(size_log=4, event=True, indirect=True, mergeable=True, two=True):
    return bytes([size_log | event << 4 | indirect << 5 | mergeable << 6 | two << 7])


def op_desc(i, addr, length, flags=0, nxt=0):
    return bytes([1, i]) + desc(addr, length, flags, nxt)


def op_avail(head):
    return bytes([2]) + struct.pack("<H", head)


def op_write(off, data):
    out = b""
    for i in range(0, len(data), 255):
        part = data[i:i + 255]
        out += bytes([8]) + struct.pack("<HB", off + i, len(part)) + part
    return out


POP, PUBLISH = bytes([3]), bytes([5])


def op_push(length):
    return bytes([4]) + struct.pack("<H", length)


TX_FRAME = op_write(BUF - GPA0, bytes(12) + frame(60))
VQ_SEEDS = {
    "tx_flat": vq_setup() + TX_FRAME + op_desc(0, BUF, 72) + op_avail(0) + POP + PUBLISH,
    "tx_chain": vq_setup() + TX_FRAME + op_desc(0, BUF, 12, F_NEXT, 1) + op_desc(1, BUF + 12, 60) +
    op_avail(0) + POP + PUBLISH,
    "tx_indirect": vq_setup() + TX_FRAME +
    op_write(IND - GPA0, desc(BUF, 12, F_NEXT, 1) + desc(BUF + 12, 60)) +
    op_desc(0, IND, 32, F_INDIRECT) + op_avail(0) + POP + PUBLISH,
    "tx_second_region": vq_setup() + op_write(32768 + 100, bytes(12) + frame(60)) +
    op_desc(0, GPA1 + 100, 72) + op_avail(0) + POP + PUBLISH,
    "tx_loop": vq_setup() + op_desc(0, BUF, 12, F_NEXT, 0) + op_avail(0) + POP,
    "tx_too_short": vq_setup() + op_desc(0, BUF, 20) + op_avail(0) + POP + PUBLISH,
    "avail_jump": vq_setup() + bytes([7]) + struct.pack("<H", 100) + POP,
    "rx_one": vq_setup(mergeable=False) + op_desc(0, BUF, 2048, F_WRITE) + op_avail(0) + op_push(60) +
    PUBLISH,
    "rx_small": vq_setup(mergeable=False) + op_desc(0, BUF, 20, F_WRITE) + op_avail(0) + op_push(60) +
    PUBLISH,
    "rx_merge": vq_setup() + b"".join(op_desc(i, BUF + 512 * i, 512, F_WRITE) for i in range(4)) +
    b"".join(op_avail(i) for i in range(4)) + op_push(1514) + PUBLISH,
    "rx_merge_short": vq_setup() + op_desc(0, BUF, 512, F_WRITE) + op_avail(0) + op_push(1514) + PUBLISH,
    "rx_empty": vq_setup() + op_push(60) + PUBLISH,
    "kicks": vq_setup(event=False) + bytes([6, 0, 6, 1]) + TX_FRAME + op_desc(0, BUF, 72) + op_avail(0) +
    bytes([6, 1]) + POP + PUBLISH,
    "event_idx": vq_setup() + TX_FRAME + op_desc(0, BUF, 72) + op_avail(0) + op_avail(0) + POP + POP +
    PUBLISH + bytes([0]) + struct.pack("<HH", 4096 + 4 + 2 * 16, 1) + op_avail(0) + POP + PUBLISH,
    "ring_of_one": vq_setup(size_log=0) + TX_FRAME + op_desc(0, BUF, 72) + op_avail(0) + POP + PUBLISH +
    op_avail(0) + POP + PUBLISH,
}


sys.exit(seed_corpus_main({"fuzz_vhost_msg": MSG_SEEDS, "fuzz_vhost_vq": VQ_SEEDS},
                          "make_vhost_seeds.py"))
