// orolog-bench: a load generator for orologd. Each client loops: connect,
// send the request, read to end of file, close, and checks every reply.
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
#include <vector>

#include "address.h"
#include "histogram.h"
#include "protocol.h"
#include "reply_check.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ERRNO_KINDS = 134;       // errno values Linux defines, and one for the rest
constexpr std::size_t READ_LIMIT = 64; // a longer reply is bad anyway

struct Options {
    std::string host = "127.0.0.1";
    unsigned port = SERVICE_PORT;
    int connections = 1;
    double seconds = 5;
    long long requests = 0; // when set, a count instead of a duration
    int idle = 0;
    int threads = 0;
    double timeout = 10;
    bool raw = false;
    bool json = false;
};

const char USAGE[] = R"(usage: orolog-bench [options]
Load generator for orologd: each client connects, sends "REQ" and its NUL,
reads the reply to end of file, closes, and starts again. Every reply is
checked (at most 9 bytes, H:M:S without zero-fill, fields in range, a NUL).

  -h HOST       server address, IPv4 (default 127.0.0.1)
  -p PORT       server port (default 4243)
  -c CONNS      concurrent clients (default 1)
  -d SECONDS    run for this long (default 5)
  -n REQUESTS   run until this many requests are done instead of -d
  -i IDLE       open this many connections first and hold them, idle,
                for the whole run; report how many the server closed
  -t THREADS    threads driving the clients (default min(CONNS, 4))
  --timeout S   give up on one request after S seconds (default 10)
  --raw         send no request: half-close at once and read the reply
  --json        print one line of JSON instead of the report
  --help        this text

Latency is measured from connect to end of file. Connection attempts that a
full accept queue drops are retried by the kernel after about 1 s: they show
in p99.9 and max.
)";

[[noreturn]] void usage_error(const char* why) {
    fprintf(stderr, "orolog-bench: %s (try --help)\n", why);
    exit(2);
}

double number(const char* text, const char* option, double low, double high) {
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || v < low || v > high)
        usage_error((std::string("bad value for ") + option + ": " + text).c_str());
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    bool duration = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                usage_error((a + " needs a value").c_str());
            return argv[++i];
        };
        if (a == "--help") {
            fputs(USAGE, stdout);
            exit(0);
        } else if (a == "-h") {
            o.host = value();
        } else if (a == "-p") {
            o.port = static_cast<unsigned>(number(value(), "-p", 1, 65535));
        } else if (a == "-c") {
            o.connections = static_cast<int>(number(value(), "-c", 1, 100000));
        } else if (a == "-d") {
            o.seconds = number(value(), "-d", 0.001, 86400);
            duration = true;
        } else if (a == "-n") {
            o.requests = static_cast<long long>(number(value(), "-n", 1, 1e12));
        } else if (a == "-i") {
            o.idle = static_cast<int>(number(value(), "-i", 0, 1000000));
        } else if (a == "-t") {
            o.threads = static_cast<int>(number(value(), "-t", 1, 256));
        } else if (a == "--timeout") {
            o.timeout = number(value(), "--timeout", 0.001, 3600);
        } else if (a == "--raw") {
            o.raw = true;
        } else if (a == "--json") {
            o.json = true;
        } else {
            usage_error(("unknown option " + a).c_str());
        }
    }
    if (duration && o.requests > 0)
        usage_error("-d and -n exclude each other");
    if (o.threads == 0)
        o.threads = std::min(o.connections, 4);
    o.threads = std::min(o.threads, o.connections);
    return o;
}

struct Counts {
    std::uint64_t ok = 0;
    std::uint64_t bad = 0;
    std::uint64_t errors = 0;
    std::array<std::uint64_t, ERRNO_KINDS + 1> by_errno{};
    Histogram latency; // microseconds, of ok and bad replies

    void merge(const Counts& o) {
        ok += o.ok;
        bad += o.bad;
        errors += o.errors;
        for (std::size_t i = 0; i < by_errno.size(); ++i)
            by_errno[i] += o.by_errno[i];
        latency.merge(o.latency);
    }
};

// What every thread shares: the target, the end of the run, and progress.
struct Run {
    const Options* options;
    sockaddr_in address;
    Clock::time_point deadline;     // for -d
    std::atomic<long long> tickets; // requests left to start, for -n
    std::atomic<std::uint64_t> done{0};
};

struct Client {
    int fd = -1;
    bool connected = false;
    Clock::time_point started;
    std::size_t got = 0;
    char reply[READ_LIMIT];
};

