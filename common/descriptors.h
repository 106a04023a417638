// Standard descriptors for a program that opens sockets.
#pragma once

#include <fcntl.h>
#include <unistd.h>

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no
// socket takes one: a report on standard error, or the output, would go into
// the connection. Returns a mask of those that were closed (bit 1 << fd), or
// -1 when one could not be filled.
inline int fill_standard_descriptors() {
    int closed = 0;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        // The lower ones are open, so this is the lowest free descriptor.
        if (open("/dev/null", O_RDWR) != fd)
            return -1;
        closed |= 1 << fd;
    }
    return closed;
}
