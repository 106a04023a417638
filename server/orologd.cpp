// orologd: answers every TCP connection on port SERVICE_PORT with the local
// time of day, from one thread that waits on all its sockets with select.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "address.h"
#include "descriptors.h"
#include "policy.h"
#include "protocol.h"
#include "reply.h"
#include "service.h"

namespace {

constexpr int LISTEN_BACKLOG = 10;

// How long the server holds back when the system is short of descriptors or
// memory, rather than fail the same call again at once.
constexpr long PAUSE_MSEC = 100;

// The connections being served: the set select watches and, for each of its
// descriptors, when it was accepted (a count, so that no clock is read).
struct Watched {
    fd_set set;
    int highest;          // never lowered
    int first_connection; // those watched from here up are connections
    unsigned long long accepted;
    unsigned long long order[FD_SETSIZE];
};

// The listening socket and what gets it through a shortage of descriptors.
// While it is set aside, it is out of the watched set.
struct Intake {
    int listener;
    int reserve;   // held back for the moment the process runs out
    bool reported; // this shortage has been reported; ends at a plain accept
};

[[noreturn]] void fail(const char* message) {
    perror(message);
    exit(EXIT_FAILURE);
}

void pause_briefly() {
    timespec moment = {0, PAUSE_MSEC * 1000000};
    nanosleep(&moment, nullptr);
}

int own_listener() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Its own reason: a bind on no socket would only say EBADF.
    if (listener < 0)
        fail("Bind non riuscita\n");
    sockaddr_in address = service_address(htonl(INADDR_ANY));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        fail("Bind non riuscita\n");
    // A bound socket that does not listen would show as readable for ever.
    if (listen(listener, LISTEN_BACKLOG) < 0)
        fail("Listen non riuscita\n");
    return listener;
}

// A descriptor kept in hand for the moment the process runs out of them.
int open_reserve() {
    return open("/", O_RDONLY | O_CLOEXEC);
}

// A server that could never hold a connection beside its reserve would only
// seem to run: true when there is room for both.
bool room_to_serve(int reserve) {
    if (reserve < 0)
        return false;
    int connection = open_reserve();
    if (connection < 0)
        return false;
    close(connection);
    errno = EMFILE;
    return connection < FD_SETSIZE;
}

void report_shortage(Intake& intake, int err) {
    if (!intake.reported) {
        errno = err;
        perror("Errore in fase di accettazione: \n");
    }
    intake.reported = true;
}

void watch(Watched& watched, int connection) {
    FD_SET(connection, &watched.set);
    watched.order[connection] = ++watched.accepted;
    if (connection > watched.highest)
        watched.highest = connection;
}

// Closes the connection that has waited longest of those select has not just
// reported readable, so that this pass never reads a closed or reused
// descriptor. Returns its descriptor, now free, or -1 when there is none.
int shed_oldest(Watched& watched, fd_set& ready, Tally& tally) {
    int oldest = -1;
    for (int fd = watched.first_connection; fd <= watched.highest; ++fd)
        if (FD_ISSET(fd, &watched.set) && !FD_ISSET(fd, &ready) &&
            (oldest < 0 || watched.order[fd] < watched.order[oldest]))
            oldest = fd;
    if (oldest >= 0) {
        close(oldest);
        FD_CLR(oldest, &watched.set);
        FD_CLR(oldest, &ready);
        ++tally.shed;
    }
    return oldest;
}

int accept_peer(int listener) {
    sockaddr_in peer;
    socklen_t peer_length = sizeof peer;
    return accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
}

// Takes the reserve back after it was given up. False when there is room for
// it or the new connection but not both: the connection is then closed,
// which takes it out of the queue instead of leaving the listener readable.
bool retake_reserve(Intake& intake, int connection, Tally& tally) {
    intake.reserve = open_reserve();
    if (intake.reserve >= 0 || errno != EMFILE)
        return true;
    close(connection);
    ++tally.refused;
    intake.reserve = open_reserve();
    return false;
}

