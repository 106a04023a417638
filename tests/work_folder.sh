#!/bin/sh
# packaging/check-autopkgtest, as root, removes and makes again what it
# keeps in its work folder: it must refuse a WORKDIR that holds files it
# did not make, before anything else, and leave it as it was; a new
# folder, an empty one or one it marked is taken. It runs with a stand-in
# id that says it is not root, so that where the refusal were missing it
# would stop at its next step, which needs root, and touch nothing (exit
# 77). What it removes must lie inside the work folder.
#   work_folder.sh TREE
set -eu
tree=$(realpath "$1")
# shellcheck source=SCRIPTDIR/../tools/common.sh
. "$tree/tools/common.sh"
for tool in bash dpkg-deb; do
    command -v $tool >/dev/null || skip_outside_ci "$tool is not installed"
done
scratch=$(mktemp -d /tmp/orolog-work-folder-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# A package and a source package with one file, enough to be taken as such.
mkdir -p "$scratch/package/DEBIAN" "$scratch/bin"
printf '%s\n' 'Package: orolog' 'Version: 1.0-1' 'Architecture: all' \
    'Maintainer: nobody <nobody@example.org>' 'Description: a stand-in' >"$scratch/package/DEBIAN/control"
dpkg-deb --root-owner-group -b "$scratch/package" "$scratch/orolog.deb" >/dev/null
: >"$scratch/orolog_1.0.orig.tar.gz"
printf '%s\n' 'Source: orolog' 'Files:' ' d41d8cd98f00b204e9800998ecf8427e 0 orolog_1.0.orig.tar.gz' \
    >"$scratch/orolog_1.0-1.dsc"
# shellcheck disable=SC2016 # the stand-in's own text
printf '#!/bin/sh\n[ "$1" = -u ] && echo 65534 && exit 0\nexec %s "$@"\n' "$(command -v id)" >"$scratch/bin/id"
chmod 755 "$scratch/bin/id"

# One row: a work folder with FILES in it (none: no folder; -: an empty
# one) given to the check, and the exit status wanted: 1, refused, or 77,
# taken and then stopped for want of root. The folder must be as it was.
#   row NAME FILES STATUS
row() {
    name=$1 files=$2 wanted=$3
    work=$scratch/$name
    case $files in
    none) ;;
    -) mkdir "$work" ;;
    *) mkdir "$work" && for file in $files; do echo "$name" >"$work/$file"; done ;;
    esac
    before=$(ls -A "$work" 2>/dev/null || echo '(no folder)')
    set -- "$scratch/orolog_1.0-1.dsc" "$scratch/orolog.deb" "$work"
    status=0
    output=$(PATH="$scratch/bin:$PATH" bash "$tree/packaging/check-autopkgtest" "$@" 2>&1) || status=$?
    after=$(ls -A "$work" 2>/dev/null || echo '(no folder)')
    if [ $status -ne "$wanted" ]; then
        fail "$name: check-autopkgtest exited with $status, not $wanted: $(printf '%s\n' "$output" | tail -n 2 | paste -sd ' ' -)"
    elif [ "$wanted" -eq 1 ] && ! printf '%s\n' "$output" | grep -qF "refusing $work as the work folder"; then
        fail "$name: check-autopkgtest failed without refusing $work: $output"
    fi
    [ "$before" = "$after" ] || fail "$name: check-autopkgtest changed $work: before: $before; after: $after"
    case $files in none | -) ;; *)
        for file in $files; do
            [ "$(cat "$work/$file" 2>/dev/null)" = "$name" ] || fail "$name: check-autopkgtest changed or removed $work/$file"
        done
        ;;
    esac
}
failed=0
row foreign 'mine root' 1
row new none 77
row empty - 77
row marked .orolog-check-work 77

# What the check removes goes through remove_tree (systemd/container.sh),
# which must refuse a path outside the work folder, however it is spelt.
work=$scratch/marked
for outside in "$scratch/outside" "$work/../outside" "$work"; do
    mkdir -p "$scratch/outside"
    echo mine >"$scratch/outside/mine"
    status=0
    # shellcheck disable=SC2016 # the script bash runs
    bash -c 'tree=$1 work=$2; . "$tree/tools/common.sh"; . "$tree/packaging/systemd/container.sh"; remove_tree "$3"' \
        - "$tree" "$work" "$outside" >/dev/null 2>&1 || status=$?
    [ $status -eq 1 ] || fail "remove_tree $outside, outside $work, exited with $status, not 1"
    if ! [ -f "$scratch/outside/mine" ] || ! [ -f "$work/.orolog-check-work" ]; then
        fail "remove_tree removed $outside"
    fi
done
[ $failed -eq 0 ] && say "every foreign work folder refused, and nothing outside one removed"
exit $failed
