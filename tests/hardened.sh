#!/bin/sh
# Each program must be built hardened, as far as its code shows it:
#   - position-independent (ELF type DYN, flag PIE), so that ASLR moves it
#   - relocations read-only once bound (GNU_RELRO), and bound at start
#     (BIND_NOW), so that no GOT entry stays writable
#   - the stack protector: it calls __stack_chk_fail
#   - _FORTIFY_SOURCE: it calls the checked __*_chk functions, or none of
#     the printf family, which fortifying always replaces (a program whose
#     every call is proven safe when compiled has nothing to show)
#   - stack clash probes (x86-64): no frame of more than a page allocated in
#     one step, past the guard page; on arm64 the guard is 64 KiB, and no
#     frame here is that large, so there is nothing to see
#   - control-flow protection: main, which the C library calls through a
#     pointer, starts with a landing pad (endbr64 on x86-64; paciasp or bti
#     on arm64). The CET or BTI note too, where the C library's start file
#     (--start-file) has one: ld keeps a feature only if every object has it,
#     and Debian 12's glibc is built without them.
# _FORTIFY_SOURCE=3 rather than 2 changes a call only where its size is
# known at run time alone, which no call here is, but it shows in the flag
# that the printf family's checked calls are given: the level less one.
# -fcf-protection's shadow-stack half shows only in the note.
#   hardened.sh [--readelf TOOL] [--objdump TOOL] [--start-file FILE] [--fortified 0|1] PROGRAM...
# TOOL: the binutils for the programs' machine (a cross objdump for arm64).
# --fortified 0: a build without _FORTIFY_SOURCE (one that does not
# optimise, or the sanitizers'), whose calls are not looked at.
set -eu
# shellcheck source=SCRIPTDIR/../tools/common.sh
. "$(dirname "$(realpath "$0")")/../tools/common.sh"
export LC_ALL=C
readelf=readelf objdump=objdump start_file='' fortified=1
while [ $# -gt 0 ]; do
    case $1 in
    --readelf) readelf=$2 ;;
    --objdump) objdump=$2 ;;
    --start-file) start_file=$2 ;;
    --fortified) fortified=$2 ;;
    *) break ;;
    esac
    shift 2
done
[ $# -gt 0 ] || die "usage: hardened.sh [--readelf TOOL] [--objdump TOOL] [--start-file FILE] [--fortified 0|1] PROGRAM..."
for tool in "$readelf" "$objdump"; do
    command -v "$tool" >/dev/null || die "$tool is not installed (binutils)"
done

# The features of the start file's property note that the programs must
# have too: those of -fcf-protection and -mbranch-protection it has.
start_features=
if [ -n "$start_file" ] && [ -f "$start_file" ]; then
    start_features=$("$readelf" -nW "$start_file" | sed -nE 's/.*(x86|AArch64) feature: //p' |
        tr ',' '\n' | grep -owE 'IBT|SHSTK|BTI|PAC' || true)
fi

# The instructions of PROGRAM from ADDRESS on, COUNT bytes, one a line.
#   code PROGRAM ADDRESS COUNT
code() {
    "$objdump" -d --no-show-raw-insn --start-address="$(($2))" --stop-address="$(($2 + $3))" "$1" |
        grep -E '^ *[0-9a-f]+:'
}

# The address of main, as the C library's _start hands it over: on x86-64
# an lea into %rdi (a mov where not position-independent); on arm64 an adrp
# and an add into x0, or an adrp and a load from the GOT, whose slot a
# relative relocation fills.
#   main_address PROGRAM MACHINE
main_address() {
    entry=$("$readelf" -hW "$1" | sed -n 's/^ *Entry point address: *//p')
    start=$(code "$1" "$entry" 64)
    case $2 in
    x86-64)
        # shellcheck disable=SC2016 # a sed program: $ is an immediate operand
        printf '%s\n' "$start" |
            sed -nE 's/.*lea +-?0x[0-9a-f]+\(%rip\),%rdi +# ([0-9a-f]+).*/0x\1/p; s/.*mov +\$(0x[0-9a-f]+),%rdi$/\1/p' |
            head -n1
        ;;
    aarch64)
        page=$(printf '%s\n' "$start" | sed -nE 's/.*adrp[[:space:]]+x0, ([0-9a-f]+).*/0x\1/p' | head -n1)
        [ -n "$page" ] || return 0
        offset=$(printf '%s\n' "$start" | sed -nE 's/.*add[[:space:]]+x0, x0, #(0x[0-9a-f]+).*/\1/p' | head -n1)
        if [ -n "$offset" ]; then
            printf '0x%x\n' $((page + offset))
            return 0
        fi
        offset=$(printf '%s\n' "$start" | sed -nE 's/.*ldr[[:space:]]+x0, \[x0, #([0-9]+)\].*/\1/p' | head -n1)
        [ -n "$offset" ] || return 0
        "$readelf" -rW "$1" | while read -r slot _ type addend _; do
            case $slot in *[!0-9a-f]* | '') continue ;; esac
            if [ $((0x$slot)) -eq $((page + offset)) ] && [ "$type" = R_AARCH64_RELATIVE ]; then
                echo "0x$addend"
                break
            fi
        done
        ;;
    esac
}

