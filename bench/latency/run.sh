#!/bin/bash
# The latency benchmark: round trips (ping and UDP) through krix_switch (and
# krix_vxlan) against the kernel's own path, side by side in one run, with
# the machine's floor (two processes over a socketpair) beside them.
#
# (a) local, in namespaces 11 (the switches), 12 and 13 (the ends):
#
#   ns 12                      ns 11                          ns 13
#   ta 192.0.2.12 ------- krix_switch ------- ta 192.0.2.13   (TAP to TAP)
#   v0 198.18.1.12 ----- br0 (Linux) ------ v0 198.18.1.13   (veth to veth)
#
#   The switch makes both TAP devices in ns 11; they are then moved to
#   the ends, where the switch's descriptors still serve them.
#
# (b) host to host, every host on the hub's bridge (underlay 198.18.0.I):
#
#   host 1                     host 2       host 3                  host 4
#   tap0 192.0.2.1             tap0 .2      k0 192.0.2.3            k0 .4
#    krix_switch                ...          | veth                  ...
#    krix_vxlan VNI 42                      brk (Linux) + vx0 (kernel VXLAN, VNI 43)
#   u0 198.18.0.1              u0 .2        u0 198.18.0.3           u0 .4
#    +------------------------- br0 in the hub -------------------------+
#
#   The kernel hosts use a group and VNI of their own, so that neither
#   pair sees the other's floods.
#
# Three probes per path: ping, one echo request every INTERVAL, which
# finds every program on the way asleep (ping takes the time of the answer
# when the kernel receives it, so its own wakeup is not counted); ping
# back to back (-A: the next request as soon as the answer is in), which
# finds a busy-polling switch still polling; and UDP datagrams to an echo
# server, back to back as well, timed from user space to user space. The
# floor is two processes passing a byte over a socketpair, spaced like the
# pings and back to back.
#
# Every krix row is run once per --busy-poll value (when krix_switch has
# the option), with fresh switches and bridges. Wakeups per round trip are
# the voluntary context switches of the krix processes during a probe
# divided by its round trips; idle CPU is the time they run in the IDLE_SECS
# after both probes, per second.
#
# Usage (as root, from anywhere): bash bench/latency/run.sh
# Knobs: REPS runs of every path (default 3), pooled for the
# percentiles; per run COUNT pings (default 1000) INTERVAL apart (default
# 0.002 s) and as many back to back, and UDP_COUNT datagrams (default
# 5000); BUSY_POLL values (default "0 50"); CASES (default "a b");
# IDLE_SECS (default 10, 0: not measured; first run only); BUILD
# (default build-bench); PIN_CPU, a CPU on which the floor and every
# process of case (a) then run, the switch, the echo server and the
# probes (use it with CASES=a): it shows what the wakeups across CPUs
# cost, which the kernel's path does not have.
# Prints the table and keeps it in bench/latency/results/table.md.
set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
OUT=${OUT:-$HERE/results}
REPS=${REPS:-3}
COUNT=${COUNT:-1000}
INTERVAL=${INTERVAL:-0.002}
BUSY_POLL=${BUSY_POLL:-0 50}
CASES=${CASES:-a b}
PIN=()
[ -z "${PIN_CPU:-}" ] || PIN=(taskset -c "$PIN_CPU")
UDP_COUNT=${UDP_COUNT:-5000}
IDLE_SECS=${IDLE_SECS:-10}
GAP_US=$(awk -v s="$INTERVAL" 'BEGIN { printf "%d", s * 1e6 }')
ECHO_PORT=7999

say() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }

say "building Release in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DKRIX_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build "$BUILD" -j2 --target krix_switch krix_vxlan krixplug krix_latency_rtt >/dev/null || exit 1

source "$ROOT"/tests/e2e/lib.sh
kx_require ping

# Values of --busy-poll that the switch can be given; 0 is always its
# default, so it runs without the option.
if ! "$BUILD"/krix_switch --help | grep -q -- --busy-poll; then
	[ "$BUSY_POLL" = 0 ] || say "krix_switch has no --busy-poll: measuring busy-poll 0 only"
	BUSY_POLL=0
fi
busy_args() { [ "$1" = 0 ] || echo "--busy-poll $1"; }

# Every row of the table pools its round trips over the REPS runs in a
# file of its own (microseconds, one a line) and sums what the runs
# counted. A row is "case|path|busy-poll|probe".
ROWS=()
declare -A ROW_FILE=() ROW_TRIPS=() ROW_LOST=() ROW_WAKE=() ROW_IDLE=()
mkdir -p "$KX_TMP/rows"

