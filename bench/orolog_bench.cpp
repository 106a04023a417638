// orolog-bench: a load generator for orologd. Each client loops: connect,
// send the request, read to end of file, close, and checks every reply.
//
// A run that ends at -d stops starting requests then, and waits (up to
// --timeout) for those in flight, so that every request it began is counted
// as ok, bad or an error.
//
// A client costs the generator about as many system calls as it costs the
// server, so a single blocking client per thread would measure the
// generator. Instead a few threads each drive many non-blocking sockets on
// an epoll set of their own; with the server on one thread, that leaves it
// the bottleneck.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock.h"
#include "descriptors.h"
#include "histogram.h"
#include "options.h"
#include "protocol.h"
#include "reply_check.h"

namespace {

using bench::Options;
using Clock = std::chrono::steady_clock;

constexpr int ERRNO_KINDS = 134;       // errno values Linux defines, and one for the rest
constexpr std::size_t READ_LIMIT = 64; // a longer reply is bad anyway

const char USAGE[] = R"(usage: orolog-bench [options]
Load generator for orologd: each client connects, sends "REQ" and its NUL,
reads the reply to end of file, closes, and starts again. Every reply is
checked (at most 9 bytes, H:M:S without zero-fill, fields in range, a NUL).

  -h HOST       server address, IPv4 or IPv6 (default 127.0.0.1)
  -p PORT       server port (default 4243)
  -c CONNS      concurrent clients (default 1)
  -d SECONDS    start requests for this long (default 5), then wait for
                those in flight and count them too
  -n REQUESTS   run until this many requests are done instead of -d
  -i IDLE       open this many connections first and hold them, idle,
                for the whole run; report how many the server closed
  -t THREADS    threads driving the clients, no more than the CPUs it may
                run on (default min(CONNS, 4, CPUs))
  --timeout S   give up on one request after S seconds (default 10; to
                the microsecond)
  --raw         send no request: half-close at once and read the reply
  --json        print one line of JSON instead of the report
  --help        this text
  --version     the version, and nothing else

Each connection, idle ones too, needs a descriptor and a local port: the
soft descriptor limit is raised to the hard one, and a run that would still
not fit is refused. A client whose socket or connect fails waits 20 ms
before it tries again.

Each request ends ok (a well-formed reply), malformed (bytes came, and
were wrong), closed without a reply (not a byte came: a server short of
descriptors closes connections so), or in an error (the socket, connect,
send or receive failed, or --timeout ran out). The JSON counts the
malformed and the closed together as bad, and the closed apart as
unanswered. The rate is of the ok replies that ended within the run (-d's
window, or until the last of -n).

Each thread is busy while it is not waiting in epoll_wait for its sockets;
the report gives the threads' mean share of the run, and at 95% or more
says that the bench, not the server, was the bound: more threads (-t), or
CPUs, would have asked more of the server.

Latency is measured from connect to end of file; percentiles are by nearest
rank, within 1/32 (about 3%). Connection attempts that a full accept queue
drops are retried by the kernel after about 1 s: they show as requests over
1 s, in p99.9 and in max.

Exit status: 0 when at least one request succeeded and no reply was
malformed: closes without a reply and errors are counted and reported, and
leave it 0; 1 when no request succeeded, any reply was malformed, the
report or this help could not be written, or the run could not be set up;
2 when the options were refused, or ask for more connections than the
process can hold.
)";

[[noreturn]] void usage_error(const char* why) {
    fprintf(stderr, "orolog-bench: %s (try --help)\n", why);
    exit(2);
}

// Writes the help, or the version, and ends.
[[noreturn]] void write_and_exit(bool version) {
    fputs(version ? "orolog-bench " OROLOG_VERSION "\n" : USAGE, stdout);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "orolog-bench: %s could not be written: %s\n",
                version ? "the version" : "the help", strerror(errno));
        exit(1);
    }
    exit(0);
}

// How many CPUs this process may run on, as its affinity says (taskset,
// a service's CPUAffinity), not how many the machine has.
int cpus_given() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        return CPU_COUNT(&cpus);
    long online = sysconf(_SC_NPROCESSORS_ONLN); // more than cpu_set_t holds
    return online > 0 ? static_cast<int>(std::min(online, 256L)) : 1;
}

