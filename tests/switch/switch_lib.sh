# switch_lib.sh: what the scripts that drive one krix_switch in a namespace
# of their own share (switchctl_test.sh, capture_ns_test.sh,
# monitor_ns_test.sh): the namespace, the switch on $tmp/sw and its
# management tool, and plugs fed from descriptors. It sources e2e/lib.sh.
#
# Source it from a script run as "SCRIPT CASE|all BUILD_DIR", with no
# arguments, so that it sees the script's own. It sets BUILD and build (the
# build directory), tmp (this run's directory), ns (the namespace's name)
# and switch_pid (empty until sw_switch_up).
BUILD=$(cd "${2:?usage: $0 CASE|all BUILD_DIR}" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")"/../e2e/lib.sh
build=$BUILD
tmp=$KX_TMP
ns=$(kx_ns 1)
switch_pid=

# The addresses plugs A, B and C send from, and the broadcast address.
MAC_A=02000000000a
MAC_B=02000000000b
MAC_C=02000000000c
BCAST=ffffffffffff

# Not for background jobs: $! would name the subshell, not the program.
in_ns() { ip netns exec "$ns" "$@"; }
ctl() { in_ns "$build/krix_switchctl" -s "$tmp/sw" "$@"; }
lines() { wc -l <"$1"; }
has_lines() { [ "$(lines "$1")" -ge "$2" ]; }

# sw_ns_up [TAP]: this case's namespace; with TAP, a TAP device of that
# name in it, up and without IPv6, so that the kernel sends nothing on it.
sw_ns_up() {
	kx_ns_add 1 || exit 1
	[ $# -eq 0 ] && return
	in_ns ip tuntap add dev "$1" mode tap
	in_ns sysctl -qw net.ipv6.conf."$1".disable_ipv6=1
	in_ns ip link set "$1" up
}

# sw_switch_up OPTION...: krix_switch -v on $tmp/sw in the namespace with
# the options given, its log in $tmp/switch.log; sets switch_pid and
# returns once the switch serves its management socket.
sw_switch_up() {
	ip netns exec "$ns" "$build/krix_switch" -v -s "$tmp/sw" "$@" 2>"$tmp/switch.log" &
	kx_started
	switch_pid=$!
	kx_wait 10 test -S "$tmp/sw/mgmt" || { cat "$tmp/switch.log"; exit 1; }
}

# start_plug NAME PORT FD [DIR]: krix_plug "plug NAME" on PORT of the
# switch on DIR (default $tmp/sw), fed from descriptor FD, its frames in
# $tmp/NAME.out; returns once it is attached.
start_plug() {
	mkfifo "$tmp/$1.in"
	ip netns exec "$ns" "$build/krix_plug" -v -s "${4:-$tmp/sw}" -p "$2" -D "plug $1" \
		<"$tmp/$1.in" >"$tmp/$1.out" 2>"$tmp/$1.err" &
	kx_started "$1"
	eval "exec $3>\"$tmp/$1.in\""
	kx_wait 10 grep -q attached "$tmp/$1.err" || { cat "$tmp/$1.err"; exit 1; }
}
