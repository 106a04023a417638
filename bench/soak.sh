# shellcheck shell=bash disable=SC2154 # the hooks and the schedule: the sourcing soak's
# The soak's engine, which bench/soak and packaging/systemd/soak.sh both
# run: steady load in slices, faults thrown in one at a time on a schedule,
# the window in which each may explain the load's failures, the checks at
# rest and the verdict. Sourced after tools/common.sh, whose say, fail and
# json_field it uses; it only defines, nothing runs.
#
# The soak that sources it says only where its server is and what its
# faults are, before soak_run:
#   soak_in CMD...   runs CMD in the server's world (its namespaces, or its
#                    container); soak_bench is orolog-bench there
#   soak_server      sets soak_server_pid to the server serving now, as
#                    soak_in's commands see it; false where none is
#   soak_kinds       its faults, in the order they come, over and over; the
#                    function fault_KIND PID throws one in on the server PID,
#                    in the background: one line of what it did, and false
#                    where it could not be thrown in
#   soak_explains    [KIND]="WHAT..." what each fault may explain of the
#                    load's failures: "unanswered" for connections closed
#                    without a reply, an errno name for that error
#   soak_first, soak_slot, soak_tail   in ms: the first fault is due
#                    soak_first after the start, the next one soak_slot
#                    after the last one's due time, and none due in the last
#                    soak_tail of the run begins
#   soak_settle      slices at rest wanted once every fault has come once,
#                    for which the run goes on past its length, up to twice
#                    it (0: it ends at its length)
#   soak_files       what the paths of its files begin with (a folder and /)
#   soak_label       what its messages begin with, after say's name
#   soak_verbose     1 for a line at the start and one a slice
#   soak_about       the server, in that first line
#
# After soak_run, the sourcing soak may read three of the engine's globals:
#   soak_windows      the faults thrown in, "KIND FROM TO" each, FROM and
#                     TO in ms of the epoch
#   soak_summary      what the run found, in one line
#   soak_seconds_run  how long it ran, in whole seconds
# The other soak_* variables it sets are its own: what one step of the run
# hands to the next.
#
# The run fails when a reply was malformed, when a request failed that no
# fault under way (or ended less than the bench's time-out before) explains,
# when a fault could not be thrown in, when no server serves at rest, or
# when, once every fault had been thrown in once, the descriptors held at
# rest were more than after a first slice before the faults, or the
# anonymous resident memory at rest rose above what it was at the first rest
# after that. "At rest" is a sample with no fault under way: there the
# server holds only its own descriptors.

soak_clients=8
soak_slice=2       # seconds of load a sample
soak_timeout=10    # orolog-bench's --timeout: how late a fault's failures may show
soak_rest_wait=40  # polls of 0.05 s for the descriptors to come back at rest

# Milliseconds of the epoch, and milliseconds as seconds to a tenth.
soak_ms() {
    local t=$EPOCHREALTIME
    echo $((${t/./} / 1000))
}
soak_secs() { printf '%d.%d' $(($1 / 1000)) $(($1 % 1000 / 100)); }

