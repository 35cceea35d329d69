#!/bin/bash
# capture_ns_test.sh: krix_switchctl capture against a real krix_switch,
# with plugs, a TAP device and a stream peer, in a namespace of its own.
#
#   namespace (one of this run's own)
#   +-------------------------------------------------------------------+
#   |  ktap0 (TAP, up) ------------ port 1    krix_switch $tmp/sw -n 8  |
#   |  krix_plug "plug A" 02..0a -- port 2    (shared-memory rings)      |
#   |  krix_plug "plug B" 02..0b -- port 3                               |
#   |  krix_plug "plug C" 02..0c -- port 4 (detached while captured)     |
#   |  stream peer D      02..0d -- port 5                               |
#   |                                                                   |
#   |  krix_plug "plug S" 02..1a -- port 1    krix_switch $tmp/sock     |
#   |  krix_plug "plug T" 02..1b -- port 2    (--no-shm; case kinds)     |
#   +-------------------------------------------------------------------+
#
# IPv6 is off in the namespace, so the kernel sends nothing on ktap0; the
# frames the TAP device sends into the switch are written to it through a
# packet socket. Every frame is one the test made, and a capture's output
# is compared with them byte for byte, read back with the project's own
# reader (krix_pcap_dump) and with tcpdump -r.
#
# Every case sets up what it needs in a namespace of its own, so that any
# one runs alone.
#
# Usage: capture_ns_test.sh CASE|all BUILD_DIR   (a case is a case_NAME below)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here"/../switch/switch_lib.sh

MAC_D=02000000000d
MAC_E=02000000000e # the TAP device's frames
MAC_S=02000000001a
MAC_T=02000000001b

peer() { python3 "$here/observe_peer.py" "$@"; }

# frame DST SRC TYPE SIZE TAG: one frame in hex, its payload made from TAG
# so that no two frames of the test are alike.
frame() {
	python3 -c 'import sys, hashlib
dst, src, typ, size, tag = sys.argv[1:6]
size = int(size)
body = b""
while len(body) < size:
    body += hashlib.sha256((tag + str(len(body))).encode()).digest()
print((bytes.fromhex(dst + src + typ) + body)[:size].hex())' "$@"
}

# frames DST SRC TYPE COUNT TAG [SIZE]: COUNT frames, of SIZE bytes or of
# sizes from 60 to 1514.
frames() {
	python3 -c 'import sys, hashlib
dst, src, typ, count, tag = sys.argv[1:6]
for i in range(int(count)):
    size = int(sys.argv[6]) if len(sys.argv) > 6 else 60 + (i * 277) % 1455
    body = b""
    while len(body) < size:
        body += hashlib.sha256(("%s-%d-%d" % (tag, i, len(body))).encode()).digest()
    print((bytes.fromhex(dst + src + typ) + body)[:size].hex())' "$@"
}

# capture NAME ARGS...: krix_switchctl capture in the background, its
# output in $tmp/NAME.pcap and its standard error in $tmp/NAME.err; waits
# until the switch has taken the capture. SW names the switch (default sw).
capture() {
	local name=$1
	shift
	ip netns exec "$ns" "$build/krix_switchctl" -s "$tmp/${SW:-sw}" capture \
		-w "$tmp/$name.pcap" "$@" 2>"$tmp/$name.err" &
	kx_started "$name"
	kx_wait 10 grep -q '^capturing on' "$tmp/$name.err" || { cat "$tmp/$name.err"; return 1; }
}

# finish NAME: Ctrl-C to capture NAME; returns its exit status.
finish() {
	kill -INT "${KX_PID[$1]}"
	kx_wait_exit 10 "${KX_PID[$1]}"
}

# frames_of NAME: the frames capture NAME wrote, one hex line each.
frames_of() { "$build/krix_pcap_dump" "$tmp/$1.pcap" | tail -n +2 | cut -d' ' -f3; }

# send FD RECEIVER FILE: sends the frames of FILE through FD and waits until
# RECEIVER's output has grown by as many lines.
send() {
	local before
	before=$(lines "$tmp/$2.out")
	cat "$3" >&"$1"
	kx_wait 10 has_lines "$tmp/$2.out" $((before + $(lines "$3")))
}