class Worker {
  public:
    Worker(Run* run, int clients) : run_(run), clients_(static_cast<std::size_t>(clients)) {}

    void operator()() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            perror("orolog-bench: epoll_create1");
            exit(1);
        }
        int active = 0;
        for (auto& c : clients_)
            active += start(c);
        std::array<epoll_event, 256> events;
        auto next_sweep = Clock::now();
        while (active > 0) {
            int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
            for (int i = 0; i < n; ++i) {
                Client& c = *static_cast<Client*>(events[static_cast<std::size_t>(i)].data.ptr);
                if (!advance(c))
                    active += start(c) - 1;
            }
            auto now = Clock::now();
            if (run_->options->requests == 0 && now >= run_->deadline)
                break;
            if (now >= next_sweep) {
                active -= sweep(now);
                next_sweep = now + std::chrono::milliseconds(20);
            }
        }
        for (auto& c : clients_)
            if (c.fd >= 0)
                close(c.fd);
        close(epoll_);
    }

    const Counts& counts() const { return counts_; }

  private:
    // Starts the client's next request; 1 when one was started, 0 when the
    // run has none left for it.
    int start(Client& c) {
        for (;;) {
            if (run_->options->requests > 0
                    ? run_->tickets.fetch_sub(1, std::memory_order_relaxed) <= 0
                    : Clock::now() >= run_->deadline)
                return 0;
            c.started = Clock::now();
            c.got = 0;
            c.connected = false;
            c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (c.fd < 0) {
                fail(c, errno);
                continue;
            }
            if (connect(c.fd, reinterpret_cast<const sockaddr*>(&run_->address),
                        sizeof run_->address) < 0 &&
                errno != EINPROGRESS) {
                fail(c, errno);
                continue;
            }
            epoll_event e = {};
            e.events = EPOLLIN | EPOLLOUT | EPOLLET;
            e.data.ptr = &c;
            if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &e) < 0) {
                fail(c, errno);
                continue;
            }
            return 1;
        }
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
        auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.started);
        counts_.latency.record(static_cast<std::uint64_t>(micros.count()));
        if (is_valid_reply(c.reply, c.got))
            ++counts_.ok;
        else
            ++counts_.bad;
        close(c.fd);
        c.fd = -1;
        run_->done.fetch_add(1, std::memory_order_relaxed);
    }

    bool fail(Client& c, int err) {
        ++counts_.errors;
        ++counts_.by_errno[static_cast<std::size_t>(std::clamp(err, 0, ERRNO_KINDS))];
        if (c.fd >= 0)
            close(c.fd);
        c.fd = -1;
        run_->done.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    // Gives up on requests past the time-out; returns how many clients the
    // run has no more requests for.
    int sweep(Clock::time_point now) {
        auto limit = std::chrono::duration<double>(run_->options->timeout);
        int ended = 0;
        for (auto& c : clients_) {
            if (c.fd >= 0 && now - c.started > limit) {
                fail(c, ETIMEDOUT);
                ended += 1 - start(c);
            }
        }
        return ended;
    }

    Run* run_;
    std::vector<Client> clients_;
    Counts counts_;
    int epoll_ = -1;
};

