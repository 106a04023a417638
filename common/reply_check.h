// Recognises a well-formed reply: the text of REPLY_FORMAT with fields in
// range and no zero-fill, then its NUL, and nothing after it.
#pragma once

#include <cstddef>

#include "protocol.h"

namespace reply_check {

// Reads one field of at most two digits, no leading zero, at most `max`.
inline bool field(const char*& p, const char* end, int max) {
    if (p == end || *p < '0' || *p > '9')
        return false;
    int v = *p++ - '0';
    if (v != 0 && p != end && *p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v <= max;
}

inline bool colon(const char*& p, const char* end) {
    if (p == end || *p != ':')
        return false;
    ++p;
    return true;
}

} // namespace reply_check

// True when the `length` bytes at `reply` are one whole reply.
inline bool is_valid_reply(const char* reply, std::size_t length) {
    if (length < 6 || length > REPLY_CAPACITY)
        return false;
    const char* p = reply;
    const char* end = reply + length;
    return reply_check::field(p, end, 23) && reply_check::colon(p, end) &&
           reply_check::field(p, end, 59) && reply_check::colon(p, end) &&
           reply_check::field(p, end, 60) && p + 1 == end && *p == '\0';
}
