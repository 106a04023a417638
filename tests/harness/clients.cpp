/*
 * Opens sockets on the service port and reads back what the server does with them. The connecting
 * functions hand back a descriptor that the caller must close, or -1 with errno set. Reading goes
 * through receive_to_end, which tells a connection that ended from a deadline that passed.
 * open_connections returns once the server has settled; sort_and_close then looks at each
 * connection once, without waiting, and so relies on that order.
 */
#include "harness/clients.h"

#include "address.h"
#include "harness/internal.h"
#include "harness/probes.h"
#include "protocol.h"
#include "reply_check.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace harness {

namespace detail {

// close() can overwrite errno, so the failing call's value is carried across it for the caller's
// message.
int failed(int s) {
    int err = errno;
    close(s);
    errno = err;
    return -1;
}

} // namespace detail

using detail::after;
using detail::Clock;
using detail::deadline_after;
using detail::failed;

int service_socket(const Bound& bound) {
    auto [address, length] = socket_address(bound.host, SERVICE_PORT);
    if (length == 0) {
        errno = EINVAL;
        return -1;
    }
    int s = socket(address.ss_family, bound.type | SOCK_CLOEXEC, bound.protocol);
    if (s < 0)
        return -1;
    int v6_only = bound.v6_only;
    // Set before bind, since Linux refuses the change on a bound socket, and set for false too, so
    // that the system's default does not decide.
    if (address.ss_family == AF_INET6 &&
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) < 0)
        return failed(s);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) < 0 ||
        (bound.listening && listen(s, 10) < 0))
        return failed(s);
    return s;
}

int connect_loopback() {
    return connect_to("127.0.0.1");
}

int connect_to(const char* host) {
    auto [address, length] = socket_address(host, SERVICE_PORT);
    if (length == 0) {
        errno = EINVAL;
        return -1;
    }
    int s = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), length) < 0)
        return failed(s);
    return s;
}

namespace {

// Whether a connection under way is made: true once it is, false when the
// listener dropped it (the namespace's drops are past `drops_before`) or
// it failed, with errno; it waits while neither can be told.
bool made_unless_dropped(int s, long drops_before, Clock::time_point deadline) {
    // Each round waits 1 ms at most. Writable means the attempt is over, well or badly, and
    // SO_ERROR tells which. A drop leaves the socket silent, so it shows only in the counter; a
    // drop and a passed deadline both become ETIMEDOUT.
    for (;;) {
        pollfd p = {s, POLLOUT, 0};
        if (poll(&p, 1, 1) == 1) {
            int err = 0;
            socklen_t length = sizeof err;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &length) < 0)
                return false;
            errno = err;
            return err == 0;
        }
        if (listen_drops() > drops_before || Clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
    }
}

} // namespace

int connect_at_once(double seconds) {
    auto deadline = deadline_after(seconds);
    sockaddr_in address = service_address(htonl(INADDR_LOOPBACK));
    do {
        // Read before connecting: a drop counted between the attempt and a later reading would go
        // unnoticed.
        long drops_before = listen_drops();
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0)
            return -1;
        bool made = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                    (errno == EINPROGRESS && made_unless_dropped(s, drops_before, deadline));
        // Clearing the status flags makes the socket blocking again for the caller; close-on-exec
        // is a descriptor flag and stays.
        if (made && fcntl(s, F_SETFL, 0) == 0)
            return s;
        // Only ETIMEDOUT leads to another attempt; a refusal, for one, is final.
        if (errno != ETIMEDOUT)
            return failed(s);
        // Dropped: the server never saw it.
        close(s);
    } while (Clock::now() < deadline);
    errno = ETIMEDOUT;
    return -1;
}

int connect_from(const char* source) {
    sockaddr_in own = service_address(inet_addr(source));
    // Port 0 has the kernel pick a free one, so many clients can share one source address.
    own.sin_port = 0;
    sockaddr_in server = service_address(htonl(INADDR_LOOPBACK));
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own) < 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0)
        return failed(s);
    return s;
}

