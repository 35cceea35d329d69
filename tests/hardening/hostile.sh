#!/usr/bin/env bash
# Hostile neighbours, the long and heavy runs: each case puts one attack on
# a krix_switch of its own for seconds at a time and prints what it
# measured (CPU, log lines, attaches that failed, time to stop), so that a
# run against an older build gives the "before" figures of the same cases.
#
#   hostile peers (tests/hardening/hostile_peer.py, krix_switchctl)
#        |  Unix sockets only: the control, stream and management sockets
#   krix_switch -s $KX_TMP/swN
#
#   1. descriptors: -n 4096 under a limit of 1024 open files; then 600
#      plugs and the limit lowered under the running switch, while a flood
#      of connections waits to be accepted (8 s)
#   2. a connect/close flood on the control socket for 20 s while 200 plugs
#      attach one after another
#   3. a switch looped through its own stream socket, then SIGTERM
#   4. management squatters for 10 s while krix_switchctl show is tried
#
# Not part of the default test command (it takes about a minute and both
# cores): run it by hand, bash tests/hardening/hostile.sh BUILD_DIR. The
# short versions of the same cases are tests/switch/hostile_test.cpp.
set -u
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
. "$(dirname "$0")"/hlib.sh
PEER="python3 $(dirname "$0")/hostile_peer.py"
SWITCH=$BUILD/krix_switch
CTL=$BUILD/krix_switchctl

# cpu_ticks PID: user and system time of PID, in clock ticks.
cpu_ticks()
{
	local stat
	stat=$(cat /proc/"$1"/stat) || return 1
	stat=${stat##*) }
	echo "$stat" | awk '{ print $12 + $13 }'
}

# busy PID SECONDS: the share of one core PID used over SECONDS, in percent.
busy()
{
	local t0 t1 hz
	hz=$(getconf CLK_TCK)
	t0=$(cpu_ticks "$1")
	sleep "$2"
	t1=$(cpu_ticks "$1")
	echo $(((t1 - t0) * 100 / hz / $2))
}

# switch_up NAME [ARGS...]: a switch in $KX_TMP/NAME, log in $KX_TMP/NAME.log.
switch_up()
{
	local name=$1
	shift
	"$SWITCH" -v -s "$KX_TMP/$name" "$@" 2>"$KX_TMP/$name.log" &
	kx_started "$name"
	kx_wait 5 test -S "$KX_TMP/$name/mgmt"
}

# show_ms NAME: how long krix_switchctl show takes (5 s at most), or "no
# answer".
show_ms()
{
	local t0=$EPOCHREALTIME
	if timeout 5 "$CTL" -s "$KX_TMP/$1" show >/dev/null 2>&1; then
		echo "$(((${EPOCHREALTIME/./} - ${t0/./}) / 1000)) ms"
	else
		echo "no answer"
	fi
}

# --- 1. Descriptors ---------------------------------------------------------
(ulimit -Sn 1024 && ulimit -Hn 1024 && exec "$SWITCH" -s "$KX_TMP/sw1" -n 4096) \
	>"$KX_TMP/sw1.out" 2>&1 &
kx_started sw1
if kx_wait_exit 3 "${KX_PID[sw1]}"; then status=0; else status=$?; fi
kx_info "-n 4096 under 1024 open files: $(if [ $status = 255 ]; then echo "started"; else
	echo "exit status $status: $(head -1 "$KX_TMP/sw1.out")"; fi)"
kx_test "descriptors: a switch that cannot hold its ports does not start" [ "$status" = 1 ]
[ "$status" = 255 ] && kx_stop "${KX_PID[sw1]}"

# 600 plugs fit the limit the switch starts with; then the limit drops to
# what it holds, and connections wait to be accepted.
(ulimit -Sn 8400 && exec "$SWITCH" -v -s "$KX_TMP/sw2" -n 4096) 2>"$KX_TMP/sw2.log" &
kx_started sw2
kx_wait 5 test -S "$KX_TMP/sw2/mgmt"
pid=${KX_PID[sw2]}
$PEER plugs "$KX_TMP/sw2" 600 30 >"$KX_TMP/plugs.out" &
kx_started plugs
kx_wait 20 grep -q attached "$KX_TMP/plugs.out"
kx_info "$(cat "$KX_TMP/plugs.out")"
used=$(ls /proc/"$pid"/fd | wc -l)
prlimit --pid "$pid" --nofile="$used":"$(prlimit --pid "$pid" --nofile -o HARD --noheadings)"
$PEER flood "$KX_TMP/sw2" 8 >"$KX_TMP/flood2.out" &
kx_started flood2
lines0=$(grep -c accept "$KX_TMP/sw2.log")
cpu=$(busy "$pid" 8)
lines=$(($(grep -c accept "$KX_TMP/sw2.log") - lines0))
# With no descriptor left nothing can be accepted, show included; once
# one is free again, show must be answered at the next try.
prlimit --pid "$pid" --nofile=8400:"$(prlimit --pid "$pid" --nofile -o HARD --noheadings)"
answer=$(show_ms sw2)
kx_info "out of descriptors for 8 s: ${cpu}% CPU, $lines log lines about accept; then show: $answer"
kx_test "descriptors: out of them, the switch rests instead of spinning" [ "$cpu" -lt 25 ]
kx_test "descriptors: one log line per episode" [ "$lines" -le 2 ]
kx_test "descriptors: krix_switchctl show answers once they are free" [ "$answer" != "no answer" ]
kx_stop "${KX_PID[plugs]}"
kx_stop "$pid"

