# shellcheck shell=bash
# The container of packaging/check-autopkgtest: a Debian 12 root that
# debootstrap makes once and keeps in $work, a copy of it for each run,
# booted by systemd-nspawn with systemd as its PID 1 in a cgroup of its
# own, commands run inside it, and its teardown. Sourced by
# check-autopkgtest, whose tree and work it uses, and its say, skip and die
# (tools/common.sh).
#
# What it sets for the rest: hierarchies and unified (container_cgroups),
# root (container_root), pid1 (container_boot).

[ "${BASH_SOURCE[0]}" != "$0" ] || { echo "container.sh: for check-autopkgtest to source" >&2; exit 2; }
# shellcheck disable=SC2154 # set by check-autopkgtest before it sources this
: "${work?}" "${tree?}"

# The packages that the tests of debian/tests/control depend on, but those
# the source builds (@, or one named, as debian/control has them), which
# come from the package under test: one a line, the first of alternatives,
# without versions.
dep8_depends() {
    awk 'FNR == NR { if (tolower($1) == "package:") own[$2] = 1; next }
        /^#/ { next }
        /^[^ \t]/ { depends = tolower($0) ~ /^depends:/; sub(/^[^:]*:/, "") }
        depends {
            n = split($0, entries, ",")
            for (i = 1; i <= n; i++) {
                entry = entries[i]
                sub(/\|.*/, "", entry)
                gsub(/\([^)]*\)|\[[^]]*\]|<[^>]*>|[ \t]/, "", entry)
                if (entry != "" && entry !~ /^@/ && !(entry in own)) print entry
            }
        }' "$tree/debian/control" "$1"
}

suite=bookworm
# The root has no network once booted: autopkgtest, dpkg-source for the
# source package, and what the tests depend on go in when it is made.
include=$({
    printf '%s\n' systemd systemd-sysv dbus autopkgtest dpkg-dev
    dep8_depends "$tree/debian/tests/control"
} | sort -u | paste -sd,)
recipe="$suite minbase $include"
cgroup=orolog-check-systemd-$$
root=
nspawn=
pid1=

# systemd-nspawn puts the container in a cgroup below its own: a hybrid
# host (name=systemd beside a unified hierarchy, no systemd as PID 1 to ask)
# or a unified one.
container_cgroups() {
    if [ "$(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ] &&
        grep -q '^[^ ]* /sys/fs/cgroup/systemd cgroup .*name=systemd' /proc/self/mounts; then
        hierarchies=(/sys/fs/cgroup/systemd /sys/fs/cgroup/unified)
    elif [ "$(stat -fc %T /sys/fs/cgroup 2>/dev/null)" = cgroup2fs ]; then
        hierarchies=(/sys/fs/cgroup)
    else
        skip "no name=systemd and unified cgroup hierarchies nor a unified one under /sys/fs/cgroup"
    fi
    unified=${hierarchies[-1]}
}

# The first enabled bookworm source with main, from this machine's apt
# sources: deb822 files first, then one-line lists.
find_mirror() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk -v suite="$suite" '
            BEGIN { RS = ""; FS = "\n" }
            {
                types = uris = suites = components = ""; enabled = "yes"
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^#/ || $i !~ /:/) continue
                    key = tolower($i); sub(/:.*/, "", key)
                    value = $i; sub(/^[^:]*:[ \t]*/, "", value)
                    if (key == "types") types = " " value " "
                    else if (key == "uris") uris = value
                    else if (key == "suites") suites = " " value " "
                    else if (key == "components") components = " " value " "
                    else if (key == "enabled") enabled = tolower(value)
                }
                if (enabled != "no" && types ~ / deb / && suites ~ (" " suite " ") &&
                    components ~ / main /) {
                    split(uris, uri, /[ \t]+/); print uri[1]; exit
                }
            }' "$file"
    done
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk -v suite="$suite" '
            $1 == "deb" {
                i = 2
                if ($i ~ /^\[/) while ($i !~ /\]$/ && i < NF) i++
                if ($i ~ /^\[/ || $i ~ /\]$/) i++
                uri = $i; found = 0
                if ($(i + 1) != suite) next
                for (j = i + 2; j <= NF; j++) if ($j == "main") found = 1
                if (found) { print uri; exit }
            }'
}

