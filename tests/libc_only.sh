#!/bin/sh
# Each program must need the C library and nothing else at run time: libc,
# and its own dynamic loader where it names it (on arm64 the stack
# protector's guard lives there).
status=0
for program in "$@"; do
    loader=$(readelf -lW "$program" | sed -n 's/.*Requesting program interpreter: .*\/\([^/]*\)\]$/\1/p')
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -vxF "${loader:-libc.so.6}" |
        tr '\n' ' ')
    if [ "$needed" != "libc.so.6 " ]; then
        echo "$program needs: $needed" >&2
        status=1
    fi
done
exit $status
