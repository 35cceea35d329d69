#!/usr/bin/env bash
# Builds the Debian packages and checks them without installing them:
#
#   dpkg-buildpackage -us -uc -b        (tests/package/build.sh, in $KX_TMP)
#     libkrixplug3     the library, its symbols
#     libkrixplug-dev  header, .so link, pkg-config file
#     krix-switch      krix_switch, krix_switchctl, krix_plug, unit template,
#                      TAP drop-in, /etc/krix/switch-example.conf
#     krix-vxlan       krix_vxlan, unit template, generator,
#                      /etc/krix/vxlan-example.conf
#
# then lintian, the contents of each package, the library's symbols, a
# program built against the packaged library, the generator that binds a
# segment to its switch, and the units under `systemd-analyze verify` and
# `systemd-analyze security --offline=true`. Nothing is installed on this
# machine and nothing touches the network. A missing tool skips the test
# (status 77) with its name; `bash scripts/deps.sh test` installs them all.
#
# usage: package_test.sh SOURCE_DIR CC PROBE_C
set -u
SRC=$(cd "${1:?usage: $0 SOURCE_DIR CC PROBE_C}" && pwd)
CC=${2:?usage: $0 SOURCE_DIR CC PROBE_C}
PROBE_C=${3:?usage: $0 SOURCE_DIR CC PROBE_C}
HERE=$(cd "$(dirname "$0")" && pwd)

# The highest exposure that `systemd-analyze security` may give each unit as
# installed, in its tenths (0.9 is 9): the figures of the hand-written units
# these templates replace. The TAP variant gives up the private network and
# takes CAP_NET_ADMIN, which costs it more.
EXPOSURE_MAX_SWITCH=9
EXPOSURE_MAX_VXLAN=16
EXPOSURE_MAX_SWITCH_TAP=16

missing=()
for tool in dpkg-buildpackage dh dh_auto_configure lintian systemd-analyze cmake readelf pkg-config "$CC"; do
	command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
	echo "SKIP: ${missing[*]} missing (bash scripts/deps.sh test installs them)"
	exit 77
fi

. "$HERE"/../e2e/lib.sh

OUT=$KX_TMP/out
ROOT=$KX_TMP/root
UNITS=$KX_TMP/units
VERSION=$(cd "$SRC" && dpkg-parsechangelog -S Version 2>/dev/null)

deb() { echo "$OUT/$1_${VERSION}_$(dpkg --print-architecture).deb"; }

# Shows a command's output only when the case fails.
quiet() {
	local out
	out=$("$@" 2>&1) && return 0
	printf '%s\n' "$out" | sed 's/^/    /'
	return 1
}

test_build() {
	local p
	bash "$HERE"/build.sh "$SRC" "$OUT" || return 1
	mkdir -p "$ROOT"
	for p in libkrixplug3 libkrixplug-dev krix-switch krix-vxlan; do
		dpkg-deb -x "$(deb $p)" "$ROOT" || return 1
	done
}

