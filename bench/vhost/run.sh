#!/bin/bash
# The vhost-user benchmark, side by side in one run: two guests through
# krix_switch over vhost-user ports (the front ends of tests/vhost, each a
# process owning its guest memory and rings as QEMU does), over stream
# ports, and over libkrixplug plugs on shared memory; at 64 and 1500 bytes,
# the switch without and with busy polling. Unix sockets only, no root.
#
#   sender guest -- krix_switch -- receiver guest     (vhost, stream, plug)
#
# Usage (from anywhere): bash bench/vhost/run.sh
# Knobs: SECS per run (default 3), SIZES ("64 1500"), POLLS ("0 50"),
# BUILD (default build-bench).
# Results: bench/vhost/results/table.md (kept by git) and vhost_bench.txt.
set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
SECS=${SECS:-3}
SIZES=${SIZES:-64 1500}
POLLS=${POLLS:-0 50}
OUT=${OUT:-$HERE/results}

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKRIX_BENCH=ON -DKRIX_TESTS=ON >/dev/null || exit 1
cmake --build "$BUILD" -j"$(nproc)" --target krix_switch krixplug krix_vhost_bench >/dev/null || exit 1
mkdir -p "$OUT"
{
	uname -srm
	for poll in $POLLS; do
		if [ "$poll" != 0 ] && ! "$BUILD"/krix_switch --help | grep -q -- --busy-poll; then
			echo "this krix_switch has no --busy-poll: no run with $poll"
			continue
		fi
		# shellcheck disable=SC2086
		"$BUILD"/krix_vhost_bench -t "$SECS" -b "$poll" $SIZES || exit 1
	done
} | tee "$OUT"/vhost_bench.txt

# The table: every run, and vhost-user against the other two kinds.
awk '
/ bytes busy-poll / {
	kind = $1; size = $2; poll = $5; sub(":", "", poll)
	rate[kind, size, poll] = $10
	row[++n] = sprintf("| %s | %s | %s | %.0f | %.0f | %s | %s |", kind, size, poll, $7, $10,
		substr($12, 2), $16)
	key[size, poll] = 1
}
END {
	print "| kind | bytes | busy-poll µs | sent frames/s | delivered frames/s | lost | idle switch CPU |"
	print "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
	for (i = 1; i <= n; i++)
		print row[i]
	print ""
	print "| bytes | busy-poll µs | vhost-user / stream | vhost-user / plug |"
	print "| ---: | ---: | ---: | ---: |"
	for (k in key) {
		split(k, a, SUBSEP)
		v = rate["vhost", a[1], a[2]]; s = rate["stream", a[1], a[2]]; p = rate["plug", a[1], a[2]]
		printf "| %s | %s | %s | %s |\n", a[1], a[2], s ? sprintf("%.2f", v / s) : "NA",
			p ? sprintf("%.2f", v / p) : "NA"
	}
}' "$OUT"/vhost_bench.txt >"$OUT"/table.md
cat "$OUT"/table.md