# row_file ROW: the file of ROW's round trips, the row made on first use.
row_file()
{
	if [ -z "${ROW_FILE[$1]:-}" ]; then
		ROWS+=("$1")
		ROW_FILE[$1]=$KX_TMP/rows/${#ROWS[@]}.us
		ROW_TRIPS[$1]=0 ROW_LOST[$1]=0 ROW_WAKE[$1]=-
	fi
}

# row_add ROW COUNT LOST [SWITCHES]: the counts of one run of ROW.
row_add()
{
	ROW_TRIPS[$1]=$((ROW_TRIPS[$1] + $2))
	ROW_LOST[$1]=$((ROW_LOST[$1] + $3))
	[ $# -lt 4 ] || ROW_WAKE[$1]=$((${ROW_WAKE[$1]/#-/0} + $4))
}

# voluntary PID...: the voluntary context switches of the processes, summed.
voluntary()
{
	local pid sum=0 n
	for pid in "$@"; do
		n=$(awk '/^voluntary_ctxt_switches/ { print $2 }' /proc/"$pid"/status) || return 1
		sum=$((sum + n))
	done
	echo "$sum"
}

# cpu_ns PID...: the time the processes have run on a CPU, in nanoseconds
# (the scheduler's own count, finer than the clock ticks of utime+stime).
cpu_ns()
{
	local pid sum=0 ns
	for pid in "$@"; do
		read -r ns _ </proc/"$pid"/schedstat || return 1
		sum=$((sum + ns))
	done
	echo "$sum"
}

# probe_ping NS ADDR FILE: COUNT pings, INTERVAL apart, after a warm-up
# that fills the neighbour and forwarding tables; their times go to FILE,
# "count lost" to the output.
probe_ping()
{
	local times=$KX_TMP/ping.us
	ip netns exec "$1" ping -n -q -c 5 -i 0.05 -W 1 "$2" >/dev/null ||
		{ say "no answer from $2"; return 1; }
	ip netns exec "$1" "${PIN[@]}" ping -n -c "$COUNT" -i "$INTERVAL" -W 1 "$2" |
		sed -n 's/.* time=\([0-9.]*\) ms$/\1/p' | awk '{ print $1 * 1000 }' >"$times"
	cat "$times" >>"$3"
	echo "$COUNT $((COUNT - $(wc -l <"$times")))"
}

# probe_ping_bb NS ADDR FILE: COUNT pings back to back, as probe_ping.
probe_ping_bb()
{
	local times=$KX_TMP/ping.us
	ip netns exec "$1" "${PIN[@]}" ping -n -c "$COUNT" -A -W 1 "$2" |
		sed -n 's/.* time=\([0-9.]*\) ms$/\1/p' | awk '{ print $1 * 1000 }' >"$times"
	cat "$times" >>"$3"
	echo "$COUNT $((COUNT - $(wc -l <"$times")))"
}

# probe_udp NS ADDR FILE: UDP_COUNT datagrams to the echo server at ADDR,
# each sent as soon as the answer to the one before is in.
probe_udp()
{
	ip netns exec "$1" "${PIN[@]}" "$BUILD"/krix_latency_rtt udp "$2" "$ECHO_PORT" -n "$UDP_COUNT" -i 0 -o "$3" |
		tr '=' ' ' | awk '{ print $2, $4 }'
}

# measure CASE PATH BUSY NS ADDR PID...: one run of each probe from
# namespace NS to ADDR, with the wakeups of the PIDs during the probe
# and, in the first run, their CPU time while idle once both probes are
# done (none of it for the kernel's path, which has no process of its
# own).
measure()
{
	local case=$1 path=$2 busy=$3 ns=$4 addr=$5 probe row count lost before=0 switches=()
	local cpu0 cpu1
	shift 5
	for probe in ping ping_bb udp; do
		row="$case|$path|$busy|$probe"
		row_file "$row"
		say "run $rep/$REPS, $case: $path, busy-poll $busy: $probe"
		[ $# -eq 0 ] || before=$(voluntary "$@")
		read -r count lost < <(probe_$probe "$ns" "$addr" "${ROW_FILE[$row]}")
		[ -n "$lost" ] || return 1
		[ $# -eq 0 ] || switches=($(($(voluntary "$@") - before)))
		row_add "$row" "$count" "$lost" "${switches[@]}"
	done
	if [ $# -gt 0 ] && [ "$IDLE_SECS" -gt 0 ] && [ "$rep" = 1 ]; then
		cpu0=$(cpu_ns "$@")
		sleep "$IDLE_SECS"
		cpu1=$(cpu_ns "$@")
		ROW_IDLE[$case|$path|$busy]=$(awk -v t=$((cpu1 - cpu0)) -v s="$IDLE_SECS" \
			'BEGIN { printf "%.1f", t / 1000 / s }')
	fi
}

# run_floor: one run of the socketpair, spaced like the pings and back to back.
run_floor()
{
	local gap probe row n count lost wakeups
	for gap in $GAP_US 0; do
		probe=ping n=$COUNT
		[ "$gap" = 0 ] && probe=udp n=$UDP_COUNT
		row="floor|socketpair, two processes|-|$probe"
		row_file "$row"
		say "run $rep/$REPS, floor: socketpair, ${gap} µs apart"
		read -r count lost wakeups < <("${PIN[@]}" "$BUILD"/krix_latency_rtt pair -n "$n" -i "$gap" \
			-o "${ROW_FILE[$row]}" | tr '=' ' ' | awk '{ print $2, $4, $10 }')
		row_add "$row" "$count" "$lost" "$(awk -v w="$wakeups" -v n="$count" 'BEGIN { printf "%d", w * n }')"
	done
}

# echo_up I: the UDP echo server in namespace I.
echo_up()
{
	kx_exec "$1" "${PIN[@]}" "$BUILD"/krix_latency_rtt echo "$ECHO_PORT" &
	kx_started
}

# --- (a) local: namespaces 11, 12, 13 -------------------------------------
for i in 11 12 13; do kx_ns_add "$i" || exit 1; done
NS_SW=$(kx_ns 11)
ip -n "$NS_SW" link add br0 type bridge
ip -n "$NS_SW" link set br0 up
for i in 12 13; do
	ip link add v0 netns "$(kx_ns "$i")" type veth peer name b"$i" netns "$NS_SW"
	ip -n "$NS_SW" link set b"$i" master br0 up
	ip -n "$(kx_ns "$i")" addr add 198.18.1."$i"/24 dev v0
	ip -n "$(kx_ns "$i")" link set v0 up
done
echo_up 13

# local_switch_up BUSY: krix_switch in ns 11 with TAP devices ta12 and ta13,
# moved to namespaces 12 and 13 as "ta" with 192.0.2.12 and .13.
local_switch_up()
{
	local i
	kx_exec 11 "${PIN[@]}" "$BUILD"/krix_switch -s "$KX_TMP/swa" -t ta12 -t ta13 $(busy_args "$1") \
		>"$KX_TMP/swa.log" 2>&1 &
	kx_started swa
	kx_wait 10 test -S "$KX_TMP/swa/ctl" || { cat "$KX_TMP/swa.log"; return 1; }
	for i in 12 13; do
		kx_wait 10 ip -n "$NS_SW" link show ta"$i" || return 1
		ip -n "$NS_SW" link set ta"$i" netns "$(kx_ns "$i")" || return 1
		ip -n "$(kx_ns "$i")" link set ta"$i" name ta
		ip -n "$(kx_ns "$i")" addr add 192.0.2."$i"/24 dev ta
		ip -n "$(kx_ns "$i")" link set ta up
	done
}

# --- (b) host to host: the hub and hosts 1 to 4 ---------------------------
kx_hub_up
for i in 1 2 3 4; do kx_host_add "$i" || exit 1; done
for i in 3 4; do
	ns=$(kx_ns "$i")
	ip -n "$ns" link add vx0 type vxlan id $((KX_VNI + 1)) group 239.1.1.2 dstport "$KX_PORT" dev u0 ttl 1
	ip -n "$ns" link add brk type bridge
	ip link add k0 netns "$ns" mtu 1450 type veth peer name k1 netns "$ns" mtu 1450
	ip -n "$ns" link set vx0 master brk up
	ip -n "$ns" link set k1 master brk up
	ip -n "$ns" link set brk up
	ip -n "$ns" addr add 192.0.2."$i"/24 dev k0
	ip -n "$ns" link set k0 up
done
echo_up 2
echo_up 4

# --- the runs ----------------------------------------------------------------
# Every path once per run, so that a change in the machine's load during
# the benchmark touches them all alike.
for rep in $(seq "$REPS"); do
	run_floor || exit 1
	case " $CASES " in *" a "*)
	measure a "Linux bridge, veth to veth" - "$(kx_ns 12)" 198.18.1.13 || exit 1
	for busy in $BUSY_POLL; do
		local_switch_up "$busy" || { say "the local switch did not start"; exit 1; }
		measure a "krix_switch, TAP to TAP" "$busy" "$(kx_ns 12)" 192.0.2.13 "${KX_PID[swa]}" || exit 1
		kx_stop "${KX_PID[swa]}"
	done
	esac
	case " $CASES " in *" b "*) ;; *) continue ;; esac
	measure b "kernel: veth, bridge, VXLAN" - "$(kx_ns 3)" 192.0.2.4 || exit 1
	for busy in $BUSY_POLL; do
		for i in 1 2; do
			kx_switch_up "$i" $(busy_args "$busy") && kx_bridge_up "$i" quiet ||
				{ say "host $i did not start"; exit 1; }
		done
		measure b "krix_switch + krix_vxlan" "$busy" "$(kx_ns 1)" 192.0.2.2 \
			"${KX_PID[switch1]}" "${KX_PID[bridge1]}" "${KX_PID[switch2]}" "${KX_PID[bridge2]}" ||
			exit 1
		for p in bridge1 bridge2 switch1 switch2; do kx_stop "${KX_PID[$p]}"; done
	done
done

# --- the table ---------------------------------------------------------------
# One line per row: case, path, busy-poll, probe, p50, p99, lost, wakeups
# per round trip, idle CPU; a share q of the round trips lies below sample
# floor(q * count).
for row in "${ROWS[@]}"; do
	IFS='|' read -r case path busy probe <<<"$row"
	read -r p50 p99 < <(sort -g "${ROW_FILE[$row]}" | awk '{ v[NR - 1] = $1 }
		END { if (NR == 0) print "- -"
		      else printf "%.1f %.1f\n", v[int(0.5 * NR)], v[int(0.99 * NR)] }')
	wakeups=-
	[ "${ROW_WAKE[$row]}" = - ] ||
		wakeups=$(awk -v w="${ROW_WAKE[$row]}" -v n="${ROW_TRIPS[$row]}" 'BEGIN { printf "%.2f", w / n }')
	printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$case" "$path" "$busy" "$probe" "$p50" "$p99" \
		"${ROW_LOST[$row]}" "$wakeups" "${ROW_IDLE[$case|$path|$busy]:--}"
done >"$KX_TMP/rows.tsv"

# One block per probe: the floor, then each case with the kernel's path
# first; every row against the kernel's path of its case and probe, and
# against the floor of its probe.
mkdir -p "$OUT"
{
	echo "bench/latency/run.sh, REPS=$REPS COUNT=$COUNT INTERVAL=$INTERVAL UDP_COUNT=$UDP_COUNT," \
		"commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
		"$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) CPUs," \
		"load average $(cut -d' ' -f1-3 /proc/loadavg)${PIN_CPU:+, pinned to CPU $PIN_CPU}"
	echo
	awk -F'\t' -v gap="$GAP_US" '
		{ row[NR] = $0
		  if ($1 == "floor") floor[$4] = floor[$4 == "udp" ? "ping_bb" : $4] = $5
		  else if ($3 == "-") { ref50[$1, $4] = $5; ref99[$1, $4] = $6 } }
		function ratio(a, b) { return (a == "-" || b == "" || b == 0) ? "-" : sprintf("%.2f", a / b) }
		function show(probe, c, kernel,   i, f) {
			for (i = 1; i <= NR; i++) {
				split(row[i], f, "\t")
				if (f[4] != probe || f[1] != c || (f[3] == "-") != kernel)
					continue
				printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
					label[f[4]],
					f[1], f[2], f[3], f[5], f[6], ratio(f[5], ref50[f[1], f[4]]),
					ratio(f[6], ref99[f[1], f[4]]), ratio(f[5], floor[f[4]]), f[8], f[9], f[7]
			}
		}
		END {
			print "| probe | case | path | busy-poll µs | p50 µs | p99 µs | p50 / kernel | p99 / kernel | p50 / floor | wakeups per round trip | idle CPU after, µs/s | lost |"
			print "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
			label["ping"] = "ping, " gap " µs apart"
			label["ping_bb"] = "ping, back to back"
			label["udp"] = "UDP, back to back"
			split("ping ping_bb udp", probes, " ")
			split("floor a b", cases, " ")
			for (p = 1; p <= 3; p++)
				for (c = 1; c <= 3; c++) {
					show(probes[p], cases[c], 1)
					show(probes[p], cases[c], 0)
				}
		}' "$KX_TMP/rows.tsv"
} | tee "$OUT/table.md"
