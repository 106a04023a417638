// How the server answers failures of its own system calls.
#pragma once

#include <cerrno>

enum class AcceptFailure {
    transient,          // this one connection went wrong: go on
    out_of_descriptors, // the process is full: shed the pending connection
    out_of_resources,   // the system is short: wait for something to close
    broken,             // the listening socket is unusable: stop
};

inline AcceptFailure classify_accept_error(int err) {
    switch (err) {
    case EMFILE:
        return AcceptFailure::out_of_descriptors;
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::out_of_resources;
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

// A wait that failed only for the moment is simply made again; any other
// failure would repeat on every pass.
inline bool select_should_retry(int err) {
    return err == EINTR || err == ENOMEM;
}
