#!/usr/bin/env bash
# The bridge at work: two hosts whose KRIX switches are joined by
# krix_vxlan, and a third host on the kernel's own VXLAN driver, all on one
# VXLAN segment (VNI 42, group 239.1.1.1, port 4879). Everything runs in
# network namespaces made here and removed on exit, Ctrl-C included.
#
# One line per phase, one line per ping, and a verdict as the last line;
# the exit status is 0 only when every ping was answered.
set -u
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }
# fail TEXT: the verdict of a demo that did not work.
fail() { printf '\ndemo: FAILED: %s\n' "$*"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
	echo "demo: run as root (it makes network namespaces)" >&2
	exit 1
fi

step "Installing what the demo needs, if missing (scripts/deps.sh demo)"
bash scripts/deps.sh demo || fail "could not install the packages"

# The programs alone, in a build directory of the demo's own: no test,
# benchmark or fuzzing libraries are needed or touched.
BUILD=$PWD/build-demo
step "Building the programs in ${BUILD#"$PWD"/}, one line per part"
mkdir -p "$BUILD"
cmake -S . -B "$BUILD" -DKRIX_TESTS=OFF -DKRIX_BENCH=OFF -DKRIX_FUZZ=OFF >"$BUILD/configure.log" 2>&1 ||
	{ cat "$BUILD/configure.log"; fail "configuring the build"; }
cmake --build "$BUILD" -j"$(nproc)" 2>&1 | tee "$BUILD/build.log" |
	sed -n --unbuffered 's/.*Built target \(.*\)/   built \1/p'
[ "${PIPESTATUS[0]}" -eq 0 ] || { tail -n 30 "$BUILD/build.log"; fail "building the programs"; }

. tests/e2e/lib.sh
trap kx_cleanup EXIT
trap 'exit 130' INT TERM

cat <<'PICTURE'

  host 1                        host 2                        host 3
  tap0 192.0.2.1                tap0 192.0.2.2                vx0 192.0.2.3
   |                             |                            (kernel VXLAN)
  krix_switch                   krix_switch                    |
   |                             |                             |
  krix_vxlan -I 42              krix_vxlan -I 42               |
   |  u0 198.18.0.1              |  u0 198.18.0.2              |  u0 198.18.0.3
   +--------------------- underlay, group 239.1.1.1:4879 ------+
PICTURE

step "Setting up three hosts in namespaces ($KX_RUN-*)"
kx_hub_up
for i in 1 2 3; do kx_host_add "$i"; done
for i in 1 2; do
	kx_switch_up "$i" || fail "the switch of host $i did not start"
	kx_bridge_up "$i" || fail "the bridge of host $i did not start"
	# The overlay carries the VXLAN header inside the underlay's 1500 bytes.
	ip -n "$(kx_ns "$i")" link set tap0 mtu 1450
done
kx_kernel_host_up 3 "$KX_VNI"

step "Pinging across the segment (3 echoes each)"
failed=()
for pair in "1 2" "2 1" "1 3" "3 2"; do
	set -- $pair
	answered=$(ip netns exec "$(kx_ns "$1")" ping -c 3 -i 0.2 -W 2 192.0.2."$2" 2>&1 |
		sed -n 's/.* \([0-9]*\) received.*/\1/p')
	if [ "${answered:-0}" -eq 3 ]; then
		printf '   host %s -> 192.0.2.%s: %s of 3 answered [ OK ]\n' "$1" "$2" "$answered"
	else
		printf '   host %s -> 192.0.2.%s: %s of 3 answered [FAIL]\n' "$1" "$2" "${answered:-0}"
		failed+=("host $1 -> 192.0.2.$2")
	fi
done

step "What host 3's kernel learned (MAC -> underlay address)"
for i in 1 2; do
	mac=$(kx_mac "$i" tap0)
	echo "   host $i tap0 $mac:"
	bridge -n "$(kx_ns 3)" fdb show dev vx0 | grep -i "$mac" | sed 's/^/      /'
done

step "Paths krix_vxlan on host 1 chose (unicast after learning)"
grep -E '^krix_vxlan: Send to [0-9]' "$KX_TMP/bridge1.log" | sort | uniq -c | sed 's/^/   /'

step "The first lines of host 1's bridge log (-v)"
head -n 24 "$KX_TMP/bridge1.log" | sed 's/^/   /'

step "Removing the namespaces"
kx_cleanup

[ ${#failed[@]} -eq 0 ] || fail "$(IFS=,; echo "${#failed[@]} of 4 pings went unanswered:${failed[*]/#/ }")"
printf '\ndemo: OK: every ping across the segment was answered\n'
