# shellcheck shell=bash
# The scenarios of packaging/check-systemd, one function each, run in the
# order the driver calls them against one booted container: each says its
# figures in one line and fails its checks with fail, going on to the next.
# Sourced by check-systemd; run in the container by inside (container.sh).
#
# From the driver: deb, package, tree, here, work, port and port_hex; from
# container.sh: root, pid1 and inside; from tools/common.sh: say, fail,
# die, message, reply_pattern and json_field. Each scenario but the
# install needs the package installed, and nothing else of another: what one measures
# for a later one the driver hands over as arguments (the baseline of the
# install, the reset storm's journal), so that any scenario runs alone
# after the install.

[ "${BASH_SOURCE[0]}" != "$0" ] || { echo "scenarios.sh: for check-systemd to source" >&2; exit 2; }
# shellcheck disable=SC2154 # set before this is sourced, root and pid1 by container.sh
: "${deb?}" "${package?}" "${tree?}" "${here?}" "${work?}" "${port?}" "${port_hex?}" "${reply_pattern?}" \
    "${root?}" "${pid1?}"

# --- What the scenarios share -----------------------------------------------

# The status line with the counts given, in the line's order, and its
# labels as server/status.h names them.
#   status_with COUNT...
status_with() {
    local label line="" sep=""
    while read -r label; do
        line="$line$sep$label: $1" sep=", "
        shift
    done < <(status_label "$tree")
    echo "$line"
}

main_pid() { inside systemctl show -p MainPID --value orologd.service; }
# The main pid of a server that runs: where none does, a client's
# connection first makes the socket start one. Fails where there is none.
running_server() {
    local pid
    pid=$(main_pid)
    if [ "${pid:-0}" -eq 0 ]; then
        inside timeout 5 orologq >/dev/null 2>&1
        pid=$(main_pid)
    fi
    [ "${pid:-0}" -gt 0 ] && echo "$pid"
}
# What systemd says of a unit: one property's value.
property() { inside systemctl show -p "$1" --value "$2"; }
unit_state() {
    local enabled
    enabled=$(inside systemctl is-enabled "$1" 2>/dev/null)
    echo "${enabled:-absent}/$(inside systemctl is-active "$1" 2>/dev/null)"
}
seconds() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1e6 }'; }
# shellcheck disable=SC2016 # a dpkg-query format, not the shell's
dpkg_state() { inside dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | tr -d ' '; }

# What names orolog, what in /etc/systemd mentions it, and dangling links
# in the unit folders; purge must bring it back to what it was before.
leftovers() {
    inside sh -c 'find / /run -xdev -path /root/check -prune -o -name "*orolog*" \( \
            -xtype l -printf "%p -> %l (dangling)\n" -o -type l -printf "%p -> %l\n" -o -print \)
        find /etc/systemd /lib/systemd -xtype l ! -name "*orolog*" -printf "%p -> %l (dangling)\n"
        grep -rl --exclude="*orolog*" orolog /etc/systemd' 2>/dev/null | sort -u
}
# What the package left since before it came, one "; "-separated line:
#   left_behind BASELINE    (what leftovers printed before the install)
left_behind() { comm -13 <(echo "$1") <(leftovers) | sed 's/$/; /' | tr -d '\n' | sed 's/; $//'; }

# Background jobs: waits for the PIDs given after DEADLINE (in SECONDS),
# false, with them killed, when any is still running then.
wait_jobs() {
    local deadline=$1 job running
    shift
    while :; do
        running=0
        for job; do kill -0 "$job" 2>/dev/null && running=1; done
        [ $running -eq 0 ] && break
        if [ $SECONDS -ge "$deadline" ]; then
            kill "$@" 2>/dev/null
            wait "$@" 2>/dev/null
            return 1
        fi
        sleep 0.05
    done
    wait "$@" 2>/dev/null
    return 0
}

# orolog-bench's JSON line, in words.
summary() {
    echo "$(json_field requests "$1") requests, $(json_field ok "$1") ok, $(json_field bad "$1") bad," \
        "$(json_field errors "$1") errors$(sed -n 's/.*"error_kinds":{\([^}][^}]*\)}.*/ (\1)/p' <<<"$1")," \
        "$(json_field over_1s "$1") over 1 s, max $(seconds "$(json_field max "$1")") s"
}
# A run of orolog-bench that every request of went well, none over a second:
#   bench_passed WHAT JSON
bench_passed() {
    local requests ok
    requests=$(json_field requests "$2") ok=$(json_field ok "$2")
    say "$1: $(summary "$2")"
    if [ -z "$ok" ] || [ "$ok" -eq 0 ] || [ "$ok" != "$requests" ] || [ "$(json_field over_1s "$2")" != 0 ]; then
        fail "$1: not every request answered well within a second"
        return 1
    fi
}

# The service's listening socket, from the container's network namespace:
# its backlog and its inode.
listener() {
    nsenter -t "$pid1" -n ss -Hltne "sport = :$port" |
        awk '{ for (i = 6; i <= NF; i++) if ($i ~ /^ino:/) print $3, substr($i, 5) }'
}
queued() { inside /root/check/queued "$port_hex"; }
# Freezes a process with SIGSTOP: minbase has no kill(1), only bash's.
# shellcheck disable=SC2016 # expanded in the container
stop_server() { inside bash -c 'kill -STOP "$1"' - "$1"; }
# Restarts the service and prints how long systemctl restart took, in µs.
restart_took() { inside /root/check/timed timeout 20 systemctl restart orologd.service; }

# Total lines the clients writing NAME.1 to NAME.4 (load by default) wrote
# so far.
progress() { cat "$root/root/check/${1:-load}".[1-4] 2>/dev/null | wc -l; }
wait_progress() {
    local deadline=$((SECONDS + 60))
    while [ "$(progress "${2:-}")" -lt "$1" ] && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
    [ "$(progress "${2:-}")" -ge "$1" ] || fail "the clients did not reach $1 requests within 60 s (at $(progress "${2:-}"))"
}
# What the clients writing NAME.1 to NAME.4 were told when a request
# failed, the three commonest: each of orologq's messages takes two lines.
lost() {
    cat "$root/root/check/$1".[1-4].err 2>/dev/null | paste -d ' ' - - | sort | uniq -c | head -n 3 |
        sed 's/^ *\([0-9]*\) \(.*\)$/\1 x "\2"/' | paste -sd ','
}