# sc_up: the namespace, the switch of 8 ports with ktap0 on port 1, plugs A,
# B and C on ports 2 to 4 fed from descriptors 4 to 6, stream peer D on
# port 5 fed from descriptor 7; everybody has spoken once, so that unicast
# frames go to one port only.
sc_up() {
	local row
	kx_require python3 tcpdump script
	sw_ns_up ktap0
	sw_switch_up -n 8 -t ktap0
	start_plug A 2 4
	start_plug B 3 5
	start_plug C 4 6
	mkfifo "$tmp/D.in"
	ip netns exec "$ns" python3 "$here/observe_peer.py" stream "$tmp/sw" <"$tmp/D.in" \
		>"$tmp/D.out" 2>"$tmp/D.err" &
	kx_started D
	exec 7>"$tmp/D.in"
	kx_wait 10 eval 'ctl ports | grep -q stream' || { cat "$tmp/D.err"; exit 1; }
	for row in "$MAC_A 4" "$MAC_B 5" "$MAC_C 6" "$MAC_D 7"; do
		set -- $row
		frame "$BCAST" "$1" 88b5 60 hello >&"$2"
	done
	frame "$BCAST" "$MAC_E" 88b5 60 hello | in_ns python3 "$here/observe_peer.py" packet ktap0
	kx_wait 10 has_lines "$tmp/A.out" 4 || { echo "the hellos did not arrive"; exit 1; }
}

# Every case ends with the switch running, and with nothing in its log at
# error level for the clients that came and went, every way they can.
kx_case_end() {
	[ -z "$switch_pid" ] && return
	kx_test "the switch is still running" kx_alive "$switch_pid"
	kx_test "the switch logged no error for clients that went away" \
		eval '! grep -Eiq "error|fail" "$tmp/switch.log"'
}

# --- a known sequence, byte for byte --------------------------------------------
case_sequence() {
	local st
	sc_up
	frames "$MAC_B" "$MAC_A" 0800 40 seq >"$tmp/seq.hex"
	capture seq -Q in -c 40 2
	cat "$tmp/seq.hex" >&4
	kx_wait_exit 10 "${KX_PID[seq]}"
	st=$?
	frames_of seq >"$tmp/seq.got"
	cmp -s "$tmp/seq.hex" "$tmp/seq.got"
	kx_result "capture -c 40: the frames sent, byte for byte (own reader)" $((st | $?))
	tcpdump -r "$tmp/seq.pcap" -nn -xx 2>/dev/null | peer tcpdump_hex >"$tmp/seq.tcpdump"
	cmp -s "$tmp/seq.hex" "$tmp/seq.tcpdump"
	kx_result "capture -c 40: the same frames as tcpdump -r reads them" $?
	grep -qx "40 frames captured, 0 dropped by the switch" "$tmp/seq.err"
	kx_result "capture: \"40 frames captured, 0 dropped by the switch\" on stderr" $?
	capture nano --nano -c 1 -Q in 2
	frames "$MAC_B" "$MAC_A" 0800 1 nano >&4
	kx_wait_exit 10 "${KX_PID[nano]}" && "$build/krix_pcap_dump" "$tmp/nano.pcap" | head -n 1 |
		grep -qx "linktype 1 snaplen 262144 nano 1" &&
		tcpdump -r "$tmp/nano.pcap" -nn 2>/dev/null | grep -q '02:00:00:00:00:0a\|IP'
	kx_result "capture --nano: nanosecond timestamps that tcpdump reads" $?
}

# --- to a pipe, read as the frames come --------------------------------------------
case_pipe() {
	sc_up
	(in_ns "$build/krix_switchctl" -s "$tmp/sw" capture -c 3 -Q in 2 2>"$tmp/pipe.err" |
		tcpdump -nr - -e >"$tmp/pipe.txt" 2>/dev/null) &
	kx_started pipe
	kx_wait 10 grep -q '^capturing on' "$tmp/pipe.err"
	frames "$MAC_B" "$MAC_A" 0800 3 pipe >&4
	kx_wait_exit 10 "${KX_PID[pipe]}"
	[ "$(grep -c '02:00:00:00:00:0a > 02:00:00:00:00:0b' "$tmp/pipe.txt")" = 3 ]
	kx_result "capture | tcpdump -nr -: three frames, as they come" $?
}

