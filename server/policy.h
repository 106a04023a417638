// How the server answers failures of its own system calls.
#pragma once

#include <cerrno>

enum class AcceptFailure {
    transient,    // this one connection went wrong: go on
    process_full, // the process has no descriptor left: make room, or shed the newcomer
    rest,         // the system is short, or a rule refuses: wait before trying again
    broken,       // the listening socket is unusable: stop
};

inline AcceptFailure classify_accept_error(int err) {
    switch (err) {
    case EMFILE:
        return AcceptFailure::process_full;
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // A firewall rule that refuses may refuse every connection: trying
    // again at once would only spin.
    case EPERM:
        return AcceptFailure::rest;
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOTSOCK:
        return AcceptFailure::broken;
    default:
        // ECONNABORTED, EINTR, EPROTO and the network errors Linux passes
        // on from the pending connection.
        return AcceptFailure::transient;
    }
}

enum class WaitFailure {
    retry, // interrupted: wait again at once
    pause, // short of memory: wait again after a pause
    fatal, // would fail the same way on every pass: stop
};

inline WaitFailure classify_wait_error(int err) {
    switch (err) {
    case EINTR:
        return WaitFailure::retry;
    case ENOMEM:
        return WaitFailure::pause;
    default:
        return WaitFailure::fatal;
    }
}
