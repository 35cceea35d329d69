#!/usr/bin/env bash
# Security checks: a remote endpoint cannot take over an address that is
# active behind the switch, the network cannot push frames for unknown
# destinations into the switch, and a switch directory with a closed mode
# keeps other users out.
#
#   host 1                                         host 3 (198.18.0.3)
#   krix_switch -a 0 (floods every frame, so the    the remote endpoint:
#     bridge sees frames to known addresses too)    sends VXLAN datagrams of
#     plugs: victim (sends as $VICTIM), tx1, rx1    its own making, and
#            (counts what the switch carries)       counts those that reach
#   krix_vxlan -v                                   it
#   u0 198.18.0.1                                   u0 198.18.0.3
#    |                                               |
#    +------------------ br0 in the hub -------------+
#                group 239.1.1.1, port 4879, VNI 42
#
# The mode checks need no network: switches without TAP in host 1, their
# directories tried by krix_plug as the user nobody.
#
# Each check is a case with hosts of its own (address_claim,
# unknown_destinations, dir_modes).
#
# Usage: security.sh CASE|all BUILD_DIR
set -u
BUILD=$(cd "${2:?usage: $0 CASE|all BUILD_DIR}" && pwd)
. "$(dirname "$0")"/hlib.sh

BCAST=ff:ff:ff:ff:ff:ff
VICTIM=02:5c:00:00:00:01     # lives behind switch 1
ATTACKER=02:5c:00:00:00:a0   # source of host 3's frames to the victim
NEIGHBOUR=02:5c:00:00:00:b0  # source of tx1's frames to the victim
V=$(hx_hex $VICTIM)

# hosts_up: hosts 1 and 3 as drawn above, with the counting plug rx1.
hosts_up()
{
	kx_require
	kx_hub_up
	kx_host_add 1
	kx_host_add 3
	kx_switch_up 1 -a 0 && kx_bridge_up 1 || exit 1
	hx_counter_up 1 rx1 || exit 1
}

# listen NAME SECONDS: counts at host 3 what arrives for the victim.
listen()
{
	hx_traffic 3 "$1" udp-count -a "$KX_GROUP" -d $VICTIM -t "$2"
	kx_wait 5 grep -q ready "$KX_TMP/$1.out"
}
received() { awk '$1 == "got" { print $2 }' "$KX_TMP/$1.out"; }

# --- A claim on an active address -------------------------------------------
# The victim speaks five times a second for 6 s. Meanwhile host 3 claims
# its address, sends frames to it, and a neighbour on switch 1 does too.
case_address_claim()
{
	hosts_up
	hx_traffic 1 victim plug -s "$KX_TMP/sw1" -S $VICTIM -d $BCAST -e 0x88b9 -r 5 -t 6
	kx_wait 5 eval '[ "$(hx_count rx1 "^ffffffffffff$V")" -gt 0 ]' || { echo "the victim is silent"; exit 1; }
	listen claimed 6 || exit 1
	hx_traffic 3 claim udp -a 198.18.0.1 -S $VICTIM -d $BCAST -e 0x88ba -r 10 -n 40
	hx_traffic 3 tov udp -a 198.18.0.1 -S $ATTACKER -d $VICTIM -e 0x88b8 -r 10 -n 30
	hx_traffic 1 tx1 plug -s "$KX_TMP/sw1" -S $NEIGHBOUR -d $VICTIM -e 0x88bb -r 10 -n 30
	for run in claim tov tx1 claimed victim; do hx_done $run; done
	kx_info "host 3 claimed $VICTIM $(hx_sent claim) times while it was active"
	# The counting plug may still be printing the last of them.
	kx_test "frames from the network to an active address still reach the switch" \
		kx_wait 5 eval '[ "$(hx_count rx1 "^$V.{12}88b8")" -eq 30 ]'
	kx_info "$(hx_count rx1 "^$V.{12}88b8") of 30 frames to $VICTIM reached switch 1"
	kx_test "frames from the switch to it are not sent to the claimant" test "$(received claimed)" -eq 0
	kx_test "bridge 1 sent nothing to host 3" test "$(hx_log_count 1 'Send to 198.18.0.3')" -eq 0

	# The same claim once the address has been silent for more than 3 s moves
	# it: the check above would have seen a takeover. Only time can be waited
	# for here.
	sleep 5
	listen moved 5 || exit 1
	claims=$(hx_count rx1 "^ffffffffffff${V}88ba")
	hx_send 3 udp -a 198.18.0.1 -S $VICTIM -d $BCAST -e 0x88ba -n 1 >/dev/null
	kx_wait 5 eval '[ "$(hx_count rx1 "^ffffffffffff${V}88ba")" -gt "$claims" ]'
	hx_send 1 plug -s "$KX_TMP/sw1" -S $NEIGHBOUR -d $VICTIM -e 0x88bb -r 10 -n 10 >/dev/null
	hx_done moved
	kx_test "after 3 s of silence the same claim moves the address" test "$(received moved)" -eq 10

}

