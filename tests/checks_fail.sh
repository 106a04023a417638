#!/bin/sh
# The packaging checks, each given a broken input, must fail: exit 1 and
# say what is wrong. A check that printed its failure and then exited 0
# would let the package build and CI go on with the fault. Each also takes
# the same input unbroken and passes, so that one failing whatever it is
# given fails here too. The broken inputs are made in a scratch folder.
#   checks_fail.sh TREE UNITS OROLOGD BENCH PAGE.gz
# UNITS is the folder of the built units, OROLOGD and BENCH the built
# programs, PAGE.gz the built orolog-bench(1).
set -eu
tree=$(realpath "$1") units=$2 orologd=$3 bench=$4 page=$5
# shellcheck source=SCRIPTDIR/../tools/common.sh
. "$tree/tools/common.sh"
service=$units/orologd.service
scratch=$(mktemp -d /tmp/orolog-checks-fail-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The path the unit's ExecStart names, which check-unit takes for the
# installed one.
installed=$(sed -n 's/^ExecStart=//p' "$service")
[ -n "$installed" ] || die "$service has no ExecStart"

# The units, each copy with one fault: FAULT FILE LINE, a folder FAULT of
# the four units with LINE taken out of FILE.
broken() {
    mkdir "$scratch/$1"
    cp "$units"/orologd.service "$units"/orologd.socket "$units"/orologd@.service "$units"/orologd@.socket \
        "$scratch/$1/"
    grep -qx "$3" "$units/$2" || die "$units/$2 has no $3 to take out"
    grep -vx "$3" "$units/$2" >"$scratch/$1/$2"
}
# The service without its network cut off, an instance's socket that
# cannot share the port.
broken no-private-network orologd.service PrivateNetwork=yes
broken no-reuse-port orologd@.socket ReusePort=yes
# The service with no sandbox at all: an exposure of some 9.6 of 10.
mkdir "$scratch/bare"
printf '%s\n' '[Unit]' 'Description=orolog with no sandbox' '[Service]' 'Type=notify' \
    "ExecStart=$installed" >"$scratch/bare/orologd.service"
cp "$scratch/bare/orologd.service" "$scratch/bare/orologd@.service"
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
row unit-good 0 '' check-unit "$units" "$orologd" "$installed"
row unit-no-private-network 1 '-PrivateNetwork=yes' \
    check-unit "$scratch/no-private-network" "$orologd" "$installed"
row unit-no-reuse-port 1 '-ReusePort=yes' check-unit "$scratch/no-reuse-port" "$orologd" "$installed"
row unit-no-exec-start 1 "$scratch/no-orologd is not executable" \
    check-unit "$units" "$scratch/no-orologd" "$installed"
# The same unit on both sides of the bound; an instance rated apart from
# the one server.
row security-within 0 '' check-security 10 "$scratch/bare/orologd.service" "$scratch/bare/orologd@.service"
row security-above 1 '✗' check-security 0.3 "$scratch/bare/orologd.service"
row security-apart 1 'orologd@1.service is rated' check-security 10 "$service" "$scratch/bare/orologd@.service"
row bench-page-good 0 '' check-bench-page "$bench" "$page"
row bench-page-no-c 1 "FAIL: --help's -c has no entry under OPTIONS" check-bench-page "$bench" "$scratch/no-c.1.gz"
[ $failed -eq 0 ] || exit 1
[ -z "$skipped" ] || skip_outside_ci "rows that could not run:$skipped"
say "every check fails on its broken input and passes on the good one"
