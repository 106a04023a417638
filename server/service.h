// The service manager's protocol, as systemd speaks it: the listening socket
// it hands over in the environment, and the datagrams a service sends to
// NOTIFY_SOCKET for readiness, stopping, its status and the watchdog. What
// the status says, and when, is the service's own. Outside a service
// manager none of it makes a system call.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "clock.h"

// The longest datagram sent, and of it the longest status text, which
// shares one with WATCHDOG=1: a longer one is cut short.
constexpr std::size_t NOTIFY_CAPACITY = 512;
constexpr std::size_t LONGEST_STATUS_TEXT = NOTIFY_CAPACITY - sizeof "WATCHDOG=1\nSTATUS=";

// The listening socket a service manager handed over: LISTEN_PID names this
// process and LISTEN_FDS counts one socket, at descriptor 3.
struct HandedOver {
    int listener; // -1 when none was handed over, or it cannot be served
    int refusal;  // why it cannot be served, an error number; else 0
};

// The service manager named by NOTIFY_SOCKET, and when it is next owed a
// beat of the watchdog.
struct Manager {
    int socket;     // -1 outside a service manager
    bool connected; // to the manager's address; else each datagram is sent to it
    sockaddr_un address;
    socklen_t address_length;
    long long watchdog_interval; // microseconds between WATCHDOG=1; 0 when not asked
    Instant watchdog_due;
};

namespace service_detail {

constexpr int FIRST_HANDED_OVER = 3;

// A decimal number that is the whole of `text`, or -1.
inline long long whole_number(const char* text) {
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' ? n : -1;
}

// Whether `pid` names the process `self`.
inline bool names_process(const char* pid, long long self) {
    return whole_number(pid) == self;
}

inline bool names_this_process(const char* pid) {
    return names_process(pid, getpid());
}

// The microseconds between two WATCHDOG=1 that WATCHDOG_USEC and
// WATCHDOG_PID (either may be unset) ask of the process `self`: half the
// period, so that no beat comes late; 0 when they ask none of it. The texts
// come in the order of their variables' names, from the one caller.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
inline long long watchdog_interval(const char* usec, const char* pid, long long self) {
    long long period = usec != nullptr ? whole_number(usec) : -1;
    if (period <= 0 || (pid != nullptr && !names_process(pid, self)))
        return 0;
    return period / 2 > 0 ? period / 2 : 1;
}

inline int socket_option(int fd, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
}

// An IPv4 or IPv6 stream socket that listens, and speaks TCP: SCTP sockets
// are stream sockets of those families too. Multipath TCP, which serves
// plain TCP clients, counts as TCP. An IPv6 socket may take IPv4 clients as
// well, or not: either is the admin's choice.
inline bool serves_tcp(int fd) {
    int domain = socket_option(fd, SO_DOMAIN);
    int protocol = socket_option(fd, SO_PROTOCOL);
    return (domain == AF_INET || domain == AF_INET6) && socket_option(fd, SO_TYPE) == SOCK_STREAM &&
           (protocol == IPPROTO_TCP || protocol == IPPROTO_MPTCP) &&
           socket_option(fd, SO_ACCEPTCONN) == 1;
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

// One datagram. It never waits for a manager that does not read, and a
// notification that cannot be sent ends nothing.
inline void notify(const Manager& manager, const char* message) {
    if (manager.socket < 0)
        return;
    int saved = errno;
    if (manager.connected)
        send(manager.socket, message, strlen(message), MSG_DONTWAIT | MSG_NOSIGNAL);
    else
        sendto(manager.socket, message, strlen(message), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&manager.address), manager.address_length);
    errno = saved;
}

} // namespace service_detail

// The socket handed over, if any. The variables are not passed on.
inline HandedOver handed_over_listener() {
    using namespace service_detail;
    const char* pid = getenv("LISTEN_PID");
    const char* count = getenv("LISTEN_FDS");
    bool ours = pid != nullptr && count != nullptr && names_this_process(pid);
    long long sockets = ours ? whole_number(count) : 0;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ours)
        return {-1, 0};
    errno = EINVAL; // unless getsockopt gives a reason of its own
    if (sockets != 1 || !serves_tcp(FIRST_HANDED_OVER))
        return {-1, errno};
    return {FIRST_HANDED_OVER, 0};
}

// The service manager, and whether it asks for a watchdog (WATCHDOG_USEC,
// for this process when WATCHDOG_PID says). With none, or no socket to
// reach it, the server stays silent.
inline Manager find_manager() {
    using namespace service_detail;
    Manager manager = {};
    manager.socket = -1;
    const char* name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || !notify_address(name, manager.address, manager.address_length))
        return manager;
    manager.socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (manager.socket < 0)
        return manager;
    // Connected now, while the server may still be root: a path that only
    // root may reach stays reached once root is given up, as sending takes
    // no look at the path. Where no socket is bound there yet, each
    // datagram goes to the path instead, for a manager that binds later.
    manager.connected = connect(manager.socket, reinterpret_cast<const sockaddr*>(&manager.address),
                                manager.address_length) == 0;
    manager.watchdog_interval =
        watchdog_interval(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getpid());
    manager.watchdog_due = later(monotonic_usec(), manager.watchdog_interval);
    return manager;
}

inline bool managed(const Manager& manager) {
    return manager.socket >= 0;
}

inline void notify_ready(const Manager& manager) {
    service_detail::notify(manager, "READY=1");
}

inline void notify_stopping(const Manager& manager) {
    service_detail::notify(manager, "STOPPING=1");
}

// Sends what is due at `now`, in one datagram: `status`, where the service
// has one to tell (else nullptr), and the watchdog's WATCHDOG=1, which also
// goes with every status, so that a service that tells its status once a
// second at most sends one notification a second at most.
inline void notify_progress(Manager& manager, const char* status, Instant now) {
    using namespace service_detail;
    if (!managed(manager))
        return;
    bool status_due = status != nullptr;
    bool watchdog_due =
        manager.watchdog_interval > 0 && (status_due || reached(manager.watchdog_due, now));
    if (!watchdog_due && !status_due)
        return;
    // One line after another, the last without a newline.
    char message[NOTIFY_CAPACITY];
    snprintf(message, sizeof message, "%s%s%s%s", watchdog_due ? "WATCHDOG=1" : "",
             watchdog_due && status_due ? "\n" : "", status_due ? "STATUS=" : "",
             status_due ? status : "");
    if (watchdog_due)
        manager.watchdog_due = later(now, manager.watchdog_interval);
    notify(manager, message);
}

// Microseconds until the manager is next owed a beat; -1 when it is owed
// none.
inline long long until_watchdog(const Manager& manager, Instant now) {
    if (!managed(manager) || manager.watchdog_interval <= 0)
        return -1;
    return until(manager.watchdog_due, now);
}
