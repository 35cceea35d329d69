#!/bin/bash
# switchctl_test.sh: krix_switchctl against a real krix_switch, with plugs
# and TAP devices, each command and each error. Every case sets up what it
# needs in a namespace of its own, so that any one runs alone:
#
#   namespace (one of this case's own)
#   +-----------------------------------------------------------------+
#   |  ktap0 (TAP, up, no address) --- port 1                         |
#   |                                   krix_switch $tmp/sw -n 8 -w 75|
#   |  krix_plug "plug A" 02:..:0a --- port 2      (sc_plugs_up)      |
#   |  krix_plug "plug B" 02:..:0b --- port 3      (sc_plugs_up)      |
#   |  krix_plug "plug C"          --- port 4      (sc_plugs_up)      |
#   |  raw plug (any frame size)   --- port 5      (sc_plugs_up)      |
#   |  ktap1, ktap2: attached and detached by changes_under_load      |
#   |                                                                 |
#   |  a second switch $tmp/age -a 1 for ageing                       |
#   +-----------------------------------------------------------------+
#
# The namespace holds the TAP devices; IPv6 is off in it, so the kernel
# sends nothing on them and every counter is what the test sent.
#
# Usage: switchctl_test.sh CASE|all BUILD_DIR   (a case is a case_NAME below)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here"/switch_lib.sh

check() { python3 "$here/mgmt_client.py" "$@"; }

# frames DST SRC SIZE COUNT: COUNT frames of SIZE bytes as krix_plug input.
frames() {
	python3 -c 'import sys
dst, src, size, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
head = dst + src + "88b5"
line = (head + "5a" * size)[:2 * size] if size * 2 >= len(head) else head[:2 * size]
sys.stdout.write((line + "\n") * count)' "$@"
}

alive() { kill -0 "$1" 2>/dev/null; }

# port_named NAME: the number of the port called NAME, from the JSON of
# "ports"; nothing when no port has that name.
port_named() {
	ctl -j ports | python3 -c 'import json, sys
print(" ".join(str(p["port"]) for p in json.load(sys.stdin)["ports"] if p["name"] == sys.argv[1]))' "$1"
}

# sc_switch_up: this case's namespace and its switch of 8 ports, TAP ktap0
# on port 1 and up.
sc_switch_up() {
	kx_require python3
	sw_ns_up
	sw_switch_up -n 8 -w 75 -t ktap0
	in_ns ip link set ktap0 up
}

# sc_plugs_up: plugs A, B and C on ports 2 to 4, fed from descriptors 4 to
# 6, and the raw plug on port 5, fed from descriptor 8.
sc_plugs_up() {
	local preload
	start_plug A 2 4
	start_plug B 3 5
	start_plug C 4 6
	# krix_plug refuses frames the switch would drop; this plug sends them,
	# through the plug library loaded into python. A library built with the
	# sanitizers needs their runtimes loaded first, and python's own memory
	# is none of this test's business.
	mkfifo "$tmp/E.in"
	preload=$(ldd "$build/libkrixplug.so.3" | awk '/lib(asan|ubsan)/ { printf "%s:", $3 }')
	ip netns exec "$ns" env LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 \
		python3 "$here/mgmt_client.py" plug "$build" "$tmp/sw" 5 <"$tmp/E.in" 2>"$tmp/E.err" &
	kx_started
	exec 8>"$tmp/E.in"
	kx_wait 10 grep -q attached "$tmp/E.err" || { cat "$tmp/E.err"; exit 1; }
}