# The work folder's mark, written when a check makes the folder. The checks
# remove and make again what they keep there, as root: a folder that
# holds anything and has no mark is not theirs (a WORKDIR given by
# mistake: /, a home), and is refused before anything is looked at, made
# or removed.
work_mark=.orolog-check-work

# Refuses $work where it exists, is not empty and has no mark.
container_work_check() {
    [ -e "$work" ] || [ -L "$work" ] || return 0
    [ -d "$work" ] || die "refusing $work as the work folder: it is not a folder"
    [ -f "$work/$work_mark" ] && return 0
    [ -z "$(ls -A "$work")" ] && return 0
    die "refusing $work as the work folder: it holds files that no check made" \
        "(it has no $work_mark); give a new or empty folder"
}

# Makes $work, and marks it, where it is not there yet; from here on $work
# is its real path.
container_work() {
    container_work_check
    mkdir -p "$work" || die "cannot make $work"
    work=$(realpath "$work")
    [ -f "$work/$work_mark" ] ||
        echo "A work folder of packaging/check-autopkgtest: what is in it may be removed." >"$work/$work_mark" ||
        die "cannot mark $work as a work folder"
}

# Removes a tree under the work folder, and only there: whatever a broken
# run left mounted inside it first, and never across into another file
# system.
remove_tree() {
    local mounts point
    case $1 in
    */../* | */..) die "remove_tree: $1 is not a plain path" ;;
    "$work"/?*) ;;
    *) die "remove_tree: $1 is outside the work folder $work" ;;
    esac
    [ -f "$work/$work_mark" ] || die "remove_tree: $work has no $work_mark"
    [ -e "$1" ] || [ -L "$1" ] || return 0
    mounts=$(awk -v root="$1" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/self/mounts | sort -r)
    for point in $mounts; do umount -l "$point" 2>/dev/null; done
    rm -rf --one-file-system "$1"
}

# The debootstrapped root, kept in $work/$suite and made again only when
# the recipe it was made by changes.
container_cache() {
    local cache=$work/$suite mirror debootstrap_started
    [ "$(cat "$work/$suite.done" 2>/dev/null)" = "$recipe" ] && return
    mirror=$(find_mirror | head -n1)
    [ -n "$mirror" ] || skip "no $suite source with main in /etc/apt/sources.list{,.d} to debootstrap from"
    rm -f "$work/$suite.done"
    remove_tree "$cache"
    remove_tree "$cache.new"
    say "debootstrap $suite ($include) from $mirror into $cache"
    debootstrap_started=$SECONDS
    if ! timeout 480 debootstrap --variant=minbase --include="$include" "$suite" "$cache.new" "$mirror" \
        >"$work/debootstrap.log" 2>&1; then
        tail -n 5 "$work/debootstrap.log"
        remove_tree "$cache.new"
        skip "debootstrap of $suite from $mirror failed or took over 480 s (log: $work/debootstrap.log)"
    fi
    { mv "$cache.new" "$cache" && echo "$recipe" >"$work/$suite.done"; } || die "cannot keep $cache"
    say "debootstrap took $((SECONDS - debootstrap_started)) s"
}

# This run boots a copy, $work/root, so the cached root stays as
# debootstrap left it.
container_root() {
    root=$work/root
    remove_tree "$root"
    cp -a --reflink=auto "$work/$suite" "$root" || die "cannot copy $work/$suite to $root"
}

# A command in the container, in all its namespaces, with a clean
# environment.
inside() {
    nsenter -t "$pid1" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM=dumb SYSTEMD_PAGER= DEBIAN_FRONTEND=noninteractive "$@"
}