# --- every kind of port, both directions ---------------------------------------------
# Each row: name|switch|capture arguments|how the frames are sent (a
# descriptor, or "tap": through ktap0)|the receiver that waits for them|
# destination|source. The capture must hold exactly the frames sent.
case_kinds() {
	local name sw args how rcv dst src tag before st
	sc_up
	ip netns exec "$ns" "$build/krix_switch" -s "$tmp/sock" -n 4 --no-shm 2>"$tmp/sock.log" &
	kx_started
	kx_wait 10 test -S "$tmp/sock/mgmt" || { cat "$tmp/sock.log"; exit 1; }
	start_plug S 1 8 "$tmp/sock"
	start_plug T 2 9 "$tmp/sock"
	frame "$BCAST" "$MAC_S" 88b5 60 hello >&8
	frame "$BCAST" "$MAC_T" 88b5 60 hello >&9
	kx_wait 10 has_lines "$tmp/S.out" 1 && kx_wait 10 has_lines "$tmp/T.out" 1
	while IFS='|' read -r name sw args how rcv dst src; do
		[ -z "$name" ] && continue
		tag=$(echo "$name" | tr -c 'a-z' _)
		frames "$dst" "$src" 0800 5 "$tag" >"$tmp/$tag.hex"
		# shellcheck disable=SC2086 # the arguments are words on purpose
		SW=$sw capture "$tag" $args || { kx_result "kinds: $name" 1; continue; }
		if [ "$how" = tap ]; then
			before=$(lines "$tmp/$rcv.out")
			in_ns python3 "$here/observe_peer.py" packet ktap0 <"$tmp/$tag.hex"
			kx_wait 10 has_lines "$tmp/$rcv.out" $((before + 5))
		else
			send "$how" "$rcv" "$tmp/$tag.hex"
		fi
		finish "$tag"
		st=$?
		frames_of "$tag" | cmp -s "$tmp/$tag.hex" -
		kx_result "kinds: $name" $((st | $?))
	done <<ROWS
shared-memory plug, in|sw|-Q in 2|4|B|$MAC_B|$MAC_A
shared-memory plug, out|sw|-Q out 3|4|B|$MAC_B|$MAC_A
socket plug, in|sock|-Q in 1|8|T|$MAC_T|$MAC_S
socket plug, out|sock|-Q out 2|8|T|$MAC_T|$MAC_S
TAP device, in|sw|-Q in 1|tap|B|$MAC_B|$MAC_E
TAP device, out|sw|-Q out 1|4|B|$BCAST|$MAC_A
stream peer, in|sw|-Q in 5|7|B|$MAC_B|$MAC_D
stream peer, out|sw|-Q out 5|4|D|$MAC_D|$MAC_A
ROWS
}

# --- directions and filters, several captures at once --------------------------------
# Every row's capture runs at once, on port 2 (plug A) or on all ports,
# while one set of frames passes: A to B (IPv4), B to A (ARP), A to all.
# Each row names the frames it must hold, compared sorted (a capture of all
# ports sees a frame twice, coming in and going out, in an order that
# depends on how the frames were batched), and the bytes kept of each.
case_directions_filters() {
	local rows name args want cut tag st w
	sc_up
	frames "$MAC_B" "$MAC_A" 0800 3 dir_ab 200 >"$tmp/ab.hex"
	frames "$MAC_A" "$MAC_B" 0806 3 dir_ba 100 >"$tmp/ba.hex"
	frames "$BCAST" "$MAC_A" 88b5 2 dir_bc 80 >"$tmp/bc.hex"
	rows=$(cat <<ROWS
in|-Q in 2|ab bc|0
out|-Q out 2|ba|0
in and out|2|ab ba bc|0
arp|2 arp|ba|0
broadcast|2 ether broadcast|bc|0
B on every port|all ether src 02:00:00:00:00:0b|ba ba|0
snap length 20|-s 20 -Q in 2|ab bc|20
ROWS
)
	while IFS='|' read -r name args want cut; do
		# shellcheck disable=SC2086
		capture "row_$(echo "$name" | tr -c 'a-z0-9' _)" $args
	done <<<"$rows"
	send 4 B "$tmp/ab.hex"
	send 5 A "$tmp/ba.hex"
	send 4 C "$tmp/bc.hex"
	while IFS='|' read -r name args want cut; do
		tag="row_$(echo "$name" | tr -c 'a-z0-9' _)"
		finish "$tag"
		st=$?
		for w in $want; do cat "$tmp/$w.hex"; done |
			if [ "$cut" -gt 0 ]; then cut -c1-$((2 * cut)); else cat; fi | sort >"$tmp/$tag.want"
		frames_of "$tag" | sort | cmp -s "$tmp/$tag.want" -
		kx_result "direction and filter: $name" $((st | $?))
	done <<<"$rows"
}

