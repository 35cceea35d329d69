# Helpers of the hardening scripts, on top of the namespace helpers of the
# end-to-end tests. Source it after setting BUILD (the build directory).

. "$(dirname "${BASH_SOURCE[0]}")"/../e2e/lib.sh

HX_TRAFFIC=$BUILD/tests/traffic/traffic
HX_FAIL_ALLOC=$BUILD/tests/hardening/libhard_fail_alloc.so

# hx_sanitized: true when BUILD was configured with the sanitizers.
hx_sanitized()
{
	grep -q '^KRIX_SANITIZE:BOOL=ON$' "$BUILD/CMakeCache.txt" 2>/dev/null
}

# hx_host_only I: host I on the hub with no switch and no bridge, from which
# a test sends and receives VXLAN datagrams of its own making.
hx_host_only() { kx_host_add "$1"; }

# hx_traffic I NAME [nice] ARGS...: runs the traffic maker in host I in the
# background, its output in $KX_TMP/NAME.out and .err, its PID in
# ${KX_PID[NAME]}. With "nice" it runs at the lowest priority, as a flood
# should: it runs as fast as the machine lets it, but on the same cores as
# the bridge, and at the same priority it would mostly measure who wins the
# CPU.
hx_traffic()
{
	local i=$1 name=$2 nice=()
	shift 2
	[ "${1:-}" = nice ] && { nice=(nice -n 19); shift; }
	kx_exec "$i" "${nice[@]}" "$HX_TRAFFIC" "$@" >"$KX_TMP/$name.out" 2>"$KX_TMP/$name.err" &
	kx_started "$name"
}

# hx_done NAME: waits (up to 60 s) for traffic run NAME to end.
hx_done() { kx_wait_exit 60 "${KX_PID[$1]}"; }

# hx_send I ARGS...: runs the traffic maker in host I to its end, in the
# foreground; its "sent N" goes to standard output.
hx_send() { (kx_exec "$1" "$HX_TRAFFIC" "${@:2}"); }

# hx_counter_up I NAME [OPTIONS...]: a krix_plug on the switch of host I
# that writes every frame it gets, one line of hex, to $KX_TMP/NAME.frames;
# returns once it is attached.
hx_counter_up()
{
	local i=$1 name=$2
	kx_exec "$i" "$BUILD"/krix_plug -s "$KX_TMP/sw$i" -v -D "$name" "${@:3}" </dev/null \
		>"$KX_TMP/$name.frames" 2>"$KX_TMP/$name.err" &
	kx_started "$name"
	kx_wait 10 grep -q attached "$KX_TMP/$name.err" ||
		{ echo "plug $name did not attach"; cat "$KX_TMP/$name.err"; return 1; }
}

# hx_count NAME PATTERN: how many frames of counter NAME match the extended
# regular expression PATTERN (on the hex line).
hx_count()
{
	grep -cE "$2" "$KX_TMP/$1.frames" 2>/dev/null
}

# hx_hex MAC: a MAC address as the plug prints it, twelve hex digits.
hx_hex() { echo "$1" | tr -d : | tr A-F a-f; }

# hx_sent NAME: the N of the "sent N" line of traffic run NAME.
hx_sent() { awk '$1 == "sent" { print $2 }' "$KX_TMP/$1.out"; }

# hx_rss PID: the resident set of PID in kB.
hx_rss() { awk '$1 == "VmRSS:" { print $2 }' /proc/"$1"/status 2>/dev/null; }

# hx_log_count I TEXT: how many lines of bridge I's log are exactly TEXT
# after the program name.
hx_log_count()
{
	grep -cFx "krix_vxlan: $2" "$KX_TMP/bridge$1.log"
}

# hx_sanitizer_quiet FILE: no report of a sanitizer in FILE.
hx_sanitizer_quiet()
{
	! grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$1"
}

# hx_show_log I [LINES]: the last lines of bridge I's log, indented.
hx_show_log()
{
	tail -n "${2:-10}" "$KX_TMP/bridge$1.log" | while read -r line; do kx_info "| $line"; done
}
