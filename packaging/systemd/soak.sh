# shellcheck shell=bash
# A short soak of the service under systemd, for packaging/check-systemd:
# scenario_soak, which it sources beside scenarios.sh, whose helpers it
# uses (inside, main_pid, property, stop_server, wait_jobs, say, fail and
# json_field).
#
# Eight clients of orolog-bench in slices of 2 s, and faults one after
# another: a restart, a freeze that the watchdog (every 2 s here, as in
# scenario_watchdog) ends by starting another server, the descriptor limit
# lowered to 12 for 2 s, a flood of 1200 idle connections past the unit's
# 1024 descriptors, and 3 s of resets. It fails on a malformed reply, on a
# failure that no fault under way explains (a restart none), on a server
# that ended but by the watchdog, on descriptors at rest above what the
# first server held before the faults (each server holds as many), and on
# anonymous memory at rest above what the first rest after the faults had.

[ "${BASH_SOURCE[0]}" != "$0" ] || { echo "soak.sh: for check-systemd to source" >&2; exit 2; }
# shellcheck disable=SC2154 # set before this is sourced, root by container.sh
: "${here?}" "${work?}" "${port_hex?}" "${root?}"

soak_kinds=(restart freeze limit flood resets)
# What each fault explains of the load's failures: the connections a
# frozen server had taken in die with it, and a shortage closes some
# without a reply and resets those whose request it had not read.
declare -A soak_explains=(
    [restart]=""
    [freeze]="unanswered ECONNRESET"
    [limit]="unanswered ECONNRESET"
    [flood]="unanswered ECONNRESET"
    [resets]=""
)

soak_ms() {
    local t=$EPOCHREALTIME
    echo $((${t/./} / 1000))
}
# What the current server holds: descriptors, and anonymous memory in KiB.
# shellcheck disable=SC2016 # expanded in the container
soak_descriptors() { inside sh -c 'ls "/proc/$1/fd" | wc -l' - "$1"; }
# shellcheck disable=SC2016 # an awk program
soak_anon() { inside awk '$1 == "RssAnon:" { print $2 }' "/proc/$1/status"; }

# The faults, each in the background: one line of what it did, and false
# where it could not be thrown in.
soak_restart() {
    local before=$1
    inside timeout 20 systemctl restart orologd.service || return 1
    echo "systemctl restart: server pid $before -> $(main_pid)"
}
soak_freeze() {
    local before=$1 replaced
    stop_server "$before"
    replaced=$(inside /root/check/replaced "$before" "$port_hex") || return 1
    echo "server pid $before frozen, replaced by the watchdog: $replaced (µs, pid, most queued)"
}
soak_limit() {
    local pid=$1 lowered
    inside prlimit --pid "$pid" --nofile=12:1024 || return 1
    lowered=$(inside prlimit --pid "$pid" --nofile --noheadings --output SOFT | tr -d ' ')
    sleep 2
    inside prlimit --pid "$pid" --nofile=1024:1024
    echo "server pid $pid: soft descriptor limit $lowered for 2 s"
    [ "$lowered" = 12 ]
}
soak_flood() {
    local json
    json=$(inside timeout 60 /root/check/orolog-bench -c 1 -i 1200 -d 2 --json)
    echo "$(json_field held "$json") idle connections held, $(json_field closed_by_server "$json") closed by the server"
    [ "$(json_field bad "$json")" = "$(json_field unanswered "$json")" ] && [ "$(json_field closed_by_server "$json")" -gt 0 ]
}
# Two peers for 3 s at most (a count could take a minute: see bench/soak),
# counted by the server's status line.
soak_resets() {
    local before after
    before=$(property StatusText orologd.service | sed -n 's/.*letture fallite: \([0-9]*\).*/\1/p')
    # shellcheck disable=SC2016 # expanded in the container
    inside bash -c 'for i in 1 2; do timeout 3 /root/check/orolog-resets 2000 >/dev/null 2>&1 & done; wait'
    sleep 1.5 # the status line is at most a second late
    after=$(property StatusText orologd.service | sed -n 's/.*letture fallite: \([0-9]*\).*/\1/p')
    echo "$((${after:-0} - ${before:-0})) connections reset by 2 peers in 3 s at most, by the status line"
    [ $((${after:-0} - ${before:-0})) -gt 0 ]
}

#   soak_explained WHAT FROM TO: a fault whose window overlaps [FROM, TO]
#   (or ended within the bench's time-out before) explains failures of WHAT.
soak_explained() {
    local what=$1 from=$2 to=$3 window kind start stop
    for window in "${soak_windows[@]}" ${soak_pid:+"$soak_kind $soak_from $to"}; do
        read -r kind start stop <<<"$window"
        { [ "$start" -le "$to" ] && [ $((stop + 11000)) -ge "$from" ]; } || continue
        [[ " ${soak_explains[$kind]} " == *" $what "* ]] && return 0
    done
    return 1
}