# orolog-bench for 5 s while the service is restarted twice, which must cost
# no request, with its JSON line kept in $work/bench-NAME.json:
#   bench_across_restarts WHAT NAME ARGS...
bench_across_restarts() {
    local what=$1 name=$2 bench took1 took2
    shift 2
    inside timeout 60 /root/check/orolog-bench "$@" -d 5 --json >"$work/bench-$name.json" &
    bench=$!
    sleep 1.5
    took1=$(restart_took) || fail "systemctl restart orologd failed"
    sleep 2
    took2=$(restart_took) || fail "systemctl restart orologd failed"
    wait_jobs $((SECONDS + 30)) "$bench" || fail "orolog-bench did not end within 30 s of its 5"
    bench_passed "$what across 2 restarts (systemctl restart took $(seconds "${took1:-0}") s and \
$(seconds "${took2:-0}") s)" "$(cat "$work/bench-$name.json")"
}

# --- The scenarios, in the driver's order -----------------------------------

# apt installs the package, after which orologq answers with nothing else
# done.
scenario_install() {
    local debname answer
    debname=$(basename "$deb")
    if inside sh -c "cd /root/check && timeout 120 apt-get install -y ./$debname" >"$work/apt-install.log" 2>&1; then
        say "apt-get install ./$debname: done"
    else
        tail -n 5 "$work/apt-install.log"
        die "apt-get install ./$debname failed (log: $work/apt-install.log)"
    fi

    answer=$(inside timeout 5 orologq 2>&1)
    if [[ $answer =~ $reply_pattern ]]; then
        say "after apt install alone, orologq answered $answer"
    else
        fail "after apt install alone, orologq printed '$answer'"
    fi
    say "units (enabled/active): orologd.socket $(unit_state orologd.socket), orologd.service $(unit_state orologd.service)"
}

