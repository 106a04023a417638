// orologq: asks the orologd on this machine for the time of day once and
// prints it.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "address.h"
#include "descriptors.h"
#include "messages.h"
#include "protocol.h"
#include "reply_check.h"

namespace {

constexpr char SERVER_ADDRESS[] = "127.0.0.1";

// Every failure ends the client with status 255.
[[noreturn]] void fail(const char* message) {
    perror(message);
    exit(-1);
}

} // namespace

int main() {
    int closed = fill_standard_descriptors();
    if (closed < 0)
        exit(-1);

    int server = socket(AF_INET, SOCK_STREAM, 0);
    in_addr host;
    inet_pton(AF_INET, SERVER_ADDRESS, &host);
    sockaddr_in server_address = service_address(host.s_addr);
    if (connect(server, reinterpret_cast<sockaddr*>(&server_address), sizeof server_address) < 0)
        fail(CONNECT_FAILED);

    // A server that has already reset the connection must not kill us.
    if (send(server, REQUEST_COMMAND, sizeof REQUEST_COMMAND, MSG_NOSIGNAL) < 0)
        fail(SEND_FAILED);

    char reply[REPLY_CAPACITY + 1];
    ssize_t received = recv(server, reply, REPLY_CAPACITY, 0);
    if (received < 0)
        fail(RECEIVE_FAILED);
    // Anyone may listen on the port while the server is down: print nothing
    // but a time, never raw bytes to the terminal.
    if (!is_valid_reply(reply, static_cast<std::size_t>(received))) {
        errno = EPROTO;
        fail(RECEIVE_FAILED);
    }

    if ((closed & 1 << STDOUT_FILENO) != 0) {
        errno = EBADF;
        fail(WRITE_FAILED);
    }
    if (puts(reply) < 0 || fflush(stdout) != 0)
        fail(WRITE_FAILED);
    close(server);
    return 0;
}