# The fault that ended, if one has.
soak_reap() {
    local status=0
    [ -n "$soak_pid" ] && ! kill -0 "$soak_pid" 2>/dev/null || return 0
    wait "$soak_pid" || status=$?
    soak_windows+=("$soak_kind $soak_from $(soak_ms)")
    say "soak: $soak_kind at $(((soak_from - soak_began) / 1000)) s: $(paste -sd ' ' "$work/soak-fault.out")"
    [ $status -eq 0 ] || fail "soak: the $soak_kind fault could not be thrown in"
    [ -n "$soak_under_way" ] || [ ${#soak_windows[@]} -lt ${#soak_kinds[@]} ] || soak_under_way=$(soak_ms)
    soak_pid=
}

scenario_soak() {
    local dropin=$root/etc/systemd/system/orologd.service.d seconds=30 slot=4
    local end last next from to json pid restarts fds anon slices=0 faults=0 kind errors bad unanswered
    local requests=0 ok=0 rest_fds='' reference_fds='' reference_anon='' most_fds=0
    local after=0
    soak_windows=() soak_pid='' soak_kind='' soak_from=0 soak_under_way=''
    mkdir -p "$dropin"
    cp "$here/systemd/watchdog.conf" "$dropin/check-soak.conf"
    inside systemctl daemon-reload
    inside timeout 20 systemctl restart orologd.service || fail "soak: systemctl restart orologd failed"
    restarts=$(property NRestarts orologd.service)
    soak_began=$(soak_ms)
    # At least SECONDS, and 3 slices at rest after the last fault, within
    # twice SECONDS.
    end=$((soak_began + seconds * 1000)) last=$((soak_began + 2 * seconds * 1000))
    next=$((soak_began + 2000))
    while { [ "$(soak_ms)" -lt "$end" ] || [ $after -lt 3 ]; } && [ "$(soak_ms)" -lt "$last" ]; do
        soak_reap
        pid=$(main_pid)
        if [ -z "$soak_pid" ] && [ "$(soak_ms)" -ge "$next" ] && [ $faults -lt ${#soak_kinds[@]} ]; then
            soak_kind=${soak_kinds[$faults]} soak_from=$(soak_ms)
            "soak_$soak_kind" "$pid" >"$work/soak-fault.out" 2>&1 &
            soak_pid=$!
            faults=$((faults + 1)) next=$((next + slot * 1000))
        fi
        from=$(soak_ms)
        json=$(inside timeout 30 /root/check/orolog-bench -c 8 -d 2 --json 2>/dev/null)
        to=$(soak_ms)
        slices=$((slices + 1))
        soak_reap
        [ -n "$json" ] || { fail "soak: orolog-bench wrote no report for slice $slices"; continue; }
        requests=$((requests + $(json_field requests "$json"))) ok=$((ok + $(json_field ok "$json")))
        bad=$(json_field bad "$json") unanswered=$(json_field unanswered "$json")
        [ "$bad" = "$unanswered" ] || fail "soak: slice $slices: $((bad - unanswered)) malformed replies"
        if [ "$unanswered" -gt 0 ] && ! soak_explained unanswered "$from" "$to"; then
            fail "soak: slice $slices: $unanswered connections closed without a reply, with no fault to explain it"
        fi
        errors=$(sed -n 's/.*"error_kinds":{\([^}]*\)}.*/\1/p' <<<"$json" | tr -d '"' | tr ',' ' ')
        for kind in $errors; do
            soak_explained "${kind%:*}" "$from" "$to" ||
                fail "soak: slice $slices: ${kind#*:} requests failed with ${kind%:*}, with no fault to explain it"
        done
        # At rest: no fault under way, the server done with what it held.
        [ -z "$soak_pid" ] || continue
        pid=$(main_pid)
        if [ "$(property ActiveState orologd.service)" != active ] || [ "${pid:-0}" -eq 0 ]; then
            fail "soak: orologd.service is not active after slice $slices"
            continue
        fi
        for _ in $(seq 40); do
            fds=$(soak_descriptors "$pid")
            [ -z "$rest_fds" ] || [ "$fds" -le "$rest_fds" ] && break
            sleep 0.05
        done
        [ -n "$rest_fds" ] || rest_fds=$fds
        anon=$(soak_anon "$pid")
        [ "$fds" -gt "$most_fds" ] && most_fds=$fds
        if [ -n "$soak_under_way" ] && [ "$from" -ge "$soak_under_way" ]; then
            [ -n "$reference_fds" ] || reference_fds=$fds reference_anon=$anon
            after=$((after + 1))
            [ "$fds" -le "$rest_fds" ] ||
                fail "soak: server pid $pid holds $fds descriptors at rest, $rest_fds before the faults"
            [ "$anon" -le "$reference_anon" ] ||
                fail "soak: server pid $pid has $anon KiB of anonymous memory at rest, $reference_anon KiB once the faults were under way"
        fi
    done
    if [ -n "$soak_pid" ]; then
        wait_jobs $((SECONDS + 30)) "$soak_pid" || fail "soak: the $soak_kind fault did not end within 30 s"
    fi
    soak_reap
    say "soak under systemd: $requests requests in $slices slices of 2 s, $ok ok, $(((to - soak_began) / 1000)) s;" \
        "${#soak_windows[@]} faults (${soak_kinds[*]}); NRestarts $restarts -> $(property NRestarts orologd.service);" \
        "at rest $rest_fds descriptors before the faults, ${reference_fds:-?} and ${reference_anon:-?} KiB" \
        "anonymous once under way (most $most_fds)"
    [ -n "$reference_fds" ] || fail "soak: no sample at rest once every fault had come"
    # The watchdog's restart, and none but it.
    [ "$(property NRestarts orologd.service)" = $((restarts + 1)) ] ||
        fail "soak: the server was started again other than by the watchdog, once"
    rm "$dropin/check-soak.conf"
    rmdir "$dropin" 2>/dev/null
    inside systemctl daemon-reload
    inside timeout 20 systemctl restart orologd.service || fail "systemctl restart orologd failed"
}
