#!/bin/sh
# The packaging checks, each given a broken input, must fail: exit 1 and
# say what is wrong. A check that printed its failure and then exited 0
# would let the package build and CI go on with the fault. Each also takes
# the same input unbroken and passes, so that one failing whatever it is
# given fails here too. The broken inputs are made in a scratch folder.
#   checks_fail.sh TREE SERVICE OROLOGD BENCH PAGE.gz
# SERVICE is the built orologd.service, OROLOGD and BENCH the built
# programs, PAGE.gz the built orolog-bench(1).
set -eu
tree=$(realpath "$1") service=$2 orologd=$3 bench=$4 page=$5
# shellcheck source=SCRIPTDIR/../tools/common.sh
. "$tree/tools/common.sh"
socket=$tree/packaging/orologd.socket
scratch=$(mktemp -d /tmp/orolog-checks-fail-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The path the unit's ExecStart names, which check-unit takes for the
# installed one.
installed=$(sed -n 's/^ExecStart=//p' "$service")
[ -n "$installed" ] || die "$service has no ExecStart"

# The unit without its network cut off.
grep -qx 'PrivateNetwork=yes' "$service" || die "$service has no PrivateNetwork=yes to take out"
grep -vx 'PrivateNetwork=yes' "$service" >"$scratch/no-private-network.service"
# The service with no sandbox at all: an exposure of some 9.6 of 10.
mkdir "$scratch/bare"
printf '%s\n' '[Unit]' 'Description=orolog with no sandbox' '[Service]' 'Type=notify' \
    "ExecStart=$installed" >"$scratch/bare/orologd.service"
# orolog-bench(1) without its entry for -c.
gzip -dc "$page" >"$scratch/orolog-bench.1"
grep -q '^\.BI \\-c ' "$scratch/orolog-bench.1" || die "$page has no entry for -c to take out"
sed '/^\.BI \\-c /d' "$scratch/orolog-bench.1" | gzip -n >"$scratch/no-c.1.gz"

# One row: packaging/CHECK run on ARGs must exit WANTED, 0 or 1, and where
# it fails, print TEXT. A check that skips (77) skips its row, with its
# reason; under CI=true the checks fail instead of skipping.
#   row NAME WANTED TEXT CHECK ARG...
row() {
    name=$1 wanted=$2 text=$3 check=$4
    shift 4
    status=0
    output=$(sh "$tree/packaging/$check" "$@" 2>&1) || status=$?
    if [ $status -eq 77 ]; then
        say "$name: $(printf '%s\n' "$output" | tail -n 1)"
        skipped="$skipped $name"
    elif [ $status -ne "$wanted" ]; then
        fail "$name: $check exited with $status, not $wanted: $output"
    elif [ "$wanted" -ne 0 ] && ! printf '%s\n' "$output" | grep -qF -- "$text"; then
        fail "$name: $check failed without saying '$text': $output"
    fi
}
failed=0 skipped=
row unit-good 0 '' check-unit "$service" "$socket" "$orologd" "$installed"
row unit-no-private-network 1 '-PrivateNetwork=yes' \
    check-unit "$scratch/no-private-network.service" "$socket" "$orologd" "$installed"
row unit-no-exec-start 1 "$scratch/no-orologd is not executable" \
    check-unit "$service" "$socket" "$scratch/no-orologd" "$installed"
# The same unit on both sides of the bound.
row security-within 0 '' check-security "$scratch/bare/orologd.service" 10
row security-above 1 '✗' check-security "$scratch/bare/orologd.service" 0.3
row bench-page-good 0 '' check-bench-page "$bench" "$page"
row bench-page-no-c 1 "FAIL: --help's -c has no entry under OPTIONS" check-bench-page "$bench" "$scratch/no-c.1.gz"
[ $failed -eq 0 ] || exit 1
[ -z "$skipped" ] || skip_outside_ci "rows that could not run:$skipped"
say "every check fails on its broken input and passes on the good one"
