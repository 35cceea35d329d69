#!/usr/bin/env bash
# tap_test.sh: krix_switch carrying frames between a TAP device and a plug.
#
#   namespace (one of this run's own)
#   +--------------------------------------------------------------+
#   |  kernel 192.0.2.1/24                                         |
#   |     |                                                        |
#   |   tap0 (TAP) --- krix_switch --- krix_plug (02:00:00:00:00:02,|
#   |                  $KX_TMP/sw1      speaks for 192.0.2.2)      |
#   +--------------------------------------------------------------+
#
# TAP to plug: the kernel's ARP request for 192.0.2.2 reaches the plug.
# Plug to TAP: the plug's ARP request for 192.0.2.1 reaches the kernel,
# which learns the plug's address and answers it through the switch.
#
# Cases: frames (the three above, in order, as each needs the one before)
# and second_switch.
#
# Usage: tap_test.sh CASE|all BUILD_DIR
set -u
BUILD=$(cd "${2:?usage: $0 CASE|all BUILD_DIR}" && pwd)
. "$(dirname "$0")"/../e2e/lib.sh

in_ns() { ip netns exec "$(kx_ns 1)" "$@"; }

# switch_up: the namespace and its switch with tap0.
switch_up()
{
	kx_require python3
	kx_ns_add 1 || exit 1
	kx_switch_up 1 -v || exit 1
}

case_frames()
{
	switch_up
	tap_mac=$(in_ns cat /sys/class/net/tap0/address | tr -d :)

	mkfifo "$KX_TMP/in"
	kx_exec 1 "$BUILD/krix_plug" -v -s "$KX_TMP/sw1" -w 30 <"$KX_TMP/in" >"$KX_TMP/out" 2>"$KX_TMP/plug.log" &
	kx_started plug
	exec 3>"$KX_TMP/in"
	kx_wait 5 grep -q attached "$KX_TMP/plug.log" || { cat "$KX_TMP/plug.log"; exit 1; }

	# A datagram to 192.0.2.2 makes the kernel ask for that address on tap0.
	in_ns python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x", ("192.0.2.2", 9))'
	# ARP request: broadcast from the TAP, who-has 192.0.2.2 (c0000202).
	kx_test "frame written to the TAP comes out of the plug" kx_wait 5 \
		grep -qE "^ffffffffffff${tap_mac}08060001080006040001${tap_mac}c0000201[0-9a-f]{12}c0000202" "$KX_TMP/out"

	plug_mac=020000000002
	echo "ffffffffffff $plug_mac 0806 0001 0800 06 04 0001 $plug_mac c0000202 000000000000 c0000201" >&3
	kx_test "frame sent by the plug comes out of the TAP" kx_wait 5 \
		eval 'in_ns ip neigh show 192.0.2.2 dev tap0 | grep -q 02:00:00:00:00:02'
	# ARP reply: unicast to the plug, learned behind the switch's plug port.
	kx_test "the kernel's answer comes back to the plug" kx_wait 5 \
		grep -qE "^${plug_mac}${tap_mac}08060001080006040002${tap_mac}c0000201${plug_mac}c0000202" "$KX_TMP/out"
}

# A second switch on the same directory is refused before it takes a TAP.
case_second_switch()
{
	switch_up
	second_refused()
	{
		local status
		(kx_exec 1 "$BUILD/krix_switch" -s "$KX_TMP/sw1" -t tap1) 2>"$KX_TMP/second.log"
		status=$?
		! grep -q "attached" "$KX_TMP/second.log" && ! in_ns ip link show tap1 >/dev/null 2>&1 &&
			grep -q "another switch is already running" "$KX_TMP/second.log" && [ "$status" = 1 ]
	}
	kx_test "a second switch is refused before it takes a TAP" second_refused
}

kx_main "$@"
