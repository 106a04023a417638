// orologd: answers every TCP connection on port SERVICE_PORT with the local
// time of day, from one thread that waits on all its sockets with select.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "address.h"
#include "budget.h"
#include "clock.h"
#include "confine.h"
#include "descriptors.h"
#include "log.h"
#include "messages.h"
#include "policy.h"
#include "protocol.h"
#include "reply.h"
#include "service.h"
#include "sources.h"
#include "status.h"
#include "zone.h"

namespace {

constexpr int LISTEN_BACKLOG = 10;

// What one read takes of a request, and how many reads at most: the four
// bytes of REQUEST_COMMAND and what a client sent beyond them, up to 16 KiB.
constexpr std::size_t REQUEST_CAPACITY = 4096;
constexpr int MOST_READS = 4;

// How long the server holds back when the system is short of descriptors or
// memory, rather than fail the same call again at once; and how long at most
// a stop goes on answering.
constexpr long long PAUSE_USEC = 100000;

// The connections being served: the set select watches and, for each of its
// descriptors, when it was accepted (a count, so that no clock is read) and
// from where.
struct Watched {
    fd_set set;
    int highest;          // never lowered
    int first_connection; // those watched from here up are connections
    unsigned long long accepted;
    unsigned long long order[FD_SETSIZE];
    Sources sources;
};

// After SIGTERM: until when requests are answered, and the queue taken.
struct Stop {
    bool begun;
    Instant ends;
    Instant queue_closes; // later connections stay queued
};

// Everything the server holds, in main. The descriptors, the watched set
// and the manager are set as the server starts; the watched set is not
// cleared as a whole, as the order of each descriptor is written when it is
// watched, and the rest of that table stays untouched.
struct Server {
    int listener;
    bool socket_lives_on;           // handed over: it outlives the server, for the next one
    int stop_signal;                // SIGTERM is read from it; -1 where it has its default action
    int reserve;                    // held for the moment the process runs out; -1 while lent
    bool listener_aside = false;    // for one wait, after a shortage nothing could relieve
    bool shortage_reported = false; // this shortage is reported; it ends at a plain accept
    bool crowding_reported = false; // as much, for the process at its own limit
    Log log = {};                   // unusable until opened: a report opens it first
    Budgets budgets;
    Zone zone = {};
    Watched watched;
    Tally tally = {};
    Manager manager;
    Told told = {}; // the status line the manager was last told
    Stop stop = {};
};

void pause_briefly() {
    timespec moment = {0, PAUSE_USEC * 1000};
    nanosleep(&moment, nullptr);
}

int own_listener(Log& log) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Its own reason: a bind on no socket would only say EBADF.
    if (listener < 0)
        fail(log, BIND_FAILED, errno);
    sockaddr_in address = service_address(htonl(INADDR_ANY));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        fail(log, BIND_FAILED, errno);
    // A bound socket that does not listen would show as readable for ever.
    if (listen(listener, LISTEN_BACKLOG) < 0)
        fail(log, LISTEN_FAILED, errno);
    return listener;
}

// Closes every descriptor a parent left open but the standard ones and
// `kept`, a socket handed over (the first after them), or -1: one left open
// to a file only root may read would stay readable once root is given up.
// Before anything of the server's own is opened, so that none of its own is
// closed. Its reason, an error number (the kernel has no close_range), or 0.
int close_inherited(int kept) {
    unsigned first = kept >= 0 ? static_cast<unsigned>(kept) + 1 : STDERR_FILENO + 1;
    return close_range(first, ~0U, 0) == 0 ? 0 : errno;
}

