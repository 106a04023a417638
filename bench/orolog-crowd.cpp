// orolog-crowd: a crowd of peers from three sources at once, to see whether
// the orologd on this machine makes room fairly when it is full.
//   - a flood from 127.0.0.2, or from many addresses of one IPv6 network:
//     idle connections opened as fast as one process can, none of them ever
//     sending; it counts those the server closed.
//     When its time is up it stops, and once the others are done it asks
//     for the time itself: accept takes the queue in order, so when that is
//     answered the server has taken in every connection the flood had under
//     way, and the count is whole ("flood_settled": 1);
//   - 4 clients from 127.0.0.3, each asking for the time in a loop, first
//     for a baseline with no flood, then while the flood runs;
//   - 5 late clients from 127.0.0.4, which come once the flood has filled
//     the server, each idle for 1 s before it asks.
// A server that sheds the connections of the source holding the most places
// sheds the flood's alone: the late clients are answered, and what the
// server counts as shed is what the flood saw closed.
//   orolog-crowd [--baseline S] [--flood S] [--late-after S] [--server ADDRESS]
//                [--flood-from ADDRESS|NETWORK/LENGTH] [--clients-from ADDRESS]
//                [--late-from ADDRESS]
// The server is on 127.0.0.1 unless told; the sources, addresses of this
// host's own, are of the server's family, IPv4 or IPv6 (with a dual-stack
// server, sources in /64s that differ only in their last bytes show whether
// it tells such hosts apart). The flood from an IPv6 network, its LENGTH 64
// to 127 (fd00:0:0:1::/64), comes from a different address of it for each
// connection, the host part counting up from 1, as one IPv6 host can: each
// is bound with IP_FREEBIND, since this host has none of them as its own,
// and the network must be routed to this host as local (`ip -6 route add
// local fd00:0:0:1::/64 dev lo`) for the replies to come back.
// It prints one line of JSON with its figures and exits 0 whatever they are:
// non-zero only when it cannot run. It ends by itself within its durations,
// the request time-out twice and a few seconds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "address.h"
#include "clock.h"
#include "protocol.h"
#include "reply_check.h"

namespace {

constexpr int CLIENTS = 4;
constexpr int LATE = 5;
constexpr long long LATE_IDLE_USEC = 1000000;
// A request that has no whole reply by then has failed. A connection attempt
// that a full accept queue drops is tried again by the kernel after 1 and
// 3 s: the time-out lets it in on the third try.
constexpr long long REQUEST_USEC = 8000000;

// The flood's connection attempts at once, and in all.
constexpr int IN_FLIGHT = 256;
constexpr long FLOOD_MOST = 2000000;
// Once it stops opening, the flood watches what it holds until the others
// are done (their last requests and a moment at most, from the late
// clients' coming), asks itself, and then watches until the server has
// closed nothing for QUIET_USEC, so that every closing the server made of
// its connections is seen (QUIET_MOST_USEC at most).
constexpr long long OTHERS_MOST_USEC = REQUEST_USEC + LATE_IDLE_USEC + 2000000;
constexpr long long QUIET_USEC = 300000;
constexpr long long QUIET_MOST_USEC = 2000000;
constexpr long long SETTLE_MOST_USEC = OTHERS_MOST_USEC + REQUEST_USEC + QUIET_MOST_USEC;

struct Options {
    double baseline = 1;   // the clients ask alone
    double flood = 3;      // ... and then with the flood
    double late_after = 1; // the late clients come this long into the flood
    const char* server = "127.0.0.1";
    const char* flood_from = "127.0.0.2";
    const char* clients_from = "127.0.0.3";
    const char* late_from = "127.0.0.4";
};

// What every peer of the run goes by: the addresses, their ports 0 but the
// server's.
struct Plan {
    Options options;
    SocketAddress server;
    SocketAddress flood_from; // a network's with its host part 0 ...
    int flood_host_bits;      // ... this long, or 0 for one address
    SocketAddress clients_from;
    SocketAddress late_from;
    Instant start;    // of the baseline
    int clients_done; // readable once every client is done, for the flood
};

// What each child tells the parent, through one pipe: a write within
// PIPE_BUF is never mixed with another.
enum class Kind { client, flood, late };
struct Figures {
    Kind kind;
    long requests[2]; // a client's, before the flood and during it
    long failures[2];
    long long took_usec[2]; // from the phase's start to the end of its last request
    long opened;            // the flood's connections established ...
    long closed;            // ... of which the server closed these
    long failed;            // attempts that failed
    long long flood_usec;
    bool answered; // a late client's, or the flood's own last request
};

// A non-blocking socket bound to `from`, its port chosen at connect, and a
// connection begun to the server; -1 with errno when it fails at once. An
// address that is not this host's own is bound only `free`.
int begin_connect(const Plan& plan, const SocketAddress& from, bool free = false) {
    int fd = socket(plan.server.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if ((free && setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on) < 0) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&from.address), from.length) < 0 ||
        (connect(fd, reinterpret_cast<const sockaddr*>(&plan.server.address), plan.server.length) <
             0 &&
         errno != EINPROGRESS)) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Waits for the events `p` asks for until `deadline`; false when it ran out.
