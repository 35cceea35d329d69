#!/usr/bin/env bash
# The packages under a real service manager: builds them, boots a Debian 12
# container with systemd, installs them there with apt and drives the unit
# templates as an administrator would. Too slow for the test command (about
# two minutes); run it by hand, as root:
#
#   bash tests/package/boot_test.sh [SOURCE_DIR]
#
# The container (systemd-nspawn --private-network) has a network namespace
# of its own, with a veth pair made inside it for the bridges' multicast
# route and the TAP device of one switch; no frame leaves it.
#
#   container: systemd as PID 1, own network namespace
#
#     krix_switch@lan ── krix_vxlan@seg42 (SWITCH=lan, VNI 42)  ──┐
#        ├─ plug A, plug B (krix_plug)                              ├─ v0 198.18.0.1 ══ v1
#     krix_switch@lab ── krix_vxlan@seg43 (SWITCH=lab, VNI 43)  ──┘   (veth, both ends inside)
#     krix_switch@tap  + TAP drop-in: krixtap0 (mtu 1450, up) ── plug C
#
# KRIX_BOOT_BASE=DIR starts from a copy of a root made earlier by the same
# mmdebstrap command instead of making one (it takes a minute).
# Needs: mmdebstrap, systemd-nspawn (systemd-container), nsenter, and what
# package_test.sh needs to build the packages.
set -u
SRC=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
	echo "SKIP: must run as root (it boots a container)"
	exit 77
fi
missing=()
for tool in mmdebstrap systemd-nspawn nsenter dpkg-buildpackage dh lintian; do
	command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
	echo "SKIP: ${missing[*]} missing (apt-get install mmdebstrap systemd-container debhelper lintian)"
	exit 77
fi

. "$HERE"/../e2e/lib.sh

ROOT=$KX_TMP/root
OUT=$KX_TMP/out
NSPAWN=
INIT=

# Runs a command inside the container, in all of its namespaces.
in_ct() { nsenter -t "$INIT" -a -- "$@"; }

boot_cleanup() {
	if [ -n "$INIT" ] && kx_alive "$INIT"; then
		in_ct systemctl poweroff >/dev/null 2>&1
		kx_wait 60 eval '! kx_alive '"$NSPAWN"
	fi
	# Only if the container would not go down by itself: its init and
	# the nspawn process, both ours, by their ids.
	if [ -n "$INIT" ] && kx_alive "$INIT"; then
		kill -KILL "$INIT" 2>/dev/null
	fi
	if [ -n "$NSPAWN" ] && kx_alive "$NSPAWN"; then
		kill -KILL "$NSPAWN" 2>/dev/null
	fi
	[ -n "$NSPAWN" ] && wait "$NSPAWN" 2>/dev/null
	kx_cleanup
}
trap boot_cleanup EXIT

step() { echo "# $*"; }

# The files a purge must leave as it found them: everything but the
# kernel's file systems, logs, caches and the package manager's own state.
snapshot() {
	in_ct sh -c 'find / -xdev \( -path /var/log -o -path /var/cache -o -path /var/lib/apt \
		-o -path /var/lib/dpkg -o -path /tmp -o -path /var/tmp \
		-o -path /root \) -prune -o -print; find /run -xdev -path /run/systemd/journal -prune \
		-o -path /run/systemd/transient -prune -o -path /run/systemd/units -prune \
		-o -path /run/agetty.reload -prune -o -path /run/systemd/dynamic-uid -prune -o -print;
		getent passwd; getent group' | sort
}