# The server runs as a dynamic user with 1024 descriptors.
scenario_dynamic_user() {
    local pid user uid limit
    if pid=$(running_server); then
        user=$(inside systemctl show -p User,DynamicUser orologd.service | tr '\n' ' ')
        # shellcheck disable=SC2016 # an awk program
        uid=$(inside awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
        # shellcheck disable=SC2016 # an awk program
        limit=$(inside awk '/^Max open files/ { print $4 "/" $5 }' "/proc/$pid/limits")
        say "server pid $pid runs as uid $uid, ${user% }, descriptors soft/hard $limit"
        # systemd picks dynamic users from 61184-65519.
        { [[ $user == *DynamicUser=yes* ]] && [ "${uid:-0}" -ge 61184 ] && [ "$uid" -le 65519 ]; } ||
            fail "the server does not run as a dynamic user"
        [ "$limit" = 1024/1024 ] || fail "the server's descriptor limit is $limit, not 1024"
    else
        fail "orologd.service has no main process"
    fi
}

# Started as root by the drop-in orologd(8) gives (root.conf), the server
# gives root up itself: it serves as nobody and nogroup, with no new
# privileges and its filter. Without the drop-in, it is the dynamic user
# again.
scenario_as_root() {
    local dropin=$root/etc/systemd/system/orologd.service.d pid ids nobody nogroup
    mkdir -p "$dropin"
    cp "$here/systemd/root.conf" "$dropin/root.conf"
    inside systemctl daemon-reload
    inside timeout 30 systemctl restart orologd.service || fail "as root: systemctl restart orologd.service failed"
    nobody=$(inside id -u nobody) nogroup=$(inside getent group nogroup | cut -d: -f3)
    if pid=$(running_server); then
        # shellcheck disable=SC2016 # an awk program
        ids=$(inside awk '/^(Uid|Gid|Groups|NoNewPrivs|Seccomp):/ { $1 = $1; print }' "/proc/$pid/status" |
            paste -sd ';')
        say "as root: started as User=$(property User orologd.service), the server runs with $ids"
        [ "$ids" = "Uid: $nobody $nobody $nobody $nobody;Gid: $nogroup $nogroup $nogroup $nogroup;Groups:;NoNewPrivs: 1;Seccomp: 2" ] ||
            fail "as root: the server did not give root up for nobody and nogroup: $ids"
        [ "$(ask_once 127.0.0.1)" = answered ] || fail "as root: the server did not answer"
    else
        fail "as root: no server answered: $(inside journalctl -u orologd.service -n 4 --no-pager -o cat)"
    fi
    rm "$dropin/root.conf"
    rmdir "$dropin"
    inside systemctl daemon-reload
    inside timeout 30 systemctl restart orologd.service || fail "as root: systemctl restart orologd.service failed"
    scenario_dynamic_user
}

# The sandbox's rating, as systemd of the container has it, with the unit
# as packaged: an exposure of 0.3 at most, and what it still counts.
scenario_exposure() {
    local report exposure counted most=0.3
    report=$(inside systemd-analyze security --no-pager orologd.service 2>&1)
    exposure=$(sed -n 's/^.*Overall exposure level for orologd.service: *\([0-9.]*\).*/\1/p' <<<"$report")
    # What counts ends in its share of the figure.
    # shellcheck disable=SC2016 # an awk program
    counted=$(awk 'NF > 2 && $NF ~ /^[0-9.]+$/ { printf "%s%s %s", sep, $2, $NF; sep = ", " }' <<<"$report")
    say "exposure (systemd-analyze security orologd.service): ${exposure:-not reported} (at most $most);" \
        "still counted: ${counted:-nothing}"
    { [ -n "$exposure" ] && awk -v e="$exposure" -v m="$most" 'BEGIN { exit !(e <= m) }'; } ||
        fail "the service's exposure is ${exposure:-not reported}, above $most"
}

# The sandbox as the running server has it: a network of its own, lo
# alone, its system calls filtered, one task; and it serves 1000 idle
# connections and 4 clients at once as it is, within MemoryMax, with the
# memory peak where the container has a memory controller (not on a host
# whose memory controller is on cgroup v1).
scenario_sandbox() {
    local pid network host interfaces status json cgroup peak
    restart_took >/dev/null || fail "systemctl restart orologd failed"
    pid=$(running_server) || { fail "sandbox: no server runs"; return; }
    # Not PID 1's: the container's network may have lo alone too.
    network=$(inside readlink "/proc/$pid/ns/net") host=$(inside readlink /proc/1/ns/net)
    # shellcheck disable=SC2016 # an awk program
    interfaces=$(inside awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' "/proc/$pid/net/dev" | paste -sd ' ')
    status=$(inside grep -E '^(Seccomp|Threads):' "/proc/$pid/status" | tr -s '\t\n' '  ')
    json=$(inside timeout 60 /root/check/orolog-bench -c 4 -i 1000 -d 3 --json)
    cgroup=$(inside sed -n 's/^0:://p' "/proc/$pid/cgroup")
    peak=$(inside cat "/sys/fs/cgroup$cgroup/memory.peak" 2>/dev/null)
    say "sandbox: server pid $pid, network ${network:-unknown} (PID 1's $host)" \
        "with interfaces: ${interfaces:-none}; ${status% }; TasksMax" \
        "$(property TasksMax orologd.service), MemoryMax $(property MemoryMax orologd.service)," \
        "memory peak ${peak:-not measured here} under 1000 idle connections and 4 clients;" \
        "server pid $(main_pid) after them"
    { [ -n "$network" ] && [ "$network" != "$host" ] && [ "$interfaces" = lo ]; } ||
        fail "sandbox: the server's network is not its own, with lo alone"
    [[ $status == "Threads: 1 Seccomp: 2"* ]] || fail "sandbox: the server is not one task under a seccomp filter"
    bench_passed "sandbox: 4 clients for 3 s beside 1000 idle connections" "$json"
    { [ "$(json_field held "$json")" = 1000 ] && [ "$(json_field closed_by_server "$json")" = 0 ]; } ||
        fail "sandbox: not 1000 idle connections held, none closed"
    [ "$(main_pid)" = "$pid" ] || fail "sandbox: the server was replaced under the load (killed at MemoryMax?)"
}

# The unit waits for the server's READY=1 and has a watchdog.
scenario_unit_settings() {
    local settings
    settings=$(inside systemctl show -p Type,NotifyAccess,WatchdogUSec,LogRateLimitIntervalUSec,LogRateLimitBurst \
        orologd.service | paste -sd ' ')
    say "unit settings: $settings"
    [[ $settings == "Type=notify NotifyAccess=main WatchdogUSec="[1-9]* ]] ||
        fail "the unit does not wait for the server's READY=1 or has no watchdog"
}

# Readiness: systemctl restart returns once the server says READY=1, which
# it does once it holds its socket, its SIGTERM descriptor (a signalfd) and
# its reserve (a descriptor of /): all open by then, and the next client is
# answered at once. No count has changed yet, so no status is due.
scenario_readiness() {
    local -a ready
    local answer_us answer
    # shellcheck disable=SC2016 # expanded in the container
    mapfile -t ready < <(inside bash -c 'timeout 20 systemctl restart orologd.service || exit 1
        pid=$(systemctl show -p MainPID --value orologd.service)
        cd /proc/$pid/fd && for fd in *; do [ $fd -gt 2 ] && printf "%s " "$fd=$(readlink $fd)"; done; echo
        systemctl show -p ActiveState,SubState orologd.service | paste -sd " "
        systemctl show -p StatusText --value orologd.service
        /root/check/timed timeout 5 orologq' 2>&1)
    read -r answer_us answer <<<"${ready[3]:-}"
    say "readiness: right after systemctl restart, the server holds ${ready[0]:-nothing}; ${ready[1]:-no state};" \
        "status '${ready[2]:-}'; next client answered ${answer:-nothing} in $(seconds "${answer_us:-0}") s"
    [[ ${ready[0]:-} == *=socket:\[* && ${ready[0]} == *=anon_inode:\[signalfd\]* && ${ready[0]} == *=/\ * ]] ||
        fail "readiness: the unit went active before the server held its socket, signalfd and reserve"
    [ "${ready[1]:-}" = "ActiveState=active SubState=running" ] || fail "readiness: not active and running"
    [ -z "${ready[2]:-}" ] || fail "readiness: a status before any count changed"
    { [[ ${answer:-} =~ $reply_pattern ]] && [ "$answer_us" -lt 500000 ]; } ||
        fail "readiness: the next client was not answered within 0.5 s"
}

# The status line: counts since the server started, at most a second late.
scenario_status_line() {
    local json expected shown_us shown
    restart_took >/dev/null || fail "systemctl restart orologd failed"
    json=$(inside timeout 60 /root/check/orolog-bench -c 4 -n 1000 --json)
    expected=$(status_with 1000 0 0 0 0 0 0)
    read -r shown_us shown < <(inside /root/check/timed /root/check/status-line "$expected")
    say "status after $(json_field ok "$json") requests from orolog-bench: systemctl status shows $shown" \
        "$(seconds "${shown_us:-0}") s after the last"
    { [ "$(json_field ok "$json")" = 1000 ] && [ "$shown" = "\"$expected\"" ] && [ "$shown_us" -le 2000000 ]; } ||
        fail "status: not \"$expected\" within 2 s of 1000 requests"
}

# 4 clients of 1000 requests each, the server restarted twice meanwhile:
# every request answered.
scenario_restarts_under_load() {
    local -a clients
    local client done_count failures
    clients=()
    for client in 1 2 3 4; do
        inside /root/check/client 1000 "/root/check/load.$client" &
        clients+=($!)
    done
    wait_progress 1000
    restart_under_load 1
    wait_progress 2500
    restart_under_load 2
    wait_jobs $((SECONDS + 120)) "${clients[@]}" || fail "the clients did not finish their 4000 requests within 120 s"
    done_count=$(progress)
    failures=$(cat "$root"/root/check/load.[1-4] | grep -Evc "$reply_pattern")
    say "4000 requests from 4 clients across 2 restarts: $done_count done, $failures failed"
    { [ "$done_count" -eq 4000 ] && [ "$failures" -eq 0 ]; } || fail "requests lost under restarts: $(lost load)"
}
#   restart_under_load N: the Nth restart of scenario_restarts_under_load.
restart_under_load() {
    local before after took
    before=$(main_pid)
    took=$(restart_took) || fail "systemctl restart orologd failed"
    after=$(main_pid)
    say "restart $1 under load at $(progress) of 4000 requests: systemctl restart took" \
        "$(seconds "${took:-0}") s, server pid $before -> $after"
    [ "$before" != "$after" ] || fail "restart $1 left the same server pid $before"
}

# The queue under the service: systemd's default backlog, SOMAXCONN, holds 64
# clients at once, so no connection attempt is dropped and retried a second
# later; nor while the server restarts.
scenario_queue() {
    local backlog inode somaxconn
    read -r backlog inode <<<"$(listener)"
    somaxconn=$(inside cat /proc/sys/net/core/somaxconn)
    say "listening socket (inode ${inode:-none}): backlog ${backlog:-none}, SOMAXCONN $somaxconn"
    [ "${backlog:-}" = "$somaxconn" ] || fail "the socket's backlog is ${backlog:-none}, not SOMAXCONN ($somaxconn)"
    bench_passed "64 clients for 5 s" "$(inside timeout 60 /root/check/orolog-bench -c 64 -d 5 --json)"
    bench_across_restarts "64 clients for 5 s" restarts -c 64
}

# A stop answers the clients queued meanwhile: the server frozen, 5 clients
# send their requests into the queue, then the socket is stopped, which
# stops the server (SIGTERM, then SIGCONT) before it closes.
scenario_stop_answers_queued() {
    local -a clients
    local pid client deadline waiting took answered
    pid=$(running_server) || { fail "stop: no server runs to freeze"; return; }
    stop_server "$pid"
    clients=()
    for client in 1 2 3 4 5; do
        # shellcheck disable=SC2016 # expanded in the container
        inside bash -c 'timeout 20 orologq >/root/check/stop.$1 2>&1' - $client &
        clients+=($!)
    done
    deadline=$((SECONDS + 10))
    while [ "$(queued)" -lt 5 ] && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
    waiting=$(queued)
    [ "$waiting" -eq 5 ] || fail "only $waiting of 5 clients waited in the queue with their request"
    took=$(inside /root/check/timed timeout 30 systemctl stop orologd.socket) ||
        fail "systemctl stop orologd.socket failed"
    wait_jobs $((SECONDS + 30)) "${clients[@]}" || fail "the 5 queued clients did not end within 30 s"
    answered=$(cat "$root"/root/check/stop.[1-5] | grep -Ec "$reply_pattern")
    say "stop: server pid $pid frozen, $waiting clients queued with their requests; systemctl stop orologd.socket" \
        "took $(seconds "${took:-0}") s; $answered of 5 answered"
    [ "$answered" -eq 5 ] || fail "the stop answered $answered of the 5 queued clients: $(cat "$root"/root/check/stop.[1-5] |
        grep -Ev "$reply_pattern" | paste -d ' ' - - | sort | uniq -c | paste -sd ',')"
    inside timeout 20 systemctl start orologd.socket || fail "systemctl start orologd.socket failed"
}

# A peer's reset storm on a server just started, 30 000 resets, each a
# failed read; in the middle of it, a shortage: the server's soft limit on
# descriptors lowered to what it holds and a few more, and idle connections
# from a shell in the container, so that accept meets EMFILE and the oldest
# is shed. The limit is put back once the shortage is reported. The
# server's budgets keep its reports within the unit's journal limit, and
# its shortage has a budget of its own, so that the storm cannot crowd out
# its report. scenario_reset_storm_journal reads the journal once the
# interval is over, and takes what it needs of the storm from the array
# named STORM: the journal's cursor before it and the time it began (UNIX
# seconds). scenario_reset_storm_journal, run alone, makes its own storm so.
#   scenario_reset_storm STORM
scenario_reset_storm() {
    local -n into=$1
    local cursor began pid soft open low storm status storm_us answer deadline shortage accept during
    restart_took >/dev/null || fail "systemctl restart orologd failed"
    pid=$(running_server) || { fail "reset storm: no server runs"; return; }
    cursor=$(inside journalctl -q -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p')
    began=$(date +%s)
    inside /root/check/timed sh -c 'exec timeout 120 /root/check/orolog-resets 30000 >/dev/null' \
        >"$work/storm.out" &
    storm=$!
    sleep 0.2
    soft=$(inside prlimit --pid "$pid" --nofile --noheadings --output SOFT)
    # shellcheck disable=SC2016 # expanded in the container
    open=$(inside sh -c 'ls "/proc/$1/fd" | wc -l' - "$pid")
    low=$((open + 4))
    inside prlimit --pid "$pid" --nofile="$low:" || fail "prlimit could not lower the server's limit to $low"
    # shellcheck disable=SC2016 # expanded in the container
    inside timeout 20 bash -c 'for i in $(seq 16); do exec {fd}<>"/dev/tcp/127.0.0.1/$1" || exit; done; sleep 2' - "$port" ||
        fail "the idle connections of the shortage could not be made"
    deadline=$((SECONDS + 10))
    accept=$(message "$tree" ACCEPT_FAILED)
    until shortage=$(storm_journal "$cursor" | grep -c "orologd\[$pid\]: ${accept% }") &&
        [ "$shortage" -gt 0 ] || [ $SECONDS -ge $deadline ]; do
        sleep 0.2
    done
    inside prlimit --pid "$pid" --nofile="$soft:" || fail "prlimit could not give the server its limit of $soft back"
    # Where the storm is over by now, its budget is still spent for 10 s.
    during=$(kill -0 "$storm" 2>/dev/null && echo "while the storm ran" || echo "once the storm was over")
    wait_jobs $((SECONDS + 120)) "$storm" || fail "the reset storm did not end within 120 s"
    read -r storm_us <"$work/storm.out"
    answer=$(inside timeout 10 orologq)
    status=$?
    say "reset storm: 30000 connections reset in $(seconds "${storm_us:-0}") s, with the server's limit" \
        "lowered from $soft to $low descriptors for a while: ${shortage:-no} shortage reports, seen $during;" \
        "then orologq answered ${answer:-nothing}; status: $(property StatusText orologd.service)"
    { [ $status -eq 0 ] && [[ $answer =~ $reply_pattern ]]; } || fail "the server did not answer after the reset storm"
    [ "${shortage:-0}" -gt 0 ] || fail "the shortage in the middle of the storm was not reported in the journal"
    # shellcheck disable=SC2034 # a reference to the caller's array
    into=("$cursor" "$began")
}

# The watchdog, every 2 s for this check: an idle server is left alone, a
# frozen one is replaced, and the new one answers the clients that came
# meanwhile.
scenario_watchdog() {
    local dropin=$root/etc/systemd/system/orologd.service.d
    local pid restarts idle bench replaced status replaced_us new most json
    mkdir -p "$dropin"
    cp "$here/systemd/watchdog.conf" "$dropin/check-watchdog.conf"
    inside systemctl daemon-reload
    restart_took >/dev/null || fail "systemctl restart orologd failed"
    pid=$(main_pid) restarts=$(property NRestarts orologd.service)
    sleep 10
    idle="$(property WatchdogUSec orologd.service) watchdog: idle server pid $pid after 10 s: pid $(main_pid),"
    idle="$idle NRestarts $restarts -> $(property NRestarts orologd.service)"
    { [ "$(main_pid)" = "$pid" ] && [ "$(property NRestarts orologd.service)" = "$restarts" ]; } ||
        fail "the watchdog restarted an idle server"
    stop_server "$pid"
    inside timeout 60 /root/check/orolog-bench -c 100 -t 4 -n 100 --timeout 30 --json >"$work/bench-watchdog.json" &
    bench=$!
    replaced=$(inside /root/check/replaced "$pid" "$port_hex")
    status=$?
    read -r replaced_us new most <<<"$replaced"
    wait_jobs $((SECONDS + 45)) "$bench" || fail "orolog-bench did not end within 45 s"
    json=$(cat "$work/bench-watchdog.json")
    say "$idle; frozen, it was replaced by pid ${new:-none}, ready $(seconds "${replaced_us:-0}") s after the freeze," \
        "NRestarts $(property NRestarts orologd.service); ${most:-0} requests seen queued meanwhile;" \
        "100 requests on 4 threads sent while frozen: $(summary "$json")"
    [ $status -eq 0 ] || fail "the frozen server was not replaced within 15 s"
    [ "$(property NRestarts orologd.service)" = $((restarts + 1)) ] || fail "the watchdog did not restart the server once"
    { [ "$(json_field ok "$json")" = 100 ] && [ "$(json_field errors "$json")" = 0 ]; } ||
        fail "not every request made while the server was frozen was answered"
    rm "$dropin/check-watchdog.conf"
    rmdir "$dropin"
    inside systemctl daemon-reload
    restart_took >/dev/null || fail "systemctl restart orologd failed"
}

# What orolog-bench made of one request to ADDRESS: "answered", or the
# errors it met (ECONNREFUSED when nothing listens there).
#   ask_once ADDRESS
ask_once() {
    local json
    json=$(inside timeout 20 /root/check/orolog-bench -h "$1" -n 1 --timeout 5 --json 2>/dev/null)
    if [ "$(json_field ok "$json")" = 1 ]; then
        echo answered
    else
        sed -n 's/.*"error_kinds":{\([^}]*\)}.*/\1/p' <<<"$json" | tr -d '"'
    fi
}
# IPv6 with the drop-in orologd(8) gives: one socket on [::] answers ::1 and
# 127.0.0.1 (v4-mapped) alike, through the service as it is, and a restart
# under load over IPv6 loses nothing. The default socket answers no IPv6
# client, before the drop-in and again once it is gone.
scenario_ipv6() {
    local dropin=$root/etc/systemd/system/orologd.socket.d
    local before v6 v4 after listening
    before=$(ask_once ::1)
    say "IPv6: the default socket, a client on ::1: $before"
    [[ $before == *ECONNREFUSED* ]] || fail "the default socket did not refuse a client on ::1: $before"
    mkdir -p "$dropin"
    cp "$here/systemd/ipv6.conf" "$dropin/ipv6.conf"
    inside systemctl daemon-reload
    inside timeout 30 systemctl restart orologd.socket || fail "systemctl restart orologd.socket failed"
    listening=$(nsenter -t "$pid1" -n ss -Hltn "sport = :$port" | awk '{ print $4 }' | paste -sd ' ')
    v6=$(ask_once ::1) v4=$(ask_once 127.0.0.1)
    say "IPv6: with the drop-in, listening on ${listening:-nothing}; a client on ::1: $v6; on 127.0.0.1: $v4"
    [ "$listening" = "*:$port" ] || fail "the drop-in's socket listens on '$listening', not on *:$port"
    { [ "$v6" = answered ] && [ "$v4" = answered ]; } || fail "with the drop-in, ::1 got '$v6' and 127.0.0.1 '$v4'"
    [ "$(inside timeout 10 orologq 2>&1 | grep -Ec "$reply_pattern")" = 1 ] ||
        fail "with the drop-in, orologq was not answered"
    bench_across_restarts "IPv6: 16 clients on ::1 for 5 s" ipv6 -h ::1 -c 16
    rm "$dropin/ipv6.conf"
    rmdir "$dropin"
    inside systemctl daemon-reload
    inside timeout 30 systemctl restart orologd.socket || fail "systemctl restart orologd.socket failed"
    after=$(ask_once ::1)
    say "IPv6: the drop-in gone, a client on ::1: $after; on 127.0.0.1: $(ask_once 127.0.0.1)"
    [[ $after == *ECONNREFUSED* ]] || fail "without the drop-in, a client on ::1 was not refused: $after"
    [ "$(ask_once 127.0.0.1)" = answered ] || fail "without the drop-in, 127.0.0.1 was not answered"
}

# The unit's status line once it has held still for 2 s (it comes about a
# second after a change), 15 s at most: printed, and false where it never
# held still.
settled_status() {
    local status last deadline=$((SECONDS + 15)) still=0
    last=$(property StatusText orologd.service)
    while [ $still -lt 8 ] && [ $SECONDS -lt $deadline ]; do
        sleep 0.25
        status=$(property StatusText orologd.service)
        if [ "$status" = "$last" ]; then still=$((still + 1)); else still=0 last=$status; fi
    done
    echo "$last"
    [ $still -ge 8 ]
}

# Fair shedding with the unit's own limits (1024 descriptors, systemd's
# backlog): orolog-crowd floods the server with idle connections from
# 127.0.0.2, beside 4 clients asking in a loop from 127.0.0.3 and 5 late
# ones from 127.0.0.4, idle for a second in the full server before they
# ask. The server makes room by closing the flood's connections alone: every
# client is answered, and what the status line counts as shed meanwhile is
# what the flood saw closed.
scenario_fair_shedding() {
    local before after json shed closed shed_label
    shed_label=$(status_label "$tree" SHED) || { fail "fair shedding: no STATUS_SHED in $tree/server/status.h"; return; }
    before=$(settled_status) || fail "fair shedding: the status line did not hold still before the flood"
    json=$(inside timeout 60 /root/check/orolog-crowd --baseline 2 --flood 5 --late-after 2) ||
        fail "fair shedding: orolog-crowd could not run"
    after=$(settled_status) || fail "fair shedding: the status line did not hold still after the flood"
    shed=$(($(status_count "$shed_label" "$after") - $(status_count "$shed_label" "$before")))
    closed=$(json_field flood_closed "$json")
    say "fair shedding: a flood of $(json_field flood_opened "$json") idle connections at" \
        "$(json_field flood_rate "$json")/s, $closed of them closed by the server, $shed shed by its count;" \
        "4 clients at $(json_field clients_before_rate "$json")/s before, $(json_field clients_during_rate "$json")/s" \
        "during, $(json_field clients_before_failures "$json") + $(json_field clients_during_failures "$json")" \
        "of $(json_field clients_before_requests "$json") + $(json_field clients_during_requests "$json") failed;" \
        "$(json_field late_answered "$json") of 5 late clients answered"
    [ "$(json_field late_answered "$json")" = 5 ] ||
        fail "fair shedding: $(json_field late_answered "$json") of 5 late clients answered, not 5"
    # Else the flood gave up on connections the server may still shed.
    [ "$(json_field flood_settled "$json")" = 1 ] ||
        fail "fair shedding: the flood did not settle: what it saw closed is not all there was"
    { [ "$(json_field clients_before_failures "$json")" = 0 ] && [ "$(json_field clients_during_failures "$json")" = 0 ]; } ||
        fail "fair shedding: the clients' requests failed"
    { [ "${closed:-0}" -gt 0 ] && [ "$shed" = "$closed" ]; } ||
        fail "fair shedding: the server shed $shed, the flood saw ${closed:-none} of its own closed"
}

# The start limit holds: a server that fails at once, here because a
# drop-in hands it a second socket, which it refuses, is started again
# every half second until systemd gives up, within the limit's interval of
# 180 s, with the 150th start, and its socket with it. Then the drop-in is
# taken out, and reset-failed and a new start of the socket bring the
# service back.
scenario_start_limit() {
    local dropin=$root/etc/systemd/system/orologd.socket.d began given_up="" took starts
    mkdir -p "$dropin"
    printf '%s\n' '[Socket]' 'ListenStream=127.0.0.1:4244' >"$dropin/second.conf"
    inside systemctl daemon-reload
    # Its count from none, whatever starts the scenarios before made.
    inside systemctl reset-failed orologd.service orologd.socket
    inside timeout 30 systemctl restart orologd.socket || fail "start limit: systemctl restart orologd.socket failed"
    began=$SECONDS
    # A client starts the server, which fails, and again, and again, until
    # the socket fails for its service's start limit.
    ask_once 127.0.0.1 >/dev/null
    while [ $((SECONDS - began)) -lt 200 ]; do
        given_up=$(property Result orologd.socket)
        [ "$given_up" = service-start-limit-hit ] && break
        sleep 1
    done
    took=$((SECONDS - began)) starts=$(property NRestarts orologd.service)
    say "start limit: a server refusing its sockets, after $took s and $starts restarts:" \
        "service $(property ActiveState orologd.service) ($(property Result orologd.service))," \
        "socket $(property ActiveState orologd.socket) ($given_up)"
    [ "$given_up" = service-start-limit-hit ] ||
        fail "start limit: the service did not give up within 200 s ($starts restarts, the socket's result '$given_up')"
    [ "$took" -le 180 ] || fail "start limit: the service gave up after $took s, past the limit's 180 s"
    [ "$(property ActiveState orologd.service)" = failed ] ||
        fail "start limit: the service is $(property ActiveState orologd.service), not failed"
    rm "$dropin/second.conf"
    rmdir "$dropin"
    inside systemctl daemon-reload
    inside systemctl reset-failed orologd.service orologd.socket
    inside timeout 30 systemctl start orologd.socket || fail "start limit: systemctl start orologd.socket failed"
    [ "$(ask_once 127.0.0.1)" = answered ] || fail "start limit: after reset-failed, the service did not answer"
}

# Upgrade under load: the same build with a later changelog entry replaces
# the installed package while 4 clients run. The maintainer scripts restart
# the server and leave the socket alone: the same listening socket, held by
# the container's PID 1, and the same socket unit's activation.
scenario_upgrade_under_load() {
    local -a clients
    local version revision next next_deb tree_dir changelog sum socket_before socket_after held
    local unit_before unit_after pid_before pid_after client upgrade_began upgrade_ended took status
    local done_count failures installed
    version=$(dpkg-deb -f "$deb" Version)
    revision=${version##*-}
    if [[ $version == *-* && $revision =~ ^[0-9]+$ ]]; then
        next=${version%-*}-$((revision + 1))
    else
        next=$version+1
    fi
    next_deb=${package}_${next}_$(dpkg-deb -f "$deb" Architecture).deb
    tree_dir=$work/next
    remove_tree "$tree_dir"
    changelog=usr/share/doc/$package/changelog.Debian.gz
    if ! { dpkg-deb -R "$deb" "$tree_dir" && [ -f "$tree_dir/$changelog" ] &&
        sed -i "s/^Version: .*/Version: $next/" "$tree_dir/DEBIAN/control" &&
        { printf '%s (%s) unstable; urgency=medium\n\n  * The same build again, to check an upgrade.\n\n -- %s  %s\n\n' \
            "$package" "$next" "$(dpkg-deb -f "$deb" Maintainer)" "$(date -R)" && gzip -dc "$tree_dir/$changelog"; } |
        gzip -9n >"$tree_dir/changelog.new" && mv "$tree_dir/changelog.new" "$tree_dir/$changelog" &&
        sum=$(cd "$tree_dir" && md5sum "$changelog") &&
        awk -v sum="$sum" -v file="$changelog" '$2 == file { $0 = sum } { print }' "$tree_dir/DEBIAN/md5sums" \
            >"$tree_dir/md5sums.new" && mv "$tree_dir/md5sums.new" "$tree_dir/DEBIAN/md5sums" &&
        dpkg-deb --root-owner-group -b "$tree_dir" "$root/root/check/$next_deb" >/dev/null; }; then
        fail "cannot make $next_deb from $(basename "$deb")"
        return
    fi

    read -r _ socket_before <<<"$(listener)"
    held=$(inside find /proc/1/fd -lname "socket:\[$socket_before\]" | wc -l)
    unit_before=$(inside systemctl show -p ActiveEnterTimestamp,InvocationID orologd.socket | paste -sd ' ')
    pid_before=$(main_pid)
    clients=()
    for client in 1 2 3 4; do
        inside /root/check/client 20000 "/root/check/upgrade.$client" /root/check/upgrade.stop &
        clients+=($!)
    done
    wait_progress 400 upgrade
    upgrade_began=$(progress upgrade)
    # shellcheck disable=SC2016 # expanded in the container
    took=$(inside /root/check/timed sh -c 'cd /root/check &&
        timeout 120 apt-get install -y "./$1" >/root/check/apt-upgrade.log 2>&1' - "$next_deb")
    status=$?
    upgrade_ended=$(progress upgrade)
    wait_progress $((upgrade_ended + 400)) upgrade
    touch "$root/root/check/upgrade.stop"
    wait_jobs $((SECONDS + 30)) "${clients[@]}" || fail "the clients did not stop within 30 s"
    done_count=$(progress upgrade)
    failures=$(cat "$root"/root/check/upgrade.[1-4] | grep -Evc "$reply_pattern")
    read -r _ socket_after <<<"$(listener)"
    unit_after=$(inside systemctl show -p ActiveEnterTimestamp,InvocationID orologd.socket | paste -sd ' ')
    pid_after=$(main_pid)
    # shellcheck disable=SC2016 # a dpkg-query format, not the shell's
    installed=$(inside dpkg-query -W -f='${Version}' "$package")
    say "upgrade $version -> $installed under 4 clients: apt-get install took $(seconds "${took:-0}") s," \
        "during requests $upgrade_began to $upgrade_ended; $done_count done, $failures failed;" \
        "listening socket inode $socket_before -> ${socket_after:-none} (held by PID 1: $held);" \
        "server pid $pid_before -> $pid_after"
    [ $status -eq 0 ] || fail "apt-get install ./$next_deb failed (log: $root/root/check/apt-upgrade.log)"
    [ "$installed" = "$next" ] || fail "the upgrade left version $installed installed"
    [ "$failures" -eq 0 ] || fail "requests lost in the upgrade: $(lost upgrade)"
    { [ "$held" -ge 1 ] && [ "$socket_before" = "$socket_after" ] && [ "$unit_before" = "$unit_after" ]; } ||
        fail "the upgrade restarted the socket: $unit_before -> $unit_after"
    [ "$pid_before" != "$pid_after" ] || fail "the upgrade did not restart the server (pid $pid_before)"
}

# A restart right after 1000 requests: the next client is answered within a
# second of systemctl restart's start.
scenario_restart_after_serving() {
    local served before timing status restart_us answer_us answer
    inside /root/check/client 1000 /root/check/serve
    served=$(grep -Ec "$reply_pattern" "$root/root/check/serve")
    [ "$served" -eq 1000 ] || fail "only $served of 1000 requests before the restart were answered"
    before=$(main_pid)
    # The outer timed takes the time to the answer, the inner one that of
    # the restart alone.
    timing=$(inside /root/check/timed bash -c '/root/check/timed systemctl restart orologd.service || exit 1
        timeout 5 orologq || exit 2' 2>/dev/null)
    status=$?
    read -r answer_us restart_us answer <<<"$timing"
    if [ $status -eq 0 ] && [[ $answer =~ $reply_pattern ]]; then
        say "restart right after 1000 requests: next answer $(seconds "$answer_us") s" \
            "after systemctl restart began (the restart itself $(seconds "$restart_us") s)," \
            "server pid $before -> $(main_pid)"
        [ "$answer_us" -lt 1000000 ] || fail "the first answer after the restart took over a second"
    else
        fail "restart right after 1000 requests: $([ $status -eq 1 ] && echo "systemctl restart failed" ||
            echo "no answer within 5 s of the restart")"
    fi
}

# A server killed with SIGKILL: systemd starts another for the next client.
scenario_kill() {
    local pid timing status answer_us answer
    pid=$(running_server) || { fail "kill: no server runs to kill"; return; }
    # shellcheck disable=SC2016 # expanded in the container
    timing=$(inside /root/check/timed bash -c 'kill -KILL "$1" || exit 1
        for ((i = 0; i < 500; i++)); do [ -e "/proc/$1" ] || break; sleep 0.01; done
        [ -e "/proc/$1" ] && exit 3
        timeout 20 orologq || exit 2' - "$pid" 2>/dev/null)
    status=$?
    read -r answer_us answer <<<"$timing"
    if [ $status -eq 0 ] && [[ $answer =~ $reply_pattern ]]; then
        say "after kill -KILL of server pid $pid: next client answered" \
            "$(seconds "$answer_us") s after the kill, by server pid $(main_pid)"
    else
        case $status in
        1) fail "kill -KILL of server pid '$pid' failed" ;;
        3) fail "server pid $pid still there 5 s after kill -KILL" ;;
        *) fail "after kill -KILL of server pid $pid, no answer within 20 s" ;;
        esac
    fi
}

# A hundred restarts by hand in a row stay within the start limit: the
# service still answers, and its socket has not failed.
scenario_hundred_restarts() {
    local timing status took_us answer
    # shellcheck disable=SC2016 # expanded in the container
    timing=$(inside /root/check/timed bash -c 'for ((i = 0; i < 100; i++)); do
            timeout 20 systemctl restart orologd.service || exit 1
        done
        timeout 5 orologq || exit 2' 2>/dev/null)
    status=$?
    read -r took_us answer <<<"$timing"
    say "100 restarts by hand in a row, then a client, in $(seconds "${took_us:-0}") s: answered" \
        "${answer:-nothing}; socket $(property ActiveState orologd.socket)," \
        "service $(property ActiveState orologd.service)"
    { [ $status -eq 0 ] && [[ $answer =~ $reply_pattern ]] &&
        [ "$(property ActiveState orologd.socket)" = active ]; } ||
        fail "after 100 restarts by hand the service did not answer, or its socket failed"
}

# The storm's journal, once its interval is over: journald suppressed
# none of orologd's lines, as one more reset, a report in full again by
# then, would make it say; each kind of report kept within its budget in
# the storm's interval, 3 + 3 reports in full and 31 summaries, 74 lines;
# the shortage reported; and each failed exchange the status line counts
# is a report in full or one a summary tells of. The storm is
# scenario_reset_storm's, as it left it in STORM, or, given none, one made
# here.
#   scenario_reset_storm_journal [CURSOR BEGAN]
scenario_reset_storm_journal() {
    local -a given=("$@")
    local burst interval_us interval cursor began held_format status counted
    local most busiest full held malformed suppressed shortage
    [ ${#given[@]} -eq 2 ] || scenario_reset_storm given
    cursor=${given[0]:-} began=${given[1]:-$(date +%s)}
    burst=$(property LogRateLimitBurst orologd.service)
    interval_us=$(inside systemd-analyze timespan "$(property LogRateLimitIntervalUSec orologd.service)" |
        sed -n 's/^ *μs: *//p')
    interval=$((interval_us / 1000000))
    while [ "$(date +%s)" -lt $((began + interval + 2)) ]; do sleep 0.2; done
    inside timeout 10 /root/check/orolog-resets 1 >/dev/null || fail "orolog-resets could not reset one more connection"
    # Its report, or the summary of it a second later, and the status line
    # that counts it, at most a second after.
    sleep 2.5
    status=$(property StatusText orologd.service)
    counted=$(($(status_count "$(status_label "$tree" FAILED_READS)" "$status") +
        $(status_count "$(status_label "$tree" FAILED_REPLIES)" "$status")))
    held_format=$(message "$tree" HELD_BACK)
    # shellcheck disable=SC2016 # an awk program
    read -r most busiest full held malformed suppressed shortage < <(storm_journal "$cursor" | awk \
        -v end=$((began + interval)) -v exchange="$(message "$tree" CLIENT_FAILED)" \
        -v accept="$(message "$tree" ACCEPT_FAILED)" -v before="${held_format%%%llu*}" \
        -v after="${held_format#*%llu}" '
        function trimmed(text) { sub(/ +$/, "", text); return text }
        BEGIN { exchange = trimmed(exchange); accept = trimmed(accept) }
        $3 ~ /^orologd\[/ {
            text = trimmed(substr($0, index($0, $3) + length($3) + 1))
            if (text !~ /^:/)
                kind = text
            else if (kind == exchange && index(text, ": " before) == 1 &&
                substr(text, length(text) - length(after) + 1) == after) {
                n = substr(text, length(before) + 3, length(text) - length(before) - 2 - length(after))
                if (n ~ /^[1-9][0-9]*$/) held += n; else malformed++
            } else if (kind == exchange)
                full++
            else if (kind == accept && index(text, ": " before) != 1)
                shortage++
            if ($1 < end && ++lines[kind] > most) { most = lines[kind]; busiest = kind }
        }
        $3 ~ /^systemd-journald\[/ && match($0, /Suppressed [0-9]+ messages from orologd\.service/) {
            split(substr($0, RSTART, RLENGTH), word, " "); suppressed += word[2]
        }
        END {
            gsub(/ /, "_", busiest)
            print most + 0, (busiest == "" ? "none" : busiest), full + 0, held + 0, malformed + 0,
                suppressed + 0, shortage + 0
        }')
    say "journal of the reset storm: at most ${most:-no} orologd lines of a kind in its $interval s" \
        "(${busiest:-none}; LogRateLimitBurst=$burst), journald suppressed ${suppressed:-no} of them;" \
        "${full:-no} failed exchanges reported in full and ${held:-no} in summaries, of $counted the status" \
        "counts (${status##*, }); ${shortage:-no} shortage reports in full"
    [ "${suppressed:-1}" -eq 0 ] || fail "journald suppressed ${suppressed:-some} of orologd's lines"
    [ "${most:-75}" -le 74 ] || fail "orologd wrote $most lines of one kind in $interval s, more than its budget's 74"
    [ "${shortage:-0}" -gt 0 ] || fail "the journal holds no report of the shortage in full"
    [ "${malformed:-1}" -eq 0 ] || fail "${malformed:-some} summaries in the journal are malformed"
    [ $((${full:-0} + ${held:-0})) -eq "$counted" ] ||
        fail "$full reports in full and $held in summaries, for the $counted failed exchanges the status counts"
}
# Everything after the storm's cursor, told apart by identifier in
# scenario_reset_storm_journal: with matches, journalctl --after-cursor
# skips the first entry that matches when the cursor's own does not.
#   storm_journal CURSOR
storm_journal() { inside journalctl -q --after-cursor="$1" -o short-unix; }

# apt remove stops the socket and the server: nothing listens, no orologd
# runs. What it leaves since BASELINE is shown; the purge is to take it.
#   scenario_remove BASELINE
scenario_remove() {
    local states listening processes left removed
    if inside timeout 120 apt-get remove -y "$package" >"$work/apt-remove.log" 2>&1; then
        states="socket $(inside systemctl is-active orologd.socket 2>/dev/null), service $(inside systemctl is-active orologd.service 2>/dev/null)"
        # shellcheck disable=SC2016 # an awk program
        listening=$(inside awk -v port=":$port_hex" 'NR > 1 && substr($2, length($2) - 4) == port && $4 == "0A"' \
            /proc/net/tcp)
        # shellcheck disable=SC2016 # expanded in the container
        processes=$(inside sh -c 'for p in /proc/[0-9]*; do [ "$(cat $p/comm 2>/dev/null)" = orologd ] && echo ${p#/proc/}; done')
        left=$(left_behind "$1")
        removed=$(dpkg_state)
        say "after apt remove: $states; $([ -n "$listening" ] && echo "listening on $port" || echo "nothing listening on $port");" \
            "orologd processes: ${processes:-none}; dpkg state '${removed:-forgotten}'; left: ${left:-nothing}"
        { [ "$states" = "socket inactive, service inactive" ] && [ -z "$listening" ] && [ -z "$processes" ]; } ||
            fail "apt remove left the service running"
    else
        tail -n 5 "$work/apt-remove.log"
        fail "apt-get remove $package failed (log: $work/apt-remove.log)"
    fi
}

# apt purge leaves nothing behind of the package, installed or removed,
# since BASELINE. A package with nothing to purge is forgotten at remove
# already; apt would not find it.
#   scenario_purge BASELINE
scenario_purge() {
    local left purged
    if [ -z "$(dpkg_state)" ] || inside timeout 120 apt-get purge -y "$package" >"$work/apt-purge.log" 2>&1; then
        left=$(left_behind "$1")
        purged=$(dpkg_state)
        say "after apt purge: dpkg state '${purged:-forgotten}'; left: ${left:-nothing}"
        { [ -z "$left" ] && [ -z "$purged" ]; } || fail "apt purge left the package or files behind"
    else
        tail -n 5 "$work/apt-purge.log"
        fail "apt-get purge $package failed (log: $work/apt-purge.log)"
    fi
}