# The flags that PROGRAM's calls of the printf family's checked functions
# receive, where an instruction just before the call sets it to a number:
# the fortify level less one. The flag is the first argument of
# __printf_chk, the third of __snprintf_chk and the second of the others.
#   fortify_flags PROGRAM MACHINE
fortify_flags() {
    "$objdump" -d --no-show-raw-insn "$1" | awk -v machine="$2" '
        BEGIN {
            split("di si dx", x86)
            split("0 1 2", arm)
            place["__printf_chk"] = place["__vprintf_chk"] = 1
            place["__snprintf_chk"] = place["__vsnprintf_chk"] = 3
        }
        /^[0-9a-f]+ <.*>:$/ { n = 0 }
        !/^ *[0-9a-f]+:/ { next }
        {
            line = $0
            sub(/^ *[0-9a-f]+:[ \t]*/, "", line)
            sub(/[ \t]*\/\/.*$/, "", line)
            if (match(line, /<__v?(f|s|sn|d)?printf_chk@plt>|<__v?syslog_chk@plt>/)) {
                name = substr(line, RSTART + 1, RLENGTH - 6)
                at = (name in place) ? place[name] : 2
                for (i = n; i > 0 && i > n - 8; i--) {
                    if (machine == "x86-64" && insn[i] ~ ("%[er]?" x86[at] "l?$")) {
                        if (match(insn[i], /^mov +\$0x[0-9a-f]+,/)) {
                            value = substr(insn[i], RSTART, RLENGTH)
                            sub(/^mov +\$/, "", value)
                            print substr(value, 1, length(value) - 1)
                        } else if (insn[i] ~ ("^xor +%[er]?" x86[at] "l?,%[er]?" x86[at] "l?$")) print "0x0"
                        break
                    }
                    if (machine == "aarch64" && insn[i] ~ ("^[a-z.]+[ \t]+[wx]" arm[at] ",")) {
                        if (match(insn[i], /#0x[0-9a-f]+$/)) print substr(insn[i], RSTART + 1)
                        break
                    }
                }
            }
            insn[++n] = line
        }'
}

failed=0
for program in "$@"; do
    name=$(basename "$program")
    header=$("$readelf" -hW "$program") || die "$program: not an ELF file"
    dynamic=$("$readelf" -dW "$program")
    imports=$("$readelf" --dyn-syms -W "$program" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
    case $(printf '%s\n' "$header" | sed -n 's/^ *Machine: *//p') in
    *X86-64) machine=x86-64 ;;
    AArch64) machine=aarch64 ;;
    *) machine=other ;;
    esac

    if ! printf '%s\n' "$header" | grep -q '^ *Type: *DYN' || ! printf '%s\n' "$dynamic" | grep -q 'FLAGS_1.*PIE'; then
        fail "$name: not position-independent (ELF type DYN, flag PIE)"
    fi
    "$readelf" -lW "$program" | grep -q '^ *GNU_RELRO' || fail "$name: no read-only relocations (GNU_RELRO)"
    printf '%s\n' "$dynamic" | grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' ||
        fail "$name: not bound at start (BIND_NOW)"
    printf '%s\n' "$imports" | grep -qx __stack_chk_fail || fail "$name: no stack protector (__stack_chk_fail)"
    if [ "$fortified" != 0 ]; then
        if ! printf '%s\n' "$imports" | grep -v '^__stack_chk_fail$' | grep -q '^__.*_chk$'; then
            unchecked=$(printf '%s\n' "$imports" | grep -xE 'v?(f|s|sn|d)?printf|v?syslog' | paste -sd ' ' -)
            [ -z "$unchecked" ] || fail "$name: not fortified (_FORTIFY_SOURCE): it calls $unchecked unchecked"
        fi
        for flag in $(fortify_flags "$program" $machine | sort -u); do
            [ $((flag + 1)) -ge 3 ] || fail "$name: fortified at level $((flag + 1)), not 3 (_FORTIFY_SOURCE)"
        done
    fi

    if [ $machine = x86-64 ]; then
        # A frame allocated in one step over a page: sub $SIZE,%rsp, SIZE
        # 32 bits at most (longer, it is a negative one sign-extended).
        # shellcheck disable=SC2016 # a sed program: $ is an immediate operand
        large=$("$objdump" -d --no-show-raw-insn "$program" |
            sed -nE 's/.*sub +\$0x([0-9a-f]{1,8}),%rsp$/\1/p' | while read -r size; do
                [ $((0x$size)) -le 4096 ] || echo $((0x$size))
            done | paste -sd ' ' -)
        [ -z "$large" ] || fail "$name: no stack clash probes: frames of $large bytes allocated at once"
    fi

    if [ $machine != other ]; then
        main=$(main_address "$program" $machine)
        if [ -z "$main" ]; then
            fail "$name: cannot find main from the entry point"
        else
            first=$(code "$program" "$main" 4 | head -n1 | awk '{ print $2 }')
            case $machine:$first in
            x86-64:endbr64 | aarch64:paciasp | aarch64:bti) ;;
            *) fail "$name: main starts with '$first', not a landing pad (-fcf-protection, -mbranch-protection)" ;;
            esac
        fi
    fi
    features=$("$readelf" -nW "$program" | sed -nE 's/.*(x86|AArch64) feature: //p')
    for feature in $start_features; do
        printf '%s\n' "$features" | grep -qw "$feature" ||
            fail "$name: no $feature in its property note, which the C library's start file has"
    done
done
exit $failed
