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

// The time from `now` until `deadline`, 0 once it has passed.
inline long long until(long long deadline, long long now) {
    return deadline > now ? deadline - now : 0;
}

// The shorter of two waits, where a negative one is none: for as long as it
// takes.
inline long long shorter(long long a, long long b) {
    return a < 0 || (b >= 0 && b < a) ? b : a;
}
