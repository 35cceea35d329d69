#!/usr/bin/env bash
# Many hosts on one segment: N krix hosts and two hosts on the kernel's own
# VXLAN driver share one group. Every ordered pair pings; one ARP broadcast
# leaves its host as one datagram and reaches every other endpoint once;
# learned unicast stays between its two endpoints; three switches are
# killed, their bridges end with status 0 and the survivors still all ping.
#
#   host 1        host 2   ...  host N        host N+1      host N+2
#   tap0 .1       tap0 .2       tap0 .N       vx0 .N+1      vx0 .N+2   192.0.2.0/24
#    krix_switch   krix_switch   krix_switch  (kernel VXLAN) (kernel VXLAN)
#    krix_vxlan    krix_vxlan    krix_vxlan
#   u0 .1         u0 .2         u0 .N         u0 .N+1       u0 .N+2    198.18.0.0/24
#    |             |             |             |             |
#    +-------------+---- br0 in the hub (captured) ----------+
#                  group 239.1.1.1, port 4879, ttl 1
#
# The kernel's neighbour table is one for every namespace on the machine,
# with a hard limit of 1,024 entries by default, and an all-pairs matrix of
# 34 hosts needs more than that on the underlay and the overlay alike. Past
# the limit the kernel silently drops datagrams to new destinations, so every
# host gets permanent entries for every other host's underlay and overlay
# address and for the group: permanent entries do not count against the
# limit, and other tests that fill the table cannot break this one.
#
# With permanent entries nobody resolves addresses, and a bridge learns its
# own host's MAC address only from frames that host sends. Every host
# therefore announces itself (a gratuitous ARP request) before a round of
# pings, as a host that has just come up would.
#
# Usage: many_hosts.sh BUILD_DIR [N]   (N krix hosts, 4 to 200; default 8)
# KX_SCALE_BATCH: hosts that ping at once (default 8), each to all others.
# KX_SCALE_FIGURES=FILE: also measure the bridges (memory, CPU while idle
# and during an ARP storm) and write every figure to FILE as "name<TAB>value"
# lines; bench/scale/run.sh sets it.
set -u
BUILD=$(cd "${1:?usage: $0 BUILD_DIR [N]}" && pwd)
N=${2:-8}
case $N in
'' | *[!0-9]*) echo "many_hosts.sh: N must be a number" >&2; exit 1 ;;
esac
if [ "$N" -lt 4 ] || [ "$N" -gt 200 ]; then
	echo "many_hosts.sh: N must be between 4 and 200" >&2
	exit 1
fi
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE"/lib.sh
kx_require ip ping python3 tcpdump

M=$((N + 2))
BATCH=${KX_SCALE_BATCH:-8}
FIGURES=${KX_SCALE_FIGURES:-}
TOOL=$HERE/many_hosts.py
# An overlay address that no host holds: an ARP request for it is answered
# by nobody, so the broadcast is the only datagram it causes.
NOBODY=192.0.2.250

now() { date +%s.%N; }
elapsed() { echo "$(now) $1" | awk '{ printf "%.2f", $1 - $2 }'; }
figure() { [ -z "$FIGURES" ] || printf '%s\t%s\n' "$1" "$2" >>"$FIGURES"; }
krix() { [ "$1" -le "$N" ]; }
overlay_dev() { if krix "$1"; then echo tap0; else echo vx0; fi; }
host_arg() { echo "$(kx_ns "$1"),$(overlay_dev "$1"),192.0.2.$1"; }

# group_mac: the Ethernet address that IPv4 multicast maps the group to.
group_mac()
{
	echo "$KX_GROUP" | awk -F. '{ printf "01:00:5e:%02x:%02x:%02x", $2 % 128, $3, $4 }'
}

# neighbours_pinned: every host gets permanent neighbour entries for the
# group, for the address of IGMPv3 reports (224.0.0.22), and for every other
# host's underlay and overlay address.
neighbours_pinned()
{
	local i j umac=() omac=() gmac
	gmac=$(group_mac)
	for i in $(seq "$M"); do
		umac[i]=$(kx_mac "$i" u0)
		omac[i]=$(kx_mac "$i" "$(overlay_dev "$i")")
	done
	for i in $(seq "$M"); do
		{
			echo "neigh replace $KX_GROUP lladdr $gmac dev u0 nud permanent"
			echo "neigh replace 224.0.0.22 lladdr 01:00:5e:00:00:16 dev u0 nud permanent"
			for j in $(seq "$M"); do
				[ "$i" = "$j" ] && continue
				echo "neigh replace 198.18.0.$j lladdr ${umac[j]} dev u0 nud permanent"
				echo "neigh replace 192.0.2.$j lladdr ${omac[j]} dev $(overlay_dev "$i") nud permanent"
			done
		} | ip -n "$(kx_ns "$i")" -batch - || return 1
	done
}

