# shellcheck shell=sh
# What the project's shell scripts share, for sh and bash alike. Sourced by
# a path relative to the sourcing script, e.g. from packaging/:
#   . "$(dirname "$(realpath "$0")")/../tools/common.sh"
# It only defines; nothing runs.

# A reply as orologq prints it: hour:minute:second in decimal without
# zero-fill, each field in range (second 60 for a leap second). For grep -E
# and bash's =~.
# shellcheck disable=SC2034 # used by the scripts that source this
reply_pattern='^([0-9]|1[0-9]|2[0-3]):([0-9]|[1-5][0-9]):([0-9]|[1-5][0-9]|60)$'

# The service's port, as the programs have it: SERVICE_PORT in
# common/protocol.h under the source tree TREE. Fails, printing nothing,
# where there is none.
#   service_port TREE
service_port() {
    sed -nE 's/.*\<SERVICE_PORT = ([0-9]+);.*/\1/p' "$1/common/protocol.h" | grep .
}

# A port as /proc/net/tcp shows it: four hexadecimal digits, capitals
# (4243 is 1093).
#   port_hex PORT
port_hex() { printf '%04X' "$1"; }

# A number (or null) of a JSON line such as orolog-bench --json prints:
# the last one of that name, read with its quotes and colon, so that "p99"
# never reads the number of "p99.9". Empty where there is none.
#   json_field NAME LINE
json_field() { printf '%s\n' "$2" | sed -nE "s/.*\"$1\":([0-9.]+|null).*/\1/p"; }
# The count NAME (a label, as status_label gives it) of orologd's status
# line LINE, 0 where the line has none yet.
#   status_count NAME LINE
status_count() { printf '%s\n' "$2" | sed -n "s/.*$1: \([0-9]*\).*/\1/p" | grep . || echo 0; }

# A label of orologd's status line as server/status.h under the source
# tree TREE names it (STATUS_NAME), or with no NAME every label, one a
# line in the line's order: the scripts' one reading of the labels. Fails,
# printing nothing, where there is none of that name.
#   status_label TREE [NAME]
status_label() {
    sed -nE "s/^constexpr char STATUS_${2:-[A-Z_]+}\\[\\] = \"(.*)\";\$/\\1/p" "$1/server/status.h" 2>/dev/null | grep .
}

# The median of the numbers on standard input, one a line; nothing for none.
median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR) print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The overall exposure of UNIT in REPORT, what systemd-analyze security
# said of it; empty where it said none.
#   exposure_level UNIT REPORT
exposure_level() { printf '%s\n' "$2" | sed -n "s/.*Overall exposure level for $1: *\([0-9.]*\).*/\1/p"; }

# A string of a JSON line, without its quotes (none of its own inside).
#   json_string NAME LINE
json_string() { printf '%s\n' "$2" | sed -nE "s/.*\"$1\":\"([^\"]*)\".*/\1/p"; }

# A script's messages, each line begun with its name: $me where the script
# sets it (bench/soak sets "bench/soak"), else the script's file name.
# fail marks the run failed ($failed) and goes on; die ends it. A script
# that keeps a verdict file names it in $verdict, and every failure is
# written there too.
#   say TEXT...   fail TEXT...   die TEXT...   skip REASON...
say() { echo "${me:-${0##*/}}: $*"; }
fail() {
    say "FAIL: $*"
    [ -z "${verdict:-}" ] || say "FAIL: $*" >>"$verdict"
    failed=1
}
die() {
    fail "$*"
    exit 1
}
# Exit status 77: the check cannot run on this host (CTest's and
# autopkgtest's "skipped").
skip() {
    say "skipped: $*"
    exit 77
}

# As skip, but a failure under CI=true, where every check must run.
#   skip_outside_ci REASON...
skip_outside_ci() {
    [ "${CI:-}" != true ] || die "$*"
    skip "$*"
}

# Why no network namespace can be made here, on standard output; false,
# printing nothing, where one can.
#   namespace_refused
namespace_refused() {
    if ! command -v unshare >/dev/null; then
        echo "unshare is not installed"
    elif ! unshare -n true 2>/dev/null; then
        echo "no right to create a network namespace"
    else
        return 1
    fi
}

# Polls COMMAND until it succeeds, for up to 10 s; dies if it never does.
#   wait_for WHAT COMMAND...
wait_for() {
    _what=$1
    shift
    for _ in $(seq 200); do
        "$@" && return 0
        sleep 0.05
    done
    die "timed out waiting for $_what"
}

# The folder a check keeps its files in by default: build/systemd in the
# build tree that holds FILE (a package built there), or beside FILE where
# no folder above it is called build.
#   work_folder FILE
work_folder() {
    _dir=$(dirname "$1")
    while [ "$_dir" != / ] && [ "$(basename "$_dir")" != build ]; do
        _dir=$(dirname "$_dir")
    done
    [ "$_dir" = / ] && _dir=$(dirname "$1")
    echo "$_dir/systemd"
}

# How many jobs a script runs at once, in builds, tests and lint: OROLOG_JOBS
# where set, else as many as there are processors. Fails, saying why, on
# anything but a whole number above 0 (which xargs -P and make -j would take
# for no limit).
#   job_count
job_count() {
    set -- "${OROLOG_JOBS:-$(nproc)}"
    case $1 in
    *[!0-9]* | 0*)
        echo "OROLOG_JOBS is not a whole number above 0: '$1'" >&2
        return 1
        ;;
    esac
    echo "$1"
}

# A message of the programs, as server/messages.h or client/messages.h
# under the source tree TREE names it, without its closing newline (a text
# that has none, such as the format HELD_BACK, as it is). Fails, printing
# nothing, where there is none of that name; a tree without one of the two
# files is no failure, also under pipefail.
#   message TREE NAME
message() {
    { sed -nE "s/^constexpr char $2\\[\\] = \"(.*)\";\$/\\1/p" \
        "$1/server/messages.h" "$1/client/messages.h" 2>/dev/null || :; } |
        sed 's/\\n$//' | grep .
}

# prlimit on process PID as its own user and group: root may lack
# CAP_SYS_RESOURCE (in a container), and an orologd started as root serves
# as nobody.
#   prlimit_as_owner PID OPTION...
prlimit_as_owner() {
    _pid=$1
    shift
    setpriv --reuid "$(stat -c %u "/proc/$_pid")" --regid "$(stat -c %g "/proc/$_pid")" \
        --clear-groups prlimit --pid "$_pid" "$@"
}
