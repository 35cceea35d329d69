#!/bin/bash
# The scale benchmark: the many-hosts scenario (tests/e2e/many_hosts.sh)
# with N = 8, 16 and 32 krix hosts plus two kernel hosts on one segment, in
# private namespaces, measuring the bridges as it goes: set-up and all-pairs
# times, datagrams per broadcast, each bridge's memory and CPU while idle and
# during an ARP storm (every host asks for every other at once).
#
# Usage (as root, from anywhere): bash bench/scale/run.sh
# Knobs: SIZES (default "8 16 32"), REPS (runs per size, default 3, taken in
# turns), IDLE (seconds of the idle measurement, default 10), BUILD (default
# build-bench, a Release tree).
# Results: bench/scale/results/{table.md,summary.tsv,raw.tsv,scale.svg,...}

set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
OUT=${OUT:-$HERE/results}
SIZES=${SIZES:-8 16 32}
REPS=${REPS:-3}
IDLE=${IDLE:-10}

say() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }

if [ "$(id -u)" -ne 0 ]; then
	echo "run.sh: must run as root (it makes network namespaces)" >&2
	exit 1
fi
say "building Release in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build "$BUILD" -j2 --target krix_vxlan krix_switch krixplug >/dev/null || exit 1

mkdir -p "$OUT"
rm -f "$OUT"/figures.*.tsv "$OUT"/log.*.txt
{
	echo "date	$(date -u '+%Y-%m-%d %H:%M UTC')"
	echo "cpu	$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
	echo "nproc	$(nproc)"
	echo "kernel	$(uname -r)"
	echo "commit	$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null)"
	echo "reps	$REPS"
	echo "idle	$IDLE"
	echo "gc_thresh	$(cat /proc/sys/net/ipv4/neigh/default/gc_thresh{1,2,3} | paste -sd' ')"
	echo "load_before	$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$OUT/machine.tsv"

status=0
for rep in $(seq "$REPS"); do
	for n in $SIZES; do
		say "rep $rep of $REPS, N = $n"
		KX_SCALE_FIGURES=$OUT/figures.$n.$rep.tsv KX_SCALE_IDLE=$IDLE \
			bash "$ROOT"/tests/e2e/many_hosts.sh "$BUILD" "$n" >"$OUT/log.$n.$rep.txt" 2>&1 ||
			{ say "N = $n failed, see $OUT/log.$n.$rep.txt"; status=1; }
	done
done
echo "load_after	$(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/machine.tsv"

python3 "$HERE"/report.py "$OUT" || exit 1
say "results in $OUT (table.md, scale.svg)"
exit $status
