#!/bin/sh
# Each program must need the C library and nothing else at run time.
status=0
for program in "$@"; do
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    if [ "$needed" != "libc.so.6 " ]; then
        echo "$program needs: $needed" >&2
        status=1
    fi
done
exit $status
