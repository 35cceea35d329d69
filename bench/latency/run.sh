#!/bin/bash
# The latency benchmark: ping round trips through krix_switch (and through
# two switches and two krix_vxlan bridges) against the kernel's own paths,
# each with the switch's --busy-poll at every value of POLLS, beside the
# machine's floor (two processes passing a byte over a socket pair).
#
# (a) one hop, TAP to TAP               (a') the same through a Linux bridge
#
#   ns A            ns S            ns B       ns A         ns BR         ns B
#   tapa 192.0.2.1 - krix_switch - tapb .2     va .1 -- br0 (vpa, vpb) -- vb .2
#
# (b) host to host over VXLAN (VNI 42, group 239.1.1.1), the lib.sh hosts:
#
#   host 1: tap0 .1 - krix_switch - krix_vxlan - u0 \
#                                                    hub br0
#   host 2: tap0 .2 - krix_switch - krix_vxlan - u0 /
#
# (b') the kernel's path, hosts 3 and 4 (VNI 43):
#   host I: vm0 .I (veth) - vmp - brk - vx0 (kernel VXLAN) - u0 -- hub
#
# The pinger's echo is answered by the far kernel, so a round trip through
# krix_switch is two passes through each switch on the way (four wakeups
# of each switch at least, two in each direction, without busy polling).
# Wakeups per round trip are the context switches of the switches (and
# bridges) during the pings, divided by their number.
#
# Usage (as root, from anywhere): bash bench/latency/run.sh
# Knobs: COUNT (pings per run, default 2000), INTERVAL (s, default 0.002),
# POLLS (busy-poll values in microseconds, default "0 50").
# Results: bench/latency/results/table.md and raw.tsv.
set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
OUT=${OUT:-$HERE/results}
COUNT=${COUNT:-2000}
INTERVAL=${INTERVAL:-0.002}
POLLS=${POLLS:-0 50}
. "$ROOT"/tests/e2e/lib.sh
kx_require ip ping bridge

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKRIX_BENCH=ON >/dev/null || exit 1
cmake --build "$BUILD" -j"$(nproc)" --target krix_switch krix_vxlan bench_pingpong >/dev/null || exit 1
mkdir -p "$OUT"
RAW=$OUT/raw.tsv
printf 'case\tbusy_poll_us\tp50_us\tp99_us\twakeups_per_rt\n' >"$RAW"

if "$BUILD"/krix_switch --help | grep -q -- --busy-poll; then
	HAVE_POLL=1
else
	HAVE_POLL=0
	echo "latency: this krix_switch has no --busy-poll; only 0 is measured" >&2
fi

# switches PID...: the context switches of the processes, added up.
switches()
{
	local pid sum=0 v
	for pid in "$@"; do
		for v in $(awk '/ctxt_switches/ {print $2}' /proc/"$pid"/status 2>/dev/null); do
			sum=$((sum + v))
		done
	done
	echo $sum
}

# measure CASE POLL NS ADDR PID...: pings ADDR from NS COUNT times and
# appends a line to raw.tsv; the PIDs' wakeups are counted meanwhile.
measure()
{
	local name=$1 poll=$2 ns=$3 addr=$4 before after
	shift 4
	ip netns exec "$ns" ping -n -q -c 20 -i 0.01 -W 1 "$addr" >/dev/null 2>&1
	before=$(switches "$@")
	ip netns exec "$ns" ping -n -c "$COUNT" -i "$INTERVAL" -W 1 "$addr" >"$KX_TMP/ping.out" 2>&1
	after=$(switches "$@")
	sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' "$KX_TMP/ping.out" | sort -g >"$KX_TMP/rtt"
	local n
	n=$(wc -l <"$KX_TMP/rtt")
	if [ "$n" -lt $((COUNT / 2)) ]; then
		echo "latency: $name: only $n of $COUNT echoes came back" >&2
		printf '%s\t%s\tNA\tNA\tNA\n' "$name" "$poll" >>"$RAW"
		return
	fi
	awk -v n="$n" -v w=$((after - before)) -v c="$COUNT" -v name="$name" -v poll="$poll" '
		{ v[NR] = $1 * 1000 }
		END { printf "%s\t%s\t%.0f\t%.0f\t%.2f\n", name, poll, v[int(n / 2) + 1], v[int(n * 0.99) + 1], (c ? w / c : 0) }' \
		"$KX_TMP/rtt" >>"$RAW"
	tail -1 "$RAW"
}

poll_opt()
{
	[ "$1" = 0 ] || echo "--busy-poll $1"
}