// Accepts one connection: the listening socket blocks, so one accept for
// each time select reports it. When the process has no room, the connection
// that has waited longest gives its place to the new one; with none to
// shed, the new one is closed, or the listener is set aside.
void take_connection(Intake& intake, Watched& watched, fd_set& ready, Tally& tally) {
    int connection = accept_peer(intake.listener);
    bool crowded = connection < 0 && errno == EMFILE;
    if (crowded && shed_oldest(watched, ready, tally) >= 0) {
        report_shortage(intake, EMFILE);
        connection = accept_peer(intake.listener); // into the place just freed
    }
    if (connection < 0) {
        switch (classify_accept_error(errno)) {
        case AcceptFailure::transient:
            return;
        case AcceptFailure::out_of_descriptors:
            report_shortage(intake, EMFILE);
            if (intake.reserve >= 0) {
                // The next accept takes the pending connection into the
                // reserve's place, and it is then closed.
                close(intake.reserve);
                intake.reserve = -1;
            } else {
                FD_CLR(intake.listener, &watched.set);
            }
            return;
        case AcceptFailure::out_of_resources:
            report_shortage(intake, errno);
            FD_CLR(intake.listener, &watched.set);
            return;
        case AcceptFailure::broken:
            fail("Errore in fase di accettazione: \n");
        }
    }
    if (intake.reserve < 0 && !retake_reserve(intake, connection, tally))
        return;
    if (connection >= FD_SETSIZE) {
        // It would not fit in the watched set: into an older one's place.
        crowded = true;
        report_shortage(intake, EMFILE);
        int place = shed_oldest(watched, ready, tally);
        int moved = place >= 0 ? dup2(connection, place) : -1;
        close(connection);
        if (moved < 0) {
            ++tally.refused;
            return;
        }
        connection = moved;
    }
    if (!crowded)
        intake.reported = false;
    watch(watched, connection);
}

bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE;
}

// The local time of `now`. localtime reads the zone file again when it has
// been replaced; when it finds no descriptor to open it with, it answers in
// UTC and leaves only the error number to tell. It then gets the reserve's
// descriptor for a second try; NULL when there is still no local time.
const std::tm* local_time(std::time_t now, Intake& intake) {
    errno = 0;
    const std::tm* local = localtime(&now);
    if (!out_of_descriptors(errno))
        return local;
    if (intake.reserve < 0)
        return nullptr;
    close(intake.reserve);
    errno = 0;
    local = localtime(&now);
    bool failed = out_of_descriptors(errno);
    intake.reserve = open_reserve();
    return failed ? nullptr : local;
}

// Answers one client: reads its request once, whatever it holds, then writes
// the time of its arrival.
void serve(int connection, Intake& intake, Tally& tally, char* scratch, std::size_t capacity) {
    ssize_t received = recv(connection, scratch, REQUEST_READ_LENGTH, 0);
    int read_error = errno;
    int length = build_reply(local_time(time(nullptr), intake), scratch, capacity);
    errno = read_error;
    if (length >= 0 &&
        send(connection, scratch, static_cast<std::size_t>(length) + 1, MSG_NOSIGNAL) >= 0)
        ++tally.answered;
    // After the reply, which must not wait on standard error; so the reason
    // shown is the error number the send leaves.
    if (received < 0) {
        ++tally.failed_reads;
        perror("Errore in fase di comunicazione con il client: \n");
    }
    close(connection);
}

sigset_t just_sigterm() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    return term;
}

// SIGTERM, with which a service manager stops the server, is held back and
// read from a descriptor in the watched set instead, so that the clients
// whose requests have come are answered first. -1, with SIGTERM as it was,
// where that cannot be had.
int open_stop_signal() {
    sigset_t term = just_sigterm();
    sigprocmask(SIG_BLOCK, &term, nullptr);
    int stop = signalfd(-1, &term, SFD_CLOEXEC);
    if (stop >= 0 && stop < FD_SETSIZE)
        return stop;
    if (stop >= 0)
        close(stop);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    return -1;
}

// Whether any connection is still watched.
bool holding(const Watched& watched) {
    for (int fd = watched.first_connection; fd <= watched.highest; ++fd)
        if (FD_ISSET(fd, &watched.set))
            return true;
    return false;
}