# announce HOST...: each host sends one gratuitous ARP request.
announce()
{
	local i args=()
	for i in "$@"; do args+=("$(host_arg "$i")"); done
	python3 "$TOOL" arp self "${args[@]}" >/dev/null
}

# udp_counters: one line per host: "I InDatagrams OutDatagrams RcvbufErrors".
udp_counters()
{
	local i namespaces=()
	for i in $(seq "$M"); do namespaces+=("$(kx_ns "$i")"); done
	python3 "$TOOL" udp "${namespaces[@]}" | awk '{ print NR, $0 }'
}

# counter_deltas BEFORE AFTER: "I in out drops" per host, AFTER less BEFORE.
counter_deltas()
{
	paste -d' ' <(echo "$1") <(echo "$2") | awk '{ print $1, $6 - $2, $7 - $3, $8 - $4 }'
}

# pings_from I HOST...: host I pings every other given host at once and
# prints "I J" for each J that did not answer.
pings_from()
{
	local i=$1
	shift
	ip netns exec "$(kx_ns "$i")" sh -c '
		i=$1 count=$2 wait=$3; shift 3
		for j; do
			[ "$j" = "$i" ] && continue
			{ ping -q -n -c "$count" -i 0.2 -W "$wait" 192.0.2."$j" >/dev/null 2>&1 ||
				echo "$i $j"; } &
		done
		wait' sh "$i" "${PING_COUNT:-2}" "${PING_WAIT:-2}" "$@"
}