// The socket a service manager handed over, or one of the server's own.
void open_listener(Server& s) {
    HandedOver handed = handed_over_listener();
    if (handed.refusal != 0)
        fail(s.log, LISTEN_FAILED, handed.refusal);
    if (int reason = close_inherited(handed.listener); reason != 0)
        fail(s.log, PRIVILEGES_FAILED, reason);
    s.socket_lives_on = handed.listener >= 0;
    s.listener = s.socket_lives_on ? handed.listener : own_listener(s.log);
    if (s.listener >= FD_SETSIZE)
        fail(s.log, LISTEN_FAILED, EMFILE);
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
    // A parent may have left it ignored; a stop must still end the server.
    signal(SIGTERM, SIG_DFL);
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

// A descriptor kept in hand for the moment the process runs out of them.
int open_reserve() {
    return open("/", O_RDONLY | O_CLOEXEC);
}

// Gives the reserve's descriptor up for the moment; false when it is lent
// already.
bool lend_reserve(Server& s) {
    if (s.reserve < 0)
        return false;
    close(s.reserve);
    s.reserve = -1;
    return true;
}

// Takes the reserve back; false when the process has no room for it.
bool take_back_reserve(Server& s) {
    s.reserve = open_reserve();
    return s.reserve >= 0 || errno != EMFILE;
}

// Why a connection would find no place beside the reserve (an error
// number), or 0 when it would: a server that could never hold one would
// only seem to run.
int no_room_to_serve() {
    int connection = open_reserve();
    if (connection < 0)
        return errno;
    close(connection);
    return connection < FD_SETSIZE ? 0 : EMFILE;
}

// A report of the serving loop, its second line `reason`, written within
// its kind's budget, and counted in the status line when held back or
// dropped.
void report_counted(Server& s, Kind kind, const char* reason) {
    Budget& budget = s.budgets.of[kind];
    if (!allow_report(budget, monotonic_usec()) || !report_text(s.log, budget.message, reason))
        ++s.tally.dropped;
}

void report_counted(Server& s, Kind kind, int reason) {
    report_counted(s, kind, strerror(reason));
}

// The calls the filter refused since the last look, each named in a
// report within its kind's budget; those past the few it keeps are counted
// as dropped.
void report_refused_calls(Server& s) {
    s.tally.dropped += take_refused_calls([&s](int number) {
        char digits[16];
        report_counted(s, REFUSED_CALL, refused_call_name(number, true, digits));
    });
}

// For each kind that held reports back, one report of how many, when it is
// due, or at once for every kind at the end.
void report_held_back(Server& s, Instant now, bool at_end) {
    take_summaries(s.budgets, now, at_end, [&s](const char* message, unsigned long long held) {
        char reason[REPORT_CAPACITY];
        snprintf(reason, sizeof reason, HELD_BACK, held);
        // Its reports are counted already.
        report_text(s.log, message, reason);
    });
}

// Once a shortage of each kind: the system's, met while the process is at
// its own limit, is reported all the same.
void report_shortage(Server& s, int reason) {
    bool own_limit = reason == EMFILE;
    bool& reported = own_limit ? s.crowding_reported : s.shortage_reported;
    if (!reported)
        report_counted(s, own_limit ? CROWDING : SHORTAGE, reason);
    reported = true;
}

void watch(Watched& watched, int connection, const Source& source) {
    FD_SET(connection, &watched.set);
    watched.order[connection] = ++watched.accepted;
    add_source(watched.sources, connection, source);
    if (connection > watched.highest)
        watched.highest = connection;
}

void unwatch(Watched& watched, int connection) {
    FD_CLR(connection, &watched.set);
    remove_source(watched.sources, connection);
}

// Whether any connection is watched.
bool holding(const Watched& watched) {
    for (int fd = watched.first_connection; fd <= watched.highest; ++fd)
        if (FD_ISSET(fd, &watched.set))
            return true;
    return false;
}

// Closes, of the connections select has not just reported readable, so that
// this pass never reads a closed or reused descriptor, the one that has
// waited longest of the source (an IPv6 /64, an IPv4 address) that holds
// the most places: a host that floods the server with connections gives up
// its own, and those of the others stay. Returns its descriptor, now free,
// or -1 when there is none.
int shed_one(Server& s, const fd_set& ready) {
    Watched& w = s.watched;
    int chosen = -1;
    int most = 0;
    for (int fd = w.first_connection; fd <= w.highest; ++fd) {
        // fd runs from above the listener and the stop signal up to a
        // descriptor below FD_SETSIZE, so it is never negative; the analyser
        // has it wrap past INT_MAX to find a negative one.
        // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult)
        if (!FD_ISSET(fd, &w.set) || FD_ISSET(fd, &ready))
            continue;
        int places = places_of_source(w.sources, fd);
        if (places > most || (places == most && w.order[fd] < w.order[chosen])) {
            chosen = fd;
            most = places;
        }
    }
    if (chosen >= 0) {
        close(chosen);
        unwatch(w, chosen);
        ++s.tally.shed;
    }
    return chosen;
}

// Accepts a connection and tells where it comes from. The peer's address
// has room for any family, since a handed-over socket may be IPv6.
int accept_peer(int listener, Source& source) {
    sockaddr_storage peer;
    socklen_t peer_length = sizeof peer;
    int connection = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (connection >= 0)
        source = source_of(peer);
    return connection;
}

// After the reserve was lent to let a connection in: takes it back, or, when
// there is room for it or the connection but not both, closes the
// connection, which takes it out of the queue instead of leaving the
// listener readable. False when the connection is closed.
bool keep_beside_reserve(Server& s, int connection) {
    if (take_back_reserve(s))
        return true;
    close(connection);
    ++s.tally.refused;
    take_back_reserve(s);
    return false;
}

// Accepts one connection: the listening socket blocks, so one accept for
// each time select reports it. When the process has no room, the connection
// that has waited longest gives its place to the new one; with none to
// shed, the reserve is lent to let the new one in and close it, or the
// listener is set aside.
//
// Why the reserve: a process out of descriptors cannot accept, so the
// connection stays queued, the listener stays readable and select returns
// at once, again and again, while the client waits for nothing. Closing the
// descriptor held in reserve makes room for one accept, and a connection
// that then finds no place beside the reserve is closed at once: the client
// learns, the queue moves, and the reserve is taken back. It is lent in this
// pass and used in the next on purpose: the connections served after the
// listener in this pass free their places first, and the one waiting may
// then be kept instead of closed.
void take_connection(Server& s, const fd_set& ready) {
    Source source = {};
    int connection = accept_peer(s.listener, source);
    bool crowded = connection < 0 && errno == EMFILE;
    if (crowded && shed_one(s, ready) >= 0) {
        report_shortage(s, EMFILE);
        connection = accept_peer(s.listener, source); // into the place just freed
    }
    if (connection < 0) {
        int reason = errno;
        switch (classify_accept_error(reason)) {
        case AcceptFailure::transient:
            return;
        case AcceptFailure::process_full:
            report_shortage(s, reason);
            // The next accept takes the pending connection into the
            // reserve's place, and it is then closed.
            if (!lend_reserve(s))
                s.listener_aside = true;
            return;
        case AcceptFailure::rest:
            report_shortage(s, reason);
            s.listener_aside = true;
            return;
        case AcceptFailure::broken:
            fail(s.log, ACCEPT_FAILED, reason);
        }
    }
    if (s.reserve < 0 && !keep_beside_reserve(s, connection))
        return;
    if (connection >= FD_SETSIZE) {
        // It would not fit in the watched set: into an older one's place.
        crowded = true;
        report_shortage(s, EMFILE);
        int place = shed_one(s, ready);
        int moved = place >= 0 ? dup2(connection, place) : -1;
        close(connection);
        if (moved < 0) {
            ++s.tally.refused;
            return;
        }
        connection = moved;
    }
    if (!crowded)
        s.shortage_reported = s.crowding_reported = false;
    watch(s.watched, connection, source);
}

// No descriptor could be had, for the process or for the whole system.
bool short_of_files(int err) {
    return err == EMFILE || err == ENFILE;
}

// Has the library read the zone again: why it fell back on UTC, 0 when it
// did not. Its error number says why, where it is set: the library ignores
// a call that fails on the way, such as one the filter refused, which
// leaves its own. A zone file of UTC's own is read with none, and so is
// one that is no zone at all; TZ naming such a file is told by EINVAL.
int try_reading_zone(bool named) {
    errno = 0;
    tzset();
    int reason = errno;
    if (!fell_back(tzname, named))
        return 0;
    return reason != 0 || !named ? reason : EINVAL;
}

// The same, with a second try where the library found no descriptor to
// open the file with: the reserve is then lent.
int read_zone(Server& s, bool named) {
    int reason = try_reading_zone(named);
    if (!short_of_files(reason) || !lend_reserve(s))
        return reason;
    reason = try_reading_zone(named);
    take_back_reserve(s);
    return reason;
}

// Why no local time is had now, 0 when it is. Without TZ, /etc/localtime is
// looked at first, with one stat in the place of the library's own: the
// library reads it again only when it is another file, and a regular one.
int zone_problem(Server& s) {
    Zone& z = s.zone;
    if (!z.followed)
        return z.problem;
    struct stat st = {};
    int found = stat(LOCAL_ZONE, &st) == 0 ? 0 : errno;
    if (same_as_before(z, found, st))
        return z.problem;
    int problem = before_reading(found, st);
    if (problem == 0) {
        int reason = read_zone(s, false);
        // With no file at all the zone is UTC, as the system has it.
        problem = found == ENOENT ? 0 : reason;
    }
    remember(z, found, st, problem);
    return problem;
}

// The zone TZ names, read once: why no local time is had from it, 0 when
// it is. A file it names that is no regular one is left unread.
int named_zone_problem(Server& s, const char* tz) {
    const char* name = zone_name(tz);
    if (*name == '\0') {
        tzset();
        return 0;
    }
    char path[PATH_MAX];
    struct stat st;
    if (named_file(name, getenv("TZDIR"), path, sizeof path) && stat(path, &st) == 0 &&
        !S_ISREG(st.st_mode))
        return EINVAL;
    return read_zone(s, true);
}

// Reads the zone at start, while root, where it started as root, may.
void open_zone(Server& s) {
    const char* tz = getenv("TZ");
    s.zone.followed = tz == nullptr;
    if (s.zone.followed)
        zone_problem(s);
    else
        s.zone.problem = named_zone_problem(s, tz);
}

// The local time of `now`, in `local`; NULL when there is none, with the
// reason in `reason` where the zone cannot be had. Otherwise NULL is for a
// clock past what localtime can convert.
const std::tm* local_time(Server& s, std::time_t now, std::tm& local, int& reason) {
    reason = zone_problem(s);
    return reason == 0 ? localtime_r(&now, &local) : nullptr;
}

// Reads a request: its bytes are not looked at, but all that came with it
// is taken, a few reads at most, so that the connection is not closed with
// bytes unread, which would reset it and could lose the reply. An ordinary
// request takes one read. Returns the first read's result, its error
// number in `read_error`.
ssize_t take_request(int connection, int& read_error) {
    char request[REQUEST_CAPACITY];
    ssize_t received = recv(connection, request, sizeof request, 0);
    read_error = received < 0 ? errno : 0;
    ssize_t more = received;
    for (int reads = 1; more == static_cast<ssize_t>(sizeof request) && reads < MOST_READS; ++reads)
        more = recv(connection, request, sizeof request, MSG_DONTWAIT);
    return received;
}

// Answers one client: reads its request, whatever it holds, then writes the
// time of its arrival, and closes the connection.
void serve(Server& s, int connection) {
    int read_error = 0;
    ssize_t received = take_request(connection, read_error);
    char reply[REPLY_CAPACITY];
    std::tm local;
    int time_error = 0;
    int length = build_reply(local_time(s, time(nullptr), local, time_error), reply, sizeof reply);
    int send_error = 0;
    if (length >= 0) {
        if (send(connection, reply, static_cast<std::size_t>(length) + 1, MSG_NOSIGNAL) >= 0)
            ++s.tally.answered;
        else
            send_error = errno;
    }
    // After the reply, which must not wait on standard error. A failed read
    // is what went wrong, and its reason is the one shown: the send after it
    // fails because of it (a reset, then "Broken pipe"), and a reply to no
    // request is no failed reply.
    if (received < 0) {
        ++s.tally.failed_reads;
        report_counted(s, EXCHANGE, read_error);
    } else if (send_error != 0) {
        ++s.tally.failed_replies;
        report_counted(s, EXCHANGE, send_error);
    }
    if (length < 0) {
        ++s.tally.timeless;
        // Without a reason, the clock is past the years a tm holds.
        report_counted(s, TIMELESS, time_error != 0 ? time_error : EOVERFLOW);
    }
    close(connection);
}

// Begins the stop: the stop signal is no longer watched, and requests are
// answered for a pause. The server's own socket dies with it, so its queue
// is taken for the whole pause. A socket that lives on is taken in the first
// half only, so that each connection accepted has the other half at least
// for its request; later ones stay queued for the next server.
void begin_stop(Server& s) {
    FD_CLR(s.stop_signal, &s.watched.set);
    Instant now = monotonic_usec();
    Instant ends = later(now, PAUSE_USEC);
    s.stop = {true, ends, s.socket_lives_on ? later(now, PAUSE_USEC / 2) : ends};
    notify_stopping(s.manager);
}

// Ends the process by the SIGTERM it held back, as that signal would have,
// once it has said how many reports it held back.
[[noreturn]] void end_by_stop_signal(Server& s) {
    report_refused_calls(s);
    report_held_back(s, 0, true);
    sigset_t term = just_sigterm();
    sigprocmask(SIG_UNBLOCK, &term, nullptr); // the pending SIGTERM ends it here
    raise(SIGTERM);
    // Should the signal not end it after all (ignored by a later change, say),
    // the function still keeps its [[noreturn]].
    // cppcheck-suppress unreachableCode
    exit(EXIT_FAILURE);
}

// The clock, where a deadline needs it: under a service manager, at a stop,
// or while reports are held back. Otherwise the server reads none.
Instant clock_if_needed(const Server& s) {
    return managed(s.manager) || s.stop.begun || holding_reports(s.budgets) ? monotonic_usec() : 0;
}

// The listener is watched but while it is set aside, and at a stop once the
// queue closes.
void watch_listener(Server& s, Instant now) {
    if (s.listener_aside || (s.stop.begun && reached(s.stop.queue_closes, now)))
        FD_CLR(s.listener, &s.watched.set);
    else
        FD_SET(s.listener, &s.watched.set);
}

// The status line, in one datagram with the watchdog's beat: a line that
// cannot be sent whole would lose its last counts.
static_assert(STATUS_CAPACITY - 1 <= LONGEST_STATUS_TEXT);

// Tells the manager what it is owed at `now`: the status line, where it
// changed and a second has passed, and the watchdog's beat.
void tell_manager(Server& s, const char (&status)[STATUS_CAPACITY], Instant now) {
    bool owed = status_owed(s.told, status, now);
    notify_progress(s.manager, owed ? status : nullptr, now);
    if (owed)
        tell(s.told, status, now);
}

// Microseconds until the manager is owed word, given the status line as it
// is now; -1 when it is owed nothing.
long long until_owed(const Server& s, const char* status, Instant now) {
    if (!managed(s.manager))
        return -1;
    return shorter(until_status_owed(s.told, status, now), until_watchdog(s.manager, now));
}

// How long select may wait, in microseconds, or -1 for as long as it takes:
// until the listener may be tried again, the manager is owed word, a
// summary is due, or, at a stop, the queue closes or the pause ends (the
// summaries then come at the end); at a stop that holds no connection, not
// at all, for one look at what is queued.
long long wait_usec(const Server& s, const char* status, Instant now, bool last_look) {
    long long wait = s.listener_aside ? PAUSE_USEC : -1;
    if (!s.stop.begun)
        return shorter(shorter(wait, until_owed(s, status, now)), until_summaries(s.budgets, now));
    if (last_look)
        return 0;
    wait = shorter(wait, until(s.stop.ends, now));
    if (!reached(s.stop.queue_closes, now))
        wait = shorter(wait, until(s.stop.queue_closes, now));
    return wait;
}

// Walks what select reported ready, in ascending order: the listener takes a
// connection, the stop signal begins the stop, any other is served and
// watched no more. The order is part of the behaviour: the listener comes
// before every connection, so a shortage is met before this pass's clients
// are served, none of them is shed, and the places they free go to the
// next pass's accept.
void dispatch(Server& s, const fd_set& ready) {
    for (int fd = 0; fd <= s.watched.highest; ++fd) {
        if (!FD_ISSET(fd, &ready))
            continue;
        if (fd == s.listener) {
            take_connection(s, ready);
        } else if (fd == s.stop_signal) {
            begin_stop(s);
        } else {
            serve(s, fd);
            unwatch(s.watched, fd);
        }
    }
}

// The listener and the stop signal are watched first, below every
// connection.
void begin_watching(Server& s) {
    Watched& w = s.watched;
    FD_ZERO(&w.set);
    FD_SET(s.listener, &w.set);
    w.highest = s.listener;
    if (s.stop_signal >= 0) {
        FD_SET(s.stop_signal, &w.set);
        if (s.stop_signal > w.highest)
            w.highest = s.stop_signal;
    }
    w.first_connection = w.highest + 1;
    w.accepted = 0;
    clear_sources(w.sources);
}

} // namespace