# lintian's whole report is shown; errors and warnings fail the case, and so
# does an override that comes without a comment saying why.
test_lintian() {
	local report st=0 f
	report=$(cd "$OUT" && lintian --info --show-overrides ./*.changes 2>&1 |
		grep -v '^running with root privileges')
	[ -z "$report" ] || printf '%s\n' "$report" | sed 's/^/      lintian: /'
	if printf '%s\n' "$report" | grep -qE '^[EW]: '; then
		echo "    lintian reports errors or warnings"
		st=1
	fi
	for f in "$SRC"/debian/*lintian-overrides "$SRC"/debian/source/lintian-overrides; do
		[ -e "$f" ] || continue
		if awk '/^[^#]/ && prev !~ /^#/ { bad = 1 } { prev = $0 } END { exit !bad }' "$f"; then
			echo "    $f: an override without a comment above it"
			st=1
		fi
	done
	return $st
}

# contents PACKAGE PATH...: each path is in that package, and no other.
contents() {
	local pkg=$1 f st=0 owners
	shift
	for f in "$@"; do
		owners=$(for p in libkrixplug3 libkrixplug-dev krix-switch krix-vxlan; do
			dpkg-deb -c "$(deb $p)" | awk -v f="./$f" '$6 == f { print p }' p=$p
		done)
		if [ "$owners" != "$pkg" ]; then
			echo "    $f: in '${owners//$'\n'/ }', wanted in $pkg"
			st=1
		fi
	done
	return $st
}

test_library_contents() {
	local multiarch
	multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
	contents libkrixplug3 usr/lib/"$multiarch"/libkrixplug.so.3 usr/lib/"$multiarch"/libkrixplug.so.3.0.0 &&
		contents libkrixplug-dev usr/include/krixplug.h usr/lib/"$multiarch"/libkrixplug.so \
			usr/lib/"$multiarch"/pkgconfig/krixplug.pc
}

test_switch_contents() {
	contents krix-switch usr/bin/krix_switch usr/bin/krix_switchctl usr/bin/krix_plug \
		usr/share/man/man8/krix_switch.8.gz usr/share/man/man8/krix_switchctl.8.gz \
		usr/share/man/man1/krix_plug.1.gz lib/systemd/system/krix_switch@.service \
		usr/share/krix-switch/tap.conf etc/krix/switch-example.conf
}

test_vxlan_contents() {
	contents krix-vxlan usr/bin/krix_vxlan usr/share/man/man8/krix_vxlan.8.gz \
		lib/systemd/system/krix_vxlan@.service lib/systemd/system-generators/krix_vxlan-generator \
		etc/krix/vxlan-example.conf
}

# The settings files are conffiles, so that an upgrade keeps the
# administrator's changes and a purge removes them; nothing else in /etc is.
test_conffiles() {
	local st=0 got
	got=$(dpkg-deb --ctrl-tarfile "$(deb krix-switch)" | tar -xOf - ./conffiles)
	[ "$got" = /etc/krix/switch-example.conf ] || { echo "    krix-switch conffiles: '$got'"; st=1; }
	got=$(dpkg-deb --ctrl-tarfile "$(deb krix-vxlan)" | tar -xOf - ./conffiles)
	[ "$got" = /etc/krix/vxlan-example.conf ] || { echo "    krix-vxlan conffiles: '$got'"; st=1; }
	return $st
}

# Programs run from the system's library directory; a run path, the
# $ORIGIN one of `cmake --install` included, has no place in a package.
test_no_run_path() {
	local f st=0
	for f in "$ROOT"/usr/bin/* "$ROOT"/usr/lib/*/libkrixplug.so.3.0.0; do
		if readelf -d "$f" | grep -qE '\((RPATH|RUNPATH)\)'; then
			echo "    ${f#"$ROOT"/}: $(readelf -d "$f" | grep -E '\((RPATH|RUNPATH)\)')"
			st=1
		fi
	done
	return $st
}

# The symbols file lists exactly the six functions of the ABI, and the
# library exports exactly those; a symbol that went or came would also have
# failed the build (dpkg-gensymbols -c4).
test_symbols() {
	local listed exported want st=0
	want=$(printf '%s\n' krix_close krix_ctlfd krix_datafd krix_open_real krix_recv krix_send)
	listed=$(dpkg-deb --ctrl-tarfile "$(deb libkrixplug3)" | tar -xOf - ./symbols |
		sed -n 's/^ \([a-z_]*\)@Base .*/\1/p' | sort)
	exported=$(readelf --dyn-syms -W "$ROOT"/usr/lib/*/libkrixplug.so.3.0.0 |
		awk '$5 == "GLOBAL" && $7 != "UND" { print $8 }' | sed 's/@.*//' | sort)
	[ "$listed" = "$want" ] || { echo "    symbols file lists: ${listed//$'\n'/ }"; st=1; }
	[ "$exported" = "$want" ] || { echo "    library exports: ${exported//$'\n'/ }"; st=1; }
	if ! dpkg-deb --ctrl-tarfile "$(deb libkrixplug3)" | tar -xOf - ./shlibs | grep -q '^libkrixplug 3 libkrixplug3'; then
		echo "    shlibs: $(dpkg-deb --ctrl-tarfile "$(deb libkrixplug3)" | tar -xOf - ./shlibs)"
		st=1
	fi
	return $st
}

# An outside program built with the packaged header, .so link and
# pkg-config file alone records the library's SONAME and runs against it.
test_dev_package() {
	local flags
	flags=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR="$(echo "$ROOT"/usr/lib/*/pkgconfig)" \
		PKG_CONFIG_SYSROOT_DIR="$ROOT" pkg-config --cflags --libs krixplug) || return 1
	# shellcheck disable=SC2086 # pkg-config's words
	quiet "$CC" -o "$KX_TMP/probe" "$PROBE_C" $flags || return 1
	if ! readelf -d "$KX_TMP/probe" | grep -q 'NEEDED.*\[libkrixplug.so.3\]'; then
		echo "    the probe does not need libkrixplug.so.3"
		return 1
	fi
	LD_LIBRARY_PATH=$(echo "$ROOT"/usr/lib/*/) quiet "$KX_TMP/probe" "$KX_TMP/no-switch-here"
}

# Runs the packaged generator on a settings directory of the case's own and
# prints the drop-in it wrote for the segment "seg", or "-" for none.
generate() {
	local dir=$KX_TMP/gen.$RANDOM
	mkdir -p "$dir/etc" "$dir/out"
	printf '%b' "$1" >"$dir/etc/vxlan-${2:-seg}.conf"
	KRIX_VXLAN_CONF_DIR=$dir/etc "$ROOT"/lib/systemd/system-generators/krix_vxlan-generator \
		"$dir/out" "$dir/early" "$dir/late" 2>/dev/null || echo "status $?"
	cat "$dir/out/krix_vxlan@${2:-seg}.service.d/50-switch.conf" 2>/dev/null || echo -
}

# SWITCH= as the service manager reads an environment file: the last one
# wins, quotes come off; a name that is no plain instance name is skipped.
test_generator() {
	local st=0 row conf name want got
	local -a rows=(
		'SWITCH=lan\nOPTIONS=-I 42 -A 239.1.1.1\n|seg|lan'
		'SWITCH="lan"\n|seg|lan'
		"SWITCH='lan'\n|seg|lan"
		'  SWITCH=lan   \n|seg|lan'
		'SWITCH=old\nSWITCH=new\n|seg|new'
		'#SWITCH=lan\n|seg|-'
		'OPTIONS=-I 42\n|seg|-'
		'SWITCH=\n|seg|-'
		'SWITCH=../etc\n|seg|-'
		'SWITCH=a b\n|seg|-'
		'SWITCH=lan\n|se g|-'
		'SWITCH=lan-2.x\n|seg_42|lan-2.x'
	)
	for row in "${rows[@]}"; do
		IFS='|' read -r conf name want <<<"$row"
		got=$(generate "$conf" "$name")
		if [ "$want" = - ]; then
			[ "$got" = - ] && continue
		elif printf '%s\n' "$got" | grep -qx "BindsTo=krix_switch@$want.service" &&
			printf '%s\n' "$got" | grep -qx "After=krix_switch@$want.service" &&
			printf '%s\n' "$got" | grep -qx "PartOf=krix_switch@$want.service" &&
			printf '%s\n' "$got" | grep -qx "Environment=KRIX_BOUND_SWITCH=$want"; then
			continue
		fi
		echo "    settings '$conf' for '$name': wanted switch '$want', got:"
		printf '%s\n' "$got" | sed 's/^/      /'
		st=1
	done
	return $st
}

# Instances of the packaged templates, with the generator's drop-in, in a
# unit directory of their own. Their programs are those of the package:
# `systemd-analyze verify` checks that each ExecStart names an executable.
units_up() {
	local conf=$KX_TMP/units-etc
	mkdir -p "$UNITS" "$conf"
	sed "s|/usr/bin/|$ROOT/usr/bin/|g" "$ROOT"/lib/systemd/system/krix_switch@.service >"$UNITS/krix_switch@lan.service"
	sed "s|/usr/bin/|$ROOT/usr/bin/|g" "$ROOT"/lib/systemd/system/krix_vxlan@.service >"$UNITS/krix_vxlan@seg42.service"
	mkdir -p "$UNITS/krix_switch@tap.service.d"
	cp "$UNITS/krix_switch@lan.service" "$UNITS/krix_switch@tap.service"
	sed "s|/usr/bin/|$ROOT/usr/bin/|g" "$ROOT"/usr/share/krix-switch/tap.conf >"$UNITS/krix_switch@tap.service.d/tap.conf"
	echo 'SWITCH=lan' >"$conf/vxlan-seg42.conf"
	KRIX_VXLAN_CONF_DIR=$conf "$ROOT"/lib/systemd/system-generators/krix_vxlan-generator "$UNITS" "$UNITS" "$UNITS"
}

test_verify() {
	units_up || return 1
	# The man pages are checked above, in the packages' contents.
	(cd "$UNITS" && quiet systemd-analyze verify --man=no \
		krix_switch@lan.service krix_vxlan@seg42.service krix_switch@tap.service)
}

# security UNIT MAX: the unit's exposure, shown, and at most MAX tenths.
security() {
	local out
	out=$(cd "$UNITS" && systemd-analyze security --offline=true --threshold="$2" "$1" 2>&1)
	local status=$?
	kx_info "$(printf '%s\n' "$out" | grep 'Overall exposure')"
	[ $status -eq 0 ] || echo "    $1: exposure above $2 tenths"
	return $status
}

test_security() {
	[ -d "$UNITS" ] || units_up || return 1
	local st=0
	security krix_switch@lan.service $EXPOSURE_MAX_SWITCH || st=1
	security krix_vxlan@seg42.service $EXPOSURE_MAX_VXLAN || st=1
	security krix_switch@tap.service $EXPOSURE_MAX_SWITCH_TAP || st=1
	return $st
}

kx_test "the packages build with dpkg-buildpackage -us -uc -b" test_build
if [ "$KX_FAILED" -ne 0 ]; then
	kx_summary
	exit 1
fi
kx_test "lintian: no errors, no warnings" test_lintian
kx_test "libkrixplug3 and libkrixplug-dev hold the library's files" test_library_contents
kx_test "krix-switch holds its programs, man pages, unit and drop-in" test_switch_contents
kx_test "krix-vxlan holds its program, man page, unit and generator" test_vxlan_contents
kx_test "the settings examples in /etc/krix are conffiles" test_conffiles
kx_test "no program or library has a run path" test_no_run_path
kx_test "the symbols file lists exactly the six exported functions" test_symbols
kx_test "a program builds and runs against libkrixplug-dev alone" test_dev_package
kx_test "the generator binds a segment to the switch it names" test_generator
kx_test "systemd-analyze verify accepts the units and the TAP drop-in" test_verify
kx_test "systemd-analyze security: exposure within the limits" test_security
kx_summary