step "building the packages, and a later version of them for the upgrade"
bash "$HERE"/build.sh "$SRC" "$OUT" || exit 1
ls -l "$OUT"/*.deb | awk '{ printf "      %8d  %s\n", $5, $NF }' | sed "s|$OUT/||"
UPGRADE=$(cd "$SRC" && dpkg-parsechangelog -S Version)+upgrade1
bash "$HERE"/build.sh "$SRC" "$KX_TMP/out2" "$UPGRADE" || exit 1

if [ -n "${KRIX_BOOT_BASE:-}" ]; then
	step "copying the root from $KRIX_BOOT_BASE"
	cp -a "$KRIX_BOOT_BASE" "$ROOT" || exit 1
else
	step "mmdebstrap --variant=minbase bookworm"
	# krix_switchctl compiles capture filters with libpcap; the container
	# has no network from which apt could fetch it later.
	mmdebstrap --variant=minbase --include=systemd,systemd-sysv,dbus,iproute2,libpcap0.8 \
		bookworm "$ROOT" >"$KX_TMP/mmdebstrap.log" 2>&1 || { tail -20 "$KX_TMP/mmdebstrap.log"; exit 1; }
fi
mkdir -p "$ROOT/root/debs" "$ROOT/root/debs2"
for p in libkrixplug3 libkrixplug-dev krix-switch krix-vxlan; do
	cp "$OUT/${p}"_*.deb "$ROOT/root/debs/"
	cp "$KX_TMP/out2/${p}"_*.deb "$ROOT/root/debs2/"
done

step "booting the container"
systemd-nspawn -q -D "$ROOT" --boot --register=no --keep-unit --private-network \
	--machine="krixboot$$" --console=read-only >"$KX_TMP/console.log" 2>&1 &
NSPAWN=$!
# The container's init: the first process named systemd among the nspawn
# process's descendants.
find_init() {
	local pids=("$NSPAWN") next p c
	while [ ${#pids[@]} -gt 0 ]; do
		next=()
		for p in "${pids[@]}"; do
			for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
				if [ "$(cat /proc/"$c"/comm 2>/dev/null)" = systemd ]; then
					INIT=$c
					return 0
				fi
				next+=("$c")
			done
		done
		pids=("${next[@]}")
	done
	return 1
}
kx_wait 30 find_init || { echo "no init in the container"; tail -20 "$KX_TMP/console.log"; exit 1; }
find_init
booted() {
	local s
	s=$(in_ct systemctl is-system-running 2>/dev/null)
	[ "$s" = running ] || [ "$s" = degraded ]
}
kx_wait 90 booted || { echo "the container did not boot"; tail -20 "$KX_TMP/console.log"; exit 1; }
kx_info "container up: init $INIT, $(in_ct systemctl is-system-running)"
BEFORE=$(snapshot)

test_install() {
	in_ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/debs/*.deb' \
		>"$KX_TMP/apt-install.log" 2>&1 || { tail -20 "$KX_TMP/apt-install.log" | sed 's/^/    /'; return 1; }
	in_ct dpkg-query -W -f='${Package} ${Version} ${Status}\n' libkrixplug3 libkrixplug-dev krix-switch krix-vxlan |
		sed 's/^/      /'
}

# The administrator's side: settings for two switches and two segments,
# then the units enabled and started by their names alone. The bridges'
# multicast route goes over a veth pair inside the container.
test_enable() {
	in_ct sh -c '
		ip link add v0 type veth peer name v1 &&
		ip addr add 198.18.0.1/24 dev v0 && ip link set v0 up && ip link set v1 up &&
		ip route add default dev v0 &&
		echo "OPTIONS=-n 16" >/etc/krix/switch-lan.conf &&
		echo "SWITCH=lan" >/etc/krix/vxlan-seg42.conf &&
		echo "OPTIONS=-I 42 -A 239.1.1.1" >>/etc/krix/vxlan-seg42.conf &&
		printf "SWITCH=\"lab\"\nOPTIONS=-I 43 -A 239.1.1.2 -P 4789\n" >/etc/krix/vxlan-seg43.conf &&
		systemctl daemon-reload &&
		systemctl enable --now krix_vxlan@seg42.service krix_vxlan@seg43.service' 2>&1 | sed 's/^/      /'
	[ "${PIPESTATUS[0]}" -eq 0 ]
}

test_active() {
	local u st=0
	for u in krix_switch@lan krix_switch@lab krix_vxlan@seg42 krix_vxlan@seg43; do
		in_ct systemctl status --no-pager -n 0 "$u.service" | sed -n '1,3p' | sed 's/^/      /'
		[ "$(in_ct systemctl is-active "$u.service")" = active ] || { echo "    $u: not active"; st=1; }
	done
	return $st
}

# An upgrade keeps the administrator's edit of a conffile and restarts the
# running instances on the new programs.
test_upgrade() {
	local u st=0 before=() after
	in_ct sh -c 'echo "OPTIONS=-n 32" >>/etc/krix/switch-example.conf'
	for u in krix_switch@lan krix_switch@lab krix_vxlan@seg42 krix_vxlan@seg43; do
		before+=("$(ts "$u" MainPID)")
	done
	in_ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/debs2/*.deb' \
		>"$KX_TMP/apt-upgrade.log" 2>&1 || { tail -20 "$KX_TMP/apt-upgrade.log" | sed 's/^/    /'; return 1; }
	grep -E '^(Preparing|Unpacking|Setting up) krix' "$KX_TMP/apt-upgrade.log" | sed 's/^/      /'
	[ "$(in_ct dpkg-query -W -f='${Version}' krix-switch)" = "$UPGRADE" ] || st=1
	in_ct grep -qx 'OPTIONS=-n 32' /etc/krix/switch-example.conf || { echo "    the conffile edit is gone"; st=1; }
	local i=0
	for u in krix_switch@lan krix_switch@lab krix_vxlan@seg42 krix_vxlan@seg43; do
		kx_wait 30 eval '[ "$(in_ct systemctl is-active '"$u"'.service)" = active ]'
		after=$(ts "$u" MainPID)
		kx_info "$u: $(in_ct systemctl is-active "$u.service"), main PID ${before[$i]} -> $after"
		[ "$(in_ct systemctl is-active "$u.service")" = active ] && [ "$after" != "${before[$i]}" ] || st=1
		i=$((i + 1))
	done
	return $st
}

# The installed units as the running manager loads them, drop-ins and
# generator included; the exposure limits are those of package_test.sh.
test_analyze() {
	local st=0 u max out
	in_ct systemd-analyze verify --man=no krix_switch@lan.service krix_vxlan@seg42.service \
		krix_vxlan@seg43.service 2>&1 | sed 's/^/    /'
	[ "${PIPESTATUS[0]}" -eq 0 ] || st=1
	for u in krix_switch@lan:9 krix_switch@lab:9 krix_vxlan@seg42:16 krix_vxlan@seg43:16; do
		max=${u##*:}
		u=${u%:*}
		out=$(in_ct systemd-analyze security --threshold="$max" "$u.service" 2>&1) || st=1
		kx_info "$(printf '%s\n' "$out" | grep 'Overall exposure')"
	done
	return $st
}

# Monotonic timestamps, in microseconds, of one unit.
ts() { in_ct systemctl show -P "$2" "$1.service"; }

# Type=notify: a switch counts as started when it reports READY=1, after its
# process has started; its bridge's start (ExecStartPre included) begins
# only after that.
test_ready_order() {
	local st=0 pair sw br
	for pair in lan:seg42 lab:seg43; do
		sw=krix_switch@${pair%%:*}
		br=krix_vxlan@${pair##*:}
		local sw_exec sw_ready br_start
		sw_exec=$(ts "$sw" ExecMainStartTimestampMonotonic)
		sw_ready=$(ts "$sw" ActiveEnterTimestampMonotonic)
		br_start=$(ts "$br" InactiveExitTimestampMonotonic)
		kx_info "$sw: process started at ${sw_exec} us, ready at ${sw_ready} us; $br starting at ${br_start} us"
		[ "$sw_ready" -ge "$sw_exec" ] && [ "$br_start" -ge "$sw_ready" ] || st=1
	done
	# The bridge reported ready too: Type=notify fails a start without it.
	[ "$(ts krix_vxlan@seg42 Type)" = notify ] && [ "$(ts krix_switch@lan Type)" = notify ] || st=1
	return $st
}

# Plug B waits for one frame on switch lan; plug A sends a broadcast frame.
test_plugs() {
	local frame=ffffffffffff020000000a01080045000014000000004011000000000000000000000000
	in_ct krix_plug -s /run/krix_switch/lan -n 1 -w 30 -v >"$KX_TMP/plugB.out" 2>"$KX_TMP/plugB.err" &
	local b=$!
	kx_wait 20 grep -q . "$KX_TMP/plugB.err" || { echo "    plug B did not attach"; return 1; }
	echo "$frame" | in_ct krix_plug -s /run/krix_switch/lan -e || return 1
	wait $b || { echo "    plug B: status $?"; cat "$KX_TMP/plugB.err"; return 1; }
	kx_info "plug B received: $(cat "$KX_TMP/plugB.out")"
	in_ct krix_switchctl -s /run/krix_switch/lan ports 2>&1 | sed 's/^/      /'
	[ "$(cat "$KX_TMP/plugB.out")" = "$frame" ]
}

# The TAP drop-in: switch "tap" gets krixtap0 in the container's network
# namespace, up with the MTU from its settings, and a frame from a plug
# reaches the container's network stack through the device.
test_tap() {
	# udev gives /dev/net/tun mode 0666 on a host; systemd-nspawn makes
	# the container's node 0600, which only root could open.
	in_ct sh -c '
		chmod 0666 /dev/net/tun &&
		printf "TAPS=krixtap0\nTAP_MTU=1450\n" >/etc/krix/switch-tap.conf &&
		mkdir -p /etc/systemd/system/krix_switch@tap.service.d &&
		ln -s /usr/share/krix-switch/tap.conf /etc/systemd/system/krix_switch@tap.service.d/tap.conf &&
		systemctl daemon-reload && systemctl start krix_switch@tap.service' 2>&1 | sed 's/^/      /'
	local link before after
	if ! link=$(in_ct ip -o link show krixtap0); then
		echo "    no krixtap0"
		in_ct journalctl -q -o cat -u krix_switch@tap.service | tail -20 | sed 's/^/      /'
		return 1
	fi
	kx_info "$link"
	[[ $link == *"mtu 1450"* ]] && [[ $link == *",UP"* || $link == *"<UP"* ]] || { echo "    krixtap0 not up with mtu 1450"; return 1; }
	before=$(in_ct cat /sys/class/net/krixtap0/statistics/rx_packets)
	echo ffffffffffff020000000c01080045000014000000004011000000000000000000000000 |
		in_ct krix_plug -s /run/krix_switch/tap -e || return 1
	kx_wait 10 eval '[ "$(in_ct cat /sys/class/net/krixtap0/statistics/rx_packets)" -gt '"$before"' ]' ||
		{ echo "    no frame came out of krixtap0"; return 1; }
	after=$(in_ct cat /sys/class/net/krixtap0/statistics/rx_packets)
	kx_info "the host received $((after - before)) frame(s) on krixtap0 from the plug"
	in_ct krix_switchctl -s /run/krix_switch/tap ports 2>&1 | sed 's/^/      /'
}

# Stopping a switch stops its bridge and no other; restarting a switch
# restarts its bridge; starting a bridge brings its switch back.
test_bound() {
	local st=0 pid_before pid_after
	in_ct systemctl stop krix_switch@lan.service
	kx_info "after stopping krix_switch@lan: seg42 $(in_ct systemctl is-active krix_vxlan@seg42.service), seg43 $(in_ct systemctl is-active krix_vxlan@seg43.service)"
	[ "$(in_ct systemctl is-active krix_vxlan@seg42.service)" = inactive ] || st=1
	[ "$(in_ct systemctl is-active krix_vxlan@seg43.service)" = active ] || st=1
	in_ct systemctl start krix_vxlan@seg42.service || st=1
	kx_info "after starting krix_vxlan@seg42: switch lan $(in_ct systemctl is-active krix_switch@lan.service)"
	[ "$(in_ct systemctl is-active krix_switch@lan.service)" = active ] || st=1
	pid_before=$(ts krix_vxlan@seg43 MainPID)
	in_ct systemctl restart krix_switch@lab.service || st=1
	# The bridge's restart is a job of its own, which may still run.
	kx_wait 30 eval '[ "$(in_ct systemctl is-active krix_vxlan@seg43.service)" = active ]'
	pid_after=$(ts krix_vxlan@seg43 MainPID)
	kx_info "after restarting krix_switch@lab: seg43 $(in_ct systemctl is-active krix_vxlan@seg43.service), main PID $pid_before -> $pid_after"
	[ "$(in_ct systemctl is-active krix_vxlan@seg43.service)" = active ] && [ "$pid_before" != "$pid_after" ] || st=1
	return $st
}

# A segment whose settings name another switch than the one it was bound to
# at the last reload refuses to start, rather than run unbound.
test_unbound_refused() {
	in_ct sh -c 'printf "SWITCH=lab\nOPTIONS=-I 44 -A 239.1.1.3\n" >/etc/krix/vxlan-seg44.conf'
	if in_ct systemctl start krix_vxlan@seg44.service 2>/dev/null; then
		echo "    krix_vxlan@seg44 started without a binding"
		return 1
	fi
	kx_info "$(in_ct journalctl -q -o cat -u krix_vxlan@seg44.service | grep -m1 'bound to')"
	in_ct sh -c 'rm /etc/krix/vxlan-seg44.conf; systemctl reset-failed krix_vxlan@seg44.service'
}

# A clean stop: each unit reports STOPPING=1 (the switches when told to
# stop, seen in the manager's debug log), ends with status 0, and nothing of
# ours is logged at error level.
test_clean_stop() {
	local st=0 u cursor
	cursor=$(in_ct journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
	in_ct systemd-analyze log-level debug
	in_ct systemctl stop krix_vxlan@seg42.service krix_vxlan@seg43.service \
		krix_switch@lan.service krix_switch@lab.service krix_switch@tap.service
	in_ct systemd-analyze log-level info
	for u in krix_switch@lan krix_switch@lab krix_switch@tap krix_vxlan@seg42 krix_vxlan@seg43; do
		kx_info "$u: $(in_ct systemctl is-active "$u.service"), result $(ts "$u" Result), status $(ts "$u" ExecMainStatus)"
		[ "$(ts "$u" Result)" = success ] || st=1
	done
	for u in krix_switch@lan krix_switch@lab; do
		if in_ct journalctl -q -o cat --after-cursor="$cursor" -u "$u.service" | grep -q 'STOPPING=1'; then
			kx_info "$u: STOPPING=1 received"
		else
			echo "    $u: no STOPPING=1"
			st=1
		fi
	done
	local errors
	errors=$(in_ct journalctl -q -b -p err -u krix_switch@lan.service -u krix_switch@lab.service \
		-u krix_switch@tap.service -u krix_vxlan@seg42.service -u krix_vxlan@seg43.service --no-pager)
	if [ -n "$errors" ]; then
		echo "    at error level:"
		printf '%s\n' "$errors" | sed 's/^/      /'
		st=1
	fi
	kx_info "the journal of the run, messages of the programs:"
	in_ct journalctl -q -b -o short-monotonic -u 'krix_switch@*' -u 'krix_vxlan@*' --no-pager |
		grep -E 'krix_(switch|vxlan)\[' | sed 's/^/        /'
	return $st
}

# apt purge: the programs go, and so do the conffiles, the enablement links,
# the generator's drop-ins, the socket directories and /etc/krix, once the
# administrator's own files are gone. No user was ever made.
test_purge() {
	local after st=0
	in_ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q krix-vxlan krix-switch libkrixplug-dev libkrixplug3' \
		>"$KX_TMP/apt-purge.log" 2>&1 || { tail -20 "$KX_TMP/apt-purge.log" | sed 's/^/    /'; return 1; }
	grep -E '^(Removing|Purging)' "$KX_TMP/apt-purge.log" | sed 's/^/      /'
	# What the administrator made by hand, not the packages.
	in_ct sh -c 'rm -f /etc/krix/switch-lan.conf /etc/krix/switch-tap.conf /etc/krix/vxlan-seg42.conf \
		/etc/krix/vxlan-seg43.conf \
		/etc/systemd/system/krix_switch@tap.service.d/tap.conf;
		rmdir /etc/systemd/system/krix_switch@tap.service.d /etc/krix 2>/dev/null;
		ip link del v0'
	after=$(snapshot)
	if [ "$after" != "$BEFORE" ]; then
		echo "    left behind or changed:"
		diff <(printf '%s\n' "$BEFORE") <(printf '%s\n' "$after") | sed 's/^/      /'
		st=1
	fi
	# The service manager keeps its directory of dynamic users; no UID
	# may still be taken there.
	if [ -n "$(in_ct ls -A /run/systemd/dynamic-uid 2>/dev/null)" ]; then
		echo "    dynamic users still allocated: $(in_ct ls -A /run/systemd/dynamic-uid)"
		st=1
	fi
	if [ -n "$(in_ct systemctl list-units --all --no-legend 'krix*')" ]; then
		echo "    units still loaded:"
		in_ct systemctl list-units --all --no-legend 'krix*' | sed 's/^/      /'
		st=1
	fi
	return $st
}

kx_test "apt installs the four packages" test_install
if [ "$KX_FAILED" -ne 0 ]; then
	kx_summary
	exit 1
fi
kx_test "enable --now two segments on two switches" test_enable
kx_test "systemctl status: two switches and two bridges active" test_active
kx_test "each switch was ready before its bridge started" test_ready_order
kx_test "systemd-analyze verify and security on the running units" test_analyze
kx_test "two plugs reach each other through krix_switch@lan" test_plugs
kx_test "an upgrade keeps conffile edits and restarts the instances" test_upgrade
kx_test "the TAP drop-in: krixtap0 up, frames flow" test_tap
kx_test "a bridge stops, starts and restarts with its switch" test_bound
kx_test "a segment not bound to its switch refuses to start" test_unbound_refused
kx_test "a clean stop: STOPPING=1, status 0, no errors" test_clean_stop
kx_test "apt purge leaves nothing of ours" test_purge

step "powering off"
# The manager may drop the connection of the call as it goes down.
in_ct systemctl --no-block poweroff 2>/dev/null
if kx_wait 60 eval '! kx_alive '"$NSPAWN"; then
	kx_info "the container is down"
else
	echo "the container did not power off; it is killed on exit"
fi
wait "$NSPAWN" 2>/dev/null
INIT=
kx_summary