# sc_traffic: plug A broadcasts frames of known sizes (every other port
# receives them) and frames from sources the switch must drop; the raw
# plug sends frames of sizes it must drop; plug B answers A by unicast.
# Sets n and bytes to what A broadcast; returns once B, A and C have their
# frames.
sc_traffic() {
	local sizes="60:3 1514:2 14:1 1526:1" row
	n=0 bytes=0
	for row in $sizes; do
		frames "$BCAST" "$MAC_A" "${row%:*}" "${row#*:}" >&4
		n=$((n + ${row#*:}))
		bytes=$((bytes + ${row%:*} * ${row#*:}))
	done
	frames "$BCAST" "$MAC_C" 13 1 >&8
	frames "$BCAST" "$MAC_C" 1527 1 >&8
	frames "$BCAST" 01005e000001 60 1 >&4
	frames "$BCAST" 000000000000 60 1 >&4
	kx_wait 10 has_lines "$tmp/B.out" "$n"
	frames "$MAC_A" "$MAC_B" 100 4 >&5
	kx_wait 10 has_lines "$tmp/A.out" 4
	kx_wait 10 has_lines "$tmp/C.out" "$n"
}

# Every case that started the switch ends by checking that it still runs.
kx_case_end() {
	[ -z "$switch_pid" ] || kx_test "the switch is still running" alive "$switch_pid"
}

# --- show ---------------------------------------------------------------
case_show() {
	local out st
	sc_switch_up
	sc_plugs_up
	out=$(ctl show)
	st=$?
	echo "$out" | grep -qx "pid  *$switch_pid" && echo "$out" | grep -qx "ports_used  *5" &&
		echo "$out" | grep -qx "ports_total  *8" && echo "$out" | grep -qx "dir  *$tmp/sw" &&
		echo "$out" | grep -qx "wait_ms  *75"
	kx_result "show: directory, pid, ports and wait of the switch" $((st | $?))
}

# --- ports ------------------------------------------------------------------
# The counters, read by name from the JSON of "ports".
case_ports_counters() {
	sc_switch_up
	sc_plugs_up
	sc_traffic
	cat >"$tmp/want" <<EOF
1 tx_frames $n
1 tx_bytes $bytes
2 rx_frames $n
2 rx_bytes $bytes
2 tx_frames 4
2 tx_bytes 400
2 drop_size 0
2 drop_source 2
2 drop_queue 0
3 rx_frames 4
3 rx_bytes 400
3 tx_frames $n
3 tx_bytes $bytes
3 drop_queue 0
4 tx_frames $n
4 rx_frames 0
5 drop_size 2
5 rx_frames 0
EOF
	# The raw plug's frames come in on their own channel: poll until they are in.
	counters_match() { ctl -j ports | check counters "$tmp/want"; }
	kx_wait 10 counters_match
	counters_match
	kx_result "ports: counters match the $n frames ($bytes bytes) sent, drops by cause" $?
}

# The one case that reads the columns of the "ports" table; every other
# case finds ports through its JSON.
case_ports_columns() {
	local out st
	sc_switch_up
	sc_plugs_up
	out=$(ctl ports)
	st=$?
	echo "$out" | head -n1 | grep -q '^port  kind  name' &&
		[ "$(echo "$out" | wc -l)" = 6 ] &&
		[ "$(echo "$out" | awk '{ print length($0) }' | sort -u | wc -l)" = 1 ] &&
		echo "$out" | grep -Eq "^ +3  plug  plug B +${KX_PID[B]} " &&
		echo "$out" | grep -Eq "^ +1  tap   ktap0 +0 "
	kx_result "ports: a header and one aligned row per port" $((st | $?))
}

# --- fdb ------------------------------------------------------------------
case_fdb_addresses() {
	local out
	sc_switch_up
	sc_plugs_up
	sc_traffic
	out=$(ctl fdb)
	echo "$out" | head -n1 | grep -q '^mac  *port  *age  *static$' &&
		echo "$out" | grep -Eq '^02:00:00:00:00:0a +2 ' &&
		echo "$out" | grep -Eq '^02:00:00:00:00:0b +3 ' &&
		! echo "$out" | grep -q '01:00:5e' && ! echo "$out" | grep -q '00:00:00:00:00:00'
	kx_result "fdb: the addresses sent from, never a group or zero source" $?
}

case_fdb_port() {
	local out
	sc_switch_up
	sc_plugs_up
	sc_traffic
	out=$(ctl fdb -p 3)
	[ "$(echo "$out" | wc -l)" = 2 ] && echo "$out" | grep -Eq '^02:00:00:00:00:0b +3 '
	kx_result "fdb -p: only the port's addresses" $?
}

# --- JSON -----------------------------------------------------------------
case_json_fields() {
	local cmd
	sc_switch_up
	sc_plugs_up
	sc_traffic
	for cmd in show ports fdb; do
		ctl -j "$cmd" | check fields "$cmd"
		kx_result "-j $cmd: JSON with the documented fields and types" $?
	done
}

# --- fdb-flush ------------------------------------------------------------
case_fdb_flush_port() {
	sc_switch_up
	sc_plugs_up
	sc_traffic
	ctl fdb-flush 3 && [ -z "$(ctl fdb -p 3 | tail -n +2)" ] && [ -n "$(ctl fdb -p 2 | tail -n +2)" ]
	kx_result "fdb-flush PORT: forgets that port's addresses only" $?
}

case_fdb_flush_all() {
	local out
	sc_switch_up
	sc_plugs_up
	sc_traffic
	out=$(ctl fdb-flush) && [ -z "$out" ] && [ "$(ctl fdb | wc -l)" = 1 ]
	kx_result "fdb-flush: forgets every address, prints nothing" $?
}

# --- ageing ---------------------------------------------------------------
# The address must outlive its plug's frames, not its plug: a port that
# goes takes its addresses with it. The plug repeats its frame until the
# address shows, so that a slow poll cannot miss it.
case_ageing() {
	local st
	kx_require python3
	kx_ns_add 1 || exit 1
	ip netns exec "$ns" "$build/krix_switch" -s "$tmp/age" -a 1 2>"$tmp/age.log" &
	kx_started
	kx_wait 10 test -S "$tmp/age/mgmt"
	mkfifo "$tmp/D.in"
	ip netns exec "$ns" "$build/krix_plug" -s "$tmp/age" <"$tmp/D.in" >/dev/null 2>&1 &
	kx_started
	exec 7>"$tmp/D.in"
	age_has_c() { in_ns "$build/krix_switchctl" -s "$tmp/age" fdb | grep -q '^02:00:00:00:00:0c '; }
	repeat_and_check() { frames "$BCAST" "$MAC_C" 60 1 >&7 && age_has_c; }
	kx_wait 10 repeat_and_check
	st=$?
	kx_wait 10 eval '! age_has_c'
	kx_result "fdb: an address shows after a frame and goes after ageing" $((st | $?))
}

# --- add-tap and del-port while frames flow -------------------------------
# Plug A sends 1000 frames to plug B, paced over about a second, while
# TAP devices come and go and plug C is detached. B must get every one.
case_changes_under_load() {
	local base_b gen st tap1 got
	sc_switch_up
	sc_plugs_up
	base_b=$(lines "$tmp/B.out")
	frames "$MAC_A" "$MAC_B" 60 1 >&5 # B speaks, so A's frames go to B alone
	python3 -c 'import sys, time
line = sys.argv[1] + sys.argv[2] + "88b5" + "00" * 46 + "\n"
for _ in range(40):
    sys.stdout.write(line * 25)
    sys.stdout.flush()
    time.sleep(0.03)' "$MAC_B" "$MAC_A" >&4 &
	gen=$!
	kx_wait 10 has_lines "$tmp/B.out" $((base_b + 1))
	st=0
	ctl add-tap ktap1 || st=1
	[ "$(port_named ktap1)" = 4 ] && st=1 # port 4 is still plug C's
	ctl del-port 4 || st=1
	kx_wait 5 eval '! alive ${KX_PID[C]}' || { echo "    plug C did not see the hang-up"; st=1; }
	ctl add-tap ktap2 || st=1
	tap1=$(port_named ktap1)
	[ -n "$tap1" ] && ctl del-port "$tap1" || st=1
	ctl fdb-flush || st=1
	alive "$gen" || echo "    (the frames had all been sent before the last change)"
	wait "$gen"
	kx_wait 20 has_lines "$tmp/B.out" $((base_b + 1000))
	got=$(($(lines "$tmp/B.out") - base_b))
	[ "$got" = 1000 ] || { echo "    plug B got $got of 1000 frames"; st=1; }
	[ -n "$(port_named ktap2)" ] && [ -z "$(port_named ktap1)" ] && [ -z "$(port_named "plug C")" ] || st=1
	kx_result "add-tap, del-port, fdb-flush while frames flow: none lost" $st
}

# --- hostile clients ------------------------------------------------------
case_garbage_request() {
	sc_switch_up
	check garbage "$tmp/sw"
	kx_result "a request that is not one: refused, connection closed" $?
}

case_client_slots() {
	local hostile out st base_b
	sc_switch_up
	sc_plugs_up
	python3 "$here/mgmt_client.py" hostile "$tmp/sw" "$tmp/hostile" >"$tmp/hostile.log" 2>&1 &
	hostile=$!
	kx_wait 15 test -e "$tmp/hostile.ready"
	ctl show >/dev/null
	kx_result "every client slot taken: a silent client gives way to a new one" $?
	base_b=$(lines "$tmp/B.out")
	frames "$MAC_B" "$MAC_A" 60 50 >&4
	kx_wait 10 has_lines "$tmp/B.out" $((base_b + 50))
	kx_result "frames flow while clients hold every slot" $?
	wait "$hostile"
	st=$?
	cat "$tmp/hostile.log" "$tmp/hostile" 2>/dev/null | sed 's/^/    /'
	echo
	kx_result "silent and non-reading clients are dropped" $st
	ctl show >/dev/null
	kx_result "the switch answers again once they are gone" $?
}

# --- errors -----------------------------------------------------------------
# Each row: name|user|arguments|the one line expected on standard error.
# The user nobody cannot enter $tmp (mode 0700) and so not the directory.
case_errors() {
	local bin name user args want out st r
	kx_require_tools setpriv
	sc_switch_up
	# A copy nobody can run, outside $tmp.
	bin=$(mktemp -d /tmp/krix_ctl_bin.XXXXXX)
	chmod 755 "$bin"
	cp "$build/krix_switchctl" "$bin/"
	while IFS='|' read -r name user args want; do
		[ -z "$name" ] && continue
		# shellcheck disable=SC2086 # the arguments are words on purpose
		if [ "$user" = root ]; then
			out=$(in_ns "$bin/krix_switchctl" $args 2>&1 >"$tmp/stdout")
		else
			out=$(in_ns setpriv --reuid=nobody --regid=nogroup --clear-groups \
				"$bin/krix_switchctl" $args 2>&1 >"$tmp/stdout")
		fi
		st=$?
		[ "$st" = 1 ] && [ "$out" = "krix_switchctl: $want" ] && [ ! -s "$tmp/stdout" ]
		r=$?
		[ $r = 0 ] || echo "    status $st, said: $out"
		kx_result "error: $name" $r
	done <<EOF
no switch|root|-s $tmp/none show|no switch at $tmp/none
no permission on the directory|nobody|-s $tmp/sw show|$tmp/sw/mgmt: permission denied
unknown command|root|-s $tmp/sw frobnicate|unknown command "frobnicate" (krix_switchctl -h lists them)
port not in use|root|-s $tmp/sw del-port 7|del-port: no such port: 7
port beyond the last|root|-s $tmp/sw del-port 99|del-port: no such port: 99
not a port number|root|-s $tmp/sw fdb-flush x|fdb-flush: invalid port: x
fdb of a port not in use|root|-s $tmp/sw fdb -p 7|fdb: no such port: 7
TAP device held already|root|-s $tmp/sw add-tap ktap0|add-tap: ktap0: device busy
EOF
	rm -rf "$bin"
}

# --- help -------------------------------------------------------------------
# No switch, no namespace, no root.
case_help() {
	"$build/krix_switchctl" -h | grep -q '^Usage: krix_switchctl'
	kx_result "-h: help on standard output, status 0" $?
}

kx_main "$@"
