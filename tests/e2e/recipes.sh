#!/usr/bin/env bash
# The README's recipes in "Virtual machines and containers", run as the
# README shows them: the command blocks are read from the README itself.
#
# A container: inside host 1, with a /run of its own (a private mount
# namespace), so that /run/krix_switch and the namespace "ct1" of the
# recipe belong to this run alone. A switch without root: run by the user
# nobody in host 1, its TAP device in a user and network namespace of its
# own, the bridge and a stream peer outside it.
#
#   host 1                                  host 2             host 3
#   [container] ct1eth0 192.0.2.11          tap0 192.0.2.2     vx0 192.0.2.3
#   [rootless, as nobody] tap0 192.0.2.1     krix_switch       (kernel, VNI 42)
#     krix_switch (in unshare -Urn)          krix_vxlan -I 42
#     krix_vxlan, stream peer 192.0.2.21
#   u0 198.18.0.1                           u0 198.18.0.2      u0 198.18.0.3
#    |                                       |                  |
#    +--------------------- br0 in the hub --+------------------+
#                 group 239.1.1.1, port 4879, ttl 1
#
# Each recipe is a case (container, rootless) with hosts of its own.
#
# Usage: recipes.sh CASE|all BUILD_DIR
set -u
BUILD=$(cd "${2:?usage: $0 CASE|all BUILD_DIR}" && pwd)
. "$(dirname "$0")"/lib.sh
README=$KX_LIB_DIR/../../README.md
PEER=$KX_LIB_DIR/stream_peer.py

# readme_block FIRST_LINE: the README's indented command block that starts
# with FIRST_LINE, up to the blank line that ends it, unindented.
readme_block()
{
	awk -v first="    $1" '
		$0 == first { on = 1 }
		on && $0 == "" { exit }
		on { sub(/^    /, ""); print }' "$README"
}

# adopt TEXT: records the processes whose command line holds TEXT (a path
# of this run), which went to the background by themselves, for cleanup;
# ADOPTED holds their command lines, each after its PID.
ADOPTED=()
adopt()
{
	local f cmd
	for f in /proc/[0-9]*; do
		cmd=$(tr '\0' ' ' 2>/dev/null <"$f"/cmdline) || continue
		[[ $cmd == *"$1"* ]] || continue
		KX_PIDS+=("${f#/proc/}")
		ADOPTED+=("${f#/proc/} $cmd")
	done
	return 0
}

# hosts_up: host 1, empty, for the recipe; host 2 with a switch and a
# bridge; host 3 on the kernel's VXLAN.
hosts_up()
{
	kx_require ping python3 nsenter setpriv unshare mknod
	kx_hub_up
	for i in 1 2 3; do kx_host_add "$i"; done
	kx_switch_up 2 && kx_bridge_up 2 || exit 1
	kx_kernel_host_up 3 "$KX_VNI"
}

