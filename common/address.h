// The service's IPv4 socket address, as both programs build it; and an
// address of either family from its text, for the benchmark and the tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "protocol.h"

// Port SERVICE_PORT on `host`, an IPv4 address in network byte order.
inline sockaddr_in service_address(in_addr_t host) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(SERVICE_PORT);
    address.sin_addr.s_addr = host;
    return address;
}

// `port` on `host`, an IPv4 or IPv6 address as it is written (no name, no
// scope, no port); `length` is 0 when `host` is neither.
struct SocketAddress {
    sockaddr_storage address;
    socklen_t length;
};

inline SocketAddress socket_address(const char* host, unsigned port) {
    SocketAddress a;
    std::memset(&a, 0, sizeof a);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.address);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        a.length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        a.length = sizeof *v6;
    }
    return a;
}