# Boots the root in cgroups of its own, its console in $work/console.log,
# and waits for its systemd to finish booting: 30 s to run, 90 s to boot.
container_boot() {
    local dir booting deadline state
    for dir in "${hierarchies[@]/%//$cgroup}"; do
        mkdir "$dir" || skip "cannot make cgroup $dir"
    done
    (
        for dir in "${hierarchies[@]/%//$cgroup}"; do
            echo "$BASHPID" >"$dir/cgroup.procs" || exit 1
        done
        exec systemd-nspawn -D "$root" -M orolog-check -b --register=no --keep-unit --private-network \
            --console=passive
    ) >"$work/console.log" 2>&1 </dev/null &
    nspawn=$!
    booting=$SECONDS

    deadline=$((SECONDS + 30))
    while [ -z "$pid1" ] && [ $SECONDS -lt $deadline ] && kill -0 "$nspawn" 2>/dev/null; do
        pid1=$(head -n1 "$unified/$cgroup/payload/init.scope/cgroup.procs" 2>/dev/null)
        [ -n "$pid1" ] || sleep 0.1
    done
    if [ -z "$pid1" ]; then
        tail -n 5 "$work/console.log"
        kill -0 "$nspawn" 2>/dev/null ||
            skip "systemd-nspawn ended before the container's systemd ran (log: $work/console.log)"
        skip "no systemd in $unified/$cgroup/payload/init.scope within 30 s (log: $work/console.log)"
    fi
    # PID 1 runs before its bus listens: until it does, systemctl cannot connect.
    deadline=$((SECONDS + 90))
    while :; do
        state=$(inside timeout $((deadline - SECONDS + 1)) systemctl is-system-running --wait 2>&1)
        { [[ $state == *"Failed to connect"* ]] && [ "$SECONDS" -lt "$deadline" ]; } || break
        sleep 0.1
    done
    case $state in
    running) ;;
    degraded) say "the container booted degraded: $(inside systemctl --failed --plain --no-legend | tr -s ' \n' ' ')" ;;
    *)
        tail -n 5 "$work/console.log"
        skip "the container's boot did not finish within 90 s: '$state' (log: $work/console.log)"
        ;;
    esac
    say "container booted with $(inside systemctl --version | head -n1) as PID 1 in $((SECONDS - booting)) s"
}

# Powers the container off (killing it past 30 s), removes its cgroups and
# its root. Safe at any point after container_root, booted or not.
container_teardown() {
    local deadline dir pid_ns proc
    if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
        if [ -n "$pid1" ]; then
            # What this script started in the container (an interrupted
            # client, say) lies outside the container's cgroups, where its
            # shutdown would wait for it: end it first.
            pid_ns=$(readlink "/proc/$pid1/ns/pid")
            for proc in /proc/[0-9]*; do
                [ "$(readlink "$proc/ns/pid" 2>/dev/null)" = "$pid_ns" ] || continue
                grep -q "/$cgroup/" "$proc/cgroup" 2>/dev/null || kill -KILL "${proc#/proc/}" 2>/dev/null
            done
            inside systemctl --no-block poweroff >/dev/null 2>&1
        fi
        deadline=$((SECONDS + 30))
        while kill -0 "$nspawn" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
        if kill -0 "$nspawn" 2>/dev/null; then
            say "the container did not power off within 30 s; killing it"
            [ -e "$unified/$cgroup/cgroup.kill" ] && echo 1 >"$unified/$cgroup/cgroup.kill"
            kill -KILL "$nspawn" 2>/dev/null
        fi
        wait "$nspawn" 2>/dev/null
    fi
    # The cgroups empty once the container's processes are reaped.
    for dir in "${hierarchies[@]/%//$cgroup}"; do
        [ -d "$dir" ] || continue
        deadline=$((SECONDS + 10))
        while ! find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
            sleep 0.2
        done
        [ -d "$dir" ] && say "cannot remove cgroup $dir: $(wc -l <"$dir/cgroup.procs") processes left"
    done
    [ -z "$root" ] || remove_tree "$root"
}