Options parse(int argc, char** argv) {
    bench::Parsed p = bench::parse_options(argc, argv, cpus_given());
    if (!p.error.empty())
        usage_error(p.error.c_str());
    if (p.options.help || p.options.version)
        write_and_exit(p.options.version);
    return p.options;
}

struct Counts {
    std::uint64_t ok = 0;
    std::uint64_t bad = 0;
    std::uint64_t unanswered = 0; // bad ones that were a close without a byte
    std::uint64_t errors = 0;
    std::uint64_t late_replies = 0; // ok and bad ones that ended past the -d deadline
    std::uint64_t ok_in_window = 0; // ok ones that ended before it, which the rate is of
    std::array<std::uint64_t, ERRNO_KINDS + 1> by_errno{};
    Histogram latency; // microseconds, of ok and bad replies

    void merge(const Counts& o) {
        ok += o.ok;
        bad += o.bad;
        unanswered += o.unanswered;
        errors += o.errors;
        late_replies += o.late_replies;
        ok_in_window += o.ok_in_window;
        for (std::size_t i = 0; i < by_errno.size(); ++i)
            by_errno[i] += o.by_errno[i];
        latency.merge(o.latency);
    }
};

// What every thread shares: the target, the end of the run, and progress.
//
// A run is by count (-n) or by duration (-d), and by_count() is where the
// two part. -d's window is [began, deadline): no request starts at the
// deadline, and a reply that ends at it is past it, as the rate is of the
// replies within the window over its length.
struct Run {
    explicit Run(const Options& o) : options(&o), tickets(o.requests) {}

    const Options* options;
    Clock::time_point began;
    Clock::time_point deadline;     // never, by count
    std::atomic<long long> tickets; // requests left to start, by count
    std::atomic<std::uint64_t> done{0};

    bool by_count() const { return options->requests > 0; }

    void begin(Clock::time_point now) {
        began = now;
        deadline = by_count() ? Clock::time_point::max()
                              : now + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options->seconds));
    }

    bool past_deadline(Clock::time_point t) const { return t >= deadline; }

    // Whether another request may start at `now`, taking its ticket.
    bool take_request(Clock::time_point now) {
        return by_count() ? tickets.fetch_sub(1, std::memory_order_relaxed) > 0
                          : !past_deadline(now);
    }
};

struct Client {
    int fd = -1;
    bool connected = false;
    bool waiting = false; // after a failure, for the next sweep to try again
    Clock::time_point started;
    std::size_t got = 0;
    char reply[READ_LIMIT];
};

constexpr auto SWEEP = std::chrono::milliseconds(20);

class Worker {
  public:
    Worker(Run* run, int clients) : run_(run), clients_(static_cast<std::size_t>(clients)) {}
    Worker(Worker&& o) noexcept
        : run_(o.run_), clients_(std::move(o.clients_)), counts_(o.counts_), busy_(o.busy_),
          epoll_(std::exchange(o.epoll_, -1)) {}
    ~Worker() {
        if (epoll_ >= 0)
            close(epoll_);
    }

