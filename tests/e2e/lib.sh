# The one library of every shell test (and of the demo and the benchmarks):
# a "TEST: name [ OK ]" line per check and a closing count, scripts made of
# cases that run one at a time (kx_main), a skip when root or a tool is
# missing (kx_require), background processes and network namespaces that
# are all removed on exit, and the hosts of the namespace tests. Source it;
# set BUILD (the build directory) first. Sourcing it sets the traps that
# clean up on exit, Ctrl-C included.
#
# Every host is a network namespace of its own whose underlay veth "u0"
# is plugged into a Linux bridge in a hub namespace:
#
#   host 1 (198.18.0.1)    host 2 (198.18.0.2)    host N (198.18.0.N)
#        u0                     u0                      u0
#         \                     |                      /
#          +------------- br0 in the hub -------------+
#
# Nothing here touches the machine's own namespace: links are made inside
# the namespaces, and every namespace and process is removed on cleanup.
# IPv6 is off in every namespace, so that the only traffic on the overlay
# and the underlay is what a test makes.

KX_RUN=${KX_RUN:-kx$$-$RANDOM}
KX_HUB=$KX_RUN-hub
KX_TMP=$(mktemp -d /tmp/"$KX_RUN".XXXX)
KX_NAMESPACES=()
# Every process started in the background, ended on cleanup; and by name
# those a script needs to find again (switchI, bridgeI, and the names given
# to captures and traffic runs, which also name their files in $KX_TMP).
KX_PIDS=()
declare -gA KX_PID=()
KX_GROUP=${KX_GROUP:-239.1.1.1}
KX_VNI=${KX_VNI:-42}
KX_PORT=${KX_PORT:-4879}
# When set, kx_switch_up and kx_bridge_up run their programs as this user.
KX_USER=${KX_USER:-}
KX_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# kx_started [NAME]: records the process just started in the background
# ($!) for the cleanup, and as ${KX_PID[NAME]} when a name is given.
kx_started()
{
	KX_PIDS+=($!)
	[ $# -eq 0 ] || KX_PID[$1]=$!
}

# kx_alive PID: true while PID runs (a zombie counts as ended).
kx_alive()
{
	local stat
	stat=$(cat /proc/"$1"/stat 2>/dev/null) || return 1
	stat=${stat##*) }
	[ "${stat%% *}" != Z ]
}

# kx_forget PID: drops a reaped PID from the list the cleanup kills, so a
# later process that reuses the number is left alone.
kx_forget()
{
	local pid keep=()
	for pid in "${KX_PIDS[@]}"; do
		[ "$pid" = "$1" ] || keep+=("$pid")
	done
	KX_PIDS=("${keep[@]}")
}

# kx_stop PID: ends one of our processes (TERM, then KILL after 5 s) and
# reaps it; returns its exit status.
kx_stop()
{
	local pid=$1 status
	kill "$pid" 2>/dev/null
	kx_wait 5 eval '! kx_alive '"$pid" || kill -KILL "$pid" 2>/dev/null
	wait "$pid" 2>/dev/null
	status=$?
	kx_forget "$pid"
	return $status
}

# kx_kill PID: ends one of our processes at once (KILL) and reaps it.
kx_kill()
{
	kill -KILL "$1" 2>/dev/null
	wait "$1" 2>/dev/null
	kx_forget "$1"
}

# kx_wait_exit SECONDS PID: waits for PID to end by itself and returns its
# exit status, or 255 if it still runs after SECONDS.
kx_wait_exit()
{
	local status
	kx_wait "$1" eval '! kx_alive '"$2" || return 255
	wait "$2" 2>/dev/null
	status=$?
	kx_forget "$2"
	return $status
}

kx_cleanup()
{
	local pid ns
	for pid in "${KX_PIDS[@]}"; do
		kill "$pid" 2>/dev/null
	done
	for pid in "${KX_PIDS[@]}"; do
		kx_wait 5 eval '! kx_alive '"$pid" || kill -KILL "$pid" 2>/dev/null
		wait "$pid" 2>/dev/null
	done
	KX_PIDS=()
	for ns in "${KX_NAMESPACES[@]}"; do
		ip netns del "$ns" 2>/dev/null
	done
	rm -rf "$KX_TMP"
}
trap kx_cleanup EXIT
trap "exit 1" INT TERM

# kx_wait TIMEOUT_SECONDS COMMAND...: polls until the command succeeds.
kx_wait()
{
	local deadline=$((SECONDS + $1)); shift
	until "$@" >/dev/null 2>&1; do
		[ $SECONDS -ge $deadline ] && return 1
		sleep 0.1
	done
}

# A test that cannot run here (not root, no network namespaces, a tool
# missing) ends with this status, which CTest reports as skipped: every
# script test has it as its SKIP_RETURN_CODE. scripts/test.sh counts a skip
# as a failure when it runs as root, after scripts/deps.sh has installed
# every tool, so that a skip never hides a hole there. Tests never install
# anything themselves.
KX_SKIP=77

# kx_skip REASON...: ends the test as skipped, saying why. Call it from the
# script's own shell, not from a $(...) or a pipeline.
kx_skip()
{
	echo "SKIP: $(basename "$0")${KX_CASE:+ $KX_CASE}: $*"
	exit "$KX_SKIP"
}

# kx_require_root: skips the test unless it runs as root.
kx_require_root()
{
	[ "$(id -u)" -eq 0 ] || kx_skip "needs root (it makes network namespaces)"
}

# kx_require_tools TOOL...: skips the test unless every TOOL is on the PATH.
kx_require_tools()
{
	local tool missing=()
	for tool in "$@"; do
		command -v "$tool" >/dev/null || missing+=("$tool")
	done
	[ ${#missing[@]} -eq 0 ] ||
		kx_skip "${missing[*]} not installed (bash scripts/deps.sh test installs every tool)"
}

# kx_require TOOL...: root, ip, every TOOL and a machine that lets us make a
# network namespace, or the test is skipped.
kx_require()
{
	kx_require_root
	kx_require_tools ip "$@"
	{ ip netns add "$KX_RUN-probe" && ip netns del "$KX_RUN-probe"; } 2>/dev/null ||
		kx_skip "cannot make a network namespace here"
}

# kx_main CASE ARGS...: the end of a script made of cases, each a function
# "case_NAME" that sets up what it needs and reports with kx_test or
# kx_result. Runs case CASE and closes with kx_summary; CTest registers
# every case as a test of its own (krix_script_cases in tests/CMakeLists.txt
# finds them by the same "case_NAME()" at the start of a line). CASE "all"
# runs every case, each in a process of its own as CTest would, with the
# same ARGS. A script may define kx_case_end, which then runs after the
# case, before the summary (for a check that every case shares).
kx_main()
{
	local name=$1 c status passed=0 failed=0 skipped=0
	shift
	if [ "$name" = all ]; then
		for c in $(kx_case_names); do
			bash "$0" "$c" "$@"
			status=$?
			case $status in
			0) passed=$((passed + 1)) ;;
			"$KX_SKIP") skipped=$((skipped + 1)) ;;
			*) failed=$((failed + 1)); echo "case $c: status $status" ;;
			esac
		done
		echo "cases: $passed passed, $failed failed, $skipped skipped"
		exit $((failed > 0))
	fi
	if ! declare -F "case_$name" >/dev/null; then
		echo "$(basename "$0"): no case \"$name\"; the cases are: all" $(kx_case_names) >&2
		exit 2
	fi
	KX_CASE=$name
	"case_$name"
	! declare -F kx_case_end >/dev/null || kx_case_end
	kx_summary
	exit
}

# kx_case_names: the cases of the running script, in the order written.
kx_case_names() { sed -n 's/^case_\([a-z0-9_]*\)().*/\1/p' "$0"; }

kx_ns() { echo "$KX_RUN-h$1"; }

# kx_netns_quiet NS: no IPv6 on the links made from now on in NS.
kx_netns_quiet()
{
	ip netns exec "$1" sh -c 'echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6;
		echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6' 2>/dev/null
	return 0
}

kx_hub_up()
{
	ip netns add "$KX_HUB"
	KX_NAMESPACES+=("$KX_HUB")
	kx_netns_quiet "$KX_HUB"
	ip -n "$KX_HUB" link add br0 type bridge
	# Without a querier, snooping would stop flooding the group once the
	# first membership report is seen; every host is a member anyway.
	ip -n "$KX_HUB" link set br0 type bridge mcast_snooping 0
	ip -n "$KX_HUB" link set br0 up
}

# kx_ns_add I: namespace I, on its own, with its loopback up.
kx_ns_add()
{
	local ns
	ns=$(kx_ns "$1")
	ip netns add "$ns" || return 1
	KX_NAMESPACES+=("$ns")
	kx_netns_quiet "$ns"
	ip -n "$ns" link set lo up
}

# kx_host_add I [MTU]: host I with underlay address 198.18.0.I.
kx_host_add()
{
	local i=$1 mtu=${2:-1500} ns
	ns=$(kx_ns "$i")
	kx_ns_add "$i" || return 1
	ip link add u0 netns "$ns" mtu "$mtu" type veth peer name h"$i" netns "$KX_HUB" mtu "$mtu"
	ip -n "$KX_HUB" link set h"$i" master br0 up
	ip -n "$ns" addr add 198.18.0."$i"/24 dev u0
	ip -n "$ns" link set u0 up
	# The group needs a route, or joining it fails with "No such device".
	ip -n "$ns" route add default dev u0
}

# kx_exec I COMMAND...: replaces the calling (sub)shell with COMMAND run in
# host I, as $KX_USER when that is set, so that $! of "kx_exec ... &" is
# the program's own PID.
#
# A process that is not root opens /dev/net/tun only when the node allows
# it; Debian's udev makes it 0666, but some machines keep it 0600. Such a
# host then gets a 0666 node of its own in a private mount namespace,
# which changes nothing outside it.
kx_exec()
{
	local ns
	ns=$(kx_ns "$1"); shift
	[ -z "$KX_USER" ] && exec ip netns exec "$ns" "$@"
	exec ip netns exec "$ns" unshare --mount sh -c '
		user=$1 node=$2; shift 2
		if [ "$node" = yes ]; then
			mount -t tmpfs -o mode=755 krix-tun /dev/net &&
			mknod -m 666 /dev/net/tun c 10 200 || exit 1
		fi
		exec setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups "$@"' \
		sh "$KX_USER" "$(kx_tun_node_needed)" "$@"
}

# kx_user_programs USER: when USER cannot run the programs where they were
# built (a checkout in a private directory, say), copies them and the plug
# library to a directory open to all and runs everything from there.
kx_user_programs()
{
	local user=$1 f
	if setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
		sh -c 'test -x "$1"/krix_vxlan && test -r "$1"/libkrixplug.so.3' sh "$BUILD"; then
		return 0
	fi
	chmod 755 "$KX_TMP"
	install -d -m 755 "$KX_TMP/bin"
	for f in krix_switch krix_vxlan krix_plug libkrixplug.so.3; do
		install -m 755 "$BUILD/$f" "$KX_TMP/bin/$f" || return 1
	done
	BUILD=$KX_TMP/bin
	# The programs' own library path names the build directory, which the
	# user cannot enter; the loader then goes on to this one.
	export LD_LIBRARY_PATH=$KX_TMP/bin
}

kx_tun_node_needed()
{
	if setpriv --reuid="$KX_USER" --regid="$(id -g "$KX_USER")" --clear-groups \
		sh -c 'test -r /dev/net/tun && test -w /dev/net/tun'; then
		echo no
	else
		echo yes
	fi
}

# kx_switch_up I [OPTIONS...]: krix_switch in host I with TAP port "tap0"
# carrying the overlay address 192.0.2.I. With KX_USER set, the TAP device
# and the socket directory are made beforehand and owned by that user.
kx_switch_up()
{
	local i=$1 ns dir
	ns=$(kx_ns "$i")
	dir=$KX_TMP/sw$i
	if [ -n "$KX_USER" ]; then
		chmod 755 "$KX_TMP"
		install -d -m 700 -o "$KX_USER" -g "$(id -g "$KX_USER")" "$dir"
		ip -n "$ns" tuntap add tap0 mode tap user "$KX_USER"
	fi
	kx_exec "$i" "$BUILD"/krix_switch -s "$dir" -t tap0 "${@:2}" \
		>"$KX_TMP/switch$i.log" 2>&1 &
	kx_started switch"$i"
	kx_wait 10 test -S "$dir"/ctl || { echo "switch $i did not start"; cat "$KX_TMP/switch$i.log"; return 1; }
	kx_wait 10 ip -n "$ns" link show tap0 || return 1
	ip -n "$ns" addr add 192.0.2."$i"/24 dev tap0
	ip -n "$ns" link set tap0 up
}

# kx_bridge_up I [quiet] [OPTIONS...]: krix_vxlan in host I on its switch,
# with -v unless "quiet" comes first (for runs whose traffic would put
# lines in the log at full rate).
kx_bridge_up()
{
	local i=$1 verbose=-v
	shift
	[ "${1:-}" = quiet ] && { verbose=; shift; }
	kx_exec "$i" "$BUILD"/krix_vxlan -s "$KX_TMP/sw$i" -I "$KX_VNI" -A "$KX_GROUP" \
		-P "$KX_PORT" $verbose "$@" >"$KX_TMP/bridge$i.log" 2>&1 &
	kx_started bridge"$i"
	kx_wait 10 kx_joined "$i" || { echo "bridge $i did not join"; cat "$KX_TMP/bridge$i.log"; return 1; }
}

# kx_port_detached LOG KIND PID REASON: true once the switch's log LOG has
# the line of the port of KIND held by PID being freed for REASON. The one
# place in the shell tests that reads the switch's detach line.
kx_port_detached()
{
	grep -q "($2, pid $3) detached: $4" "$1"
}

# kx_joined I: true while some socket of host I is a member of the group.
kx_joined()
{
	local hex
	hex=$(printf '%02X' $(echo "$KX_GROUP" | tr . ' ') | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')
	ip netns exec "$(kx_ns "$1")" grep -qi "$hex" /proc/net/igmp
}

# kx_kernel_host_up I VNI [MTU]: a host whose overlay is the kernel's own
# VXLAN device, on the same group and port.
kx_kernel_host_up()
{
	local i=$1 vni=$2 mtu=${3:-1450} ns
	ns=$(kx_ns "$i")
	ip -n "$ns" link add vx0 type vxlan id "$vni" group "$KX_GROUP" dstport "$KX_PORT" dev u0 ttl 1
	ip -n "$ns" link set vx0 mtu "$mtu"
	ip -n "$ns" addr add 192.0.2."$i"/24 dev vx0
	ip -n "$ns" link set vx0 up
}

# kx_ping FROM TO [ping options...]: pings overlay address 192.0.2.TO from
# host FROM.
kx_ping()
{
	ip netns exec "$(kx_ns "$1")" ping -q -c "${KX_PING_COUNT:-2}" -i 0.2 -W 2 "${@:3}" 192.0.2."$2" >/dev/null 2>&1
}

# kx_no_ping FROM TO: true when not one echo comes back.
kx_no_ping()
{
	! ip netns exec "$(kx_ns "$1")" ping -q -c 2 -i 0.2 -W 1 192.0.2."$2" >/dev/null 2>&1
}

# kx_mac I DEV: the MAC address of DEV in host I.
kx_mac()
{
	ip -n "$(kx_ns "$1")" -br link show "$2" | awk '{print $3}'
}

# kx_capture_start NAME NS DEV: records every frame on DEV in namespace NS
# to $KX_TMP/NAME.pcap; returns once tcpdump listens.
kx_capture_start()
{
	local name=$1
	# -Z root: the file lives in our private directory, which the user
	# tcpdump would otherwise drop to could not write.
	ip netns exec "$2" tcpdump -i "$3" --immediate-mode -U -Z root -w "$KX_TMP/$name.pcap" \
		2>"$KX_TMP/$name.tcpdump" &
	kx_started "$name"
	kx_wait 10 grep -q 'listening on' "$KX_TMP/$name.tcpdump" ||
		{ echo "tcpdump on $3 did not start"; cat "$KX_TMP/$name.tcpdump"; return 1; }
}

# kx_capture_stop NAME: ends the capture and flushes the file.
kx_capture_stop()
{
	kx_stop "${KX_PID[$1]}"
	return 0
}

# kx_tshark NAME FILTER FIELD...: one line per frame of capture NAME that
# matches the display filter, its fields separated by tabs. The underlay
# port is decoded as VXLAN. Where a field occurs more than once (the outer
# and the inner IPv4 header), the occurrences are separated by commas.
kx_tshark()
{
	local name=$1 filter=$2 args=() f
	shift 2
	for f in "$@"; do args+=(-e "$f"); done
	tshark -r "$KX_TMP/$name.pcap" -n -d udp.port=="$KX_PORT",vxlan -Y "$filter" \
		-T fields -E occurrence=a -E aggregator=, "${args[@]}" 2>/dev/null
}

# Test bookkeeping in the kernel selftests' form: kx_test NAME COMMAND...
# runs the command and prints one line for the case, kx_result NAME STATUS
# does the same for a status already known, and kx_summary closes with the
# count and is true when no case failed.
KX_PASSED=0
KX_FAILED=0
kx_result()
{
	local mark='[ OK ]'
	if [ "$2" -eq 0 ]; then
		KX_PASSED=$((KX_PASSED + 1))
	else
		mark='[FAIL]'
		KX_FAILED=$((KX_FAILED + 1))
	fi
	printf 'TEST: %-60s %s\n' "$1" "$mark"
}
kx_test()
{
	local name=$1; shift
	"$@"
	kx_result "$name" $?
}
kx_summary()
{
	echo "$KX_PASSED passed, $KX_FAILED failed"
	[ "$KX_FAILED" -eq 0 ]
}

# kx_info TEXT: an indented line that shows what a test saw.
kx_info() { printf '      %s\n' "$*"; }

# kx_two_hosts_up: hosts 1 and 2, each a switch with tap0 and a bridge, and
# a capture "underlay" of the hub's bridge, which (in promiscuous mode)
# sees every datagram between the hosts.
#
#   host 1                              host 2
#   tap0 192.0.2.1                      tap0 192.0.2.2
#    krix_switch                         krix_switch
#    krix_vxlan -I 42                    krix_vxlan -I 42
#   u0 198.18.0.1                       u0 198.18.0.2
#    |                                   |
#    +------ br0 in the hub (captured) --+    group 239.1.1.1, port 4879
kx_two_hosts_up()
{
	kx_hub_up
	kx_host_add 1
	kx_host_add 2
	kx_capture_start underlay "$KX_HUB" br0 || return 1
	kx_switch_up 1 && kx_bridge_up 1 && kx_switch_up 2 && kx_bridge_up 2
}

# kx_two_hosts_pinged: kx_two_hosts_up, then a ping each way (a case each)
# and the capture stopped, so that it holds the whole exchange.
kx_two_hosts_pinged()
{
	kx_two_hosts_up || return 1
	kx_test "ping host 1 -> host 2" kx_ping 1 2
	kx_test "ping host 2 -> host 1" kx_ping 2 1
	kx_capture_stop underlay
}

# kx_show_capture NAME [COUNT]: the first COUNT datagrams of a capture, one
# line each, as tshark sums them up.
kx_show_capture()
{
	tshark -r "$KX_TMP/$1.pcap" -n -d udp.port=="$KX_PORT",vxlan -Y "udp.port==$KX_PORT" \
		-T fields -e frame.number -e ip.src -e ip.dst -e _ws.col.Info \
		-E occurrence=f 2>/dev/null | head -n "${2:-8}" | while IFS=$'\t' read -r n src dst info; do
		kx_info "$(printf '%3s %-11s -> %-11s %s' "$n" "$src" "$dst" "$info")"
	done
}
