#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and tests twice,
# plainly and under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer, then runs the fuzzers for a while. Meant to run as root:
# the network tests make namespaces.
#
# Every phase says when it starts and how long it took, and ctest reports
# each test as it ends. Whatever happens to a phase (a failed build, a
# crashed or killed ctest, an interrupt), the others still run and the
# closing summary names every failure before the line
# "all: N passed, N failed".
#
# A test that cannot run (no root, a tool missing) is skipped by ctest.
# Run as root, after scripts/deps.sh has installed every tool, nothing may
# be skipped: each skip counts as a failure, named with the reason the test
# gave, so that a skip never hides a hole. Run as another user, the tests
# that need root are skipped and listed, and do not fail the run.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
passed=0
failed=0
failures=()
skips=()
as_root=false
[ "$(id -u)" -eq 0 ] && as_root=true
phase_name=
phase_start=$SECONDS

phase() {
	phase_name=$1
	phase_start=$SECONDS
	echo "== $phase_name: started at $(date +%T)"
}

phase_end() {
	echo "== $phase_name: done in $((SECONDS - phase_start)) s"
	phase_name=
}

# fail WHAT: one failure, named in the summary.
fail() {
	failures+=("$1")
	failed=$((failed + 1))
}

summary() {
	local f
	echo
	if [ ${#skips[@]} -gt 0 ]; then
		echo "skipped, not run as root (as root each is a failure):"
		for f in "${skips[@]}"; do echo "  $f"; done
	fi
	if [ ${#failures[@]} -gt 0 ]; then
		echo "failed:"
		for f in "${failures[@]}"; do echo "  $f"; done
	fi
	echo "all: $passed passed, $failed failed"
}

# An interrupt still ends with the summary, the phase it cut short counted
# as failed.
interrupted() {
	[ -n "$phase_name" ] && fail "$phase_name: interrupted"
	summary
	exit 1
}
trap interrupted INT TERM

# skipped SUITE TEST REASON: a test ctest did not run; a failure as root.
skipped() {
	if $as_root; then
		fail "$1: $2 skipped: $3"
	else
		skips+=("$1: $2: $3")
	fi
}

# skip_reasons DIR: "NAME<TAB>REASON" for each test of the last ctest run in
# DIR that said why it skipped (the "SKIP: " line of e2e/lib.sh's kx_skip,
# or GoogleTest's skip message).
skip_reasons() {
	awk '
		/^[0-9]+\/[0-9]+ Testing: / { name = $3; told = 0; next }
		!told && /^SKIP: / { sub(/^SKIP: /, ""); print name "\t" $0; told = 1 }
		!told && /\[  SKIPPED \]/ { sub(/.*\[  SKIPPED \] */, ""); print name "\t" $0; told = 1 }
	' "$1/Testing/Temporary/LastTest.log" 2>/dev/null
}

# count_ctest SUITE DIR LOG EXPECTED STATUS: adds the tests of a ctest run to
# the totals from the line ctest prints as each test ends, so that a run that
# never reached its closing line is still counted. A failed test is named
# with the [FAIL] cases of its output; a skipped test (or one ctest did not
# run) with its reason; tests that never ran and a run that failed without
# a failed test each count as one failure.
count_ctest() {
	local suite=$1 dir=$2 log=$3 expected=$4 status=$5 line ran=0 bad=0 name
	local -A reason=()
	while IFS=$'\t' read -r name line; do
		reason[$name]=$line
	done < <(skip_reasons "$dir")
	while IFS= read -r line; do
		case $line in
		PASS*) passed=$((passed + 1)); ran=$((ran + 1)) ;;
		SKIP*)
			name=${line#SKIP }
			skipped "$suite" "$name" "${reason[$name]:-ctest did not run it}"
			ran=$((ran + 1)) ;;
		FAIL*) fail "$suite: ${line#FAIL }"; bad=$((bad + 1)); ran=$((ran + 1)) ;;
		CASE*) failures[${#failures[@]} - 1]+=$'\n'"      ${line#CASE }" ;;
		esac
	done < <(awk '
		/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
			sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "")
			name = $1
			if ($0 ~ /\*\*\*(Skipped|Not Run)/) {
				print "SKIP " name; failing = 0
			} else if ($0 ~ /\*\*\*/) {
				result = $0; sub(/.*\*\*\*/, "", result); sub(/ +[0-9.]+ sec$/, "", result)
				print "FAIL " name " (" result ")"; failing = 1
			} else if ($0 ~ / Passed +[0-9.]+ sec$/) {
				print "PASS " name; failing = 0
			} else {
				print "FAIL " name; failing = 1
			}
			next
		}
		failing && /^TEST: .*\[FAIL\]$/ {
			sub(/^TEST: /, ""); sub(/ +\[FAIL\]$/, ""); print "CASE " $0
		}' "$log")
	if [ "$ran" -lt "$expected" ]; then
		fail "$suite: ctest stopped after $ran of $expected tests (status $status)"
	elif [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
		fail "$suite: ctest ended with status $status"
	fi
}

# run_suite SUITE DIR CMAKE_OPTIONS...: configures and builds in DIR, then
# runs all of ctest there.
run_suite() {
	local suite=$1 dir=$2 expected status
	shift 2
	phase "$suite: configure and build in $dir"
	if ! cmake -S . -B "$dir" -DKRIX_WERROR=ON -DKRIX_TESTS=ON "$@" >/dev/null || ! cmake --build "$dir" -j"$jobs"; then
		fail "$suite: the build failed"
		phase_end
		return
	fi
	phase_end
	phase "$suite: ctest"
	expected=$(cd "$dir" && ctest -N | sed -n 's/^Total Tests: *//p')
	(cd "$dir" && ctest --output-on-failure --timeout 600) 2>&1 | tee "$dir/ctest.log"
	status=${PIPESTATUS[0]}
	count_ctest "$suite" "$dir" "$dir/ctest.log" "${expected:-0}" "$status"
	phase_end
}

# The fuzzers run once, on their own clang build, for a bounded time each;
# each harness started counts once, passed only with its [ OK ] line.
run_fuzz() {
	local log=build-fuzz/fuzz.log status line started
	phase "fuzzing"
	mkdir -p build-fuzz
	bash scripts/fuzz.sh --quick 2>&1 | tee "$log"
	status=${PIPESTATUS[0]}
	started=$(grep -c '^fuzz: .* started' "$log")
	while IFS= read -r line; do
		case $line in
		*'[ OK ]') passed=$((passed + 1)) ;;
		*) line=${line#fuzz: }; fail "fuzzing: ${line% \[FAIL\]}" ;;
		esac
	done < <(grep -E '^fuzz: .*(\[ OK \]|\[FAIL\])$' "$log")
	if [ "$(grep -cE '^fuzz: .*(\[ OK \]|\[FAIL\])$' "$log")" -lt "$started" ]; then
		fail "fuzzing: scripts/fuzz.sh ended (status $status) before every harness had a result"
	elif [ "$status" -ne 0 ] && ! grep -q '\[FAIL\]$' "$log"; then
		fail "fuzzing: scripts/fuzz.sh ended with status $status"
	fi
	phase_end
}

phase "dependencies"
bash scripts/deps.sh || fail "dependencies: scripts/deps.sh failed"
phase_end

run_suite "plain build" build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite "sanitizer build" build-asan -DCMAKE_BUILD_TYPE=Debug -DKRIX_SANITIZE=ON
run_fuzz

summary
[ "$failed" -eq 0 ]
