# shellcheck shell=bash
# A short soak of the service under systemd, for packaging/check-systemd:
# scenario_soak, which it sources beside scenarios.sh, whose helpers it
# uses (inside, main_pid, property, stop_server, say, fail, json_field and
# status_count). The soak itself is orolog-soak's, which bench/soak runs
# too, in the container as orolog-bench is; this says where the server is
# and what its faults are.
#
# Eight clients of orolog-bench in slices of 2 s for 30 s, and a fault every
# 4 s from 2 s on, each once: a restart, a freeze that the watchdog (every
# 2 s here, as in scenario_watchdog) ends by starting another server, the
# descriptor limit lowered to 12 for 2 s, a flood of 1200 idle connections
# past the unit's 1024 descriptors, and 3 s of resets; the soak goes on past
# its 30 s, up to 60 s, for 3 slices at rest after them. It fails on a
# malformed reply, on a failure that no fault under way explains (a restart
# none), on a server that ended but by the watchdog, on descriptors at rest
# above what the first server held before the faults (each server holds as
# many), and on anonymous memory at rest above what the first rest after
# the faults had; orolog-soak refuses a soak too short for its faults.

# shellcheck disable=SC2154 # set before this is sourced, root by container.sh
: "${tree?}" "${here?}" "${work?}" "${port_hex?}" "${root?}"

soak_length=30
# What each fault explains of the load's failures: the connections a
# frozen server had taken in die with it, and a shortage closes some
# without a reply and resets those whose request it had not read.
soak_kinds=(restart freeze limit flood resets)
declare -A soak_explains=(
    [restart]=""
    [freeze]="unanswered,ECONNRESET"
    [limit]="unanswered,ECONNRESET"
    [flood]="unanswered,ECONNRESET"
    [resets]=""
)
# The last, 3 s of resets and the status line's 1.5 s, and 3 slices at rest
# after it fit in the last 12 s.
soak_schedule=(--first 2000 --slot 4000 --tail 12000 --settle 3)

# The service's main process, where the service is active.
soak_server() {
    local pid
    pid=$(main_pid)
    [ "${pid:-0}" != 0 ] && [ "$(property ActiveState orologd.service)" = active ] && echo "$pid"
}

# --- The faults: fault_KIND PID, in the container ---------------------------

fault_restart() {
    local before=$1
    inside timeout 20 systemctl restart orologd.service || return 1
    echo "systemctl restart: server pid $before -> $(main_pid)"
}
fault_freeze() {
    local before=$1 replaced
    stop_server "$before"
    replaced=$(inside /root/check/replaced "$before" "$port_hex") || return 1
    echo "server pid $before frozen, replaced by the watchdog: $replaced (µs, pid, most queued)"
}
fault_limit() {
    local pid=$1 lowered
    inside prlimit --pid "$pid" --nofile=12:1024 || return 1
    lowered=$(inside prlimit --pid "$pid" --nofile --noheadings --output SOFT | tr -d ' ')
    sleep 2
    inside prlimit --pid "$pid" --nofile=1024:1024
    echo "server pid $pid: soft descriptor limit $lowered for 2 s"
    [ "$lowered" = 12 ]
}
fault_flood() {
    local json
    json=$(inside timeout 60 /root/check/orolog-bench -c 1 -i 1200 -d 2 --json)
    echo "$(json_field held "$json") idle connections held, $(json_field closed_by_server "$json") closed by the server"
    [ "$(json_field bad "$json")" = "$(json_field unanswered "$json")" ] && [ "$(json_field closed_by_server "$json")" -gt 0 ]
}
# Two peers for 3 s at most (a count could take a minute: see bench/soak),
# counted by the server's status line.
fault_resets() {
    local before after
    before=$(status_count "letture fallite" "$(property StatusText orologd.service)")
    # shellcheck disable=SC2016 # expanded in the container
    inside bash -c 'for i in 1 2; do timeout 3 /root/check/orolog-resets 2000 >/dev/null 2>&1 & done; wait'
    sleep 1.5 # the status line is at most a second late
    after=$(status_count "letture fallite" "$(property StatusText orologd.service)")
    echo "$((after - before)) connections reset by 2 peers in 3 s at most, by the status line"
    [ $((after - before)) -gt 0 ]
}

# --- The scenario ------------------------------------------------------------

# The faults, the server and the helpers they use, as a script for
# orolog-soak to run in the container, where inside is the command itself:
# bash /root/check/soak-world FUNCTION ARG...
soak_world() {
    echo 'set -uo pipefail'
    declare -p port_hex
    echo 'inside() { "$@"; }'
    declare -f json_field status_count main_pid property stop_server soak_server
    declare -f "${soak_kinds[@]/#/fault_}"
    echo '"$@"'
}

scenario_soak() {
    local dropin=$root/etc/systemd/system/orologd.service.d restarts freezes kind began
    local -a plan=("${soak_schedule[@]}")
    for kind in "${soak_kinds[@]}"; do
        plan+=(--fault "$kind=bash /root/check/soak-world fault_$kind \"\$1\"" --explains "$kind=${soak_explains[$kind]}")
    done
    soak_world >"$root/root/check/soak-world"
    mkdir -p "$dropin"
    cp "$here/systemd/watchdog.conf" "$dropin/check-soak.conf"
    inside systemctl daemon-reload
    inside timeout 20 systemctl restart orologd.service || fail "soak: systemctl restart orologd failed"
    restarts=$(property NRestarts orologd.service)
    began=$SECONDS
    # The files go to /root/check, which is $root/root/check here.
    inside /root/check/orolog-soak "${plan[@]}" --bench /root/check/orolog-bench \
        --server "bash /root/check/soak-world soak_server" --files /root/check/soak- \
        --label "${me:-check-systemd}: soak: " "$soak_length" || fail "soak: orolog-soak failed"
    cp "$root/root/check/soak-samples.tsv" "$root/root/check/soak-faults" "$work/" 2>/dev/null
    freezes=$(grep -c '^fault freeze ' "$root/root/check/soak-faults")
    say "soak under systemd, $((SECONDS - began)) s of ${soak_kinds[*]}: $(cat "$root/root/check/soak-summary");" \
        "NRestarts $restarts -> $(property NRestarts orologd.service)"
    # The watchdog's restarts, one a freeze, and none but them.
    [ "$(property NRestarts orologd.service)" = $((restarts + freezes)) ] ||
        fail "soak: the server was started again other than by the watchdog, once a freeze"
    rm "$dropin/check-soak.conf"
    rmdir "$dropin" 2>/dev/null
    inside systemctl daemon-reload
    inside timeout 20 systemctl restart orologd.service || fail "systemctl restart orologd failed"
}