# --- Unknown destinations from the network ----------------------------------
# Each row: name, inner destination, where host 3 sends, frames expected at
# the switch. Only broadcast and addresses learned behind the switch may
# pass; $ATTACKER is learned behind host 3 itself first, from a frame it
# sends to the victim, whom the switch knows.
case_unknown_destinations()
{
	local row name dst to want got pattern ethertype
	hosts_up
	hx_send 1 plug -s "$KX_TMP/sw1" -S $VICTIM -d $BCAST -e 0x88b9 -n 1 >/dev/null
	kx_wait 5 eval '[ "$(hx_count rx1 "^ffffffffffff$V")" -gt 0 ]' || { echo "the victim is silent"; exit 1; }
	hx_send 3 udp -a 198.18.0.1 -S $ATTACKER -d $VICTIM -e 0x88b8 -n 1 >/dev/null
	kx_wait 5 eval '[ "$(hx_count rx1 "^$V.{12}88b8")" -gt 0 ]' ||
		{ echo "the frame from $ATTACKER did not reach the switch"; exit 1; }
	ROWS=(
		"unknown unicast, by unicast|02:00:5e:ee:00:01|198.18.0.1|0"
		"unknown unicast, to the group|02:00:5e:ee:00:02|$KX_GROUP|0"
		"IPv4 multicast address|01:00:5e:00:00:fb|198.18.0.1|0"
		"IPv6 multicast address|33:33:00:00:00:01|$KX_GROUP|0"
		"address learned behind the sender|$ATTACKER|198.18.0.1|0"
		"broadcast (the one that passes)|$BCAST|198.18.0.1|20"
	)
	ethertype=0x88c0
	for row in "${ROWS[@]}"; do
		IFS='|' read -r name dst to want <<<"$row"
		hx_send 3 udp -a "$to" -d "$dst" -e $ethertype -r 100 -n 20 >/dev/null
		pattern="^$(hx_hex "$dst").{12}${ethertype#0x}"
		# A frame let through would arrive within a moment; the broadcast row
		# shows how long that takes.
		if [ "$want" -gt 0 ]; then
			kx_wait 5 eval '[ "$(hx_count rx1 "$pattern")" -ge "$want" ]'
		fi
		got=$(hx_count rx1 "$pattern")
		[ "$got" -eq "$want" ] || kx_info "$name: $got frames reached the switch"
		kx_test "network to switch: $name ($want of 20 pass)" test "$got" -eq "$want"
		ethertype=$(printf '0x%x' $((ethertype + 1)))
	done

}

# --- The mode of the switch directory ---------------------------------------
# Each row: mode, what nobody gets. The directory's parent is open to all,
# so only the mode decides. No network: host 1 alone, without its underlay.
case_dir_modes()
{
	local row mode want dir pid path out
	kx_require setpriv
	kx_ns_add 1 || exit 1
	chmod 755 "$KX_TMP"
	kx_user_programs nobody || exit 1
	MODES=(
		"0700|Permission denied"
		"0770|Permission denied"
		"0777|attached"
	)
	as_nobody() { ip netns exec "$(kx_ns 1)" setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
	for row in "${MODES[@]}"; do
		IFS='|' read -r mode want <<<"$row"
		dir=$KX_TMP/mode$mode
		kx_exec 1 "$BUILD"/krix_switch -s "$dir" -m "$mode" >"$KX_TMP/mode$mode.log" 2>&1 &
		kx_started
		pid=$!
		kx_wait 10 test -S "$dir/ctl" || { echo "switch -m $mode did not start"; exit 1; }
		for path in "$dir" "$dir/ctl"; do
			out=$(as_nobody "$BUILD"/krix_plug -s "$path" -v -w 0.2 2>&1 </dev/null)
			kx_info "-m $mode, nobody opens ${path#"$KX_TMP"/}: $out"
			kx_test "switch -m $mode: nobody gets \"$want\" at ${path#"$KX_TMP"/}" \
				eval 'case "$out" in *"$want"*) true ;; *) false ;; esac'
		done
		kx_stop "$pid"
	done
	# The closed directory is closed, not broken: its owner still gets in.
	kx_exec 1 "$BUILD"/krix_switch -s "$KX_TMP/mode0700" -m 0700 >"$KX_TMP/owner.log" 2>&1 &
	kx_started
	pid=$!
	kx_wait 10 test -S "$KX_TMP/mode0700/ctl" || { echo "switch -m 0700 did not start"; exit 1; }
	kx_test "switch -m 0700: its owner attaches" \
		ip netns exec "$(kx_ns 1)" "$BUILD"/krix_plug -s "$KX_TMP/mode0700" -w 0.2 </dev/null
	kx_stop "$pid"
}

kx_main "$@"
