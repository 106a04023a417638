// The reply text, built from the local time.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "protocol.h"

// Writes the reply text for `t` and its NUL into `buf`. Returns the text's
// length, or -1 when a field is out of range (the text would be no reply),
// or it does not fit in `capacity` bytes.
inline int format_reply(const std::tm& t, char* buf, std::size_t capacity) {
    // The second runs to 60, for a leap second.
    if (t.tm_hour < 0 || t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 ||
        t.tm_sec > 60)
        return -1;
    int n = std::snprintf(buf, capacity, REPLY_FORMAT, t.tm_hour, t.tm_min, t.tm_sec);
    if (n < 0 || static_cast<std::size_t>(n) >= capacity)
        return -1;
    return n;
}

// The reply for a local time, or -1 when there is none (localtime gave NULL):
// an answer in UTC would be a wrong local time.
inline int build_reply(const std::tm* local, char* buf, std::size_t capacity) {
    return local != nullptr ? format_reply(*local, buf, capacity) : -1;
}
