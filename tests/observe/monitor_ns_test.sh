#!/bin/bash
# monitor_ns_test.sh: krix_switchctl monitor, metrics and the static
# addresses of fdb-add against a real krix_switch with plugs and a TAP
# device, in a namespace of its own:
#
#   namespace (one of this case's own)
#   +----------------------------------------------------------------+
#   |  ktap0 (TAP, up) ------------ port 1   krix_switch $tmp/sw      |
#   |  krix_plug "plug P" --------- port 2   -n 8 -a AGEING -H 3      |
#   |  krix_plug "plug Q" --------- port 3                            |
#   |  monitor, monitor -j (their output in files or a FIFO)          |
#   +----------------------------------------------------------------+
#
# Every case sets up what it needs, so that any one runs alone.
#
# Usage: monitor_ns_test.sh CASE|all BUILD_DIR   (a case is a case_NAME below)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here"/../switch/switch_lib.sh

MAC_X=52540000000a
MAC_Y=52540000000b
MAC_G=52540000001a

mac() { echo "$1" | sed 's/../&:/g; s/:$//'; }

# frame DST SRC: a 60-byte frame as krix_plug input.
frame() { printf '%s%s88b5%092d\n' "$1" "$2" 0; }

# sc_up AGEING [OPTION...]: the namespace, the switch (ageing AGEING
# seconds, hold-off 3 s, and the options given) with ktap0 on port 1.
sc_up() {
	local ageing=$1
	shift
	kx_require python3
	sw_ns_up ktap0
	sw_switch_up -n 8 -a "$ageing" -H 3 -t ktap0 "$@"
}

# monitor NAME ARGS...: krix_switchctl monitor in the background, its
# lines in $tmp/NAME.txt; waits until the switch has taken it.
monitor() {
	local name=$1 before
	shift
	before=$(grep -c 'monitor started' "$tmp/switch.log")
	ip netns exec "$ns" "$build/krix_switchctl" -s "$tmp/sw" monitor "$@" >"$tmp/$name.txt" \
		2>"$tmp/$name.err" &
	kx_started "$name"
	kx_wait 10 eval '[ "$(grep -c "monitor started" "$tmp/switch.log")" -gt '"$before"' ]'
}

# in_order FILE PATTERN...: the patterns match lines of FILE in this order
# (other lines may come between).
in_order() {
	local file=$1
	shift
	python3 -c 'import re, sys
lines = open(sys.argv[1]).read().splitlines()
i = 0
for pat in sys.argv[2:]:
    while i < len(lines) and not re.search(pat, lines[i]):
        i += 1
    if i == len(lines):
        print("    not found in order: " + pat)
        sys.exit(1)
    i += 1' "$file" "$@"
}

kx_case_end() {
	[ -z "$switch_pid" ] && return
	kx_test "the switch is still running" kx_alive "$switch_pid"
	kx_test "the switch logged no error for monitors that went away" \
		eval '! grep -Eiq "error|fail" "$tmp/switch.log"'
}

