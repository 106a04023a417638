// orologq: asks the orologd on this machine for the time of day once and
// prints it.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol.h"

namespace {

constexpr char SERVER_ADDRESS[] = "127.0.0.1";

// Every failure ends the client with status 255.
[[noreturn]] void fail(const char* message) {
    perror(message);
    exit(-1);
}

} // namespace

int main() {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server_address;
    memset(&server_address, 0, sizeof server_address);
    server_address.sin_family = AF_INET;
    server_address.sin_port = htons(SERVICE_PORT);
    inet_pton(AF_INET, SERVER_ADDRESS, &server_address.sin_addr);
    if (connect(server, reinterpret_cast<sockaddr*>(&server_address), sizeof server_address) < 0)
        fail("Errore in fase di connessione: \n");

    // A server that has already reset the connection must not kill us.
    if (send(server, REQUEST_COMMAND, sizeof REQUEST_COMMAND, MSG_NOSIGNAL) < 0)
        fail("Errore in fase di invio comando: \n");

    char reply[REPLY_CAPACITY + 1];
    ssize_t received = recv(server, reply, REPLY_CAPACITY, 0);
    if (received < 0)
        fail("Errore in fase di ricezione: \n");
    // A server that closed without answering, or a reply cut short, is no time.
    if (received == 0 || memchr(reply, '\0', static_cast<std::size_t>(received)) == nullptr) {
        errno = EPROTO;
        fail("Errore in fase di ricezione: \n");
    }

    if (puts(reply) < 0 || fflush(stdout) != 0)
        fail("Errore in fase di scrittura: \n");
    close(server);
    return 0;
}
