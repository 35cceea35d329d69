#!/usr/bin/env bash
# Readiness as a service manager sees it: krix_switch and krix_vxlan started
# with $NOTIFY_SOCKET pointing at a datagram socket of the test's, which
# notes, the moment each report arrives, whether the switch's control
# socket exists and whether the bridge has joined its group.
#
#   host 1 (namespace, 198.18.0.1 on u0, default route)
#     krix_switch -s $KX_TMP/sw          NOTIFY_SOCKET=$KX_TMP/notify.switch
#     krix_vxlan -s $KX_TMP/sw -I 42 ... NOTIFY_SOCKET=$KX_TMP/notify.bridge
#
# Needs root (the bridge joins its group inside a namespace) and python3.
#
# usage: notify_test.sh BUILD_DIR
set -u
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)

if [ "$(id -u)" -ne 0 ]; then
	echo "SKIP: must run as root (it makes a network namespace)"
	exit 77
fi
for tool in python3 ip; do
	if ! command -v "$tool" >/dev/null; then
		echo "SKIP: $tool missing (bash scripts/deps.sh test installs it)"
		exit 77
	fi
done

. "$(dirname "$0")"/../e2e/lib.sh

# notify_listen NAME: a socket at $KX_TMP/notify.NAME, in host 1, that
# appends one line per datagram to $KX_TMP/NAME.reports:
# "<datagram> ctl=<yes|no> joined=<yes|no>".
notify_listen() {
	local name=$1
	ip netns exec "$(kx_ns 1)" python3 -c '
import os, socket, sys
path, ctl, group, out = sys.argv[1:5]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
open(path + ".bound", "w").close()
while True:
    msg = s.recv(4096).decode()
    joined = group.upper() in open("/proc/net/igmp").read().upper()
    line = "%s ctl=%s joined=%s\n" % (msg, "yes" if os.path.exists(ctl) else "no", "yes" if joined else "no")
    with open(out, "a") as f:
        f.write(line)
' "$KX_TMP/notify.$name" "$KX_TMP/sw/ctl" \
		"$(printf '%02X' $(echo "$KX_GROUP" | tr . ' ') | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')" \
		"$KX_TMP/$name.reports" &
	kx_started "listen_$name"
	kx_wait 10 test -e "$KX_TMP/notify.$name.bound"
}

reports() { cat "$KX_TMP/$1.reports" 2>/dev/null; }

switch_start() {
	NOTIFY_SOCKET=$KX_TMP/notify.switch kx_exec 1 "$BUILD"/krix_switch -s "$KX_TMP/sw" \
		>"$KX_TMP/switch.log" 2>&1 &
	kx_started switch
}

# READY=1 comes once, and only when plugs can already connect.
test_switch_ready() {
	kx_wait 10 grep -q READY=1 "$KX_TMP/switch.reports" || { echo "    no READY=1"; cat "$KX_TMP/switch.log"; return 1; }
	kx_info "switch reported: $(reports switch)"
	[ "$(reports switch)" = "READY=1 ctl=yes joined=no" ]
}

# READY=1 once attached to the switch and joined to the group.
test_bridge_ready() {
	NOTIFY_SOCKET=$KX_TMP/notify.bridge kx_exec 1 "$BUILD"/krix_vxlan -s "$KX_TMP/sw" \
		-I "$KX_VNI" -A "$KX_GROUP" -P "$KX_PORT" >"$KX_TMP/bridge.log" 2>&1 &
	kx_started bridge
	kx_wait 10 grep -q READY=1 "$KX_TMP/bridge.reports" || { echo "    no READY=1"; cat "$KX_TMP/bridge.log"; return 1; }
	kx_info "bridge reported: $(reports bridge)"
	[ "$(reports bridge)" = "READY=1 ctl=yes joined=yes" ]
}

# Told to stop, the switch reports STOPPING=1 and ends with status 0; the
# bridge sees the switch hang up, reports STOPPING=1 and ends with 0 too.
test_stopping() {
	local st=0 status
	kx_stop "${KX_PID[switch]}"
	status=$?
	[ $status -eq 0 ] || { echo "    switch: status $status"; st=1; }
	kx_wait_exit 10 "${KX_PID[bridge]}"
	status=$?
	[ $status -eq 0 ] || { echo "    bridge: status $status"; st=1; }
	kx_wait 5 grep -q STOPPING=1 "$KX_TMP/bridge.reports"
	kx_info "switch reported: $(reports switch | tr '\n' ';')"
	kx_info "bridge reported: $(reports bridge | tr '\n' ';')"
	[ "$(reports switch | sed -n 2p | cut -d" " -f1)" = STOPPING=1 ] || st=1
	[ "$(reports bridge | sed -n 2p | cut -d' ' -f1)" = STOPPING=1 ] || st=1
	grep -qx 'krix_vxlan: KRIX connection closed' "$KX_TMP/bridge.log" || st=1
	return $st
}

# Without the variable, the bridge's standard error is what it always was:
# nothing at all until the switch goes away.
test_without_variable() {
	NOTIFY_SOCKET= kx_exec 1 "$BUILD"/krix_switch -s "$KX_TMP/sw2" >"$KX_TMP/switch2.log" 2>&1 &
	kx_started switch2
	kx_wait 10 test -S "$KX_TMP/sw2/ctl" || return 1
	env -u NOTIFY_SOCKET ip netns exec "$(kx_ns 1)" "$BUILD"/krix_vxlan -s "$KX_TMP/sw2" \
		-I "$KX_VNI" -A "$KX_GROUP" -P "$KX_PORT" >"$KX_TMP/bridge2.log" 2>&1 &
	kx_started bridge2
	kx_wait 10 kx_joined 1 || return 1
	kx_stop "${KX_PID[switch2]}"
	kx_wait_exit 10 "${KX_PID[bridge2]}" || return 1
	[ "$(cat "$KX_TMP/bridge2.log")" = "krix_vxlan: KRIX connection closed" ] ||
		{ echo "    bridge wrote:"; sed 's/^/      /' "$KX_TMP/bridge2.log"; return 1; }
}

kx_hub_up
kx_host_add 1
notify_listen switch && notify_listen bridge || { echo "listeners did not start"; exit 1; }
switch_start
kx_test "switch: READY=1 once its control socket exists" test_switch_ready
kx_test "bridge: READY=1 once attached and joined to the group" test_bridge_ready
kx_test "STOPPING=1 from both on a clean stop, status 0" test_stopping
kx_test "without NOTIFY_SOCKET the bridge's output is unchanged" test_without_variable
kx_summary