# --- every kind of event, in order, in words and in JSON -------------------------
case_events() {
	local t x y g
	x=$(mac $MAC_X) y=$(mac $MAC_Y) g=$(mac $MAC_G)
	t='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}[+-][0-9]{2}:[0-9]{2} '
	sc_up 2
	monitor text
	monitor json -j
	start_plug P 2 4
	start_plug Q 3 5
	frame "$BCAST" "$MAC_X" >&4
	kx_wait 10 eval 'ctl fdb | grep -q "^$x  *2 "'
	frame "$BCAST" "$MAC_X" >&5
	# The address moves once it has been silent on port 2 for the hold-off;
	# until then each claim from port 3 is refused.
	kx_wait 15 eval 'frame "$BCAST" "$MAC_X" >&5; ctl fdb | grep -q "^$x  *3 "'
	kx_wait 15 grep -q "aged $x port 3" "$tmp/text.txt"
	frame "$BCAST" "$MAC_Y" >&4
	kx_wait 10 eval 'ctl fdb | grep -q "^$y "'
	ctl fdb-flush
	ctl fdb-add "$g" 2
	frame "$BCAST" "$MAC_G" >&5
	ctl del-port 3
	kx_wait 10 grep -q 'detached' "$tmp/json.txt"
	in_order "$tmp/text.txt" \
		"${t}attached port 2 kind plug name \"plug P\" pid ${KX_PID[P]}\$" \
		"${t}attached port 3 kind plug name \"plug Q\" pid ${KX_PID[Q]}\$" \
		"${t}learned $x port 2\$" \
		"${t}refused $x port 3 held_by 2\$" \
		"${t}moved $x from 2 to 3\$" \
		"${t}aged $x port 3\$" \
		"${t}learned $y port 2\$" \
		"${t}flushed port all count 1\$" \
		"${t}refused $g port 3 held_by 2 static\$" \
		"${t}detached port 3 kind plug name \"plug Q\" pid ${KX_PID[Q]} rx_frames [0-9]+ rx_bytes [0-9]+ .* learn_refused [1-9][0-9]*\$"
	kx_result "monitor: each kind of event, in order, with a timestamp" $?
	python3 -c 'import json, sys
for line in open(sys.argv[1]):
    json.loads(line)' "$tmp/json.txt" &&
		in_order "$tmp/json.txt" \
			'"event": "attached", "port": 2, "kind": "plug", "name": "plug P"' \
			'"event": "learned", "mac": "'"$x"'", "port": 2}' \
			'"event": "refused", "mac": "'"$x"'", "port": 3, "held_by": 2}' \
			'"event": "moved", "mac": "'"$x"'", "from": 2, "to": 3}' \
			'"event": "aged", "mac": "'"$x"'", "port": 3}' \
			'"event": "flushed", "port": 0, "count": 1}' \
			'"event": "refused", "mac": "'"$g"'", "port": 3, "held_by": 2, "static": true}' \
			'"event": "detached", "port": 3, .*"rx_frames": [0-9]+'
	kx_result "monitor -j: one JSON object per line, the same events" $?
	kx_stop "${KX_PID[text]}"
	kx_stop "${KX_PID[json]}"
	kx_wait 10 eval '[ "$(grep -c "monitor ended" "$tmp/switch.log")" = 2 ]'
	kx_result "monitors that are ended are freed" $?
}

# --- a monitor that does not read ------------------------------------------------
# Its output is a FIFO that nobody reads while plug P sends to plug Q from
# 20000 addresses; then it is read. The monitor must report the gap, and
# what it printed and what it lost must add up to every address. The table
# is large and without a limit per port, so that every address is learned.
case_lost() {
	local learned lost
	sc_up 300 --fdb-size 1048576 -L 0
	start_plug P 2 4
	start_plug Q 3 5
	frame "$BCAST" "$MAC_Y" >&5
	kx_wait 10 has_lines "$tmp/P.out" 1
	mkfifo "$tmp/lost.fifo"
	exec 3<>"$tmp/lost.fifo"
	monitor lost_raw
	kx_stop "${KX_PID[lost_raw]}"
	ip netns exec "$ns" "$build/krix_switchctl" -s "$tmp/sw" monitor >"$tmp/lost.fifo" 2>/dev/null &
	kx_started lost
	kx_wait 10 eval '[ "$(grep -c "monitor started" "$tmp/switch.log")" = 2 ]'
	python3 -c 'import sys
for i in range(20000):
    sys.stdout.write(sys.argv[1] + "0a%010x" % (i * 64) + "88b5" + "00" * 46 + "\n")' "$MAC_Y" >&4
	kx_wait 30 has_lines "$tmp/Q.out" 20000
	kx_result "a monitor that does not read: all 20000 frames pass" $?
	cat "$tmp/lost.fifo" >"$tmp/lost.txt" &
	kx_started reader
	kx_wait 20 grep -Eq 'lost [0-9]+ events$' "$tmp/lost.txt"
	learned=$(grep -c ' learned ' "$tmp/lost.txt")
	lost=$(grep -Eo 'lost [0-9]+ events$' "$tmp/lost.txt" | awk '{ s += $2 } END { print s }')
	# Q's own address was learned before this monitor started.
	[ "$((learned + lost))" = 20000 ] && [ "$lost" -gt 0 ]
	kx_result "it is told what it lost: $learned shown + $lost lost = 20000" $?
	exec 3<&-
}

