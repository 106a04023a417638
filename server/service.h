// What orologd says to a service manager that started it, through its
// environment and one datagram socket, as systemd does it: the listening
// socket it handed over, readiness, stopping, a status line and the
// watchdog. Outside a service manager none of it makes a system call.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

// Where a service manager puts the first socket it hands over.
constexpr int FIRST_HANDED_OVER = 3;
// handed_over_listener() when nothing was handed over, and when what was
// cannot be served (errno says why).
constexpr int NONE_HANDED_OVER = -1;
constexpr int UNUSABLE_HANDED_OVER = -2;

// The least time between two status lines.
constexpr long long STATUS_INTERVAL_USEC = 1000000;

// What the server has done since it started, as its status line tells.
struct Tally {
    unsigned long long answered;     // connections that got their reply
    unsigned long long shed;         // idle connections closed to make room
    unsigned long long refused;      // newcomers closed at a shortage
    unsigned long long failed_reads; // requests whose read failed

    bool operator==(const Tally&) const = default;
};

// The service manager's notification socket, and when it is next owed word.
struct Manager {
    int socket; // -1 outside a service manager
    sockaddr_un address;
    socklen_t address_length;
    long long watchdog_interval; // microseconds between WATCHDOG=1; 0 when not asked
    long long watchdog_due;      // on the monotonic clock, in microseconds
    long long status_due;        // no status line before this
    Tally told;                  // the counts of the last status line
};

// A decimal number that is the whole of `text`, or -1.
inline long long whole_number(const char* text) {
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' ? n : -1;
}

inline bool names_this_process(const char* pid) {
    return whole_number(pid) == getpid();
}

inline int socket_option(int fd, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
}

// An IPv4 stream socket that listens, and speaks TCP: SCTP sockets are IPv4
// stream sockets too. Multipath TCP, which serves plain TCP clients, counts
// as TCP.
inline bool serves_tcp(int fd) {
    int protocol = socket_option(fd, SO_PROTOCOL);
    return socket_option(fd, SO_DOMAIN) == AF_INET && socket_option(fd, SO_TYPE) == SOCK_STREAM &&
           (protocol == IPPROTO_TCP || protocol == IPPROTO_MPTCP) &&
           socket_option(fd, SO_ACCEPTCONN) == 1;
}

// The listening socket a service manager handed over: LISTEN_PID names this
// process and LISTEN_FDS counts one socket. The variables are not passed on.
inline int handed_over_listener() {
    const char* pid = getenv("LISTEN_PID");
    const char* count = getenv("LISTEN_FDS");
    bool ours = pid != nullptr && count != nullptr && names_this_process(pid);
    long long sockets = ours ? whole_number(count) : 0;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ours)
        return NONE_HANDED_OVER;
    errno = EINVAL; // unless getsockopt gives a reason of its own
    if (sockets != 1 || !serves_tcp(FIRST_HANDED_OVER))
        return UNUSABLE_HANDED_OVER;
    return FIRST_HANDED_OVER;
}

// The monotonic clock in microseconds; read only under a service manager,
// or once at a stop.
inline long long monotonic_usec() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// The clock, where the service manager is owed word by a time; 0 elsewhere.
inline long long manager_clock(const Manager& manager) {
    return manager.socket >= 0 ? monotonic_usec() : 0;
}

// NOTIFY_SOCKET's address: a path, or an abstract name after '@'.
inline bool notify_address(const char* name, sockaddr_un& address, socklen_t& length) {
    std::size_t size = strlen(name);
    if ((name[0] != '/' && name[0] != '@') || size < 2 || size >= sizeof address.sun_path)
        return false;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, name, size);
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (name[0] == '/'));
    return true;
}

// The service manager named by NOTIFY_SOCKET, and whether it asks for a
// watchdog (WATCHDOG_USEC, for this process when WATCHDOG_PID says). With
// none, or no socket to reach it, the server stays silent.
inline Manager find_manager() {
    Manager manager = {};
    manager.socket = -1;
    const char* name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || !notify_address(name, manager.address, manager.address_length))
        return manager;
    manager.socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const char* usec = getenv("WATCHDOG_USEC");
    const char* pid = getenv("WATCHDOG_PID");
    long long period = usec != nullptr ? whole_number(usec) : -1;
    if (period > 0 && (pid == nullptr || names_this_process(pid)))
        manager.watchdog_interval = period / 2 > 0 ? period / 2 : 1;
    long long now = manager_clock(manager);
    manager.watchdog_due = now + manager.watchdog_interval;
    manager.status_due = now;
    return manager;
}

// One datagram. It never waits for a manager that does not read, and a
// notification that cannot be sent ends nothing.
inline void notify(const Manager& manager, const char* message) {
    if (manager.socket < 0)
        return;
    int saved = errno;
    sendto(manager.socket, message, strlen(message), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&manager.address), manager.address_length);
    errno = saved;
}

inline void notify_ready(const Manager& manager) {
    notify(manager, "READY=1");
}

inline void notify_stopping(const Manager& manager) {
    notify(manager, "STOPPING=1");
}

inline bool status_owed(const Manager& manager, const Tally& tally) {
    return manager.socket >= 0 && tally != manager.told;
}

// Sends what is due at `now`, in one datagram: the status line once a
// second at most, after a count changed, and the watchdog's WATCHDOG=1, which
// also goes with every status line, so that a busy server sends one
// notification a second at most.
inline void notify_progress(Manager& manager, const Tally& tally, long long now) {
    if (manager.socket < 0)
        return;
    bool status = status_owed(manager, tally) && now >= manager.status_due;
    char message[256];
    int length = 0;
    if (manager.watchdog_interval > 0 && (status || now >= manager.watchdog_due)) {
        length = snprintf(message, sizeof message, "WATCHDOG=1\n");
        manager.watchdog_due = now + manager.watchdog_interval;
    }
    if (status) {
        length += snprintf(message + length, sizeof message - static_cast<std::size_t>(length),
                           "STATUS=connessioni servite: %llu, inattive chiuse: %llu, nuove "
                           "chiuse: %llu, letture fallite: %llu\n",
                           tally.answered, tally.shed, tally.refused, tally.failed_reads);
        manager.told = tally;
        manager.status_due = now + STATUS_INTERVAL_USEC;
    }
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof message)
        return;
    message[length - 1] = '\0'; // one line after another, the last without its newline
    notify(manager, message);
}

// The shorter of two waits, where a negative one is none.
inline long long sooner(long long wait, long long usec) {
    if (usec < 0)
        usec = 0;
    return wait < 0 || usec < wait ? usec : wait;
}

inline timeval as_timeval(long long usec) {
    return {static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
}

// How long the server's wait may last: for ever, but for the rest while the
// listening socket is set aside after a shortage, a status line that is
// due, and the watchdog. Returns NULL for no time-out, or `room` filled in.
inline timeval* wake_up(const Manager& manager, const Tally& tally, long long rest_usec,
                        long long now, timeval& room) {
    long long wait = rest_usec; // < 0: none
    if (status_owed(manager, tally))
        wait = sooner(wait, manager.status_due - now);
    if (manager.socket >= 0 && manager.watchdog_interval > 0)
        wait = sooner(wait, manager.watchdog_due - now);
    if (wait < 0)
        return nullptr;
    room = as_timeval(wait);
    return &room;
}