# --- a client that never reads ---------------------------------------------------------
# Its output is a FIFO that this shell holds open and never reads: the
# client stops at the first 64 KiB, and the switch's buffer fills behind
# it. Plug B must still get every frame, and the client must report what
# the switch dropped for it.
drops() {
	ctl -j ports | python3 -c 'import json, sys
print(sum(p["drop_queue"] for p in json.load(sys.stdin)["ports"]))'
}

case_stalled_client() {
	local before after st line
	sc_up
	mkfifo "$tmp/stall.fifo"
	exec 3<>"$tmp/stall.fifo"
	ip netns exec "$ns" "$build/krix_switchctl" -s "$tmp/sw" capture -w "$tmp/stall.fifo" all \
		2>"$tmp/stall.err" &
	kx_started stall
	kx_wait 10 grep -q '^capturing on' "$tmp/stall.err"
	frames "$MAC_B" "$MAC_A" 0800 3000 stall 1000 >"$tmp/stall.hex"
	before=$(drops)
	send 4 B "$tmp/stall.hex"
	st=$?
	after=$(drops)
	[ "$before" = "$after" ]
	kx_result "a client that never reads: all 3000 frames reach plug B, none dropped" $((st | $?))
	finish stall
	st=$?
	exec 3<&-
	line=$(tail -n 1 "$tmp/stall.err")
	[[ "$line" =~ ^[0-9]+\ frames\ captured,\ ([0-9]+)\ dropped\ by\ the\ switch$ ]] &&
		[ "${BASH_REMATCH[1]}" -gt 0 ]
	kx_result "a client that never reads: Ctrl-C ends it, drops reported ($line)" $((st | $?))
}

# --- the reader goes away ----------------------------------------------------------------
case_reader_goes() {
	local st
	sc_up
	(in_ns "$build/krix_switchctl" -s "$tmp/sw" capture 2 2>"$tmp/gone.err" | head -c 100 >/dev/null) &
	kx_started gone
	kx_wait 10 grep -q '^capturing on' "$tmp/gone.err"
	frames "$MAC_B" "$MAC_A" 0800 20 gone >"$tmp/gone.hex"
	send 4 B "$tmp/gone.hex"
	kx_wait_exit 10 "${KX_PID[gone]}"
	st=$?
	grep -Eq '^[0-9]+ frames captured, 0 dropped by the switch$' "$tmp/gone.err" &&
		kx_wait 10 grep -q 'capture of port 2 ended' "$tmp/switch.log"
	kx_result "the reader goes away (SIGPIPE): the capture ends, the switch frees it" $((st | $?))
}

# --- errors ------------------------------------------------------------------------------
case_errors() {
	local out st
	sc_up
	out=$(ctl capture 9 2>&1 >/dev/null)
	[ $? = 1 ] && [ "$out" = "krix_switchctl: capture: no such port: 9" ]
	kx_result "error: capture of a port not in use" $?
	out=$(ctl capture 2 'tcp port' 2>&1 >/dev/null)
	[ $? = 1 ] && [[ "$out" == "krix_switchctl: capture: filter: "*"syntax error"* ]]
	kx_result "error: a filter libpcap refuses" $?
	out=$(ctl capture -Q sideways 2 2>&1 >/dev/null)
	[ $? = 1 ] && [[ "$out" == "krix_switchctl: capture: invalid direction: sideways"* ]]
	kx_result "error: a direction that is none" $?
	out=$(in_ns script -qec "$build/krix_switchctl -s $tmp/sw capture 2" /dev/null | tr -d '\r')
	[ "$out" = "krix_switchctl: capture: refusing to write a capture to a terminal; use -w FILE or a pipe" ]
	kx_result "error: binary to a terminal is refused" $?
	capture detach 4
	ctl del-port 4
	kx_wait_exit 10 "${KX_PID[detach]}"
	st=$?
	[ $st = 1 ] && grep -qx "krix_switchctl: capture: port 4 was detached" "$tmp/detach.err"
	kx_result "error: the port is detached while it is captured (status $st)" $?
}

kx_main "$@"