# The shortest soak, in whole seconds, that throws every kind of fault in:
# the last kind's first fault is due at soak_first + (kinds - 1) soak_slot,
# and must not be due in the last soak_tail.
soak_last_kind_due() { echo $((soak_first + (${#soak_kinds[@]} - 1) * soak_slot)); }
soak_shortest() { echo $((($(soak_last_kind_due) + soak_tail + 999) / 1000)); }

# soak_too_short SECONDS: true, saying why on standard error, where a soak
# of SECONDS would not throw every fault in.
soak_too_short() {
    [ "$1" -lt "$(soak_shortest)" ] || return 1
    local due tail
    due=$(soak_secs "$(soak_last_kind_due)") tail=$(soak_secs "$soak_tail")
    say "a soak of $1 s is too short to throw every fault in: the last kind's first is due at" \
        "${due%.0} s and none due in the last ${tail%.0} s begins, so $(soak_shortest) s at least" >&2
}

# What the server PID holds: its descriptors; its resident and anonymous
# resident memory in KiB.
# shellcheck disable=SC2016 # expanded by sh
soak_fds() { soak_in sh -c 'ls "/proc/$1/fd" 2>/dev/null | wc -l' - "$1"; }
# shellcheck disable=SC2016 # an awk program
soak_memory() {
    soak_in awk '$1 == "VmRSS:" { r = $2 } $1 == "RssAnon:" { a = $2 } END { print r, a }' \
        "/proc/$1/status" 2>/dev/null
}

# The fault that ended, if one has: its window and its verdict.
soak_reap() {
    [ -n "$soak_pid" ] && ! kill -0 "$soak_pid" 2>/dev/null || return 0
    local status=0 to line
    wait "$soak_pid" || status=$?
    to=$(soak_ms)
    soak_windows+=("$soak_kind $soak_from $to")
    line="fault $soak_kind at $(soak_secs $((soak_from - soak_began))) s: $(paste -sd ' ' "${soak_files}fault.out")"
    echo "$line" >>"${soak_files}faults"
    say "${soak_label:-}$line"
    [ $status -eq 0 ] || fail "${soak_label:-}the $soak_kind fault could not be thrown in (status $status)"
    if [ -z "$soak_under_way" ] && [ "${#soak_windows[@]}" -ge "${#soak_kinds[@]}" ]; then
        soak_under_way=$to
    fi
    soak_pid=
}

# soak_explained WHAT FROM TO: a fault whose window overlaps [FROM, TO], or
# that ended less than the bench's time-out (and a second) before it,
# explains failures of WHAT.
soak_explained() {
    local what=$1 from=$2 to=$3 window kind start stop
    for window in "${soak_windows[@]}" ${soak_pid:+"$soak_kind $soak_from $to"}; do
        read -r kind start stop <<<"$window"
        { [ "$start" -le "$to" ] && [ $((stop + (soak_timeout + 1) * 1000)) -ge "$from" ]; } || continue
        [[ " ${soak_explains[$kind]} " == *" $what "* ]] && return 0
    done
    return 1
}

# One slice of load in the server's world: orolog-bench's JSON line.
soak_load() {
    soak_in timeout 30 "$soak_bench" -c "$soak_clients" -d "$soak_slice" --timeout "$soak_timeout" \
        --json 2>/dev/null || true
}

# soak_run SECONDS: the soak, its samples in ${soak_files}samples.tsv and
# its faults in ${soak_files}faults; what it found in soak_summary, and
# each failure through fail.
soak_run() {
    soak_begin
    if ! soak_server; then
        fail "${soak_label:-}no server to soak"
        return 0
    fi
    soak_first_slice "$1"
    while soak_going; do
        soak_slices=$((soak_slices + 1))
        soak_reap
        soak_throw_due
        soak_run_slice
        [ -n "$soak_slice_json" ] || continue
        soak_sample
        soak_judge
        soak_check_rest
    done
    soak_see_last_through
    soak_check_end "$1"
    soak_summarize
}

# A row of samples.tsv: its fields, a tab between two.
soak_row() {
    local IFS=$'\t'
    printf '%s\n' "$*"
}

# The tallies at zero, the faults file empty and samples.tsv's header.
soak_begin() {
    soak_windows=() soak_pid='' soak_kind='' soak_from=0 soak_under_way='' soak_thrown=0
    soak_requests=0 soak_ok=0 soak_malformed=0 soak_unanswered=0 soak_errors=0 soak_explained_total=0
    soak_slices=0 soak_after=0 soak_max_fds=0 soak_max_rss=0 soak_rest=''
    soak_reference_fds='' soak_reference_anon='' soak_last_fds='' soak_last_anon=''
    : >"${soak_files}faults"
    soak_row seconds fault rate ok bad unanswered errors descriptors rss_kib anon_kib rest \
        >"${soak_files}samples.tsv"
}

# soak_first_slice SECONDS: a first slice, and what the server holds then:
# its descriptors at rest. The clock starts after it: the run ends at
# SECONDS, or later for soak_settle, at twice SECONDS at the latest.
soak_first_slice() {
    local length=$1
    soak_load >/dev/null
    soak_rest=$(soak_fds "$soak_server_pid")
    if [ "${soak_verbose:-0}" -eq 1 ]; then
        say "$length s: ${soak_about:-the server} (pid $soak_server_pid, $soak_rest descriptors at rest)," \
            "$soak_clients clients in slices of $soak_slice s, a fault every $(soak_secs "$soak_slot") s:" \
            "${soak_kinds[*]}"
        printf '%8s %-7s %8s %9s %4s %6s %6s %5s %8s %8s\n' time fault "req/s" ok bad unans errors fds \
            "RSS KiB" "anon KiB"
    fi
    soak_began=$(soak_ms)
    soak_end=$((soak_began + length * 1000)) soak_latest=$((soak_began + 2 * length * 1000))
    soak_next=$((soak_began + soak_first))
}

# Whether another slice comes: until the run's length, and past it, up to
# twice it, while soak_settle wants more slices at rest.
soak_going() {
    local now
    now=$(soak_ms)
    [ "$now" -lt "$soak_end" ] ||
        { [ "$soak_after" -lt "${soak_settle:-0}" ] && [ "$now" -lt "$soak_latest" ]; }
}

# The next fault thrown in, where none is under way and one is due. None
# due in the last soak_tail begins, so that the last ends within the run.
soak_throw_due() {
    { [ -z "$soak_pid" ] && [ "$(soak_ms)" -ge "$soak_next" ] && [ "$soak_next" -le $((soak_end - soak_tail)) ]; } ||
        return 0
    soak_server || true
    soak_kind=${soak_kinds[$((soak_thrown % ${#soak_kinds[@]}))]}
    soak_from=$(soak_ms)
    "fault_$soak_kind" "$soak_server_pid" >"${soak_files}fault.out" 2>&1 &
    soak_pid=$!
    soak_thrown=$((soak_thrown + 1)) soak_next=$((soak_next + soak_slot))
}

# A slice of load: its report in soak_slice_json, from soak_slice_from to
# soak_slice_to, and whether a server serves after it in soak_found. No
# report is a failure, and nothing to take a sample of.
soak_run_slice() {
    soak_slice_from=$(soak_ms)
    soak_slice_json=$(soak_load)
    soak_slice_to=$(soak_ms)
    soak_reap
    soak_found=0
    soak_server && soak_found=1
    [ -n "$soak_slice_json" ] || fail "${soak_label:-}orolog-bench wrote no report for slice $soak_slices"
}

# The sample: what the server holds, its row in samples.tsv (and in the
# table, when verbose). One at rest (soak_at_rest) waits for the server to
# be done with what it held; its descriptors and anonymous memory go to
# soak_sample_fds and soak_sample_anon, "-" where no server was found.
soak_sample() {
    local fds=- rss=- anon=- seconds kind rate ok bad unanswered errors
    soak_at_rest=0
    [ -n "$soak_pid" ] || soak_at_rest=1
    if [ "$soak_found" -eq 1 ]; then
        fds=$(soak_fds "$soak_server_pid")
        if [ "$soak_at_rest" -eq 1 ]; then
            for _ in $(seq "$soak_rest_wait"); do
                [ "$fds" -le "$soak_rest" ] && break
                sleep 0.05
                fds=$(soak_fds "$soak_server_pid")
            done
        fi
        read -r rss anon <<<"$(soak_memory "$soak_server_pid")" || true
        if [ -n "$anon" ]; then
            [ "$fds" -le "$soak_max_fds" ] || soak_max_fds=$fds
            [ "$rss" -le "$soak_max_rss" ] || soak_max_rss=$rss
        else
            soak_found=0 fds=- rss=- anon=-
        fi
    fi
    soak_sample_fds=$fds soak_sample_anon=$anon

    seconds=$(soak_secs $((soak_slice_to - soak_began))) kind=${soak_pid:+$soak_kind}
    rate=$(json_field rate "$soak_slice_json") ok=$(json_field ok "$soak_slice_json")
    bad=$(json_field bad "$soak_slice_json") unanswered=$(json_field unanswered "$soak_slice_json")
    errors=$(json_field errors "$soak_slice_json")
    if [ "${soak_verbose:-0}" -eq 1 ]; then
        printf '%8s %-7s %8.0f %9s %4s %6s %6s %5s %8s %8s\n' "$seconds" "${kind:--}" "$rate" "$ok" "$bad" \
            "$unanswered" "$errors" "$fds" "$rss" "$anon"
    fi
    soak_row "$seconds" "${kind:--}" "$rate" "$ok" "$bad" "$unanswered" "$errors" "$fds" "$rss" "$anon" \
        "$soak_at_rest" >>"${soak_files}samples.tsv"
}

# The slice's counts, and the verdict on its failures: none malformed, and
# each of the others explained by a fault's window.
soak_judge() {
    local json=$soak_slice_json from=$soak_slice_from to=$soak_slice_to ok bad unanswered errors failure
    ok=$(json_field ok "$json") bad=$(json_field bad "$json")
    unanswered=$(json_field unanswered "$json") errors=$(json_field errors "$json")
    soak_requests=$((soak_requests + $(json_field requests "$json"))) soak_ok=$((soak_ok + ok))
    soak_unanswered=$((soak_unanswered + unanswered)) soak_errors=$((soak_errors + errors))

    if [ "$bad" -ne "$unanswered" ]; then
        soak_malformed=$((soak_malformed + bad - unanswered))
        fail "${soak_label:-}slice $soak_slices: $((bad - unanswered)) malformed replies"
    fi
    if [ "$unanswered" -gt 0 ]; then
        if soak_explained unanswered "$from" "$to"; then
            soak_explained_total=$((soak_explained_total + unanswered))
        else
            fail "${soak_label:-}slice $soak_slices: $unanswered connections closed without a reply, with no fault to explain it"
        fi
    fi
    for failure in $(sed -n 's/.*"error_kinds":{\([^}]*\)}.*/\1/p' <<<"$json" | tr -d '"' | tr ',' ' '); do
        if soak_explained "${failure%:*}" "$from" "$to"; then
            soak_explained_total=$((soak_explained_total + ${failure#*:}))
        else
            fail "${soak_label:-}slice $soak_slices: ${failure#*:} requests failed with ${failure%:*}, with no fault to explain it"
        fi
    done
}

# The checks of a sample at rest: a server serving, and, once every fault
# has been thrown in, its descriptors no more than before the faults and
# its anonymous memory no more than at the first rest after them.
soak_check_rest() {
    local fds=$soak_sample_fds anon=$soak_sample_anon
    [ "$soak_at_rest" -eq 1 ] || return 0
    if [ "$soak_found" -eq 0 ]; then
        fail "${soak_label:-}slice $soak_slices: no server serving at rest"
        return 0
    fi
    soak_last_fds=$fds soak_last_anon=$anon
    if [ -n "$soak_under_way" ] && [ "$soak_slice_from" -ge "$soak_under_way" ]; then
        [ -n "$soak_reference_fds" ] || soak_reference_fds=$fds soak_reference_anon=$anon
        soak_after=$((soak_after + 1))
        [ "$fds" -le "$soak_rest" ] ||
            fail "${soak_label:-}slice $soak_slices: server pid $soak_server_pid holds $fds descriptors at rest," \
                "$soak_rest before the faults"
        [ "$anon" -le "$soak_reference_anon" ] ||
            fail "${soak_label:-}slice $soak_slices: server pid $soak_server_pid has $anon KiB of anonymous memory" \
                "at rest, $soak_reference_anon KiB once the faults were under way"
    fi
}

# The last fault, seen through: 30 s at most, then ended.
soak_see_last_through() {
    for _ in $(seq 600); do
        [ -z "$soak_pid" ] && break
        sleep 0.05
        soak_reap
    done
    if [ -n "$soak_pid" ]; then
        kill "$soak_pid" 2>/dev/null || true
        wait "$soak_pid" 2>/dev/null || true
        fail "${soak_label:-}the $soak_kind fault did not end within 30 s"
        soak_pid=
    fi
}

# soak_check_end SECONDS: a server serving at the end, every fault thrown
# in within SECONDS, and a sample at rest after that.
soak_check_end() {
    soak_server || fail "${soak_label:-}no server serving at the end"
    [ -n "$soak_under_way" ] || fail "${soak_label:-}not every fault was thrown in within $1 s"
    [ -n "$soak_reference_fds" ] || fail "${soak_label:-}no sample at rest once the faults were under way"
}

# What the run found, in soak_summary, and how long it ran, in
# soak_seconds_run.
soak_summarize() {
    local malformed=none
    [ "$soak_malformed" -eq 0 ] || malformed=$soak_malformed
    # shellcheck disable=SC2034 # for the soak that ran this
    soak_seconds_run=$((($(soak_ms) - soak_began) / 1000))
    printf -v soak_summary '%s ' \
        "$soak_requests requests in $soak_slices slices of $soak_slice s, $soak_ok ok, $malformed malformed;" \
        "$soak_unanswered closed without a reply and $soak_errors failed," \
        "$soak_explained_total of them in a fault that explains them; ${#soak_windows[@]} faults;" \
        "descriptors at rest $soak_rest before the faults, ${soak_reference_fds:-?} once under way," \
        "${soak_last_fds:-?} at the end (at most $soak_max_fds); anonymous memory" \
        "${soak_reference_anon:-?} KiB once under way, ${soak_last_anon:-?} KiB at the end" \
        "(resident at most $soak_max_rss KiB)"
    soak_summary=${soak_summary% }
}
