/*
 * Binds a datagram socket on which the kernel stamps each message, then reads one message per call
 * from it. The stamp is switched on before bind, so no message can arrive without one, and the
 * reader works out a message's age from the control data this option adds.
 */
#include "harness/notify.h"

#include "harness/internal.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace harness {

using detail::failed;

int notification_socket(const std::string& name) {
    sockaddr_un address = {AF_UNIX, {}};
    // Equality is refused too, so a path keeps a zero byte after it from the zeroed array; copy
    // adds none.
    if (name.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    name.copy(address.sun_path, name.size());
    if (name.starts_with("@"))
        address.sun_path[0] = '\0';
    // Each byte counted here belongs to an abstract name, so trailing zeros must stay out: "@ab"
    // counts 3, a NUL and "ab".
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0 ||
                    bind(fd, reinterpret_cast<sockaddr*>(&address), length) < 0))
        return failed(fd);
    // A server that gave root up sends to it as nobody.
    if (!name.starts_with("@") && chmod(name.c_str(), 0666) < 0)
        return failed(fd);
    return fd;
}

std::string next_notification(int fd, double seconds, double* age) {
    pollfd p = {fd, POLLIN, 0};
    // A time-out or failed poll leaves *age untouched.
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1)
        return "";
    char text[512];
    iovec data = {text, sizeof text};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &message, 0);
    if (age != nullptr) {
        *age = 0;
        cmsghdr* stamp = CMSG_FIRSTHDR(&message);
        if (n > 0 && stamp != nullptr && stamp->cmsg_level == SOL_SOCKET &&
            stamp->cmsg_type == SCM_TIMESTAMP) {
            timeval sent, now;
            memcpy(&sent, CMSG_DATA(stamp), sizeof sent);
            // The stamp is wall-clock time, hence this clock; max covers one set back. Sent at
            // 10.9, read at 12.1: 2 - 0.8 = 1.2.
            gettimeofday(&now, nullptr);
            *age = std::max(0.0, static_cast<double>(now.tv_sec - sent.tv_sec) +
                                     static_cast<double>(now.tv_usec - sent.tv_usec) / 1e6);
        }
    }
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
}

} // namespace harness