# (a) one switch, two TAP devices moved into namespaces of their own.
one_hop_krix()
{
	local poll=$1 s=$KX_RUN-s a=$KX_RUN-a b=$KX_RUN-b
	for ns in "$s" "$a" "$b"; do
		ip netns add "$ns" && KX_NAMESPACES+=("$ns")
		kx_netns_quiet "$ns"
		ip -n "$ns" link set lo up
	done
	# shellcheck disable=SC2046
	ip netns exec "$s" "$BUILD"/krix_switch -s "$KX_TMP/swa" -t tapa -t tapb $(poll_opt "$poll") \
		>"$KX_TMP/swa.log" 2>&1 &
	kx_started swa
	kx_wait 10 ip -n "$s" link show tapb || { cat "$KX_TMP/swa.log"; return 1; }
	ip -n "$s" link set tapa netns "$a"
	ip -n "$s" link set tapb netns "$b"
	ip -n "$a" addr add 192.0.2.1/24 dev tapa && ip -n "$a" link set tapa up
	ip -n "$b" addr add 192.0.2.2/24 dev tapb && ip -n "$b" link set tapb up
	measure tap_krix_switch "$poll" "$a" 192.0.2.2 "${KX_PID[swa]}"
	kx_stop "${KX_PID[swa]}"
	for ns in "$s" "$a" "$b"; do ip netns del "$ns"; done
}

one_hop_linux()
{
	local br=$KX_RUN-br a=$KX_RUN-a b=$KX_RUN-b
	for ns in "$br" "$a" "$b"; do
		ip netns add "$ns" && KX_NAMESPACES+=("$ns")
		kx_netns_quiet "$ns"
		ip -n "$ns" link set lo up
	done
	ip -n "$br" link add br0 type bridge && ip -n "$br" link set br0 up
	ip link add va netns "$a" type veth peer name vpa netns "$br"
	ip link add vb netns "$b" type veth peer name vpb netns "$br"
	ip -n "$br" link set vpa master br0 up
	ip -n "$br" link set vpb master br0 up
	ip -n "$a" addr add 192.0.2.1/24 dev va && ip -n "$a" link set va up
	ip -n "$b" addr add 192.0.2.2/24 dev vb && ip -n "$b" link set vb up
	measure veth_linux_bridge 0 "$a" 192.0.2.2
	for ns in "$br" "$a" "$b"; do ip netns del "$ns"; done
}

# (b) two hosts, each a switch and a bridge.
two_hosts_krix()
{
	local poll=$1 i
	for i in 1 2; do
		# shellcheck disable=SC2046
		kx_switch_up "$i" $(poll_opt "$poll") && kx_bridge_up "$i" quiet || return 1
	done
	measure vxlan_krix "$poll" "$(kx_ns 1)" 192.0.2.2 "${KX_PID[switch1]}" "${KX_PID[switch2]}" \
		"${KX_PID[bridge1]}" "${KX_PID[bridge2]}"
	for i in 1 2; do
		kx_stop "${KX_PID[bridge$i]}"
		kx_stop "${KX_PID[switch$i]}"
	done
}

two_hosts_kernel()
{
	local i ns
	for i in 3 4; do
		ns=$(kx_ns "$i")
		ip -n "$ns" link add vx0 type vxlan id 43 group "$KX_GROUP" dstport "$KX_PORT" dev u0 ttl 1
		ip -n "$ns" link add brk type bridge
		ip -n "$ns" link add vm0 type veth peer name vmp
		ip -n "$ns" link set vx0 master brk up
		ip -n "$ns" link set vmp master brk up
		ip -n "$ns" link set brk up
		ip -n "$ns" link set vm0 mtu 1450
		ip -n "$ns" addr add 192.0.2."$i"/24 dev vm0
		ip -n "$ns" link set vm0 up
	done
	measure vxlan_kernel 0 "$(kx_ns 3)" 192.0.2.4
}

kx_hub_up
for i in 1 2 3 4; do kx_host_add "$i" || exit 1; done
"$BUILD"/bench_pingpong 50000 >"$KX_TMP/floor"
printf 'socketpair_floor\t0\t%.0f\t%.0f\t%s\n' "$(awk '/p50/ {print $2}' "$KX_TMP/floor")" \
	"$(awk '/p99/ {print $2}' "$KX_TMP/floor")" "$(awk '/wakeups/ {print $2}' "$KX_TMP/floor")" >>"$RAW"
tail -1 "$RAW"
one_hop_linux
two_hosts_kernel
for poll in $POLLS; do
	[ "$poll" != 0 ] && [ "$HAVE_POLL" = 0 ] && continue
	one_hop_krix "$poll"
	two_hosts_krix "$poll"
done
python3 "$HERE"/report.py "$RAW" >"$OUT"/table.md
cat "$OUT"/table.md