int main() {
    // With no /dev/null for them there would be nowhere safe to report.
    if (fill_standard_descriptors() < 0)
        exit(EXIT_FAILURE);
    // A report to a standard error whose reader has gone fails; it must not
    // end the server.
    signal(SIGPIPE, SIG_IGN);
    Server s;
    // First, so that every report, from the first on, never waits.
    s.log = open_log();
    if (int reason = forbid_new_privileges(); reason != 0)
        fail(s.log, PRIVILEGES_FAILED, reason);
    open_listener(s);
    s.stop_signal = open_stop_signal();
    s.reserve = open_reserve();
    if (s.reserve < 0)
        fail(s.log, LISTEN_FAILED, errno);
    s.manager = find_manager();
    if (int reason = no_room_to_serve(); reason != 0)
        fail(s.log, LISTEN_FAILED, reason);
    open_zone(s);
    // What root gave it is open or read now: the socket, the reserve, the
    // zone.
    if (int reason = give_up_root(); reason != 0)
        fail(s.log, PRIVILEGES_FAILED, reason);

    begin_watching(s);
    // The status line is written only for a manager to read.
    char status[STATUS_CAPACITY] = "";
    if (managed(s.manager)) {
        describe(s.tally, status);
        s.told = told_at_start(status, monotonic_usec());
    }
    // Where no filter can be had, it serves all the same, and says so.
    if (int reason = confine_calls(); reason != 0)
        report(s.log, FILTER_REFUSED, reason);
    notify_ready(s.manager);

    for (;;) {
        Instant now = clock_if_needed(s);
        if (s.stop.begun && reached(s.stop.ends, now))
            end_by_stop_signal(s);
        report_refused_calls(s);
        report_held_back(s, now, false);
        watch_listener(s, now);
        if (managed(s.manager) && !s.stop.begun) {
            describe(s.tally, status);
            tell_manager(s, status, now);
        }
        bool last_look = s.stop.begun && !holding(s.watched);
        long long usec = wait_usec(s, status, now, last_look);
        timeval timeout = as_timeval(usec >= 0 ? usec : 0);
        fd_set ready = s.watched.set;
        int count =
            select(s.watched.highest + 1, &ready, nullptr, nullptr, usec >= 0 ? &timeout : nullptr);
        if (count < 0) {
            switch (classify_wait_error(errno)) {
            case WaitFailure::retry:
                continue;
            case WaitFailure::pause:
                pause_briefly();
                continue;
            case WaitFailure::fatal:
                fail(s.log, WAIT_FAILED, errno);
            }
        }
        // Set aside for one wait; at a stop it stays aside.
        if (!s.stop.begun)
            s.listener_aside = false;
        if (count == 0 && last_look)
            end_by_stop_signal(s);
        dispatch(s, ready);
    }
}
