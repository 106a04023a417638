// The service's IPv4 socket address, as both programs and their tests build it.
#pragma once

#include <netinet/in.h>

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
