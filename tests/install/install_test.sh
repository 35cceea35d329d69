#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and uses the result the way
# an outside user would:
#
#   cmake --install BUILD --prefix TMP/prefix
#     TMP/prefix/bin/{krix_vxlan,krix_switch,krix_switchctl,krix_plug}
#     TMP/prefix/lib/libkrixplug.so.3, libkrixplug.so -> it, pkgconfig/krixplug.pc
#     TMP/prefix/include/krixplug.h
#     TMP/prefix/share/man/man1/krix_plug.1
#     TMP/prefix/share/man/man8/{krix_vxlan,krix_switch,krix_switchctl}.8
#
# then builds a C program through pkg-config alone and runs it, runs the
# installed programs without any library path, and lints the man pages.
# Nothing here touches the network.
#
# Each check is a case (CTest: install.layout, ...) that installs into a
# prefix of its own first.
#
# usage: install_test.sh CASE|all BUILD_DIR CMAKE CC PROBE_C VERSION [EXTRA_CFLAGS]
set -u
BUILD=$(cd "${2:?usage: $0 CASE|all BUILD_DIR CMAKE CC PROBE_C VERSION [EXTRA_CFLAGS]}" && pwd)
. "$(dirname "$0")"/../e2e/lib.sh

cmake=$3
cc=$4
probe_src=$5
version=$6
extra_cflags=${7:-}
prefix=$KX_TMP/prefix

# Shows a command's output only when the case fails.
quiet() {
	local out
	out=$("$@" 2>&1) && return 0
	printf '%s\n' "$out" | sed 's/^/    /'
	return 1
}

test_install() {
	quiet "$cmake" --install "$BUILD" --prefix "$prefix"
}

test_layout() {
	local f st=0
	for f in bin/krix_vxlan bin/krix_switch bin/krix_switchctl bin/krix_plug \
		lib/libkrixplug.so.3 include/krixplug.h lib/pkgconfig/krixplug.pc \
		share/man/man1/krix_plug.1 share/man/man8/krix_vxlan.8 share/man/man8/krix_switch.8 \
		share/man/man8/krix_switchctl.8; do
		if [ ! -e "$prefix/$f" ]; then
			echo "    missing: $f"
			st=1
		fi
	done
	for f in bin/krix_vxlan bin/krix_switch bin/krix_switchctl bin/krix_plug; do
		if [ -e "$prefix/$f" ] && [ ! -x "$prefix/$f" ]; then
			echo "    not executable: $f"
			st=1
		fi
	done
	return $st
}

# -lkrixplug finds libkrixplug.so, which must lead to the library whose
# SONAME programs then record.
test_soname() {
	local st=0 soname
	if [ ! -L "$prefix/lib/libkrixplug.so" ]; then
		echo "    lib/libkrixplug.so is not a symbolic link"
		st=1
	elif [ ! -e "$prefix/lib/libkrixplug.so" ]; then
		echo "    lib/libkrixplug.so is a dangling link"
		st=1
	else
		soname=$(readelf -d "$prefix/lib/libkrixplug.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
		if [ "$soname" != libkrixplug.so.3 ]; then
			echo "    SONAME is '$soname', not libkrixplug.so.3"
			st=1
		fi
	fi
	return $st
}

test_pkgconfig() {
	local st=0 cflags libs v
	cflags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags krixplug) || st=1
	libs=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --libs krixplug) || st=1
	case " $cflags " in *" -I$prefix/include "*) ;; *)
		echo "    --cflags gives '$cflags', not -I$prefix/include"; st=1 ;;
	esac
	case " $libs " in *" -L$prefix/lib "*) ;; *)
		echo "    --libs gives '$libs', without -L$prefix/lib"; st=1 ;;
	esac
	case " $libs " in *" -lkrixplug "*) ;; *)
		echo "    --libs gives '$libs', without -lkrixplug"; st=1 ;;
	esac
	v=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --variable=krix_version krixplug)
	[ "$v" = "$version" ] || { echo "    krix_version is '$v', not $version"; st=1; }
	return $st
}

# The probe is compiled from a directory of its own, so only pkg-config can
# lead the compiler to the header and the linker to the library. Strict C99
# with warnings as errors: the header must be plain C.
probe_flags() {
	PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs krixplug
}

test_probe_build() {
	mkdir -p "$KX_TMP/probe"
	cp "$probe_src" "$KX_TMP/probe/plug_probe.c"
	# shellcheck disable=SC2046 # the flags are words on purpose
	quiet "$cc" -std=c99 -pedantic -Wall -Wextra -Werror $extra_cflags \
		-o "$KX_TMP/probe/plug_probe" "$KX_TMP/probe/plug_probe.c" $(probe_flags)
}

