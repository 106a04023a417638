// The monotonic clock and select's time-outs, in microseconds.
#pragma once

#include <sys/time.h>

#include <ctime>

// A moment on the monotonic clock, which no change of the system's time
// moves, in microseconds. They wrap around past 64 bits, as a clock set far
// ahead (a faked one) takes them there: moments are compared only through
// the functions below, which hold while two are less than 2^63
// microseconds (292 000 years) apart.
using Instant = unsigned long long;

inline Instant monotonic_usec() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<Instant>(now.tv_sec) * 1000000U + static_cast<Instant>(now.tv_nsec / 1000);
}

// The moment `usec` microseconds after `t`.
inline Instant later(Instant t, long long usec) {
    return t + static_cast<Instant>(usec);
}

// Whether `deadline` has come at `now`.
inline bool reached(Instant deadline, Instant now) {
    return static_cast<long long>(now - deadline) >= 0;
}

// A wait of `usec` microseconds (not negative) as select takes it.
inline timeval as_timeval(long long usec) {
    return {static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
}

// The microseconds from `now` until `deadline`, 0 once it has come.
inline long long until(Instant deadline, Instant now) {
    long long left = static_cast<long long>(deadline - now);
    return left > 0 ? left : 0;
}

// The shorter of two waits, where a negative one is none: for as long as it
// takes.
inline long long shorter(long long a, long long b) {
    return a < 0 || (b >= 0 && b < a) ? b : a;
}