# --- A container -----------------------------------------------------------
case_container()
{
	hosts_up
	block=$(readme_block 'ip netns add ct1')
	[ -n "$block" ] || { echo "no container recipe in $README"; exit 1; }

	# The holder keeps a mount namespace with a /run of its own in host 1;
	# everything of the recipe runs in it.
	ip netns exec "$(kx_ns 1)" unshare --mount --propagation private \
		sh -c 'mount -t tmpfs -o mode=755 krix-run /run && touch /run/ready && exec sleep infinity' &
	kx_started holder
	in_holder() { nsenter -t "${KX_PID[holder]}" -m -n "$@"; }
	kx_wait 10 in_holder test -e /run/ready || { echo "no private /run"; exit 1; }
	# Started as simple commands, so that $! is the program's own PID.
	nsenter -t "${KX_PID[holder]}" -m -n "$BUILD"/krix_switch -s /run/krix_switch \
		>"$KX_TMP/ct_switch.log" 2>&1 &
	kx_started ct_switch
	kx_wait 10 in_holder test -S /run/krix_switch/ctl || { cat "$KX_TMP/ct_switch.log"; exit 1; }
	nsenter -t "${KX_PID[holder]}" -m -n "$BUILD"/krix_vxlan -s /run/krix_switch -I "$KX_VNI" -A "$KX_GROUP" -P "$KX_PORT" \
		>"$KX_TMP/ct_bridge.log" 2>&1 &
	kx_started ct_bridge
	kx_wait 10 kx_joined 1 || { cat "$KX_TMP/ct_bridge.log"; exit 1; }

	kx_info "running:"
	while IFS= read -r line; do kx_info "  $line"; done <<<"$block"
	kx_test "container recipe runs" in_holder env PATH="$BUILD:$PATH" bash -ec "$block"
	ct_ping() { in_holder ip netns exec ct1 ping -q -c 2 -i 0.2 -W 2 "$1" >/dev/null 2>&1; }
	kx_test "container -> TAP host 2 across krix_vxlan" ct_ping 192.0.2.2
	kx_test "container -> kernel VXLAN host 3" ct_ping 192.0.2.3
	kx_test "kernel VXLAN host 3 -> container" kx_ping 3 11
	# del_port_removes_device: del-port on the device's port removes it from
	# the container's namespace too.
	del_port_removes_device()
	{
		local port
		port=$(in_holder "$BUILD"/krix_switchctl -s /run/krix_switch -j ports |
			python3 -c 'import json, sys
print(" ".join(str(p["port"]) for p in json.load(sys.stdin)["ports"]
               if p["kind"] == "tap" and p["name"] == "ct1eth0"))')
		kx_info "ct1eth0 is on port ${port:-none}"
		[ -n "$port" ] && in_holder "$BUILD"/krix_switchctl -s /run/krix_switch del-port "$port" &&
			kx_wait 5 eval '! in_holder ip -n ct1 link show ct1eth0'
	}
	kx_test "del-port takes the device away from the container" del_port_removes_device
}

# --- A switch without root -------------------------------------------------
case_rootless()
{
	hosts_up
	block=$(readme_block 'mkdir -p ~/krix')
	[ -n "$block" ] || { echo "no rootless recipe in $README"; exit 1; }
	KX_USER=nobody
	kx_user_programs "$KX_USER" || exit 1
	chmod 755 "$KX_TMP"
	home=$KX_TMP/home
	install -d -m 755 -o "$KX_USER" "$home"
	install -m 644 "$PEER" "$KX_TMP/stream_peer.py"

	kx_info "running as $KX_USER:"
	while IFS= read -r line; do kx_info "  $line"; done <<<"$block"
	( kx_exec 1 env HOME="$home" PATH="$BUILD:$PATH" bash -ec "$block" ) >"$KX_TMP/rootless.log" 2>&1
	status=$?
	adopt "$home/krix/sw"
	kx_test "rootless recipe runs as $KX_USER" test "$status" -eq 0 ||
		while IFS= read -r line; do kx_info "$line"; done <"$KX_TMP/rootless.log"

	# owned_by_user PID: every user ID of PID is nobody's, as seen from here.
	uid=$(id -u "$KX_USER")
	switch_pid=$(printf '%s\n' "${ADOPTED[@]}" | awk '$2 ~ /krix_switch$/ { print $1; exit }')
	owned_by_user() { grep -qE "^Uid:\s+$uid\s+$uid\s+$uid\s+$uid$" /proc/"$1"/status; }
	kx_test "the switch runs as $KX_USER" owned_by_user "${switch_pid:-0}"
	kx_test "its TAP device is not in host 1's namespace" \
		eval '! ip -n "$(kx_ns 1)" link show tap0 >/dev/null 2>&1'
	kx_test "TAP host 2 -> rootless TAP 192.0.2.1" kx_ping 2 1
	kx_test "kernel VXLAN host 3 -> rootless TAP 192.0.2.1" kx_ping 3 1

	# A guest outside the namespaces, as the same user, by the socket's path.
	( kx_exec 1 /usr/bin/python3 "$KX_TMP/stream_peer.py" --connect "$home/krix/sw/stream" \
		--mac 02:00:00:00:00:21 --ip 192.0.2.21 192.0.2.1 192.0.2.2 ) >"$KX_TMP/peer.log" 2>&1
	kx_test "stream peer outside, as $KX_USER, reaches the rootless TAP and host 2" test $? -eq 0
	while IFS= read -r line; do kx_info "$line"; done <"$KX_TMP/peer.log"
}

kx_main "$@"