# --- 2. A connect/close flood -----------------------------------------------
switch_up sw3
for i in 1 2; do
	$PEER flood "$KX_TMP/sw3" 20 >"$KX_TMP/flood3.$i.out" &
	kx_started
done
sleep 1
$PEER attach "$KX_TMP/sw3" 200 >"$KX_TMP/attach3.out"
kx_wait 30 eval '[ "$(cat "$KX_TMP"/flood3.*.out | wc -l)" -eq 2 ]'
read -r _ ok failed <"$KX_TMP/attach3.out"
flood=$(awk '{ n += $2 } END { print n }' "$KX_TMP"/flood3.*.out)
lines=$(grep -cE 'hello|accept\(\)' "$KX_TMP/sw3.log")
kx_info "$flood flood connections in 20 s: $failed of $((ok + failed)) attaches failed, $lines log lines about them"
kx_test "flood: every attach succeeds" [ "$failed" -eq 0 ]
kx_test "flood: at most a few log lines a second" [ "$lines" -le 100 ]
kx_stop "${KX_PID[sw3]}"

# --- 3. A loop through the switch's own stream socket -----------------------
switch_up sw4
if "$CTL" -s "$KX_TMP/sw4" add-stream "$KX_TMP/sw4/stream" >"$KX_TMP/loop.out" 2>&1; then
	"$HX_TRAFFIC" plug -s "$KX_TMP/sw4" -S 02:76:00:00:00:01 -n 1 >/dev/null 2>&1
	cpu=$(busy "${KX_PID[sw4]}" 2)
	t0=$EPOCHREALTIME
	kill -TERM "${KX_PID[sw4]}"
	if kx_wait_exit 10 "${KX_PID[sw4]}"; then status=0; else status=$?; fi
	ms=$(((${EPOCHREALTIME/./} - ${t0/./}) / 1000))
	kx_info "looped: ${cpu}% CPU; SIGTERM: $(if [ $status = 255 ]; then echo "still running after 10 s"; else echo "stopped in $ms ms"; fi)"
	kx_test "loop: SIGTERM stops a looped switch within a second" [ "$status" = 0 ] && [ "$ms" -lt 1000 ]
	[ "$status" = 255 ] && kx_kill "${KX_PID[sw4]}"
else
	kx_info "add-stream to its own socket: $(cat "$KX_TMP/loop.out")"
	kx_test "loop: the switch refuses a stream port to its own socket" true
	kx_stop "${KX_PID[sw4]}"
fi

# --- 4. Management squatters ------------------------------------------------
switch_up sw5
for i in $(seq 8); do
	python3 -c '
import socket, sys, time
end = time.monotonic() + 10
while time.monotonic() < end:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(sys.argv[1])
        s.settimeout(max(0.01, end - time.monotonic()))
        s.recv(1)
    except OSError:
        pass
    s.close()
' "$KX_TMP/sw5/mgmt" &
	kx_started
done
sleep 1
answered=0
for i in $(seq 20); do
	timeout 5 "$CTL" -s "$KX_TMP/sw5" show >/dev/null 2>&1 && answered=$((answered + 1))
done
kx_info "show answered $answered of 20 times while 8 silent clients squatted"
kx_test "squatters: krix_switchctl show always answers" [ "$answered" -eq 20 ]
kx_stop "${KX_PID[sw5]}"

# A sanitizer build says what it found in the switches' logs.
quiet=0
for log in "$KX_TMP"/sw*.log "$KX_TMP"/sw1.out; do
	hx_sanitizer_quiet "$log" || { quiet=1; kx_info "sanitizer report in $(basename "$log")"; }
done
kx_test "no sanitizer report in any switch's log" [ $quiet = 0 ]

kx_summary
