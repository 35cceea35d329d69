#!/usr/bin/env bash
# hangup_test.sh: a switch that stops lets its plugs go cleanly. A bridge
# on the switch ends, with status 0, as soon as the switch stops on
# SIGTERM; it sees the hang-up on its control connection no later than on
# its data channel, so it logs at most one "KRIX connection error" line.
# Repeated STOPS times, as the order of two closes shows only now and then.
#
#   host 1 (198.18.0.1)
#   krix_switch -s $KX_TMP/sw1 (no TAP)
#   krix_vxlan -I 42 -A 239.1.1.1   <- stopped switch: must end within 2 s
#   u0 --- br0 in the hub
#
# Usage: hangup_test.sh BUILD_DIR [STOPS]
set -u
BUILD=$(cd "${1:?usage: $0 BUILD_DIR [STOPS]}" && pwd)
STOPS=${2:-20}
. "$(dirname "$0")"/../e2e/lib.sh
kx_require ip

kx_hub_up
kx_host_add 1

now_ms() { echo $(($(date +%s%N) / 1000000)); }

clean=0 slow=0 noisy=0 worst_ms=0 errors=0
for stop in $(seq "$STOPS"); do
	rm -rf "$KX_TMP/sw1"
	kx_exec 1 "$BUILD"/krix_switch -s "$KX_TMP/sw1" >"$KX_TMP/switch1.log" 2>&1 &
	kx_started switch1
	kx_wait 10 test -S "$KX_TMP/sw1/ctl" || { echo "switch did not start"; exit 1; }
	kx_bridge_up 1 || exit 1
	kx_wait 10 grep -q "attached" "$KX_TMP/switch1.log" || { echo "bridge did not attach"; exit 1; }
	start=$(now_ms)
	kx_stop "${KX_PID[switch1]}"
	kx_wait_exit 10 "${KX_PID[bridge1]}"
	status=$?
	took=$(($(now_ms) - start))
	lines=$(grep -c "KRIX connection error" "$KX_TMP/bridge1.log")
	errors=$((errors + lines))
	[ "$took" -gt "$worst_ms" ] && worst_ms=$took
	if [ "$status" -ne 0 ]; then
		kx_info "stop $stop: the bridge ended with status $status"
	elif [ "$took" -ge 2000 ]; then
		slow=$((slow + 1))
		kx_info "stop $stop: the bridge took $took ms to end"
	elif [ "$lines" -gt 1 ]; then
		noisy=$((noisy + 1))
		kx_info "stop $stop: $lines \"KRIX connection error\" lines"
	else
		clean=$((clean + 1))
	fi
done
kx_info "$clean of $STOPS stops clean; slowest end $worst_ms ms; $errors error lines in all"
kx_test "every stop ends the bridge with status 0 within 2 s" test $((clean + noisy)) -eq "$STOPS" -a "$slow" -eq 0
kx_test "no stop makes the bridge log more than one connection error" test "$noisy" -eq 0
kx_summary