bool wait_for(pollfd p, Instant deadline) {
    for (;;) {
        long long left = until(deadline, monotonic_usec());
        int ready = poll(&p, 1, static_cast<int>((left + 999) / 1000));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// One request from `from`: connect, stay idle for `idle_usec`, send the
// request, read the reply to its end. True when it is one valid reply, all
// within REQUEST_USEC of the start (and the idle time).
bool ask(const Plan& plan, const SocketAddress& from, long long idle_usec, bool free = false) {
    Instant deadline = later(monotonic_usec(), REQUEST_USEC + idle_usec);
    int fd = begin_connect(plan, from, free);
    if (fd < 0)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    bool ok = wait_for({fd, POLLOUT, 0}, deadline) &&
              getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    if (ok && idle_usec > 0) {
        timespec idle = {static_cast<time_t>(idle_usec / 1000000), (idle_usec % 1000000) * 1000};
        while (nanosleep(&idle, &idle) < 0 && errno == EINTR) {
        }
    }
    ok = ok && send(fd, REQUEST_COMMAND, sizeof REQUEST_COMMAND, MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(sizeof REQUEST_COMMAND);
    char reply[64];
    std::size_t got = 0;
    bool ended = false;
    while (ok && !ended && wait_for({fd, POLLIN, 0}, deadline)) {
        ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        ok = n >= 0 && got + static_cast<std::size_t>(n) < sizeof reply;
        ended = n == 0;
        got += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    close(fd);
    return ok && ended && is_valid_reply(reply, got);
}

// A client: asks in a loop for the baseline, then for the flood's time.
Figures run_client(const Plan& plan) {
    const Options& o = plan.options;
    Figures f = {};
    f.kind = Kind::client;
    Instant phase_start[2] = {plan.start,
                              later(plan.start, static_cast<long long>(o.baseline * 1e6))};
    Instant phase_end[2] = {phase_start[1],
                            later(phase_start[1], static_cast<long long>(o.flood * 1e6))};
    for (int phase = 0; phase < 2; ++phase) {
        while (!reached(phase_end[phase], monotonic_usec())) {
            ++f.requests[phase];
            if (!ask(plan, plan.clients_from, 0))
                ++f.failures[phase];
        }
        f.took_usec[phase] = static_cast<long long>(monotonic_usec() - phase_start[phase]);
    }
    return f;
}

// A late client: comes into the full server, idle for a second, then asks.
Figures run_late(const Plan& plan) {
    const Options& o = plan.options;
    Figures f = {};
    f.kind = Kind::late;
    Instant comes = later(plan.start, static_cast<long long>((o.baseline + o.late_after) * 1e6));
    for (Instant now = monotonic_usec(); !reached(comes, now); now = monotonic_usec()) {
        long long left = until(comes, now);
        timespec wait = {static_cast<time_t>(left / 1000000), (left % 1000000) * 1000};
        nanosleep(&wait, nullptr);
    }
    f.answered = ask(plan, plan.late_from, LATE_IDLE_USEC);
    return f;
}

// The flood's view of one descriptor.
enum class State : unsigned char { none, connecting, connected };

struct Flood {
    int epoll;
    State* state; // by descriptor
    int limit;    // descriptors the process may have
    int connecting;
    long attempts;
    std::uint64_t host; // the last host part taken, from a network
    Figures f;
};

// Where the flood's next connection comes from: its one address, or the
// next of its network's, the host part in the last 8 bytes.
SocketAddress next_source(Flood& fl, const Plan& plan) {
    SocketAddress from = plan.flood_from;
    if (plan.flood_host_bits == 0)
        return from;
    ++fl.host;
    std::uint64_t mask = plan.flood_host_bits == 64
                             ? ~std::uint64_t{0}
                             : (std::uint64_t{1} << plan.flood_host_bits) - 1;
    unsigned char* bytes = reinterpret_cast<sockaddr_in6&>(from.address).sin6_addr.s6_addr;
    for (int i = 0; i < 8; ++i)
        bytes[15 - i] = static_cast<unsigned char>(bytes[15 - i] | ((fl.host & mask) >> (8 * i)));
    return from;
}

void drop(Flood& fl, int fd) {
    if (fl.state[fd] == State::connecting)
        --fl.connecting;
    fl.state[fd] = State::none;
    close(fd); // leaves the epoll set with it
}

// One connection more, when there is room; false when there is none now.
bool open_one(Flood& fl, const Plan& plan) {
    int fd = begin_connect(plan, next_source(fl, plan), plan.flood_host_bits > 0);
    if (fd < 0) {
        ++fl.f.failed;
        return false;
    }
    ++fl.attempts;
    epoll_event e = {};
    e.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    e.data.fd = fd;
    if (fd >= fl.limit || epoll_ctl(fl.epoll, EPOLL_CTL_ADD, fd, &e) < 0) {
        close(fd);
        return false;
    }
    fl.state[fd] = State::connecting;
    ++fl.connecting;
    return true;
}

// What one descriptor's events say: a connection established, or ended by
// the server (an end of file or a reset), or an attempt that failed.
void take_event(Flood& fl, const epoll_event& e) {
    int fd = e.data.fd;
    if (fl.state[fd] == State::connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            ++fl.f.failed;
            drop(fl, fd);
            return;
        }
        if ((e.events & EPOLLOUT) == 0)
            return;
        --fl.connecting;
        fl.state[fd] = State::connected;
        ++fl.f.opened;
        epoll_event only_end = {};
        only_end.events = EPOLLIN | EPOLLRDHUP;
        only_end.data.fd = fd;
        epoll_ctl(fl.epoll, EPOLL_CTL_MOD, fd, &only_end);
    }
    if (fl.state[fd] == State::connected &&
        (e.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        ++fl.f.closed;
        drop(fl, fd);
    }
}

// Waits up to `usec` for events and takes them; how many came.
int take_events(Flood& fl, long long usec) {
    epoll_event events[512];
    int n = epoll_wait(fl.epoll, events, 512, static_cast<int>((usec + 999) / 1000));
    for (int i = 0; i < n; ++i)
        take_event(fl, events[i]);
    return n;
}

// Gives up the attempts that the server has not answered: none of them is
// queued there, and no later answer can make one of them a connection. The
// others are connections the flood has not looked at yet, which may be
// queued or held, or closed already: their events are taken later.
void give_up_unanswered(Flood& fl) {
    for (int fd = 0; fd < fl.limit; ++fd) {
        if (fl.state[fd] != State::connecting)
            continue;
        tcp_info info = {};
        socklen_t length = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
            info.tcpi_state == TCP_SYN_SENT)
            drop(fl, fd);
    }
}

// Watches what the flood holds until `others_done` is readable, then asks
// from an address of the flood's own: accept takes its queue in order, so once
// that is answered the server has taken in every connection of the flood's
// queued before it, closing one of the flood's for each, and has nothing
// more to accept. Then until the server has been quiet for a while, so that
// every closing is seen. Settled (`answered`) when all of that came in time.
void settle(Flood& fl, const Plan& plan) {
    Instant now = monotonic_usec();
    Instant others_end =
        later(now, static_cast<long long>(plan.options.late_after * 1e6) + OTHERS_MOST_USEC);
    pollfd others = {plan.clients_done, POLLIN, 0};
    bool alone = false;
    while (!alone && !reached(others_end, now)) {
        take_events(fl, QUIET_USEC / 10);
        now = monotonic_usec();
        alone = poll(&others, 1, 0) == 1;
    }
    bool answered = alone && ask(plan, next_source(fl, plan), 0, plan.flood_host_bits > 0);
    now = monotonic_usec();
    Instant ends = later(now, QUIET_MOST_USEC);
    Instant last_change = now;
    bool quiet = false;
    while (!quiet && !reached(ends, now)) {
        long seen = fl.f.opened + fl.f.closed + fl.f.failed;
        take_events(fl, QUIET_USEC / 10);
        now = monotonic_usec();
        if (fl.f.opened + fl.f.closed + fl.f.failed != seen)
            last_change = now;
        quiet = fl.connecting == 0 && reached(later(last_change, QUIET_USEC), now);
    }
    fl.f.answered = answered && quiet;
}

// The flood: opens connections until its time is up, then stops opening,
// gives up the attempts the server has not answered, and settles.
Figures run_flood(const Plan& plan) {
    const Options& o = plan.options;
    Flood fl = {};
    fl.f.kind = Kind::flood;
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    getrlimit(RLIMIT_NOFILE, &files);
    fl.limit = files.rlim_cur > 1000000 ? 1000000 : static_cast<int>(files.rlim_cur);
    fl.state = static_cast<State*>(calloc(static_cast<std::size_t>(fl.limit), sizeof(State)));
    fl.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (fl.state == nullptr || fl.epoll < 0) {
        perror("orolog-crowd: flood");
        exit(1);
    }

    Instant begins = later(plan.start, static_cast<long long>(o.baseline * 1e6));
    Instant ends = later(begins, static_cast<long long>(o.flood * 1e6));
    while (!reached(begins, monotonic_usec()))
        take_events(fl, until(begins, monotonic_usec()));
    for (Instant now = begins; !reached(ends, now); now = monotonic_usec()) {
        while (fl.connecting < IN_FLIGHT && fl.attempts < FLOOD_MOST && open_one(fl, plan)) {
        }
        take_events(fl, fl.connecting < IN_FLIGHT ? 1000 : until(ends, now));
    }
    fl.f.flood_usec = static_cast<long long>(monotonic_usec() - begins);
    give_up_unanswered(fl);
    settle(fl, plan);
    return fl.f; // its connections close as it exits
}

bool seconds(const char* text, double& value) {
    char* end = nullptr;
    errno = 0;
    value = strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && value >= 0 && value <= 600;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            return false;
        const char* name = argv[i];
        const char* value = argv[i + 1];
        bool ok = strcmp(name, "--baseline") == 0       ? seconds(value, o.baseline)
                  : strcmp(name, "--flood") == 0        ? seconds(value, o.flood)
                  : strcmp(name, "--late-after") == 0   ? seconds(value, o.late_after)
                  : strcmp(name, "--server") == 0       ? (o.server = value, true)
                  : strcmp(name, "--flood-from") == 0   ? (o.flood_from = value, true)
                  : strcmp(name, "--clients-from") == 0 ? (o.clients_from = value, true)
                  : strcmp(name, "--late-from") == 0    ? (o.late_from = value, true)
                                                        : false;
        if (!ok)
            return false;
    }
    return o.baseline > 0 && o.flood > 0;
}

// The flood's network, an IPv6 one that leaves 1 to 64 bits to the host,
// its host part cleared; false when `text` is none.
bool flood_network(const char* text, Plan& plan) {
    const char* slash = strchr(text, '/');
    char address[INET6_ADDRSTRLEN];
    std::size_t length = static_cast<std::size_t>(slash - text);
    char* end = nullptr;
    long bits = strtol(slash + 1, &end, 10);
    if (length >= sizeof address || end == slash + 1 || *end != '\0' || bits < 64 || bits > 127)
        return false;
    memcpy(address, text, length);
    address[length] = '\0';
    plan.flood_from = socket_address(address, 0);
    plan.flood_host_bits = 128 - static_cast<int>(bits);
    if (plan.flood_from.address.ss_family != AF_INET6)
        return false;
    unsigned char* bytes =
        reinterpret_cast<sockaddr_in6&>(plan.flood_from.address).sin6_addr.s6_addr;
    for (int bit = 0; bit < plan.flood_host_bits; ++bit)
        bytes[15 - bit / 8] = static_cast<unsigned char>(bytes[15 - bit / 8] & ~(1U << (bit % 8)));
    return true;
}

// The addresses of the options, or false when one is not an address or not
// of the server's family.
bool plan_addresses(const Options& o, Plan& plan) {
    plan.server = socket_address(o.server, SERVICE_PORT);
    if (strchr(o.flood_from, '/') == nullptr)
        plan.flood_from = socket_address(o.flood_from, 0);
    else if (!flood_network(o.flood_from, plan))
        return false;
    plan.clients_from = socket_address(o.clients_from, 0);
    plan.late_from = socket_address(o.late_from, 0);
    for (const SocketAddress* a :
         {&plan.server, &plan.flood_from, &plan.clients_from, &plan.late_from})
        if (a->length == 0 || a->address.ss_family != plan.server.address.ss_family)
            return false;
    return true;
}

// Starts `run` in a child that writes its figures to `out`; its pid.
template <class Run> pid_t start_child(int out, Run run) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    Figures f = run();
    exit(write(out, &f, sizeof f) == static_cast<ssize_t>(sizeof f) ? 0 : 1);
}

double per_second(long count, long long usec) {
    return usec > 0 ? static_cast<double>(count) * 1e6 / static_cast<double>(usec) : 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    Plan plan = {};
    if (!parse(argc, argv, o) || !plan_addresses(o, plan)) {
        fputs("usage: orolog-crowd [--baseline S] [--flood S] [--late-after S] [--server ADDRESS]\n"
              "                    [--flood-from ADDRESS|NETWORK/LENGTH] [--clients-from ADDRESS]\n"
              "                    [--late-from ADDRESS]\n"
              "  the addresses IPv4 or IPv6, the sources of the server's family; a flood\n"
              "  from an IPv6 NETWORK, LENGTH 64 to 127, takes an address of it for each\n"
              "  connection, the network routed here as local\n",
              stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int results[2];
    int done[2]; // a byte once the clients are done, for the flood
    if (pipe2(results, O_CLOEXEC) < 0 || pipe2(done, O_CLOEXEC) < 0) {
        perror("orolog-crowd: pipe");
        return 1;
    }
    static_assert(sizeof(Figures) <= PIPE_BUF);
    // A moment for every child to be running before the baseline begins.
    plan.options = o;
    plan.start = later(monotonic_usec(), 100000);
    plan.clients_done = done[0];
    constexpr int CHILDREN = CLIENTS + LATE + 1;
    pid_t children[CHILDREN];
    int started = 0;
    children[started++] = start_child(results[1], [&] { return run_flood(plan); });
    for (int i = 0; i < CLIENTS; ++i)
        children[started++] = start_child(results[1], [&] { return run_client(plan); });
    for (int i = 0; i < LATE; ++i)
        children[started++] = start_child(results[1], [&] { return run_late(plan); });
    close(results[1]);
    for (int i = 0; i < started; ++i)
        if (children[i] < 0) {
            perror("orolog-crowd: fork");
            return 1;
        }

    Figures flood = {};
    long requests[2] = {};
    long failures[2] = {};
    double rate[2] = {}; // the clients' rates add up; each took its own time
    long late_answered = 0;
    int heard = 0;
    int others = 0;
    Instant deadline =
        later(plan.start, static_cast<long long>((o.baseline + o.flood + o.late_after) * 1e6) +
                              SETTLE_MOST_USEC + 2000000);
    while (heard < CHILDREN && wait_for({results[0], POLLIN, 0}, deadline)) {
        Figures f;
        if (read(results[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f))
            break;
        ++heard;
        if (f.kind == Kind::flood) {
            flood = f;
            continue;
        }
        if (f.kind == Kind::late)
            late_answered += f.answered ? 1 : 0;
        for (int phase = 0; phase < 2 && f.kind == Kind::client; ++phase) {
            requests[phase] += f.requests[phase];
            failures[phase] += f.failures[phase];
            rate[phase] += per_second(f.requests[phase], f.took_usec[phase]);
        }
        // The flood may stop watching what it holds.
        if (++others == CLIENTS + LATE && write(done[1], "", 1) != 1)
            break;
    }
    for (int i = 0; i < started; ++i) {
        if (heard < CHILDREN)
            kill(children[i], SIGKILL);
        waitpid(children[i], nullptr, 0);
    }
    if (heard < CHILDREN) {
        fprintf(stderr, "orolog-crowd: %d of %d peers did not finish in time\n", CHILDREN - heard,
                CHILDREN);
        return 1;
    }
    printf("{\"flood_opened\":%ld,\"flood_closed\":%ld,\"flood_failed\":%ld,\"flood_rate\":%.0f,"
           "\"clients_before_requests\":%ld,\"clients_before_failures\":%ld,"
           "\"clients_before_rate\":%.1f,\"clients_during_requests\":%ld,"
           "\"clients_during_failures\":%ld,\"clients_during_rate\":%.1f,"
           "\"late_answered\":%ld,\"late_of\":%d,\"flood_settled\":%d}\n",
           flood.opened, flood.closed, flood.failed, per_second(flood.opened, flood.flood_usec),
           requests[0], failures[0], rate[0], requests[1], failures[1], rate[1], late_answered,
           LATE, flood.answered ? 1 : 0);
    return 0;
}
