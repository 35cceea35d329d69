#!/usr/bin/env bash
# Installs the Debian packages that a purpose needs, when they are missing:
#
#   bash scripts/deps.sh build    the programs, library and man pages
#   bash scripts/deps.sh demo     the build and what scripts/demo.sh runs
#   bash scripts/deps.sh test     the build, the test libraries and tools
#   bash scripts/deps.sh bench    the build and the benchmark library
#   bash scripts/deps.sh fuzz     clang and its fuzzing runtime
#   bash scripts/deps.sh          all of them (what scripts/test.sh needs)
#
# Several purposes may be given at once. The README lists the same packages.
set -euo pipefail

BUILD=(cmake make g++)
declare -A PURPOSE=(
	[build]="${BUILD[*]}"
	[demo]="${BUILD[*]} iproute2 iputils-ping"
	[test]="${BUILD[*]} pkg-config libgtest-dev libgmock-dev iproute2 iputils-ping
		tcpdump tshark valgrind mandoc python3 procps util-linux
		build-essential dpkg-dev debhelper lintian systemd"
	[bench]="${BUILD[*]} libbenchmark-dev iproute2 python3"
	[fuzz]="cmake make clang libclang-rt-14-dev"
)
# Capture filters are compiled with libpcap; the metrics are checked with
# promtool and with the Python client's parser.
PURPOSE[test]+=" libpcap-dev prometheus python3-prometheus-client"

[ $# -eq 0 ] && set -- build demo test bench fuzz
wanted=()
for purpose in "$@"; do
	if [ -z "${PURPOSE[$purpose]+set}" ]; then
		echo "usage: $0 [build|demo|test|bench|fuzz]..." >&2
		exit 2
	fi
	# shellcheck disable=SC2206 # the lists are words on purpose
	wanted+=(${PURPOSE[$purpose]})
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
