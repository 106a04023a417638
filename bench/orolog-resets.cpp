// orolog-resets: a peer that resets its connections, for the as-installed
// journal test and the soaks.
// It connects to the orologd on this machine COUNT times, one after another,
// and closes each connection at once with SO_LINGER {1, 0}: the kernel sends
// a reset instead of the orderly end, so the server's read of the request
// fails with ECONNRESET.
//   orolog-resets COUNT

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "address.h"

namespace {

// A connection attempt that the accept queue keeps dropping is given up
// after this long, so that the run ends by itself.
constexpr int CONNECT_TIMEOUT_MSEC = 5000;

// Connects without blocking for longer than CONNECT_TIMEOUT_MSEC; the error
// number when it fails, 0 once connected.
int connect_within(int fd, const sockaddr_in& address) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    pollfd writable = {fd, POLLOUT, 0};
    int ready = poll(&writable, 1, CONNECT_TIMEOUT_MSEC);
    if (ready < 0)
        return errno;
    if (ready == 0)
        return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

} // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    long count = argc == 2 ? strtol(argv[1], &end, 10) : 0;
    if (argc != 2 || *end != '\0' || count < 1 || count > 1000000) {
        fputs("usage: orolog-resets COUNT (1 to 1000000)\n", stderr);
        return 2;
    }
    in_addr host;
    inet_pton(AF_INET, "127.0.0.1", &host);
    sockaddr_in address = service_address(host.s_addr);
    const linger abort_on_close = {1, 0};

    for (long i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            perror("orolog-resets: socket");
            return 1;
        }
        int error = connect_within(fd, address);
        if (error != 0) {
            fprintf(stderr, "orolog-resets: connection %ld of %ld: %s\n", i + 1, count,
                    strerror(error));
            return 1;
        }
        if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close) < 0) {
            perror("orolog-resets: SO_LINGER");
            return 1;
        }
        close(fd);
    }
    printf("orolog-resets: %ld connections reset\n", count);
    return 0;
}