test_probe_run() {
	local st=0
	[ -x "$KX_TMP/probe/plug_probe" ] || { echo "    the program was not built"; return 1; }
	if ! readelf -d "$KX_TMP/probe/plug_probe" | grep -q 'NEEDED.*\[libkrixplug\.so\.3\]'; then
		echo "    the program does not record libkrixplug.so.3"
		st=1
	fi
	# The library it loads must be the installed one, not the build tree's.
	if ! LD_LIBRARY_PATH=$prefix/lib ldd "$KX_TMP/probe/plug_probe" |
		grep -q "libkrixplug\.so\.3 => $prefix/lib/libkrixplug\.so\.3"; then
		echo "    the program does not load $prefix/lib/libkrixplug.so.3"
		st=1
	fi
	quiet env LD_LIBRARY_PATH="$prefix/lib" "$KX_TMP/probe/plug_probe" "$KX_TMP/no_switch_here" || st=1
	return $st
}

# The README's way to a program that runs without LD_LIBRARY_PATH.
test_probe_rpath() {
	local rpath
	rpath=-Wl,-rpath,$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --variable=libdir krixplug)
	# shellcheck disable=SC2046 # the flags are words on purpose
	quiet "$cc" $extra_cflags -o "$KX_TMP/probe/plug_probe_rpath" "$KX_TMP/probe/plug_probe.c" \
		$(probe_flags) "$rpath" &&
		quiet env -u LD_LIBRARY_PATH "$KX_TMP/probe/plug_probe_rpath" "$KX_TMP/no_switch_here"
}

# The installed programs carry their way to the installed library.
test_programs() {
	local st=0 out prog
	out=$(env -u LD_LIBRARY_PATH "$prefix/bin/krix_vxlan" -h 2>&1)
	if [ $? -ne 1 ] || [ "$(printf '%s\n' "$out" | head -n1)" != "Usage: krix_vxlan [OPTIONS]" ]; then
		printf '%s\n' "$out" | sed 's/^/    /'
		st=1
	fi
	for prog in krix_switch krix_switchctl krix_plug; do
		if ! out=$(env -u LD_LIBRARY_PATH "$prefix/bin/$prog" -h 2>&1) ||
			! printf '%s\n' "$out" | grep -q "^Usage: $prog"; then
			printf '%s\n' "$out" | sed 's/^/    /'
			st=1
		fi
	done
	for prog in krix_switch krix_switchctl krix_plug; do
		out=$(env -u LD_LIBRARY_PATH "$prefix/bin/$prog" --version 2>&1)
		[ "$out" = "$prog $version" ] || { echo "    $prog --version: $out"; st=1; }
	done
	return $st
}

# mandoc looks cross references up in the current directory, so the pages
# are linted side by side there to find each other.
test_man_lint() {
	mkdir -p "$KX_TMP/man"
	ln -s "$prefix"/share/man/man*/* "$KX_TMP/man/"
	(cd "$KX_TMP/man" && quiet mandoc -T lint krix_plug.1 krix_vxlan.8 krix_switch.8 krix_switchctl.8)
}

# A staged install (DESTDIR) must describe the final prefix, not the stage.
test_destdir() {
	local st=0 pc
	quiet env DESTDIR="$KX_TMP/stage" "$cmake" --install "$BUILD" --prefix /opt/krix || st=1
	pc=$KX_TMP/stage/opt/krix/lib/pkgconfig/krixplug.pc
	if [ ! -f "$pc" ] || ! grep -qx 'prefix=/opt/krix' "$pc"; then
		echo "    $pc does not say prefix=/opt/krix"
		st=1
	fi
	[ -e "$KX_TMP/stage/opt/krix/lib/libkrixplug.so.3" ] || { echo "    no lib/libkrixplug.so.3 in the stage"; st=1; }
	return $st
}

# installed: the build installed into $prefix, or the case ends.
installed() {
	test_install || { echo "cmake --install failed"; exit 1; }
}

# probe_built: installed, and the probe built against it.
probe_built() {
	kx_require_tools pkg-config readelf
	installed
	test_probe_build || { echo "the probe did not build"; exit 1; }
}

case_fresh_prefix() { kx_test "cmake --install into a fresh prefix" test_install; }
case_layout() {
	installed
	kx_test "every program, library, header, pc file and man page installed" test_layout
}
case_soname() {
	kx_require_tools readelf
	installed
	kx_test "libkrixplug.so links to the library with SONAME libkrixplug.so.3" test_soname
}
case_pkgconfig() {
	kx_require_tools pkg-config
	installed
	kx_test "pkg-config points into the prefix the files were installed to" test_pkgconfig
}
case_probe_build() {
	kx_require_tools pkg-config
	installed
	kx_test "a C program builds against krixplug.h through pkg-config" test_probe_build
}
case_probe_run() {
	probe_built
	kx_test "the program runs on the installed libkrixplug" test_probe_run
}
case_probe_rpath() {
	probe_built
	kx_test "with the libdir as its run path it runs without LD_LIBRARY_PATH" test_probe_rpath
}
case_programs_start() {
	installed
	kx_test "the installed programs start and find libkrixplug.so.3" test_programs
}
case_man_lint() {
	kx_require_tools mandoc
	installed
	kx_test "mandoc -T lint passes on every man page" test_man_lint
}
case_destdir() { kx_test "a DESTDIR install keeps the final prefix in krixplug.pc" test_destdir; }

kx_main "$@"