# ping_matrix HOST...: every ordered pair of the given hosts pings, BATCH
# sources at a time. A pair that fails is tried once more, with more
# patience, so that a loaded machine does not fail the test; pairs that
# fail twice are printed and make it fail. Sets MATRIX_SECS.
ping_matrix()
{
	local start failed again i n=0 pids=() out=$KX_TMP/matrix
	start=$(now)
	announce "$@"
	: >"$out"
	for i in "$@"; do
		pings_from "$i" "$@" >>"$out" &
		pids+=($!)
		n=$((n + 1))
		if [ $((n % BATCH)) -eq 0 ]; then wait "${pids[@]}"; pids=(); fi
	done
	[ ${#pids[@]} -eq 0 ] || wait "${pids[@]}"
	failed=$(cat "$out")
	again=
	if [ -n "$failed" ]; then
		kx_info "$(echo "$failed" | wc -l) pairs failed at first, trying them again"
		: >"$out"
		pids=()
		while read -r i rest; do
			PING_COUNT=5 PING_WAIT=3 pings_from "$i" $rest >>"$out" &
			pids+=($!)
		done < <(echo "$failed" | awk '{ t[$1] = t[$1] " " $2 } END { for (i in t) print i, t[i] }')
		wait "${pids[@]}"
		again=$(cat "$out")
	fi
	MATRIX_SECS=$(elapsed "$start")
	kx_info "$(($# * ($# - 1))) pairs in $MATRIX_SECS s"
	[ -z "$again" ] || { kx_info "no ping: $(echo "$again" | tr '\n' ' ')"; return 1; }
}

# datagrams NAME: "source destination" of every datagram on the VXLAN port
# in capture NAME.
datagrams()
{
	tcpdump -r "$KX_TMP/$1.pcap" -nn "udp port $KX_PORT" 2>/dev/null |
		awk '{ s = $3; d = $5; sub(/\.[0-9]+$/, "", s); sub(/\.[0-9]+:$/, "", d); print s, d }'
}

# all_heard BEFORE HOST: every host but HOST has received a datagram since
# the counters BEFORE.
all_heard()
{
	counter_deltas "$1" "$(udp_counters)" | awk -v from="$2" '$1 != from && $2 < 1 { bad = 1 } END { exit bad }'
}

# one_broadcast: host 1 sends one ARP request, which goes to the group.
# Exactly one datagram crosses the hub, from host 1 to the group, and every
# other host's UDP layer receives exactly one.
one_broadcast()
{
	local before after deltas seen ok=0
	before=$(udp_counters)
	kx_capture_start broadcast "$KX_HUB" br0 || return 1
	python3 "$TOOL" arp "$NOBODY" "$(host_arg 1)" >/dev/null
	kx_wait 10 all_heard "$before" 1
	kx_capture_stop broadcast
	after=$(udp_counters)
	deltas=$(counter_deltas "$before" "$after")
	seen=$(datagrams broadcast)
	kx_info "on the hub: $(echo "$seen" | sort | uniq -c | tr -s ' ' | tr '\n' ';')"
	[ "$seen" = "198.18.0.1 $KX_GROUP" ] || ok=1
	# Host 1 received nothing; every other host received exactly one.
	echo "$deltas" | awk '($1 == 1 && $2 != 0) || ($1 != 1 && $2 != 1) { bad = 1 } END { exit bad }' || {
		kx_info "received per host: $(echo "$deltas" | awk '{ printf "%s:%s ", $1, $2 }')"
		ok=1
	}
	figure broadcast_sent "$(echo "$seen" | grep -c .)"
	figure broadcast_received "$(echo "$deltas" | awk '{ n += $2 } END { print n }')"
	return $ok
}

# unicast_between A B: after learning, pings between hosts A and B put
# datagrams only between their two underlay addresses, and no other host
# receives any.
unicast_between()
{
	local a=$1 b=$2 before after seen stray
	before=$(udp_counters)
	kx_capture_start unicast "$KX_HUB" br0 || return 1
	KX_PING_COUNT=3 kx_ping "$a" "$b" || { kx_capture_stop unicast; kx_info "no ping $a -> $b"; return 1; }
	kx_capture_stop unicast
	after=$(udp_counters)
	seen=$(datagrams unicast)
	kx_info "on the hub: $(echo "$seen" | sort | uniq -c | tr -s ' ' | tr '\n' ';')"
	stray=$(echo "$seen" | awk -v a=198.18.0."$a" -v b=198.18.0."$b" \
		'!(($1 == a && $2 == b) || ($1 == b && $2 == a))')
	[ -z "$stray" ] || return 1
	[ "$(echo "$seen" | grep -c .)" -ge 2 ] || return 1
	counter_deltas "$before" "$after" | awk -v a="$a" -v b="$b" \
		'$1 != a && $1 != b && $2 != 0 { bad = 1 } END { exit bad }'
}

# neighbours_all_pinned: no host holds a neighbour entry that counts
# against the kernel's shared limit, that is one that is not permanent.
neighbours_all_pinned()
{
	local i entries
	entries=$(for i in $(seq "$M"); do
		ip -n "$(kx_ns "$i")" neigh show nud all | grep -v ' PERMANENT *$' | sed "s/^/host $i: /"
	done)
	[ -z "$entries" ] && return 0
	echo "$entries" | while read -r line; do kx_info "$line"; done
	return 1
}

# --- set-up -------------------------------------------------------------------

figure n "$N"
figure hosts "$M"
figure load_start "$(cut -d' ' -f1-3 /proc/loadavg)"
start=$(now)
kx_hub_up
for i in $(seq "$M"); do kx_host_add "$i"; done
for i in $(seq "$N"); do
	# The bridges run without -v: with dozens of hosts every broadcast
	# would make every bridge write log lines, and the benchmark would
	# measure those writes along with the bridge's work.
	kx_switch_up "$i" && kx_bridge_up "$i" quiet || exit 1
done
for i in $((N + 1)) $((N + 2)); do kx_kernel_host_up "$i" "$KX_VNI"; done
neighbours_pinned || { echo "could not pin the neighbour entries"; exit 1; }
SETUP_SECS=$(elapsed "$start")
kx_info "$N krix hosts and 2 kernel hosts up in $SETUP_SECS s"
figure setup_s "$SETUP_SECS"

# --- checks ---------------------------------------------------------------

ALL=$(seq "$M")
kx_test "every ordered pair of the $M hosts pings" ping_matrix $ALL
figure allpairs_s "$MATRIX_SECS"
figure pairs $((M * (M - 1)))
kx_test "one ARP broadcast: one datagram, received once by each of $((M - 1))" one_broadcast
kx_test "learned unicast 1 <-> $N stays between 198.18.0.1 and 198.18.0.$N" unicast_between 1 "$N"
kx_test "no host holds a neighbour entry that counts against the shared limit" neighbours_all_pinned

# --- the bridges' costs, for the benchmark ---------------------------------

# cpu_ns: one line per krix host, the nanoseconds its bridge has run.
cpu_ns()
{
	local i
	for i in $(seq "$N"); do
		cut -d' ' -f1 /proc/"${KX_PID[bridge$i]}"/schedstat
	done
}

# per_bridge NAME VALUES: figures NAME_mean, NAME_max and NAME_each (the
# values of bridges 1 to N, separated by commas) of VALUES, one a line.
per_bridge()
{
	figure "$1_mean" "$(echo "$2" | awk '{ t += $1 } END { printf "%.3f", t / NR }')"
	figure "$1_max" "$(echo "$2" | sort -g | tail -n 1)"
	figure "$1_each" "$(echo "$2" | paste -sd,)"
}

# cpu_used BEFORE AFTER SCALE: (AFTER - BEFORE) / SCALE, bridge by bridge.
cpu_used()
{
	paste -d' ' <(echo "$1") <(echo "$2") | awk -v s="$3" '{ printf "%.3f\n", ($2 - $1) / s }'
}

# storm_settled: the segment's received and dropped datagrams have not
# changed for a second. STORM_LAST holds their last sum, STORM_END the
# time it was first seen.
storm_settled()
{
	local total
	total=$(udp_counters | awk '{ n += $2 + $4 } END { print n }')
	if [ "$total" != "$STORM_LAST" ]; then
		STORM_LAST=$total
		STORM_END=$(now)
		return 1
	fi
	echo "$(now) $STORM_END" | awk '{ exit !($1 - $2 >= 1) }'
}

measure_bridges()
{
	local i before after start udp_before deltas
	per_bridge rss_kib "$(for i in $(seq "$N"); do
		awk '/^VmRSS/ { print $2 }' /proc/"${KX_PID[bridge$i]}"/status
	done)"
	# Each bridge holds its own host's MAC address and that of every other
	# host on the segment, one per host: this scenario has no others.
	figure table_entries "$M"

	before=$(cpu_ns)
	start=$(now)
	sleep "${KX_SCALE_IDLE:-10}"
	after=$(cpu_ns)
	per_bridge idle_cpu_pct "$(cpu_used "$before" "$after" "$(elapsed "$start" | awk '{ print $1 * 1e7 }')")"

	# The storm: every host asks for every other at once. It lasts from the
	# first request to the last datagram received, seen by polling, and it is
	# over once no datagram has arrived for a second.
	udp_before=$(udp_counters)
	before=$(cpu_ns)
	STORM_LAST=-1
	start=$(python3 "$TOOL" arp others $(for i in $ALL; do host_arg "$i"; done))
	kx_wait 60 storm_settled
	after=$(cpu_ns)
	deltas=$(counter_deltas "$udp_before" "$(udp_counters)")
	figure storm_s "$(echo "$STORM_END $start" | awk '{ printf "%.2f", $1 - $2 }')"
	figure storm_requests $((M * (M - 1)))
	# Each request reaches every other host, and its target answers.
	figure storm_expected $((M * (M - 1) * M))
	figure storm_received "$(echo "$deltas" | awk '{ n += $2 } END { print n }')"
	figure storm_dropped "$(echo "$deltas" | awk '{ n += $4 } END { print n }')"
	figure storm_dropped_each "$(echo "$deltas" | awk '{ print $4 }' | paste -sd,)"
	per_bridge storm_cpu_ms "$(cpu_used "$before" "$after" 1e6)"
}
[ -z "$FIGURES" ] || measure_bridges

# --- three switches go -------------------------------------------------------

VICTIMS="2 $((N / 2 + 1)) $N"
for v in $VICTIMS; do
	kx_kill "${KX_PID[switch$v]}"
done
ended_cleanly()
{
	local v status ok=0
	for v in $VICTIMS; do
		kx_wait_exit 20 "${KX_PID[bridge$v]}"
		status=$?
		[ "$status" -eq 0 ] || { kx_info "bridge $v: status $status"; ok=1; }
	done
	return $ok
}
kx_test "bridges $(echo "$VICTIMS" | tr ' ' ,) end with status 0 once their switches are killed" ended_cleanly
SURVIVORS=$(for i in $ALL; do [[ " $VICTIMS " == *" $i "* ]] || echo "$i"; done)
kx_test "every ordered pair of the $((M - 3)) survivors pings" ping_matrix $SURVIVORS
figure survivors_allpairs_s "$MATRIX_SECS"
figure load_end "$(cut -d' ' -f1-3 /proc/loadavg)"
figure failed "$KX_FAILED"

kx_summary
