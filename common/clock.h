// The monotonic clock and select's time-outs, in microseconds.
#pragma once

#include <sys/time.h>

#include <ctime>

// The monotonic clock, which no change of the system's time moves.
inline long long monotonic_usec() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// A wait of `usec` microseconds (not negative) as select takes it.
inline timeval as_timeval(long long usec) {
    return {static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
}

// The shorter of a wait (negative: none, for as long as it takes) and the
// time `left` until a deadline, which is due at once when it has passed.
inline long long sooner(long long wait, long long left) {
    if (left < 0)
        left = 0;
    return wait < 0 || left < wait ? left : wait;
}
