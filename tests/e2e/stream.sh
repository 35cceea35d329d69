#!/usr/bin/env bash
# A virtual machine's place on krix_switch: a scripted host on the stream
# socket of host 1 (stream_peer.py, which speaks the framing a QEMU guest
# does) reaches a TAP host across krix_vxlan and a host on the kernel's own
# VXLAN driver, and they reach it.
#
#   host 1                       host 2             host 3
#   stream peer 192.0.2.21       tap0 192.0.2.2     vx0 192.0.2.3
#     (<sw1>/stream)              krix_switch       (kernel, VNI 42)
#   tap0 192.0.2.1                krix_vxlan -I 42
#    krix_switch
#    krix_vxlan -I 42
#   u0 198.18.0.1                u0 198.18.0.2      u0 198.18.0.3
#    |                            |                  |
#    +---------------- br0 in the hub ---------------+
#               group 239.1.1.1, port 4879, ttl 1
#
# Usage: stream.sh BUILD_DIR
set -u
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
. "$(dirname "$0")"/lib.sh
kx_require ip ping python3

PEER=$KX_LIB_DIR/stream_peer.py

kx_hub_up
for i in 1 2 3; do kx_host_add "$i"; done
for i in 1 2; do
	kx_switch_up "$i" && kx_bridge_up "$i" || exit 1
done
kx_kernel_host_up 3 "$KX_VNI"

# The peer needs no namespace (it only opens a Unix socket) but runs in
# host 1's all the same, where a guest of host 1 would be.
kx_exec 1 python3 "$PEER" --connect "$KX_TMP/sw1/stream" --mac 02:00:00:00:00:21 \
	--ip 192.0.2.21 --serve 192.0.2.2 192.0.2.3 >"$KX_TMP/peer.log" 2>&1 &
kx_started
peer_pid=$!

# replied FROM: the peer's log shows an echo reply from 192.0.2.FROM.
replied() { kx_wait 20 grep -q "reply from 192.0.2.$1\$" "$KX_TMP/peer.log"; }

kx_test "switch 1 took the peer as a stream port, with its process ID" \
	kx_wait 10 grep -q "attached: stream pid $peer_pid " "$KX_TMP/switch1.log"
kx_test "stream peer -> TAP host 2 across krix_vxlan" replied 2
kx_test "stream peer -> kernel VXLAN host 3" replied 3
kx_test "TAP host 2 -> stream peer" kx_ping 2 21
kx_test "kernel VXLAN host 3 -> stream peer" kx_ping 3 21
kx_test "TAP host 1 -> stream peer on the same switch" kx_ping 1 21
cat "$KX_TMP/peer.log" | while read -r line; do kx_info "$line"; done

kx_stop "$peer_pid"
kx_test "the peer's port is freed when it leaves" \
	kx_wait 10 kx_port_detached "$KX_TMP/switch1.log" stream "$peer_pid" "peer closed"

kx_summary
