// How the server answers failures of its own system calls.
#pragma once

#include <cerrno>

enum class AcceptFailure {
    transient,    // this one connection went wrong: go on
    process_full, // the process has no descriptor left: make room, or shed the newcomer
    system_short, // the system is short of files or memory: wait for something to close
    broken,       // the listening socket is unusable: stop
};

inline AcceptFailure classify_accept_error(int err) {
    switch (err) {
    case EMFILE:
        return AcceptFailure::process_full;
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::system_short;
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOTSOCK:
        return AcceptFailure::broken;
    default:
        // ECONNABORTED, EINTR, EPROTO, EPERM (a firewall) and the network
        // errors Linux passes on from the pending connection.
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