# --- metrics -----------------------------------------------------------------------
case_metrics() {
	local want got
	kx_require_tools promtool
	/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null ||
		kx_skip "python3-prometheus-client not installed (bash scripts/deps.sh test installs it)"
	sc_up 300
	start_plug P 2 4
	start_plug Q 3 5
	for i in 1 2 3; do frame "$BCAST" "$MAC_X" >&4; done
	frame "$BCAST" "$MAC_Y" >&5
	kx_wait 10 has_lines "$tmp/Q.out" 3
	ctl metrics >"$tmp/metrics.txt"
	kx_result "metrics: exit status 0" $?
	promtool check metrics <"$tmp/metrics.txt" >"$tmp/promtool.txt" 2>&1 && [ ! -s "$tmp/promtool.txt" ]
	kx_result "metrics: promtool check metrics finds nothing to say" $?
	# Debian's Prometheus client is a module of the system's Python.
	/usr/bin/python3 "$here/observe_peer.py" metrics 1,2,3 <"$tmp/metrics.txt" >"$tmp/parsed.txt"
	kx_result "metrics: the Prometheus client parses every family, every port labelled" $?
	want=$(ctl -j ports | python3 -c 'import json, sys
print(" ".join("%d:%d" % (p["port"], p["rx_frames"]) for p in json.load(sys.stdin)["ports"]))')
	got=$(awk '$1 == "krix_switch_port_rx_frames" { printf "%s%s:%d", sep, $2, $3; sep = " " }' "$tmp/parsed.txt")
	[ "$want" = "$got" ]
	kx_result "metrics: rx_frames as ports shows it ($got)" $?
	grep -q '^krix_switch_port_held_seconds_total{port="2",kind="plug",name="plug P"} ' "$tmp/metrics.txt" &&
		grep -q '^krix_switch_ports 8$' "$tmp/metrics.txt"
	kx_result "metrics: base units in names, labels port, kind and name" $?
}

# --- static addresses ----------------------------------------------------------------
# Each row: name|command|status|the one line expected on standard error.
case_static() {
	local g x out st name args want
	g=$(mac $MAC_G) x=$(mac $MAC_X)
	sc_up 1
	start_plug P 2 4
	start_plug Q 3 5
	ctl fdb-add "$g" 2 && ctl fdb | grep -Eq "^$g  *2  *0.0  *yes$" &&
		ctl -j fdb | grep -q "{\"mac\": \"$g\", \"port\": 2, \"age\": 0.000, \"static\": true}"
	kx_result "fdb-add: the address shows, flagged static" $?
	# A learned address ages out; the static one outlives it.
	frame "$BCAST" "$MAC_X" >&4
	kx_wait 10 eval 'ctl fdb | grep -q "^$x "' && kx_wait 10 eval '! ctl fdb | grep -q "^$x "' &&
		ctl fdb | grep -q "^$g  *2 "
	kx_result "static: it does not age" $?
	frame "$BCAST" "$MAC_G" >&5
	kx_wait 10 eval 'ctl -j ports | grep -q "\"port\": 3, .*\"learn_refused\": 1"' &&
		ctl fdb | grep -q "^$g  *2 "
	kx_result "static: a frame from it on another port does not move it, and is counted" $?
	ctl fdb-flush && ctl fdb | grep -q "^$g  *2 "
	kx_result "fdb-flush: leaves it" $?
	ctl fdb-flush --static && ! ctl fdb | grep -q "^$g "
	kx_result "fdb-flush --static: removes it" $?
	ctl fdb-add "$g" 2 && ctl fdb-del "$g" && ! ctl fdb | grep -q "^$g "
	kx_result "fdb-del: removes it" $?
	ctl fdb-add "$g" 2 && ctl del-port 2 && ! ctl fdb | grep -q "^$g "
	kx_result "static: it goes with its port" $?
	while IFS='|' read -r name args want; do
		[ -z "$name" ] && continue
		# shellcheck disable=SC2086 # the arguments are words on purpose
		out=$(ctl $args 2>&1 >/dev/null)
		st=$?
		[ "$st" = 1 ] && [ "$out" = "krix_switchctl: $want" ]
		kx_result "error: $name" $?
	done <<ROWS
a group address|fdb-add 01:00:5e:00:00:01 3|fdb-add: 01:00:5e:00:00:01 is a group address; only a unicast address stays on one port
the zero address|fdb-add 00:00:00:00:00:00 3|fdb-add: 00:00:00:00:00:00 is the all-zero address, which no frame comes from
not an address|fdb-add 52:54:00:12:34 3|fdb-add: invalid MAC address: 52:54:00:12:34 (six hex pairs: 52:54:00:12:34:56)
no port|fdb-add $g|fdb-add: a port is missing (usage: fdb-add MAC PORT)
a port not in use|fdb-add $g 7|fdb-add: no such port: 7
an address not there|fdb-del $g|fdb-del: $g: no such address
ROWS
}

kx_main "$@"