Received receive_to_end(int fd, double seconds) {
    Received received;
    auto deadline = deadline_after(seconds);
    for (;;) {
        // Recomputed each round, so that data arriving in small pieces cannot stretch the wait.
        // Less than 1 ms left truncates to 0 and counts as out of time, with `ended` still false
        // and the data so far kept.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return received;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            received.ended = true;
            received.reset = n < 0 && errno == ECONNRESET;
            return received;
        }
        received.data.append(buf, static_cast<std::size_t>(n));
    }
}

std::string read_to_end(int fd, double seconds) {
    return receive_to_end(fd, seconds).data;
}

std::vector<int> open_connections(pid_t server, int count, const char* source) {
    std::vector<int> clients;
    // Closes what was opened so far and builds the error to throw; on success the descriptors pass
    // to the caller.
    auto stuck = [&](const std::string& why) {
        for (int c : clients)
            close(c);
        return Stuck("opening connection " + std::to_string(clients.size()) + " of " +
                     std::to_string(count) + ": " + why);
    };
    for (int i = 0; i < count; ++i) {
        int c = source != nullptr ? connect_from(source) : connect_loopback();
        if (c < 0)
            throw stuck(std::string("connect: ") + strerror(errno));
        clients.push_back(c);
        // Never more than the backlog waiting: a full accept queue drops the
        // next attempt, which the kernel retries only after a second.
        if (Outcome accepted = i % 8 == 7 ? wait_accepted(SERVICE_PORT, 10) : Outcome{true, ""};
            !accepted)
            throw stuck(accepted.why);
    }
    // The loop checks the queue after the 8th, 16th and so on; with 20 connections the last 4 are
    // waited for only here.
    if (Outcome settled = wait_settled(server, 10); !settled)
        throw stuck(settled.why);
    return clients;
}

Sorted sort_and_close(const std::vector<int>& clients) {
    Sorted sorted;
    std::vector<int> kept;
    for (int c : clients) {
        pollfd p = {c, POLLIN, 0};
        // A time-out of 0 only looks: nothing to read means kept, while data, an end of file or a
        // reset all count as closed.
        if (poll(&p, 1, 0) == 0) {
            ++sorted.kept;
            send(c, REQUEST_COMMAND, sizeof REQUEST_COMMAND, MSG_NOSIGNAL);
            kept.push_back(c);
            continue;
        }
        ++sorted.closed;
        // Holds while no kept connection precedes a closed one, `clients` being in opening order:
        // closed, closed, kept leaves it true; closed, kept, closed makes it false.
        sorted.oldest_closed = sorted.oldest_closed && sorted.kept == 0;
        Received received = receive_to_end(c, 1);
        sorted.silent += received.ended && received.data.empty();
        close(c);
    }
    // One deadline for all the replies, the requests having been sent already. Once it has passed,
    // `left` is not positive and the remaining connections count as unanswered without a wait.
    auto deadline = deadline_after(10);
    for (int c : kept) {
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        sorted.answered += is_valid_reply(read_to_end(c, left));
        close(c);
    }
    return sorted;
}

std::string exchange(const std::string& request, bool half_close, double seconds) {
    int s = connect_loopback();
    if (s < 0)
        return "";
    if (!request.empty())
        send(s, request.data(), request.size(), MSG_NOSIGNAL);
    // Ends the sending side only, so the reply can still be read.
    if (half_close)
        shutdown(s, SHUT_WR);
    std::string reply = read_to_end(s, seconds);
    close(s);
    return reply;
}

Outcome answered_within(double seconds) {
    // A valid reply counts even if the server leaves the connection open, but then the read lasts
    // the full `seconds`.
    std::string reply =
        exchange(std::string(REQUEST_COMMAND, sizeof REQUEST_COMMAND), false, seconds);
    if (is_valid_reply(reply))
        return {true, ""};
    return {false, "a new client got " + std::to_string(reply.size()) + " bytes, no valid reply," +
                       after(seconds)};
}

bool is_valid_reply(const std::string& reply) {
    // The leading :: is needed: otherwise lookup stops at this one-argument function.
    return ::is_valid_reply(reply.data(), reply.size());
}

void close_with_reset(int fd) {
    // Lingering on, for 0 seconds, makes close() drop unsent data and send a reset.
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

} // namespace harness
