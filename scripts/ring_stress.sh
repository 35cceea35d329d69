#!/usr/bin/env bash
# The long run of the shared-memory channel's stress test: two plugs on a
# real krix_switch move FRAMES frames (default 100 million) across both
# directions, in bursts and pauses at random, each receiving as the bridge
# does (a poll before every krix_recv); it fails on any frame lost,
# reordered, changed, or unannounced for longer than the poll timeout, and
# on any POLLIN without a frame. Unix sockets only; runs anywhere.
#
#   bash scripts/ring_stress.sh [FRAMES] [TIMEOUT_MS] [SWITCH_OPTION...]
#
# CTest runs the same program for a few seconds (plug.ring_stress).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-stress}
frames=${1:-100000000}
timeout_ms=${2:-1000}
shift $(($# > 2 ? 2 : $#))

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target krix_ring_stress krix_switch >/dev/null
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build"/krix_ring_stress $((frames / 2)) "$timeout_ms" "$@"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