    // Makes the worker's epoll set, before its thread starts, so that a run
    // that cannot have one is refused as a whole; false with errno set.
    bool open() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        return epoll_ >= 0;
    }

    void operator()() {
        auto began = Clock::now();
        Clock::duration waited{0}; // in epoll_wait
        // Clients with a request in flight, or waiting to try again.
        int active = 0;
        for (auto& c : clients_)
            if (start(c))
                ++active;
        std::array<epoll_event, 256> events;
        auto next_sweep = Clock::now();
        // Past the deadline no request starts, and the loop ends when the
        // last one in flight has ended or timed out.
        while (active > 0) {
            auto waiting = Clock::now();
            int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(SWEEP.count()));
            waited += Clock::now() - waiting;
            for (int i = 0; i < n; ++i) {
                Client& c = *static_cast<Client*>(events[static_cast<std::size_t>(i)].data.ptr);
                // A request that ended makes way for the client's next; one
                // that failed leaves the client waiting for the sweep.
                if (!advance(c) && !c.waiting && !start(c))
                    --active;
            }
            auto now = Clock::now();
            if (now >= next_sweep) {
                active -= sweep(now);
                next_sweep = now + SWEEP;
            }
        }
        for (auto& c : clients_)
            if (c.fd >= 0)
                close(c.fd);
        auto span = Clock::now() - began;
        busy_ = span.count() > 0 ? 1 - std::chrono::duration<double>(waited).count() /
                                           std::chrono::duration<double>(span).count()
                                 : 0;
    }

    const Counts& counts() const { return counts_; }
    // The share of its run the thread was not waiting in epoll_wait.
    double busy() const { return busy_; }

  private:
    // Starts the client's next request; true when the client goes on (with a
    // request in flight, or waiting to try again after a failed socket or
    // connect), false when the run has none left for it.
    bool start(Client& c) {
        auto now = Clock::now();
        if (!run_->take_request(now))
            return false;
        c.started = now;
        c.got = 0;
        c.connected = false;
        epoll_event e = {};
        e.events = EPOLLIN | EPOLLOUT | EPOLLET;
        e.data.ptr = &c;
        const SocketAddress& to = run_->options->target;
        c.fd = socket(to.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        bool in_flight =
            c.fd >= 0 &&
            (connect(c.fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0 ||
             errno == EINPROGRESS) &&
            epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &e) == 0;
        if (!in_flight)
            fail(c, errno);
        return true;
    }

    // Moves a request on after an event; false once it is over.
    bool advance(Client& c) {
        if (!c.connected) {
            int err = 0;
            socklen_t length = sizeof err;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &length);
            if (err != 0)
                return fail(c, err);
            c.connected = true;
            bool sent = run_->options->raw
                            ? shutdown(c.fd, SHUT_WR) == 0
                            : send(c.fd, REQUEST_COMMAND, sizeof REQUEST_COMMAND, MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(sizeof REQUEST_COMMAND);
            if (!sent)
                return fail(c, errno);
        }
        for (;;) {
            char* into = c.reply + c.got;
            std::size_t room = sizeof c.reply - c.got;
            char overflow[64];
            if (room == 0) {
                into = overflow;
                room = sizeof overflow;
            }
            ssize_t n = recv(c.fd, into, room, 0);
            if (n > 0) {
                c.got = std::min(sizeof c.reply, c.got + static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EAGAIN)
                return true;
            if (n < 0)
                return fail(c, errno);
            finish(c);
            return false;
        }
    }

    void finish(Client& c) {
        auto now = Clock::now();
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - c.started);
        counts_.latency.record(static_cast<std::uint64_t>(micros.count()));
        bool late = run_->past_deadline(now);
        counts_.late_replies += late;
        if (is_valid_reply(c.reply, c.got)) {
            ++counts_.ok;
            counts_.ok_in_window += !late;
        } else {
            ++counts_.bad;
            counts_.unanswered += c.got == 0;
        }
        close(c.fd);
        c.fd = -1;
        run_->done.fetch_add(1, std::memory_order_relaxed);
    }

    // Counts the error; the client then waits for the next sweep, so that a
    // socket or connect that fails at once (EMFILE, EADDRNOTAVAIL, a refused
    // connection) is not tried again in a tight loop.
    bool fail(Client& c, int err) {
        ++counts_.errors;
        ++counts_.by_errno[static_cast<std::size_t>(std::clamp(err, 0, ERRNO_KINDS))];
        if (c.fd >= 0)
            close(c.fd);
        c.fd = -1;
        c.waiting = true;
        run_->done.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    // Starts again the clients that were waiting, and gives up on requests
    // past the time-out (those wait for the next sweep); returns how many
    // clients the run has no more requests for.
    int sweep(Clock::time_point now) {
        auto limit = std::chrono::microseconds(run_->options->timeout_us);
        int ended = 0;
        for (auto& c : clients_) {
            if (c.waiting) {
                c.waiting = false;
                if (!start(c))
                    ++ended;
            } else if (c.fd >= 0 && now - c.started > limit) {
                fail(c, ETIMEDOUT);
            }
        }
        return ended;
    }

    Run* run_;
    std::vector<Client> clients_;
    Counts counts_;
    double busy_ = 0;
    int epoll_ = -1;
};

// A worker for each thread, the clients shared out as evenly as they go.
std::vector<Worker> share_clients(Run* run) {
    const Options& o = *run->options;
    std::vector<Worker> workers;
    workers.reserve(static_cast<std::size_t>(o.threads));
    for (int t = 0; t < o.threads; ++t)
        workers.emplace_back(run, o.connections / o.threads + (t < o.connections % o.threads));
    return workers;
}

struct Times {
    double seconds; // the run: -d's window, or until the last of -n
    double drain;   // after -d's deadline, waiting for those in flight
};

// The times of a run that ended at `ended`: one past its deadline is
// measured over its window, and the rest was the wait for those in flight.
Times measure(const Run& run, Clock::time_point ended) {
    using Seconds = std::chrono::duration<double>;
    if (!run.past_deadline(ended))
        return {Seconds(ended - run.began).count(), 0};
    return {Seconds(run.deadline - run.began).count(), Seconds(ended - run.deadline).count()};
}

// The requests done so far and their rate, on a terminal, for runs longer
// than a second; the line is cleared when the run is over.
class Progress {
  public:
    explicit Progress(const Run& run)
        : shown_(isatty(STDERR_FILENO) && (run.by_count() || run.options->seconds > 1)),
          thread_([this, &run] { show(run); }) {}
    ~Progress() { stop(); }

    void stop() {
        finished_ = true;
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void show(const Run& run) {
        bool written = false;
        while (!finished_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            double elapsed = std::chrono::duration<double>(Clock::now() - run.began).count();
            if (!shown_ || elapsed < 1 || finished_.load())
                continue;
            auto done = run.done.load(std::memory_order_relaxed);
            fprintf(stderr, "\r%7.1f s %12" PRIu64 " requests %10.0f/s", elapsed, done,
                    static_cast<double>(done) / elapsed);
            written = true;
        }
        if (written)
            fputs("\r\033[K", stderr);
    }

    const bool shown_;
    std::atomic<bool> finished_{false};
    std::thread thread_; // last, so that it starts once the rest is set
};

struct Outcome {
    Counts counts;
    Times times;
    bench::Busy busy;
};

// Opens the run's window and drives each worker on a thread of its own
// until the run has no request left for it.
Outcome run_workers(Run& run, std::vector<Worker>& workers) {
    run.begin(Clock::now());
    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    for (auto& w : workers)
        threads.emplace_back(std::ref(w));
    Progress progress(run);
    for (auto& t : threads)
        t.join();
    auto ended = Clock::now();
    progress.stop();

    Outcome outcome;
    std::vector<double> busy;
    for (const auto& w : workers) {
        outcome.counts.merge(w.counts());
        busy.push_back(w.busy());
    }
    outcome.times = measure(run, ended);
    outcome.busy = bench::busy_of(busy);
    return outcome;
}

// The idle connections, held open through the run, and what became of them.
struct Idle {
    std::vector<int> held;
    int failed = 0; // could not connect
    int closed = 0; // by the server, as seen at the end of the run
};

// The idle connections, opened one after another before the run, in small
// paced batches. A blocking connect gives up after the time-out.
Idle open_idle(const Run& run, int count) {
    Idle idle;
    timeval limit = as_timeval(run.options->timeout_us);
    const SocketAddress& to = run.options->target;
    for (int i = 0; i < count; ++i) {
        int fd = socket(to.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) < 0) {
            ++idle.failed;
            if (fd >= 0)
                close(fd);
            continue;
        }
        idle.held.push_back(fd);
        // A burst would overflow the server's accept queue, and each dropped
        // attempt costs a second; these are not what is measured.
        if (idle.held.size() % 8 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return idle;
}

// How many of the held connections the server has closed.
int count_closed(const std::vector<int>& held) {
    int closed = 0;
    for (int fd : held) {
        pollfd p = {fd, POLLIN, 0};
        closed += poll(&p, 1, 0) == 1;
    }
    return closed;
}

// Raises the soft descriptor limit to the hard one, and returns the soft
// limit then in force (0 when it cannot be read).
std::uint64_t raise_descriptor_limit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) < 0)
            getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// How many local ports connect may choose from, in this network namespace.
std::uint64_t local_ports() {
    char text[64] = "";
    FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
    if (f != nullptr) {
        if (fgets(text, sizeof text, f) == nullptr)
            text[0] = '\0';
        fclose(f);
    }
    std::uint64_t ports = bench::ports_in_range(text);
    return ports > 0 ? ports : 65536; // unknown: let connect say
}

std::string error_kinds(const Counts& c, bool json) {
    std::string s;
    for (std::size_t e = 0; e < c.by_errno.size(); ++e) {
        if (c.by_errno[e] == 0)
            continue;
        const char* name = e < ERRNO_KINDS ? strerrorname_np(static_cast<int>(e)) : nullptr;
        char item[96];
        if (json)
            snprintf(item, sizeof item, "%s\"%s\":%" PRIu64, s.empty() ? "" : ",",
                     name ? name : "other", c.by_errno[e]);
        else
            snprintf(item, sizeof item, " %s %" PRIu64, name ? name : "other", c.by_errno[e]);
        s += item;
    }
    return s;
}

// The non-empty buckets, [upper end in µs, count], for redrawing the whole
// distribution from a saved run.
std::string distribution(const Histogram& h) {
    std::string s;
    for (std::size_t i = 0; i < Histogram::BUCKETS; ++i) {
        if (h.count(i) == 0)
            continue;
        char item[64];
        snprintf(item, sizeof item, "%s[%" PRIu64 ",%" PRIu64 "]", s.empty() ? "" : ",",
                 std::min(Histogram::upper(i), h.max()), h.count(i));
        s += item;
    }
    return s;
}

// The bad replies that came and were wrong, as against the closes
// without a byte.
std::uint64_t malformed(const Counts& c) {
    return c.bad - c.unanswered;
}

// Every request begun, as each ends ok, bad or in an error.
std::uint64_t requests(const Counts& c) {
    return c.ok + c.bad + c.errors;
}

// Over the run's own window: the good replies that ended in it. A server
// that answers malformed, or closes at once, does no work worth a rate.
double rate(const Counts& c, Times t) {
    return t.seconds > 0 ? static_cast<double>(c.ok_in_window) / t.seconds : 0;
}

// Replies that took a second or more: the last band, exactly, so that the
// report's two counts of them agree.
std::uint64_t over_1s(const Histogram& h) {
    static_assert(Histogram::BAND_EDGES.back() == 1'000'000);
    return h.in_band(Histogram::BANDS - 1);
}

// The report as one line of JSON, for scripts and plots.
void report_json(const Options& o, const Counts& c, Times t, bench::Busy b, const Idle& idle) {
    const Histogram& h = c.latency;
    printf("{\"host\":\"%s\",\"port\":%u,\"connections\":%d,\"threads\":%d,\"raw\":%s,"
           "\"busy\":%.2f,\"bench_bound\":%s,\"seconds\":%.3f,\"drain_seconds\":%.3f,\"requests\":"
           "%" PRIu64 ",\"rate\":%.1f,\"ok\":%" PRIu64 ",\"bad\":%" PRIu64
           ",\"unanswered\":%" PRIu64 ",\"errors\":%" PRIu64 ",\"after_deadline\":%" PRIu64
           ",\"error_kinds\":{%s},"
           "\"latency_us\":{\"p50\":%" PRIu64 ",\"p90\":%" PRIu64 ",\"p99\":%" PRIu64
           ",\"p99.9\":%" PRIu64 ",\"max\":%" PRIu64 "},\"over_1s\":%" PRIu64
           ",\"idle\":{\"held\":%zu,\"failed\":%d,\"closed_by_server\":%d},"
           "\"distribution_us\":[%s]}\n",
           o.host.c_str(), o.port, o.connections, o.threads, o.raw ? "true" : "false",
           b.percent / 100.0, b.bench_bound ? "true" : "false", t.seconds, t.drain, requests(c),
           rate(c, t), c.ok, c.bad, c.unanswered, c.errors, c.late_replies,
           error_kinds(c, true).c_str(), h.percentile(Histogram::P50), h.percentile(Histogram::P90),
           h.percentile(Histogram::P99), h.percentile(Histogram::P99_9), h.max(), over_1s(h),
           idle.held.size(), idle.failed, idle.closed, distribution(h).c_str());
}

// `text` with blanks after it to `width` characters: printf's widths count
// bytes, and a "µ" is two of them in UTF-8.
std::string padded(const char* text, std::size_t width) {
    std::string s = text;
    std::size_t characters = 0;
    for (char byte : s)
        characters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80; // not a continuation
    if (characters < width)
        s.append(width - characters, ' ');
    return s;
}

// The report for a reader.
void report_text(const Options& o, const Counts& c, Times t, bench::Busy busy, const Idle& idle) {
    const Histogram& h = c.latency;
    bool v6 = o.target.address.ss_family == AF_INET6; // [::1]:4243, as IPv6 is written with a port
    printf("orolog-bench %s%s%s:%u: %d connections on %d threads%s, %.2f s\n", v6 ? "[" : "",
           o.host.c_str(), v6 ? "]" : "", o.port, o.connections, o.threads, o.raw ? ", raw" : "",
           t.seconds);
    if (o.idle > 0)
        printf("  idle         %zu held (%d failed to connect), %d closed by the server\n",
               idle.held.size(), idle.failed, idle.closed);
    printf("  requests     %" PRIu64 ", %.0f ok/s", requests(c), rate(c, t));
    if (c.late_replies > 0)
        printf(" (%" PRIu64 " ended after the deadline, within %.3f s)", c.late_replies, t.drain);
    printf("\n  bench        threads busy %d%% of the run%s", busy.percent,
           busy.bench_bound ? ": the bench, not the server, was the bound" : "");
    printf("\n  replies      %" PRIu64 " ok, %" PRIu64 " malformed, %" PRIu64
           " closed without a reply\n",
           c.ok, malformed(c), c.unanswered);
    printf("  errors       %" PRIu64 "%s%s\n", c.errors, c.errors ? ":" : "",
           error_kinds(c, false).c_str());
    printf("  latency µs   p50 %" PRIu64 ", p90 %" PRIu64 ", p99 %" PRIu64 ", p99.9 %" PRIu64
           ", max %" PRIu64 "\n",
           h.percentile(Histogram::P50), h.percentile(Histogram::P90), h.percentile(Histogram::P99),
           h.percentile(Histogram::P99_9), h.max());
    printf("  over 1 s     %" PRIu64 "\n", over_1s(h));
    const char* const bands[] = {"< 100 µs",    "100 µs - 1 ms", "1 - 10 ms",
                                 "10 - 100 ms", "100 ms - 1 s",  ">= 1 s"};
    static_assert(std::size(bands) == Histogram::BANDS);
    printf("  distribution\n");
    for (std::size_t b = 0; b < Histogram::BANDS; ++b) {
        std::uint64_t n = h.in_band(b);
        double share =
            h.total() ? 100.0 * static_cast<double>(n) / static_cast<double>(h.total()) : 0;
        printf("    %s %10" PRIu64 "  %6.2f%%\n", padded(bands[b], 14).c_str(), n, share);
    }
}

// Flushes the report, and returns the exit status of a run that counted
// `c`, saying on standard error why it is 1. A close without a reply is how
// a server short of descriptors sheds a connection: like a refused connect
// or a time-out, it is the load's doing, not a wrong answer, and is counted
// in the report; only a run with no good reply, or a malformed one, fails.
int exit_status(const Counts& c) {
    int status = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "orolog-bench: the report could not be written: %s\n", strerror(errno));
        status = 1;
    }
    if (c.ok == 0) {
        fputs("orolog-bench: no request succeeded\n", stderr);
        status = 1;
    }
    if (malformed(c) > 0) {
        fprintf(stderr, "orolog-bench: %" PRIu64 " malformed %s\n", malformed(c),
                malformed(c) == 1 ? "reply" : "replies");
        status = 1;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // A closed standard output would be taken by a socket, and the report
    // written into a connection.
    int closed = fill_standard_descriptors();
    if (closed < 0 || (closed & (1 << STDOUT_FILENO)) != 0) {
        fputs("orolog-bench: standard output is closed: nowhere to write the report\n", stderr);
        return 1;
    }
    Options options = parse(argc, argv);
    std::string why = bench::room_for(options, raise_descriptor_limit(), local_ports());
    if (!why.empty()) {
        fprintf(stderr, "orolog-bench: %s\n", why.c_str());
        return 2;
    }

    Run run(options);
    std::vector<Worker> workers = share_clients(&run);
    for (auto& w : workers) {
        if (!w.open()) {
            perror("orolog-bench: epoll_create1");
            return 1;
        }
    }

    Idle idle = open_idle(run, options.idle);

    Outcome outcome = run_workers(run, workers);

    idle.closed = count_closed(idle.held);
    if (options.json)
        report_json(options, outcome.counts, outcome.times, outcome.busy, idle);
    else
        report_text(options, outcome.counts, outcome.times, outcome.busy, idle);
    for (int fd : idle.held)
        close(fd);

    return exit_status(outcome.counts);
}