// Answers, within a pause, every request that comes on the connections it
// holds and on those still queued on the listening socket, taken as
// select reports them, so that accept never blocks; set aside at a
// shortage, the listening socket stays aside. Then ends the process
// by the SIGTERM it held back, as that signal would have.
[[noreturn]] void stop_serving(Intake& intake, Watched& watched, Tally& tally, int stop,
                               char* scratch, std::size_t capacity) {
    FD_CLR(stop, &watched.set);
    long long end = monotonic_usec() + PAUSE_MSEC * 1000;
    for (long long left; (left = end - monotonic_usec()) > 0;) {
        // With no connection left, only what is queued at this moment.
        timeval wait = as_timeval(holding(watched) ? left : 0);
        fd_set ready = watched.set;
        int count = select(watched.highest + 1, &ready, nullptr, nullptr, &wait);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        for (int fd = 0; fd <= watched.highest; ++fd) {
            if (!FD_ISSET(fd, &ready))
                continue;
            if (fd == intake.listener) {
                take_connection(intake, watched, ready, tally);
            } else {
                serve(fd, intake, tally, scratch, capacity);
                FD_CLR(fd, &watched.set);
            }
        }
    }
    sigset_t term = just_sigterm();
    sigprocmask(SIG_UNBLOCK, &term, nullptr); // the pending SIGTERM ends it here
    raise(SIGTERM);
    exit(EXIT_FAILURE);
}

} // namespace

int main() {
    // With no /dev/null for them there would be nowhere safe to report.
    if (fill_standard_descriptors() < 0)
        exit(EXIT_FAILURE);
    // A report to a standard error whose reader has gone fails; it must not
    // end the server.
    signal(SIGPIPE, SIG_IGN);
    // Open the zone file now, before descriptors can run short.
    tzset();

    int listener = handed_over_listener();
    if (listener == UNUSABLE_HANDED_OVER)
        fail("Listen non riuscita\n");
    if (listener == NONE_HANDED_OVER)
        listener = own_listener();
    if (listener >= FD_SETSIZE) {
        errno = EMFILE;
        fail("Listen non riuscita\n");
    }
    int stop = open_stop_signal();
    Intake intake = {listener, open_reserve(), false};
    Manager manager = find_manager();
    if (!room_to_serve(intake.reserve))
        fail("Listen non riuscita\n");

    Watched watched;
    fd_set ready;
    FD_ZERO(&watched.set);
    FD_ZERO(&ready);
    FD_SET(listener, &watched.set);
    watched.highest = listener;
    if (stop >= 0) {
        FD_SET(stop, &watched.set);
        watched.highest = stop > listener ? stop : listener;
    }
    watched.first_connection = watched.highest + 1;
    watched.accepted = 0;
    Tally tally = {};
    char scratch[REPLY_CAPACITY];
    bool stopping = false;
    notify_ready(manager);

    for (;;) {
        ready = watched.set;
        // While the listening socket is set aside, wait for a connection to
        // close, or for a short pause at most, then try accepting again.
        bool resting = !FD_ISSET(listener, &watched.set);
        long long now = manager_clock(manager);
        notify_progress(manager, tally, now);
        timeval room;
        timeval* timeout = wake_up(manager, tally, resting ? PAUSE_MSEC * 1000 : -1, now, room);
        if (select(watched.highest + 1, &ready, nullptr, nullptr, timeout) < 0) {
            switch (classify_wait_error(errno)) {
            case WaitFailure::retry:
                continue;
            case WaitFailure::pause:
                pause_briefly();
                continue;
            case WaitFailure::fatal:
                fail("Errore in fase di attesa: \n");
            }
        }
        if (resting)
            FD_SET(listener, &watched.set);

        for (int fd = 0; fd <= watched.highest; ++fd) {
            if (!FD_ISSET(fd, &ready))
                continue;
            if (fd == listener) {
                take_connection(intake, watched, ready, tally);
            } else if (fd == stop) {
                stopping = true; // once this pass has served its clients
                notify_stopping(manager);
            } else {
                serve(fd, intake, tally, scratch, sizeof scratch);
                FD_CLR(fd, &watched.set);
            }
        }
        if (stopping)
            stop_serving(intake, watched, tally, stop, scratch, sizeof scratch);
    }
}
