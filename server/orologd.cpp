// orologd: answers every TCP connection on port SERVICE_PORT with the local
// time of day, from one thread that waits on all its sockets with select.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "policy.h"
#include "protocol.h"
#include "reply.h"

namespace {

constexpr int LISTEN_BACKLOG = 10;

// How long the server holds back when the system is short of descriptors or
// memory, rather than fail the same call again at once.
constexpr long PAUSE_MSEC = 100;

[[noreturn]] void fail(const char* message) {
    perror(message);
    exit(EXIT_FAILURE);
}

// Started with standard error closed, the server would write its reports to
// whichever connection got descriptor 2.
void keep_standard_descriptors_open() {
    int fd;
    do
        fd = open("/dev/null", O_RDWR);
    while (fd >= 0 && fd <= STDERR_FILENO);
    if (fd > STDERR_FILENO)
        close(fd);
}

// A descriptor kept in hand for the moment the process runs out of them.
int open_reserve() {
    return open("/", O_RDONLY | O_CLOEXEC);
}

// Reports an accept failure once for each run of them.
void report_accept_failure(bool* failing) {
    if (!*failing)
        perror("Errore in fase di accettazione: \n");
    *failing = true;
}

// Accepts one connection: the listening socket blocks, so one accept for
// each time select reports it. Returns the connection to watch, or -1; sets
// *set_aside when the listening socket should rest until a connection closes
// or a pause ends.
int accept_connection(int listener, int* reserve, bool* failing, bool* set_aside) {
    sockaddr_in peer;
    socklen_t peer_length = sizeof peer;
    int connection = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (connection < 0) {
        AcceptFailure failure = classify_accept_error(errno);
        if (failure == AcceptFailure::broken)
            fail("Errore in fase di accettazione: \n");
        if (failure == AcceptFailure::transient)
            return -1;
        report_accept_failure(failing);
        if (failure == AcceptFailure::out_of_descriptors && *reserve >= 0) {
            // The next accept takes the pending connection into this slot.
            close(*reserve);
            *reserve = -1;
        } else {
            *set_aside = true;
        }
        return -1;
    }
    if (*reserve < 0) {
        // Take the reserve back. Where there is room for only one of the two,
        // the connection is closed: it leaves the queue instead of keeping
        // the listening socket readable for ever.
        *reserve = open_reserve();
        if (*reserve < 0 && errno == EMFILE) {
            close(connection);
            *reserve = open_reserve();
            return -1;
        }
    }
    if (connection >= FD_SETSIZE) {
        // It would not fit in the watched set.
        close(connection);
        errno = EMFILE;
        report_accept_failure(failing);
        return -1;
    }
    *failing = false;
    return connection;
}

// Answers one client: reads its request once, whatever it holds, then writes
// the time of its arrival.
void serve(int connection, char* scratch, std::size_t capacity) {
    ssize_t received = recv(connection, scratch, REQUEST_READ_LENGTH, 0);
    int length = build_reply(time(nullptr), scratch, capacity);
    if (length >= 0)
        send(connection, scratch, static_cast<std::size_t>(length) + 1, MSG_NOSIGNAL);
    if (received < 0)
        perror("Errore in fase di comunicazione con il client: \n");
    close(connection);
}

} // namespace

int main() {
    keep_standard_descriptors_open();
    // Open the zone file now, before descriptors can run short.
    tzset();

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server_address;
    memset(&server_address, 0, sizeof server_address);
    server_address.sin_family = AF_INET;
    server_address.sin_port = htons(SERVICE_PORT);
    server_address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener, reinterpret_cast<sockaddr*>(&server_address), sizeof server_address) < 0)
        fail("Bind non riuscita\n");
    // A bound socket that does not listen would show as readable for ever.
    if (listen(listener, LISTEN_BACKLOG) < 0)
        fail("Listen non riuscita\n");
    if (listener >= FD_SETSIZE) {
        errno = EMFILE;
        fail("Listen non riuscita\n");
    }
    int reserve = open_reserve();

    fd_set watched;
    fd_set ready;
    FD_ZERO(&watched);
    FD_ZERO(&ready);
    FD_SET(listener, &watched);
    int highest = listener;      // never lowered
    bool accept_failing = false; // reported; ends at the next good accept
    char scratch[REPLY_CAPACITY];

    for (;;) {
        ready = watched;
        // While the listening socket is set aside, wait for a connection to
        // close, or for a short pause at most, then try accepting again.
        bool pausing = !FD_ISSET(listener, &watched);
        timeval pause = {0, PAUSE_MSEC * 1000};
        if (select(highest + 1, &ready, nullptr, nullptr, pausing ? &pause : nullptr) < 0) {
            if (!select_should_retry(errno))
                fail("Errore in fase di attesa: \n");
            if (errno == ENOMEM) {
                timespec moment = {0, PAUSE_MSEC * 1000000};
                nanosleep(&moment, nullptr);
            }
            continue;
        }
        if (pausing)
            FD_SET(listener, &watched);

        for (int fd = 0; fd <= highest; ++fd) {
            if (!FD_ISSET(fd, &ready))
                continue;
            if (fd != listener) {
                serve(fd, scratch, sizeof scratch);
                FD_CLR(fd, &watched);
                continue;
            }
            bool set_aside = false;
            int connection = accept_connection(listener, &reserve, &accept_failing, &set_aside);
            if (set_aside)
                FD_CLR(listener, &watched);
            if (connection >= 0) {
                FD_SET(connection, &watched);
                if (connection > highest)
                    highest = connection;
            }
        }
    }
}