// The idle connections, opened one after another before the run, in small
// paced batches.
std::vector<int> open_idle(const Run& run, int count, int* failed) {
    std::vector<int> held;
    timeval limit = {static_cast<time_t>(run.options->timeout), 0};
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (fd < 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&run.address), sizeof run.address) < 0) {
            ++*failed;
            if (fd >= 0)
                close(fd);
            continue;
        }
        held.push_back(fd);
        // A burst would overflow the server's accept queue, and each dropped
        // attempt costs a second; these are not what is measured.
        if (held.size() % 8 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return held;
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

void raise_descriptor_limit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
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

void report(const Options& o, const Counts& c, double elapsed, int idle_open, int idle_failed,
            int idle_closed) {
    std::uint64_t total = c.ok + c.bad + c.errors;
    double rate = elapsed > 0 ? static_cast<double>(c.ok + c.bad) / elapsed : 0;
    const Histogram& h = c.latency;
    if (o.json) {
        printf("{\"host\":\"%s\",\"port\":%u,\"connections\":%d,\"threads\":%d,\"raw\":%s,"
               "\"seconds\":%.3f,\"requests\":%" PRIu64 ",\"rate\":%.1f,\"ok\":%" PRIu64
               ",\"bad\":%" PRIu64 ",\"errors\":%" PRIu64 ",\"error_kinds\":{%s},"
               "\"latency_us\":{\"p50\":%" PRIu64 ",\"p90\":%" PRIu64 ",\"p99\":%" PRIu64
               ",\"p99.9\":%" PRIu64 ",\"max\":%" PRIu64 "},\"over_1s\":%" PRIu64
               ",\"idle\":{\"held\":%d,\"failed\":%d,\"closed_by_server\":%d}}\n",
               o.host.c_str(), o.port, o.connections, o.threads, o.raw ? "true" : "false", elapsed,
               total, rate, c.ok, c.bad, c.errors, error_kinds(c, true).c_str(), h.percentile(50),
               h.percentile(90), h.percentile(99), h.percentile(99.9), h.max(),
               h.count_between(1000000, UINT64_MAX), idle_open, idle_failed, idle_closed);
        return;
    }
    printf("orolog-bench %s:%u: %d connections on %d threads%s, %.2f s\n", o.host.c_str(), o.port,
           o.connections, o.threads, o.raw ? ", raw" : "", elapsed);
    if (o.idle > 0)
        printf("  idle         %d held (%d failed to connect), %d closed by the server\n",
               idle_open, idle_failed, idle_closed);
    printf("  requests     %" PRIu64 ", %.0f/s\n", total, rate);
    printf("  replies      ok %" PRIu64 ", bad %" PRIu64 ", errors %" PRIu64 "%s%s\n", c.ok, c.bad,
           c.errors, c.errors ? ":" : "", error_kinds(c, false).c_str());
    printf("  latency µs   p50 %" PRIu64 ", p90 %" PRIu64 ", p99 %" PRIu64 ", p99.9 %" PRIu64
           ", max %" PRIu64 "\n",
           h.percentile(50), h.percentile(90), h.percentile(99), h.percentile(99.9), h.max());
    struct Band {
        const char* name;
        std::uint64_t from, to;
    };
    const Band bands[] = {{"< 100 µs", 0, 100},
                          {"100 µs - 1 ms", 100, 1000},
                          {"1 - 10 ms", 1000, 10000},
                          {"10 - 100 ms", 10000, 100000},
                          {"100 ms - 1 s", 100000, 1000000},
                          {">= 1 s", 1000000, UINT64_MAX}};
    printf("  distribution\n");
    for (const Band& b : bands) {
        std::uint64_t n = h.count_between(b.from, b.to);
        double share =
            h.total() ? 100.0 * static_cast<double>(n) / static_cast<double>(h.total()) : 0;
        printf("    %-14s %10" PRIu64 "  %6.2f%%\n", b.name, n, share);
    }
}

} // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    raise_descriptor_limit();

    Run run;
    run.options = &options;
    run.address = service_address(INADDR_ANY);
    run.address.sin_port = htons(static_cast<std::uint16_t>(options.port)); // -p may aim elsewhere
    if (inet_pton(AF_INET, options.host.c_str(), &run.address.sin_addr) != 1)
        usage_error(("not an IPv4 address: " + options.host).c_str());
    run.tickets = options.requests;

    int idle_failed = 0;
    std::vector<int> idle = open_idle(run, options.idle, &idle_failed);

    std::vector<Worker> workers;
    for (int t = 0; t < options.threads; ++t)
        workers.emplace_back(&run, options.connections / options.threads +
                                       (t < options.connections % options.threads));
    auto began = Clock::now();
    run.deadline = began + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    for (auto& w : workers)
        threads.emplace_back(std::ref(w));

    // Progress on a terminal, for runs longer than a second.
    bool progress = isatty(STDERR_FILENO) && (options.requests > 0 || options.seconds > 1);
    std::atomic<bool> finished{false};
    std::thread reporter([&] {
        bool shown = false;
        while (!finished.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
            if (!progress || elapsed < 1 || finished.load())
                continue;
            auto done = run.done.load(std::memory_order_relaxed);
            fprintf(stderr, "\r%7.1f s %12" PRIu64 " requests %10.0f/s", elapsed, done,
                    static_cast<double>(done) / elapsed);
            shown = true;
        }
        if (shown)
            fputs("\r\033[K", stderr);
    });
    for (auto& t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    finished = true;
    reporter.join();

    Counts total;
    for (auto& w : workers)
        total.merge(w.counts());
    int idle_closed = count_closed(idle);
    report(options, total, elapsed, static_cast<int>(idle.size()), idle_failed, idle_closed);
    for (int fd : idle)
        close(fd);
    return 0;
}
