#!/usr/bin/env bash
# The programs need a compiler and CMake alone. Configures the source tree
# in a temporary build directory with GoogleTest and Google Benchmark made
# unfindable and the fuzzers off, checks that configuring says so, builds,
# checks that only the programs and the library were built, then runs the
# install test on that build (install into a temporary prefix, every
# program's --help, the pkg-config file, the man pages).
#
# usage: programs_only.sh SOURCE_DIR CMAKE CC CXX PROBE_C VERSION
set -u

src=$1
cmake=$2
cc=$3
cxx=$4
probe_src=$5
version=$6

. "$(dirname "$0")"/../e2e/lib.sh
tmp=$KX_TMP
build=$tmp/build

if ! "$cmake" -S "$src" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
	-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
	-DKRIX_FUZZ=OFF >"$tmp/configure.log" 2>&1; then
	cat "$tmp/configure.log"
	echo "configuring without the test libraries failed"
	exit 1
fi
st=0
for part in tests benchmarks fuzzers; do
	lines=$(grep -c "krix_vxlan: $part: off" "$tmp/configure.log")
	[ "$lines" -eq 1 ] || { echo "configuring says $lines times that the $part are off, not once"; st=1; }
done
[ $st -eq 0 ] || { cat "$tmp/configure.log"; exit 1; }
grep 'krix_vxlan:' "$tmp/configure.log"

if ! "$cmake" --build "$build" -j"$(nproc)" >"$tmp/build.log" 2>&1; then
	tail -n 40 "$tmp/build.log"
	echo "building without the test libraries failed"
	exit 1
fi
built=$(cd "$build" && find . -maxdepth 1 -type f -perm -u+x -printf '%f\n' | sort | tr '\n' ' ')
if [ "$built" != "krix_plug krix_switch krix_switchctl krix_vxlan libkrixplug.so.3.0.0 " ]; then
	echo "built more or less than the programs and the library: $built"
	exit 1
fi

bash "$(dirname "$0")/install_test.sh" all "$build" "$cmake" "$cc" "$probe_src" "$version"
