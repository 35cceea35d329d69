#!/usr/bin/env bash
# krix_plug from the shell, against a real switch in a private directory:
#
#   krix_plug (sender) --- krix_switch --- krix_plug (receiver)
#
# Which input lines become frames and which are refused, with what status;
# what happens when the switch hangs up; --version. Only the switch's Unix
# sockets are used, so this needs neither root nor a network namespace.
#
# Each check is a case with a switch of its own (version, lines,
# good_lines, hang_up).
#
# usage: krix_plug_test.sh CASE|all BUILD_DIR VERSION
set -u
BUILD=${2:?usage: $0 CASE|all BUILD_DIR VERSION}
VERSION=${3:?usage: $0 CASE|all BUILD_DIR VERSION}
. "$(dirname "$0")/../e2e/lib.sh"

# frame BYTES: a broadcast frame from 02:00:00:00:00:01 of BYTES bytes, hex.
frame()
{
	local hex
	hex=ffffffffffff020000000001$(printf '%0*d' $((2 * ($1 - 12))) 0)
	echo "${hex:0:$((2 * $1))}"
}

# switch_up NAME: a switch without TAP ports in $KX_TMP/NAME; its PID in
# SWITCH_PID.
switch_up()
{
	"$BUILD"/krix_switch -s "$KX_TMP/$1" 2>"$KX_TMP/$1.log" &
	SWITCH_PID=$!
	kx_started
	kx_wait 10 test -S "$KX_TMP/$1/ctl" || { cat "$KX_TMP/$1.log"; return 1; }
}

# expect_lines FILE EXPECTED: FILE holds exactly the lines of EXPECTED.
expect_lines()
{
	[ "$(cat "$1")" = "$2" ] && return 0
	kx_info "expected:"; printf '%s\n' "$2" | sed 's/^/      /'
	kx_info "got:"; sed 's/^/      /' "$1"
	return 1
}

test_version()
{
	local out
	out=$("$BUILD"/krix_plug --version) &&
		[ "$out" = "krix_plug $VERSION" ] || { kx_info "got: $out"; return 1; }
}

# Each row: an input line, and what krix_plug says of it on standard error
# (nothing when it becomes a frame).
LINE_CASES=(
	"zz"                    "krix_plug: not a hex frame: zz"
	"0102 0"                "krix_plug: not a hex frame: 0102 0"
	"# a comment"           ""
	"$(frame 13)"           "krix_plug: frame of 13 bytes not sent: the switch carries 14 to 1526 bytes"
	"$(frame 14)"           ""
	"$(frame 1526)"         ""
	"$(frame 1527)"         "krix_plug: frame of 1527 bytes not sent: the switch carries 14 to 1526 bytes"
)

# A sender fed every row: the rows without a message reach the receiver, the
# others are refused one line each, and the status at the end of input is 1.
test_lines()
{
	local i in=() errs=() sent=() st=0 recv_pid status
	for ((i = 0; i < ${#LINE_CASES[@]}; i += 2)); do
		in+=("${LINE_CASES[i]}")
		if [ -n "${LINE_CASES[i + 1]}" ]; then
			errs+=("${LINE_CASES[i + 1]}")
		elif [ "${LINE_CASES[i]:0:1}" != "#" ]; then
			sent+=("${LINE_CASES[i]}")
		fi
	done
	switch_up lines || return 1
	"$BUILD"/krix_plug -s "$KX_TMP/lines" -v -n ${#sent[@]} -w 20 </dev/null \
		>"$KX_TMP/recv.out" 2>"$KX_TMP/recv.err" &
	recv_pid=$!
	kx_started
	kx_wait 10 grep -q attached "$KX_TMP/recv.err" || return 1

	printf '%s\n' "${in[@]}" | "$BUILD"/krix_plug -s "$KX_TMP/lines" -e \
		>/dev/null 2>"$KX_TMP/send.err"
	status=$?
	[ $status -eq 1 ] || { kx_info "sender's status $status, not 1"; st=1; }
	expect_lines "$KX_TMP/send.err" "$(printf '%s\n' "${errs[@]}")" || st=1
	kx_wait_exit 20 "$recv_pid" || { kx_info "the receiver did not get every frame"; st=1; }
	expect_lines "$KX_TMP/recv.out" "$(printf '%s\n' "${sent[@]}")" || st=1
	return $st
}

# Only good lines: status 0 and nothing on standard error.
test_good_lines()
{
	local status
	switch_up lines || return 1
	printf '%s\n' "$(frame 60)" "# done" | "$BUILD"/krix_plug -s "$KX_TMP/lines" -e \
		>/dev/null 2>"$KX_TMP/good.err"
	status=$?
	[ $status -eq 0 ] || kx_info "status $status, not 0"
	expect_lines "$KX_TMP/good.err" "" && [ $status -eq 0 ]
}

# A plug whose switch goes away ends by itself, with status 0 and one line.
test_hang_up()
{
	local pid status
	switch_up hangup || return 1
	"$BUILD"/krix_plug -s "$KX_TMP/hangup" -v -w 60 </dev/null 2>"$KX_TMP/hangup.err" &
	pid=$!
	kx_started
	kx_wait 10 grep -q attached "$KX_TMP/hangup.err" || return 1
	kx_stop "$SWITCH_PID"
	kx_wait_exit 10 "$pid"
	status=$?
	[ $status -eq 0 ] || kx_info "status $status, not 0 (255: still running)"
	expect_lines "$KX_TMP/hangup.err" "krix_plug: attached
krix_plug: the switch closed the connection" && [ $status -eq 0 ]
}

case_version() { kx_test "krix_plug --version prints the project's version" test_version; }
case_lines() { kx_test "hex lines become frames, other lines refused with status 1" test_lines; }
case_good_lines() { kx_test "good lines alone: status 0, nothing on standard error" test_good_lines; }
case_hang_up() { kx_test "switch hangs up: krix_plug ends, status 0, one line" test_hang_up; }

kx_main "$@"
