#!/bin/bash
# The switch benchmark, side by side in one run: two plugs through
# krix_switch on its shared-memory channel ("shm") and on its socket channel
# ("socket", a second switch with --no-shm), and the Linux bridge between two
# TAP devices ("bridge"), fed and drained the same way, in a private network
# namespace:
#
#   namespace krix_swb_<pid>
#     sender plug -- krix_switch -- receiver plug        (shm, socket)
#     generator -- tapin -- br0 -- tapout -- sink        (bridge)
#
# Usage (as root, from anywhere): bash bench/switch/run.sh [SIZE...]
# Knobs: SECS per size and configuration (default 2), BUILD (default
# build-bench). Prints one line per configuration and size, each with the
# load average at its end.
set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
SECS=${SECS:-2}
NS=krix_swb_$$

cleanup() {
	ip netns del "$NS" 2>/dev/null
}
trap cleanup EXIT

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build "$BUILD" -j2 --target krix_switch krixplug krix_switch_bench >/dev/null || exit 1

ip netns add "$NS" || exit 1
in_ns() { ip netns exec "$NS" "$@"; }
in_ns ip link add br0 type bridge || exit 1
for t in tapin tapout; do
	in_ns ip tuntap add dev "$t" mode tap || exit 1
	# No router solicitations or other chatter of the kernel's own.
	in_ns sysctl -qw "net.ipv6.conf.$t.disable_ipv6=1"
	in_ns ip link set "$t" master br0 up || exit 1
done
in_ns sysctl -qw net.ipv6.conf.br0.disable_ipv6=1
in_ns ip link set br0 up || exit 1
in_ns ip link set lo up
in_ns "$BUILD/krix_switch_bench" -t "$SECS" -b tapin:tapout "$@"
