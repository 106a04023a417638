// orolog-bench against a stand-in server that counts the replies it sends,
// each case in a private network namespace: the bench's counts, its exit
// status, its rate and percentiles, the limits it checks before a run, and
// its time-outs.

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "address.h"
#include "fixture.h"
#include "histogram.h"
#include "options.h"

#include "harness/output.h"

namespace {

// A listener on `host` at a port the kernel picks; -1 when it fails.
int listener(const char* host, int backlog, unsigned* port) {
    auto [address, length] = socket_address(host, 0);
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) < 0 ||
        (backlog > 0 && listen(fd, backlog) < 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return -1;
    *port = address.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    return fd;
}

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// What the stand-in server sends on a connection, and how long after the
// request.
struct Answer {
    std::string reply;
    microseconds delay{0};
    microseconds spread{0}; // the reply but its first byte sent this long after that byte
};

// Answers each connection, numbered from 0 in the order accepted, as `plan`
// says after reading its request, and counts the replies it sent whole. The
// connections it holds for a delay or a spread wait together, not one after
// another.
class CountingServer {
  public:
    using Plan = std::function<Answer(std::size_t connection)>;

    explicit CountingServer(std::string reply)
        : CountingServer([reply](std::size_t) { return Answer{reply}; }) {}
    // It listens only `deaf` after it starts: connections are refused until
    // then.
    explicit CountingServer(Plan plan, const char* host = "127.0.0.1",
                            milliseconds deaf = milliseconds(0))
        : plan_(std::move(plan)) {
        fd_ = listener(host, deaf.count() > 0 ? 0 : SOMAXCONN, &port_);
        if (fd_ >= 0)
            thread_ = std::thread([this, deaf] {
                if (deaf.count() > 0) {
                    std::this_thread::sleep_for(deaf);
                    listen(fd_, SOMAXCONN);
                }
                serve();
            });
    }
    ~CountingServer() { stop(); }

    bool ok() const { return fd_ >= 0; }
    std::string port() const { return std::to_string(port_); }

    // Answers what is still queued or held, stops, and returns the count.
    long stop() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return replies_;
    }

    // How many connections sent the request, whole; after stop().
    long asked() const { return asked_; }

    // How many connections it accepted; after stop().
    std::size_t accepted() const { return accepted_; }

    // How many times `reply` was sent whole; after stop().
    long sent(const std::string& reply) const {
        auto at = sent_.find(reply);
        return at == sent_.end() ? 0 : at->second;
    }

  private:
    struct Held {
        int fd;
        Clock::time_point due;
        std::string reply;
        microseconds spread;
        std::size_t from = 0; // of the reply, sent already
    };

    void serve() {
        std::vector<Held> held;
        for (;;) {
            bool last = stopping_;
            auto now = Clock::now();
            auto wait = microseconds(10000);
            for (std::size_t i = 0; i < held.size();) {
                Held& h = held[i];
                bool gone = h.due <= now && h.spread > microseconds(0) && !send_first_byte(&h, now);
                if (!gone && h.due <= now)
                    send_reply(h.fd, h.reply, h.from);
                if (gone || h.due <= now) {
                    held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                wait = std::min(wait, std::chrono::ceil<microseconds>(held[i].due - now));
                ++i;
            }
            bool done = last && held.empty();
            // To the microsecond, where poll's milliseconds would add up to
            // one to every delay.
            pollfd p = {fd_, POLLIN, 0};
            timespec limit = {0, done ? 0 : static_cast<long>(wait.count()) * 1000};
            int ready = ppoll(&p, 1, &limit, nullptr);
            if (ready == 0 && done)
                return;
            if (ready > 0)
                take(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC), &held);
        }
    }

    void take(int fd, std::vector<Held>* held) {
        if (fd < 0)
            return;
        timeval limit = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char request[4];
        std::size_t got = 0;
        for (ssize_t n;
             got < sizeof request && (n = recv(fd, request + got, sizeof request - got, 0)) > 0;)
            got += static_cast<std::size_t>(n);
        asked_ += got == sizeof request && memcmp(request, REQUEST_COMMAND, sizeof request) == 0;
        Answer a = plan_(accepted_++);
        if (a.delay > microseconds(0) || a.spread > microseconds(0))
            held->push_back({fd, Clock::now() + a.delay, a.reply, a.spread});
        else
            send_reply(fd, a.reply);
    }

    // Sends the first byte of a spread reply, and holds the connection for
    // the rest; false, closed, when the byte could not be sent.
    bool send_first_byte(Held* h, Clock::time_point now) {
        h->from = 1;
        h->due = now + h->spread;
        h->spread = microseconds(0);
        if (send(h->fd, h->reply.data(), h->from, MSG_NOSIGNAL) == static_cast<ssize_t>(h->from))
            return true;
        close(h->fd);
        return false;
    }

    // Sends the reply from `from` on, and closes.
    void send_reply(int fd, const std::string& reply, std::size_t from = 0) {
        if (send(fd, reply.data() + from, reply.size() - from, MSG_NOSIGNAL) ==
            static_cast<ssize_t>(reply.size() - from)) {
            ++replies_;
            ++sent_[reply];
        }
        close(fd);
    }

    Plan plan_;
    int fd_ = -1;
    unsigned port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::size_t accepted_ = 0;
    long replies_ = 0;
    long asked_ = 0; // connections that sent the request, whole
    std::map<std::string, long> sent_;
};

const std::string VALID("12:5:9\0", 7);
const std::string MALFORMED("25:0:0\0", 7);

struct Ran {
    int status = -1; // exit status, or -1 when it did not end in time
    std::string json;
    std::string errors;
};

// Runs the bench, behind `wrapper` if any (strace, taskset), and keeps what
// it wrote in the result, which a failed assertion prints, so its scratch
// folder goes with it. Standard output and error that `how` points
// elsewhere (a full device, a terminal) are left unread.
Ran run_bench(std::vector<std::string> args, harness::Spawn how = {}, double seconds = 20,
              std::vector<std::string> wrapper = {}) {
    std::string dir = harness::scratch_dir();
    how.argv = wrapper;
    if (!wrapper.empty()) // else spawn puts the emulator in
        how.argv.insert(how.argv.end(), harness::emulator().begin(), harness::emulator().end());
    how.argv.push_back(harness::bench_path());
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    bool report_kept = how.stdout_path == "/dev/null";
    if (report_kept)
        how.stdout_path = dir + "/out";
    bool errors_kept = how.stderr_path == "/dev/null";
    if (errors_kept)
        how.stderr_path = dir + "/err";
    int status = harness::wait_exit(harness::spawn(how), seconds);
    Ran ran;
    ran.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (report_kept)
        ran.json = harness::slurp(how.stdout_path); // not /dev/full, which never ends
    if (errors_kept)
        ran.errors = harness::slurp(how.stderr_path);
    std::filesystem::remove_all(dir);
    return ran;
}

// Each case in a network namespace of its own, where the stand-in server's
// port and the local port range are the case's alone; or skipped where
// namespaces are refused.
class Bench : public ::testing::Test {
  protected:
    void SetUp() override { ENTER_OR_SKIP(harness::enter_private_network()); }
};

// What the bench counts is what the server sent: with -d, the requests in
// flight at the deadline are waited for and counted too. It runs no more
// threads than clients.
TEST_F(Bench, CountsAgreeWithTheServer) {
    struct Row {
        std::vector<std::string> args;
        long threads;
        bool asks = true; // each client sends the request; with --raw, none
    };
    const Row rows[] = {
        {.args = {"-n", "3000", "-c", "8"}, .threads = 4},
        {.args = {"-d", "0.5", "-c", "16"}, .threads = 4},
        {.args = {"-d", "0.5", "-c", "64", "-t", "2"}, .threads = 2},
        {.args = {"-n", "1000", "-c", "2", "-t", "4"}, .threads = 2},
        {.args = {"-n", "200", "-c", "2", "--raw"}, .threads = 2, .asks = false},
    };
    for (const Row& r : rows) {
        CountingServer server(VALID);
        ASSERT_TRUE(server.ok()) << strerror(errno);
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"-p", server.port(), "--json"});
        auto began = Clock::now();
        Ran ran = run_bench(args);
        double took = std::chrono::duration<double>(Clock::now() - began).count();
        long sent = server.stop();
        std::string name;
        for (const std::string& a : r.args)
            name += a + " ";
        ASSERT_EQ(ran.status, 0) << name << ": " << ran.errors;
        EXPECT_EQ(harness::json_count(ran.json, "ok"), sent) << name << ": " << ran.json;
        EXPECT_EQ(harness::json_count(ran.json, "requests"), sent) << name;
        EXPECT_EQ(harness::json_count(ran.json, "bad") + harness::json_count(ran.json, "errors"), 0)
            << name;
        EXPECT_EQ(harness::json_count(ran.json, "threads"), r.threads) << name;
        EXPECT_EQ(server.asked(), r.asks ? sent : 0) << name << ": requests sent whole";
        // The run's seconds: until the last of -n, with no drain, or -d's
        // window, then the drain; within the bench's own time either way.
        double seconds = harness::json_value(ran.json, "seconds");
        double drain = harness::json_value(ran.json, "drain_seconds");
        if (r.args[0] == "-n") {
            EXPECT_EQ(sent, atol(r.args[1].c_str())) << name;
            EXPECT_GT(seconds, 0) << name << ": " << ran.json;
            EXPECT_EQ(drain, 0) << name << ": " << ran.json;
        } else {
            EXPECT_EQ(seconds, 0.5) << name << ": " << ran.json;
            EXPECT_GE(drain, 0) << name << ": " << ran.json;
        }
        EXPECT_LT(seconds + drain, took) << name << ": " << ran.json;
    }
}

// A client refused at first tries again at the next sweep and, once the
// server listens, goes on as the others do: each connection it makes is a
// request counted, none left behind unread while it starts another. Each
// reply takes 50 ms, so that sweeps come while requests are in flight.
TEST_F(Bench, ClientsRefusedAtFirstGoOn) {
    CountingServer server(
        [](std::size_t) {
            return Answer{VALID, milliseconds(50)};
        },
        "127.0.0.1", milliseconds(200));
    ASSERT_TRUE(server.ok()) << strerror(errno);
    Ran ran = run_bench({"-d", "1", "-c", "4", "-p", server.port(), "--json"});
    long sent = server.stop();
    ASSERT_EQ(ran.status, 0) << ran.errors;
    long ok = harness::json_count(ran.json, "ok");
    long refused = harness::json_count(ran.json, "ECONNREFUSED");
    EXPECT_GT(refused, 0) << ran.json;
    EXPECT_EQ(ok, sent) << ran.json;
    EXPECT_EQ(server.accepted(), static_cast<std::size_t>(sent)) << "connections left unread";
    EXPECT_EQ(harness::json_count(ran.json, "requests"), ok + refused) << ran.json;
}

// A reply that comes in pieces is read whole: its first byte, then, 100 ms
// later, the rest.
TEST_F(Bench, RepliesInPiecesAreReadWhole) {
    CountingServer server([](std::size_t) {
        return Answer{VALID, microseconds(0), milliseconds(100)};
    });
    ASSERT_TRUE(server.ok());
    Ran ran = run_bench({"-n", "8", "-c", "4", "-p", server.port(), "--json"});
    long sent = server.stop();
    ASSERT_EQ(ran.status, 0) << ran.errors;
    EXPECT_EQ(harness::json_count(ran.json, "ok"), sent) << ran.json;
    EXPECT_EQ(sent, 8);
}

// Exit status 1 for a run that proved nothing, had any malformed reply, or
// whose report was lost, 2 for options refused; closes without a reply, as
// a server short of descriptors sheds connections, leave it 0 when some
// replies were good. A failure says why, counting the malformed replies
// alone. A report written counts the good and the malformed replies as the
// server sent them, apart the connections closed without a reply, and as
// requests every one begun, however it ended: against nothing listening,
// each a refused connection.
TEST_F(Bench, ExitStatusTells) {
    struct Row {
        const char* name;
        std::vector<std::string> replies; // sent in turn, one a connection; none for no server
        std::string stdout_path;
        bool stdout_closed;
        std::vector<std::string> args;
        int status;
        const char* host = "127.0.0.1"; // where the stand-in server listens
    };
    std::vector<std::string> one_malformed(20, VALID); // of the 20 requests
    one_malformed[0] = MALFORMED;
    const Row rows[] = {
        {.name = "good replies", .replies = {VALID}, .status = 0},
        {.name = "malformed replies", .replies = {MALFORMED}, .status = 1},
        {.name = "one malformed reply", .replies = one_malformed, .status = 1},
        {.name = "good and malformed replies in turn", .replies = {VALID, MALFORMED}, .status = 1},
        {.name = "good replies and closes without one in turn",
         .replies = {VALID, ""},
         .status = 0},
        {.name = "closes without a reply alone", .replies = {""}, .status = 1},
        {.name = "good and malformed replies and closes in turn",
         .replies = {VALID, MALFORMED, ""},
         .status = 1},
        {.name = "no server", .replies = {}, .status = 1},
        {.name = "standard output full",
         .replies = {VALID},
         .stdout_path = "/dev/full",
         .status = 1},
        {.name = "--help to a full standard output",
         .replies = {VALID},
         .stdout_path = "/dev/full",
         .args = {"--help"},
         .status = 1},
        {.name = "standard output closed", .replies = {VALID}, .stdout_closed = true, .status = 1},
        {.name = "-c nan", .replies = {VALID}, .args = {"-c", "nan"}, .status = 2},
        {.name = "-p nan", .replies = {VALID}, .args = {"-p", "nan"}, .status = 2},
        {.name = "-i 1e-999", .replies = {VALID}, .args = {"-i", "1e-999"}, .status = 2},
        {.name = "good replies over IPv6",
         .replies = {VALID},
         .args = {"-h", "::1"},
         .status = 0,
         .host = "::1"},
        {.name = "malformed replies over IPv6",
         .replies = {MALFORMED},
         .args = {"-h", "::1"},
         .status = 1,
         .host = "::1"},
        {.name = "-h localhost", .replies = {VALID}, .args = {"-h", "localhost"}, .status = 2},
    };
    for (const Row& r : rows) {
        std::vector<std::string> replies = r.replies.empty() ? std::vector{VALID} : r.replies;
        CountingServer server(
            [replies](std::size_t i) { return Answer{replies[i % replies.size()]}; }, r.host);
        ASSERT_TRUE(server.ok());
        std::string port = server.port();
        if (r.replies.empty())
            server.stop(); // nothing listens there now
        std::vector<std::string> args = {"-n", "20", "-c", "2", "-p", port, "--json"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        harness::Spawn how;
        if (!r.stdout_path.empty())
            how.stdout_path = r.stdout_path;
        if (r.stdout_closed)
            how.closed = {STDOUT_FILENO};
        Ran ran = run_bench(args, how);
        long sent = server.stop();
        EXPECT_EQ(ran.status, r.status) << r.name << ": " << ran.errors;
        // A failure says why; a good run says nothing there.
        if (r.status != 0) {
            EXPECT_NE(ran.errors.find("orolog-bench: "), std::string::npos) << r.name;
        } else {
            EXPECT_EQ(ran.errors, "") << r.name;
        }
        long malformed = server.sent(MALFORMED);
        if (r.status != 2 && malformed > 0) {
            std::string says = "orolog-bench: " + std::to_string(malformed) + " malformed " +
                               (malformed == 1 ? "reply\n" : "replies\n");
            EXPECT_NE(ran.errors.find(says), std::string::npos) << r.name << ": " << ran.errors;
        } else {
            EXPECT_EQ(ran.errors.find("malformed"), std::string::npos)
                << r.name << ": " << ran.errors;
        }
        if (r.stdout_path.empty() && !r.stdout_closed && r.status != 2) {
            long ok = harness::json_count(ran.json, "ok");
            long bad = harness::json_count(ran.json, "bad");
            long requests = harness::json_count(ran.json, "requests");
            EXPECT_EQ(ok, server.sent(VALID)) << r.name << ": " << ran.json;
            EXPECT_EQ(bad, sent - server.sent(VALID)) << r.name;
            EXPECT_EQ(harness::json_count(ran.json, "unanswered"), server.sent("")) << r.name;
            // Each of -n's requests, however it ended.
            EXPECT_EQ(requests, 20) << r.name;
            EXPECT_EQ(requests, ok + bad + harness::json_count(ran.json, "errors")) << r.name;
            if (r.replies.empty()) {
                EXPECT_EQ(harness::json_count(ran.json, "ECONNREFUSED"), 20) << r.name;
            }
        }
    }
}

// The text report names each ending for what it is: good replies, replies
// that came and were wrong, connections closed without a byte, and, on a
// line of their own, the requests that failed, by error.
TEST_F(Bench, TextReportNamesEachEnding) {
    struct Row {
        const char* name;
        std::vector<std::string> replies; // sent in turn, one a connection; none for no server
    };
    const Row rows[] = {
        {"good and malformed replies and closes in turn", {VALID, MALFORMED, ""}},
        {"closes without a reply alone", {""}},
        {"malformed replies and closes in turn", {MALFORMED, ""}},
        {"no server", {}},
    };
    for (const Row& r : rows) {
        std::vector<std::string> replies = r.replies.empty() ? std::vector{VALID} : r.replies;
        CountingServer server(
            [replies](std::size_t i) { return Answer{replies[i % replies.size()]}; });
        ASSERT_TRUE(server.ok());
        std::string port = server.port();
        if (r.replies.empty())
            server.stop(); // nothing listens there now
        Ran ran = run_bench({"-n", "30", "-c", "2", "-p", port});
        server.stop();
        ASSERT_NE(ran.status, -1) << r.name;
        std::string expected = "\n  replies      " + std::to_string(server.sent(VALID)) + " ok, " +
                               std::to_string(server.sent(MALFORMED)) + " malformed, " +
                               std::to_string(server.sent("")) +
                               " closed without a reply\n  errors       ";
        expected += r.replies.empty() ? "30: ECONNREFUSED 30\n" : "0\n";
        EXPECT_NE(ran.json.find(expected), std::string::npos)
            << r.name << ": want" << expected << "\nin:\n"
            << ran.json;
    }
}

// A run that cannot be set up, for want of an epoll instance, ends at once
// with status 1 and says why; it reports nothing.
TEST_F(Bench, EpollRefusedEndsTheRun) {
    harness::Spawn how = {.fail_syscalls = {SYS_epoll_create1}, .fail_errno = ENOMEM};
    SKIP_UNLESS_INJECTABLE(how);
    CountingServer server(VALID);
    ASSERT_TRUE(server.ok());
    Ran ran = run_bench({"-n", "20", "-p", server.port(), "--json"}, how);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(ran.status, 1) << ran.errors;
    EXPECT_EQ(ran.errors, std::string("orolog-bench: epoll_create1: ") + strerror(ENOMEM) + "\n");
    EXPECT_EQ(ran.json, "");
}

// A reply that ends after -d's window, good or malformed, is counted as
// after the deadline. Each reply comes 300 ms after its request, so with
// -d 0.5 each client's last request is begun before the deadline and ends
// after it, within 300 ms; the one before, if any, ends within the window
// (normally 8 replies from 4 clients, 4 of them after the deadline), with
// the clients spread evenly over the threads or not. The run's seconds are
// the window's own, whatever the load, the drain is apart, and the rate is
// of the good replies within the window over it, in either report.
TEST_F(Bench, RepliesAfterTheDeadline) {
    struct Row {
        const char* name;
        std::string reply;
        bool json;
        int clients = 4; // each with one reply after the deadline
        const char* threads = "4";
    };
    const Row rows[] = {
        {.name = "good replies, --json", .reply = VALID, .json = true},
        {.name = "good replies, text", .reply = VALID, .json = false},
        {.name = "malformed replies, --json", .reply = MALFORMED, .json = true},
        // Clients shared unevenly: 3 and 2.
        {.name = "5 clients on 2 threads",
         .reply = VALID,
         .json = true,
         .clients = 5,
         .threads = "2"},
        {.name = "one client, text", .reply = VALID, .json = false, .clients = 1, .threads = "1"},
    };
    for (const Row& r : rows) {
        std::string reply = r.reply;
        CountingServer server([reply](std::size_t) { return Answer{reply, milliseconds(300)}; });
        ASSERT_TRUE(server.ok());
        std::vector<std::string> args = {"-d", "0.5",     "-c", std::to_string(r.clients),
                                         "-t", r.threads, "-p", server.port()};
        if (r.json)
            args.push_back("--json");
        Ran ran = run_bench(args);
        long sent = server.stop();
        bool good = r.reply == VALID;
        ASSERT_EQ(ran.status, good ? 0 : 1) << r.name << ": " << ran.errors;
        const std::string& out = ran.json;
        long ok = -1, bad = -1, errors = -1, late = -1;
        double seconds = -1, drain = -1, rate = -1;
        double unit_seconds = 0.001, unit_rate = 0.1; // as printed
        if (r.json) {
            ok = harness::json_count(out, "ok");
            bad = harness::json_count(out, "bad");
            errors = harness::json_count(out, "errors");
            late = harness::json_count(out, "after_deadline");
            seconds = harness::json_value(out, "seconds");
            drain = harness::json_value(out, "drain_seconds");
            rate = harness::json_value(out, "rate");
        } else {
            unit_seconds = 0.01;
            unit_rate = 1;
            auto line = [&out](const char* label) {
                std::size_t at = out.find(label);
                return at == std::string::npos ? "" : out.c_str() + at + strlen(label);
            };
            EXPECT_EQ(sscanf(line(" threads, "), "%lf s", &seconds), 1) << r.name << ": " << out;
            EXPECT_EQ(sscanf(line("\n  requests     "),
                             "%*d, %lf ok/s (%ld ended after the deadline, within %lf s)", &rate,
                             &late, &drain),
                      3)
                << r.name << ": " << out;
            EXPECT_EQ(sscanf(line("\n  replies      "),
                             "%ld ok, %ld malformed, %*d closed without a reply\n  errors %ld", &ok,
                             &bad, &errors),
                      3)
                << r.name << ": " << out;
        }
        EXPECT_EQ(good ? ok : bad, sent) << r.name << ": " << out;
        EXPECT_EQ(good ? bad : ok, 0) << r.name << ": " << out;
        EXPECT_EQ(errors, 0) << r.name << ": " << out;
        EXPECT_EQ(late, r.clients) << r.name << ": " << out;
        EXPECT_NEAR(seconds, 0.5, unit_seconds / 2 + 1e-9) << r.name << ": " << out;
        EXPECT_GT(drain, 0) << r.name << ": " << out;
        // 300 ms, and what a loaded machine adds to a reply's way.
        EXPECT_LT(drain, 0.3 + 0.15) << r.name << ": " << out;
        double in_window = good ? static_cast<double>(ok - late) : 0;
        EXPECT_NEAR(rate, in_window / 0.5, unit_rate / 2 + 1e-9) << r.name << ": " << out;
    }
}

// The rate is of the good replies alone: against a server that closes
// without a reply, or replies malformed, it is 0, and with good and
// malformed replies in turn it counts the good ones. With -d, those of them
// that ended after the deadline are left out, at most after_deadline.
TEST_F(Bench, RateIsOfGoodReplies) {
    struct Row {
        const char* name;
        std::vector<std::string> replies; // sent in turn, one a connection
        std::vector<std::string> args;
    };
    const Row rows[] = {
        {.name = "good replies", .replies = {VALID}, .args = {"-n", "2000"}},
        {.name = "closed without a reply", .replies = {""}, .args = {"-n", "2000"}},
        {.name = "malformed replies", .replies = {MALFORMED}, .args = {"-d", "0.3"}},
        {.name = "good and malformed replies in turn",
         .replies = {VALID, MALFORMED},
         .args = {"-n", "2000"}},
        {.name = "good and malformed replies in turn, -d",
         .replies = {VALID, MALFORMED},
         .args = {"-d", "0.3"}},
    };
    for (const Row& r : rows) {
        std::vector<std::string> replies = r.replies;
        CountingServer server(
            [replies](std::size_t i) { return Answer{replies[i % replies.size()]}; });
        ASSERT_TRUE(server.ok());
        std::vector<std::string> args = {"-c", "2", "-p", server.port(), "--json"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        Ran ran = run_bench(args);
        server.stop();
        ASSERT_NE(ran.status, -1) << r.name;
        // Within what the printed seconds (0.001) and rate (0.1) were
        // rounded to.
        double seconds = harness::json_value(ran.json, "seconds");
        ASSERT_GT(seconds, 0.001) << r.name << ": " << ran.json;
        auto ok = static_cast<double>(harness::json_count(ran.json, "ok"));
        auto late = static_cast<double>(harness::json_count(ran.json, "after_deadline"));
        EXPECT_GT(harness::json_count(ran.json, "requests"), 0) << r.name << ": " << ran.json;
        double rate = harness::json_value(ran.json, "rate");
        EXPECT_LE(rate, ok / (seconds - 0.0005) + 0.05) << r.name << ": " << ran.json;
        EXPECT_GE(rate, (ok - late) / (seconds + 0.0005) - 0.05) << r.name << ": " << ran.json;
    }
}

// p50, p90, p99, p99.9 and max are the nearest ranks of the distribution
// written beside them: of N replies, the upper end of the first bucket
// where the running count reaches ceil(p N). Stalls planted in the server
// (1 ms on every 4th connection, 5 ms on every 20th, 50 ms on every 200th)
// put p50, p90, p99 and p99.9 in buckets apart.
TEST_F(Bench, PercentilesAreOfTheDistribution) {
    CountingServer server([](std::size_t i) {
        int stall = i % 200 == 199 ? 50 : i % 20 == 19 ? 5 : i % 4 == 3 ? 1 : 0;
        return Answer{VALID, milliseconds(stall)};
    });
    ASSERT_TRUE(server.ok());
    Ran ran = run_bench({"-n", "2000", "-c", "4", "-p", server.port(), "--json"});
    long sent = server.stop();
    ASSERT_EQ(ran.status, 0) << ran.errors;
    ASSERT_EQ(sent, 2000);
    ASSERT_EQ(harness::json_count(ran.json, "ok"), sent) << ran.json;

    const std::string key = "\"distribution_us\":[";
    std::size_t at = ran.json.find(key);
    ASSERT_NE(at, std::string::npos) << ran.json;
    const char* p = ran.json.c_str() + at + key.size();
    std::vector<std::pair<unsigned long long, unsigned long long>> buckets;
    unsigned long long upper = 0, count = 0, n = 0;
    for (int used = 0; sscanf(p, "[%llu,%llu]%n", &upper, &count, &used) == 2; p += used) {
        ASSERT_TRUE(buckets.empty() || upper > buckets.back().first) << ran.json;
        buckets.emplace_back(upper, count);
        n += count;
        if (p[used] == ',')
            ++used;
    }
    ASSERT_EQ(*p, ']') << ran.json;
    ASSERT_EQ(n, 2000u) << ran.json;

    auto nearest_rank = [&](unsigned long long per_mille) {
        unsigned long long rank = (per_mille * n + 999) / 1000, seen = 0;
        for (const auto& [bucket_upper, bucket_count] : buckets)
            if ((seen += bucket_count) >= rank)
                return bucket_upper;
        return 0ull;
    };
    struct Row {
        const char* name;
        unsigned long long per_mille;
    };
    const Row rows[] = {{"p50", 500}, {"p90", 900}, {"p99", 990}, {"p99.9", 999}, {"max", 1000}};
    for (const Row& r : rows)
        EXPECT_EQ(harness::json_count(ran.json, r.name),
                  static_cast<long>(nearest_rank(r.per_mille)))
            << r.name << ": " << ran.json;
    // Else one percentile written in place of the next could pass.
    EXPECT_LT(nearest_rank(500), nearest_rank(900)) << ran.json;
    EXPECT_LT(nearest_rank(900), nearest_rank(990)) << ran.json;
    EXPECT_LT(nearest_rank(990), nearest_rank(999)) << ran.json;
}

// Malformed replies are timed as the good ones are: each of them took at
// least the server's 6 ms, and not much more, whatever the load.
TEST_F(Bench, MalformedRepliesAreTimedToo) {
    CountingServer server([](std::size_t) { return Answer{MALFORMED, milliseconds(6)}; });
    ASSERT_TRUE(server.ok());
    Ran ran = run_bench({"-n", "40", "-c", "4", "-p", server.port(), "--json"});
    long sent = server.stop();
    ASSERT_EQ(ran.status, 1) << ran.errors;
    ASSERT_EQ(harness::json_count(ran.json, "bad"), sent) << ran.json;
    long p50 = harness::json_count(ran.json, "p50");
    EXPECT_GE(p50, 6000) << ran.json;
    EXPECT_LT(p50, 100000) << ran.json;
}

// The number after `label` in the text report, or -1 when it is not there.
long after_label(const std::string& report, const std::string& label) {
    std::size_t at = report.find(label);
    return at == std::string::npos ? -1 : strtol(report.c_str() + at + label.size(), nullptr, 10);
}

// The text report's bands split exactly at their edges, as "over 1 s" does:
// each reply took at least the server's delay and at most the max printed,
// so a band outside those holds none, and each band's share is of all the
// replies, in percent, and the rows stand in columns. Delays just short of
// 100 ms and of 1 s put the replies in buckets that straddle an edge.
TEST_F(Bench, BandsSplitAtTheirEdges) {
    struct Band {
        const char* name;
        long from, to; // µs
    };
    const Band bands[] = {{"< 100 µs", 0, 100},
                          {"100 µs - 1 ms", 100, 1000},
                          {"1 - 10 ms", 1000, 10000},
                          {"10 - 100 ms", 10000, 100000},
                          {"100 ms - 1 s", 100000, 1000000},
                          {">= 1 s", 1000000, LONG_MAX}};
    struct Row {
        microseconds delay;
        const char* requests;
        const char* clients;
    };
    const Row rows[] = {{.delay = microseconds(99000), .requests = "16", .clients = "8"},
                        {.delay = microseconds(999200), .requests = "8", .clients = "4"}};
    for (const Row& r : rows) {
        CountingServer server([&r](std::size_t) { return Answer{VALID, r.delay}; });
        ASSERT_TRUE(server.ok());
        Ran ran = run_bench({"-n", r.requests, "-c", r.clients, "-p", server.port()});
        server.stop();
        std::string name = std::to_string(r.delay.count()) + " µs";
        ASSERT_EQ(ran.status, 0) << name << ": " << ran.errors;
        const std::string& report = ran.json;
        long least = r.delay.count();
        long most = after_label(report, ", max ");
        ASSERT_GE(most, least) << name << ": " << report;
        // A run by count has no deadline: its requests line ends at the rate.
        std::size_t at = report.find("\n  requests ");
        ASSERT_NE(at, std::string::npos) << name << ": " << report;
        EXPECT_TRUE(report.substr(0, report.find('\n', at + 1)).ends_with(" ok/s"))
            << name << ": " << report;
        EXPECT_NE(report.find("\n  distribution\n    "), std::string::npos)
            << name << ": " << report;
        long total = 0;
        for (const Band& b : bands) {
            std::string row = "\n    " + std::string(b.name);
            long n = after_label(report, row);
            ASSERT_GE(n, 0) << name << ", " << b.name << ": " << report;
            // Then its share of all the replies, in percent to 0.01.
            double share = -1;
            sscanf(report.c_str() + report.find(row) + row.size(), "%*d %lf%%", &share);
            EXPECT_NEAR(share, 100.0 * static_cast<double>(n) / atof(r.requests), 0.005 + 1e-9)
                << name << ", " << b.name << ": " << report;
            if (b.to <= least || b.from > most) {
                EXPECT_EQ(n, 0) << name << ", " << b.name << ": " << report;
            }
            total += n;
        }
        EXPECT_EQ(total, atol(r.requests)) << name << ": " << report;
        // In columns: each band's row as long, in characters, as the first
        // ("µ" is two bytes, one character).
        auto characters = [&report](const char* band) {
            std::size_t from = report.find("\n    " + std::string(band)) + 1;
            std::size_t n = 0;
            for (std::size_t i = from; i < report.size() && report[i] != '\n'; ++i)
                n += (static_cast<unsigned char>(report[i]) & 0xC0) != 0x80;
            return n;
        };
        for (const Band& b : bands)
            EXPECT_EQ(characters(b.name), characters(bands[0].name))
                << name << ", " << b.name << ": " << report;
        EXPECT_EQ(after_label(report, "\n    >= 1 s"), after_label(report, "\n  over 1 s"))
            << name << ": " << report;
    }
}

// A socket or connect that fails at once is tried again by each client at
// most every 20 ms, not in a tight loop: 4 clients for 0.5 s. Nor does a
// client spin while it waits for a reply that does not come (a listener
// that accepts nothing, for --timeout's second). No row costs the bench
// more than a small part of a second of CPU: it waits in epoll_wait.
TEST_F(Bench, NoSpinOnFailingSocketOrConnect) {
    // Its failing socket and connect are injected.
    SKIP_UNLESS_INJECTABLE(harness::Spawn{.fail_syscalls = {SYS_socket}});
    CountingServer server(VALID);
    ASSERT_TRUE(server.ok());
    unsigned closed_port = 0;
    int bound = listener("127.0.0.1", 0, &closed_port); // bound, not listening: refused
    ASSERT_GE(bound, 0);
    unsigned silent_port = 0;
    int silent = listener("127.0.0.1", 8, &silent_port); // connected in its queue, never answered
    ASSERT_GE(silent, 0);
    struct Row {
        const char* name;
        std::string port;
        int call, err; // a system call made to fail, or -1
        const char* kind;
    };
    const Row rows[] = {
        {.name = "socket fails with EMFILE",
         .port = server.port(),
         .call = SYS_socket,
         .err = EMFILE,
         .kind = "EMFILE"},
        {.name = "connect fails with EADDRNOTAVAIL",
         .port = server.port(),
         .call = SYS_connect,
         .err = EADDRNOTAVAIL,
         .kind = "EADDRNOTAVAIL"},
        {.name = "connection refused",
         .port = std::to_string(closed_port),
         .call = -1,
         .err = 0,
         .kind = "ECONNREFUSED"},
        {.name = "no reply",
         .port = std::to_string(silent_port),
         .call = -1,
         .err = 0,
         .kind = "ETIMEDOUT"},
    };
    auto children_cpu = [] {
        rusage u;
        getrusage(RUSAGE_CHILDREN, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    for (const Row& r : rows) {
        // Room for a few dozen descriptors: a socket left open at each
        // failure would soon make every socket fail with EMFILE.
        harness::Spawn how = {.nofile = 64};
        if (r.call >= 0) {
            how.fail_syscalls = {r.call};
            how.fail_errno = r.err;
        }
        double cpu = children_cpu();
        Ran ran =
            run_bench({"-d", "0.5", "-c", "4", "--timeout", "1", "-p", r.port, "--json"}, how);
        cpu = children_cpu() - cpu;
        long errors = harness::json_count(ran.json, "errors");
        EXPECT_EQ(ran.status, 1) << r.name << ": " << ran.errors;
        EXPECT_GT(errors, 0) << r.name << ": " << ran.json;
        EXPECT_LE(errors, 4 * 50) << r.name;
        EXPECT_EQ(harness::json_count(ran.json, r.kind), errors) << r.name << ": " << ran.json;
        // Today about 0.02 s; a loose bound, against a bench that spins.
        EXPECT_LT(cpu, 0.3) << r.name << ": seconds of CPU";
    }
    close(bound);
    close(silent);
}

// The report tells how busy the bench's threads were, and that the bench
// was the bound when they were busy 95% of the run or more, in either
// report: one client whose every connect strace holds for 20 ms spends the
// run in connect, while one against a server that answers at once waits
// for each reply in epoll_wait.
TEST_F(Bench, BusyTellsWhereTheBoundWas) {
    SKIP_UNDER_EMULATOR(testing_orolog::STRACE_CANNOT);
    struct Row {
        const char* name;
        bool slowed; // each connect held
        bool json;
    };
    const Row rows[] = {
        {"connects slowed, --json", true, true},
        {"connects slowed, text", true, false},
        {"a server that answers at once, --json", false, true},
        {"a server that answers at once, text", false, false},
    };
    // Only connect stops the bench, so no other call's trip to strace is
    // counted as waiting.
    const std::vector<std::string> strace = {"strace",
                                             "-f",
                                             "--seccomp-bpf",
                                             "-o",
                                             "/dev/null",
                                             "-e",
                                             "trace=connect",
                                             "-e",
                                             "inject=connect:delay_exit=20000"};
    for (const Row& r : rows) {
        CountingServer server(VALID);
        ASSERT_TRUE(server.ok());
        std::vector<std::string> args = {"-c", "1", "-d", "0.5", "-p", server.port()};
        if (r.json)
            args.push_back("--json");
        // LeakSanitizer cannot work beside strace.
        harness::Spawn how = {.env = {harness::asan_options("detect_leaks=0")}};
        Ran ran = run_bench(args, how, 20, r.slowed ? strace : std::vector<std::string>{});
        server.stop();
        ASSERT_EQ(ran.status, 0) << r.name << ": " << ran.errors;
        const std::string& out = ran.json;
        int percent = -1;
        bool bound = false;
        if (r.json) {
            percent = static_cast<int>(std::lround(harness::json_value(out, "busy") * 100));
            EXPECT_NE(out.find(r.slowed ? "\"bench_bound\":true," : "\"bench_bound\":false,"),
                      std::string::npos)
                << r.name << ": " << out;
            bound = out.find("\"bench_bound\":true,") != std::string::npos;
        } else {
            const char label[] = "\n  bench        threads busy ";
            std::size_t at = out.find(label);
            ASSERT_NE(at, std::string::npos) << r.name << ": " << out;
            at += strlen(label);
            std::string line = out.substr(at, out.find('\n', at) - at);
            EXPECT_EQ(sscanf(line.c_str(), "%d%%", &percent), 1) << r.name << ": " << line;
            std::string tail = std::to_string(percent) + "% of the run";
            bound = line == tail + ": the bench, not the server, was the bound";
            EXPECT_TRUE(bound || line == tail) << r.name << ": " << line;
            EXPECT_EQ(bound, r.slowed) << r.name << ": " << out;
        }
        EXPECT_EQ(bound, percent >= 95) << r.name << ": " << out;
        if (r.slowed) {
            EXPECT_GE(percent, 95) << r.name << ": " << out;
        } else {
            EXPECT_GE(percent, 0) << r.name << ": " << out;
            EXPECT_LT(percent, 95) << r.name << ": " << out;
        }
    }
}

// -t takes no more threads than the CPUs the bench may run on, as taskset
// leaves it one here, and the default is no more either.
TEST_F(Bench, ThreadsUpToTheCpusGiven) {
    cpu_set_t ours;
    ASSERT_EQ(sched_getaffinity(0, sizeof ours, &ours), 0) << strerror(errno);
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &ours))
        ++cpu;
    const std::vector<std::string> one_cpu = {"taskset", "-c", std::to_string(cpu)};
    CountingServer server(VALID);
    ASSERT_TRUE(server.ok());
    Ran ran = run_bench({"-c", "8", "-n", "200", "-p", server.port(), "--json"}, {}, 20, one_cpu);
    EXPECT_EQ(ran.status, 0) << ran.errors;
    EXPECT_EQ(harness::json_count(ran.json, "threads"), 1) << ran.json;
    EXPECT_EQ(harness::json_count(ran.json, "ok"), 200) << ran.json;
    ran = run_bench({"-c", "8", "-t", "2", "-n", "200", "-p", server.port(), "--json"}, {}, 20,
                    one_cpu);
    server.stop();
    EXPECT_EQ(ran.status, 2) << ran.errors;
    EXPECT_EQ(ran.errors, "orolog-bench: bad value for -t: 2 is more than the 1 CPU this process "
                          "may run on (try --help)\n");
    EXPECT_EQ(ran.json, "");
}

// Before the run, the soft descriptor limit is raised to the hard one; what
// still cannot fit, in descriptors or in local ports, is refused at once.
TEST_F(Bench, RoomForTheClients) {
    rlimit ours;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
    ASSERT_GE(ours.rlim_max, 4096u);
    struct Row {
        const char* name;
        long nofile; // soft and hard limit for the bench, or 0 ...
        rlim_t soft; // ... for our own hard one and this soft one
        const char* clients;
        int status;
        const char* says;                  // on standard error
        const char* ports = "40000 40999"; // this namespace's own range: 1000 ports
    };
    const Row rows[] = {
        {.name = "hard limit 64",
         .nofile = 64,
         .soft = 0,
         .clients = "100",
         .status = 2,
         .says = "need 115 descriptors, and the limit is 64"},
        {.name = "soft limit 64",
         .nofile = 0,
         .soft = 64,
         .clients = "100",
         .status = 0,
         .says = ""},
        {.name = "1000 local ports",
         .nofile = 0,
         .soft = ours.rlim_cur,
         .clients = "1500",
         .status = 2,
         .says = "need 1500 local ports, and the range has 1000"},
        {.name = "one local port",
         .nofile = 0,
         .soft = ours.rlim_cur,
         .clients = "2",
         .status = 2,
         .says = "need 2 local ports, and the range has 1",
         .ports = "40000 40000"},
    };
    for (const Row& r : rows) {
        {
            std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
            range << r.ports << "\n";
        }
        std::string ports = r.ports;
        ASSERT_EQ(harness::slurp("/proc/sys/net/ipv4/ip_local_port_range"),
                  ports.replace(ports.find(' '), 1, "\t") + "\n");
        CountingServer server(VALID);
        ASSERT_TRUE(server.ok());
        harness::Spawn how;
        how.nofile = r.nofile;
        // The bench inherits our soft limit; ours is put back at once.
        rlimit start = {r.nofile > 0 ? ours.rlim_cur : r.soft, ours.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start), 0) << r.name;
        Ran ran = run_bench({"-c", r.clients, "-n", "500", "-p", server.port(), "--json"}, how);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &ours), 0);
        ASSERT_NE(ran.status, -1) << r.name << ": did not end within 20 s";
        EXPECT_EQ(ran.status, r.status) << r.name << ": " << ran.errors;
        EXPECT_NE(ran.errors.find(r.says), std::string::npos) << r.name << ": " << ran.errors;
        if (r.status == 0) {
            EXPECT_EQ(harness::json_count(ran.json, "ok"), 500) << r.name << ": " << ran.json;
        } else {
            EXPECT_EQ(ran.json, "") << r.name << ": the run was made";
        }
    }
}

// A client with no more requests is not timed out while the others finish
// theirs. The first connection, one client's only one, is answered 500 ms
// later, after -d's deadline; the other client runs fast requests until
// 350 ms in, then one of 500 ms, which ends after that first client's start
// plus the time-out.
TEST_F(Bench, ClientsDoneAreNotTimedOut) {
    auto began = Clock::now();
    CountingServer server([began](std::size_t i) {
        bool slow = i == 0 || Clock::now() - began > milliseconds(350);
        return slow ? Answer{VALID, milliseconds(500)} : Answer{VALID};
    });
    ASSERT_TRUE(server.ok());
    Ran ran = run_bench(
        {"-d", "0.4", "-c", "2", "-t", "1", "--timeout", "0.8", "-p", server.port(), "--json"});
    long sent = server.stop();
    ASSERT_EQ(ran.status, 0) << ran.errors;
    EXPECT_EQ(harness::json_count(ran.json, "ok"), sent) << ran.json;
    EXPECT_EQ(harness::json_count(ran.json, "errors"), 0) << ran.json;
    EXPECT_EQ(harness::json_count(ran.json, "after_deadline"), 2) << ran.json;
}

// --timeout below a second bounds the idle connections' connects too: with
// a server that accepts nothing and a queue of one, the run ends soon.
TEST_F(Bench, TimeoutBelowASecond) {
    unsigned port = 0;
    int stalled = listener("127.0.0.1", 1, &port);
    ASSERT_GE(stalled, 0);
    Ran ran = run_bench(
        {"-i", "4", "-n", "1", "--timeout", "0.5", "-p", std::to_string(port), "--json"}, {}, 15);
    close(stalled);
    ASSERT_NE(ran.status, -1) << "still running after 15 s";
    EXPECT_EQ(ran.status, 1) << ran.errors;
    EXPECT_GE(harness::json_count(ran.json, "failed"), 1) << ran.json;
    EXPECT_EQ(harness::json_count(ran.json, "ETIMEDOUT"), 1) << ran.json;
}

// The idle connections go to -h's address in its family: a listener that
// accepts nothing holds them in its queue, and those it accepts and closes
// at once are counted as closed by the server, apart from those that could
// not connect; with none asked for, the report has no idle line. The text
// report names the address as it is written with a port, the errors by
// name, and, with no reply at all, 0% in each band.
TEST_F(Bench, IdleConnectionsAreHeldInEitherFamily) {
    struct Row {
        const char* host;
        const char* written; // before ":port"
        int idle;
        int closed; // of them, accepted and closed at once
    };
    const Row rows[] = {{.host = "127.0.0.1", .written = "127.0.0.1", .idle = 3, .closed = 0},
                        {.host = "::1", .written = "[::1]", .idle = 1, .closed = 0},
                        {.host = "127.0.0.1", .written = "127.0.0.1", .idle = 6, .closed = 4},
                        {.host = "127.0.0.1", .written = "127.0.0.1", .idle = 0, .closed = 0}};
    for (const Row& r : rows) {
        std::string name = std::string(r.host) + " -i " + std::to_string(r.idle);
        unsigned port = 0;
        int stalled = listener(r.host, 8, &port);
        ASSERT_GE(stalled, 0) << name << ": " << strerror(errno);
        // The first connections are idle ones, opened before the run.
        std::thread closer([&r, stalled] {
            for (int i = 0; i < r.closed; ++i) {
                pollfd p = {stalled, POLLIN, 0};
                if (poll(&p, 1, 5000) != 1)
                    return;
                close(accept4(stalled, nullptr, nullptr, SOCK_CLOEXEC));
            }
        });
        Ran ran = run_bench({"-h", r.host, "-p", std::to_string(port), "-i", std::to_string(r.idle),
                             "-n", "1", "--timeout", "0.5"},
                            {}, 15);
        closer.join();
        close(stalled);
        ASSERT_NE(ran.status, -1) << name << ": still running after 15 s";
        std::string report = ran.json;
        EXPECT_TRUE(report.starts_with("orolog-bench " + std::string(r.written) + ":" +
                                       std::to_string(port) + ": "))
            << report;
        std::string idle = "\n  idle         " + std::to_string(r.idle) +
                           " held (0 failed to connect), " + std::to_string(r.closed) +
                           " closed by the server\n";
        if (r.idle > 0) {
            EXPECT_NE(report.find(idle), std::string::npos) << name << ": " << report;
        } else {
            EXPECT_EQ(report.find("\n  idle"), std::string::npos) << name << ": " << report;
        }
        // The one request, never accepted, runs out of time.
        EXPECT_NE(report.find("\n  errors       1: ETIMEDOUT 1\n"), std::string::npos)
            << name << ": " << report;
        std::size_t empty_bands = 0;
        for (std::size_t at = 0; (at = report.find(" 0    0.00%\n", at)) != std::string::npos; ++at)
            ++empty_bands;
        EXPECT_EQ(empty_bands, 6u) << name << ": " << report;
    }
}

// A reply longer than the longest valid one is read to its end and counted
// as malformed, even one that begins with a valid reply: 200 bytes at once,
// 4000 all but the first of which come 300 ms after it, which each reply's
// latency then covers, and 4 MiB.
TEST_F(Bench, LongRepliesAreReadToTheirEnd) {
    struct Row {
        const char* name;
        Answer answer;
    };
    const Row rows[] = {
        {"200 bytes", {VALID + std::string(193, '0')}},
        {"4000 bytes over 300 ms",
         {VALID + std::string(3993, '0'), microseconds(0), milliseconds(300)}},
        // More than the sockets hold: the server can send it only as the
        // bench reads.
        {"4 MiB", {VALID + std::string((4 << 20) - 7, '0')}},
    };
    for (const Row& r : rows) {
        CountingServer server([&r](std::size_t) { return r.answer; });
        ASSERT_TRUE(server.ok());
        Ran ran =
            run_bench({"-n", "8", "-c", "4", "--timeout", "2", "-p", server.port(), "--json"});
        long sent = server.stop();
        EXPECT_EQ(ran.status, 1) << r.name << ": " << ran.errors;
        EXPECT_EQ(sent, 8) << r.name;
        EXPECT_EQ(harness::json_count(ran.json, "requests"), 8) << r.name << ": " << ran.json;
        EXPECT_EQ(harness::json_count(ran.json, "bad"), 8) << r.name << ": " << ran.json;
        EXPECT_EQ(harness::json_count(ran.json, "unanswered"), 0) << r.name << ": " << ran.json;
        EXPECT_GE(harness::json_count(ran.json, "p50"), r.answer.spread.count())
            << r.name << ": " << ran.json;
    }
}

// Progress goes to standard error when that is a terminal, and only then;
// never into the report. A run of 1.5 s shows it on a pseudo-terminal and
// clears it there at the end, and writes nothing to standard error in a
// file; either way the report is one line of JSON.
TEST_F(Bench, ProgressOnlyOnATerminal) {
    int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(terminal, 0) << "posix_openpt: " << strerror(errno);
    ASSERT_EQ(grantpt(terminal), 0) << strerror(errno);
    ASSERT_EQ(unlockpt(terminal), 0) << strerror(errno);
    std::string side = ptsname(terminal);
    // Held open here too, so that what the bench wrote can still be read
    // once it has ended.
    int held = open(side.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0) << side << ": " << strerror(errno);
    for (bool on_terminal : {true, false}) {
        const char* name = on_terminal ? "standard error a terminal" : "standard error a file";
        CountingServer server([](std::size_t) { return Answer{VALID, milliseconds(10)}; });
        ASSERT_TRUE(server.ok());
        harness::Spawn how;
        if (on_terminal)
            how.stderr_path = side;
        Ran ran = run_bench({"-d", "1.5", "-p", server.port(), "--json"}, how);
        server.stop();
        const std::string& report = ran.json;
        const std::string& errors = ran.errors;
        EXPECT_EQ(ran.status, 0) << name << ": " << errors;
        EXPECT_TRUE(report.starts_with("{\"host\":") && report.ends_with("}\n") &&
                    report.find_first_of("\r\n") == report.size() - 1)
            << name << ": " << report;
        if (on_terminal) {
            std::string shown;
            EXPECT_TRUE(testing_orolog::done(harness::eventually(
                [&] {
                    char text[512];
                    for (ssize_t n; (n = read(terminal, text, sizeof text)) > 0;)
                        shown.append(text, static_cast<std::size_t>(n));
                    return shown.ends_with("\r\033[K");
                },
                5, "the progress cleared on the terminal")))
                << shown;
            EXPECT_NE(shown.find(" requests "), std::string::npos) << shown;
        } else {
            EXPECT_EQ(errors, "") << name;
        }
    }
    close(held);
    close(terminal);
}

// --help names the figures the bench runs by: the defaults, as parsing no
// option gives them, the longest reply it takes as good, the precision of
// its percentiles, the busy share that makes the bench the bound, and the
// exit statuses its table of cases gives.
TEST(BenchHelp, NamesItsFigures) {
    Ran ran = run_bench({"--help"});
    ASSERT_EQ(ran.status, 0) << ran.errors;
    // The text as one line, each run of blanks one space.
    std::string help;
    for (char c : ran.json)
        if (!std::isspace(static_cast<unsigned char>(c)) || (!help.empty() && help.back() != ' '))
            help += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
    const char* none[] = {"orolog-bench"};
    const int cpus = 256; // as many as -t takes
    const bench::Options d = bench::parse_options(1, none, cpus).options;
    const char* many[] = {"orolog-bench", "-c", "1000"};
    const int threads = bench::parse_options(3, many, cpus).options.threads;
    const auto sub = Histogram::SUB;
    const std::string says[] = {
        "IPv4 or IPv6 (default " + d.host + ")",
        "server port (default " + std::to_string(d.port) + ")",
        "concurrent clients (default " + std::to_string(d.connections) + ")",
        "for this long (default " + std::to_string(std::lround(d.seconds)) + ")",
        "the clients, no more than the CPUs it may run on (default min(CONNS, " +
            std::to_string(threads) + ", CPUs))",
        "after S seconds (default " + std::to_string(d.timeout_us / 1000000) + ";",
        "checked (at most " + std::to_string(REPLY_CAPACITY) + " bytes,",
        "within 1/" + std::to_string(sub) + " (about " + std::to_string(100 / sub) + "%)",
        "Exit status: 0 when at least one request succeeded and no reply was malformed: closes "
        "without a reply and errors are counted and reported, and leave it 0",
        "; 1 when no request succeeded",
        "; 2 when the options were refused",
        "and at " + std::to_string(bench::BENCH_BOUND_PERCENT) +
            "% or more says that the bench, not the server, was the bound",
    };
    for (const std::string& phrase : says)
        EXPECT_NE(help.find(phrase), std::string::npos) << "want: " << phrase << "\nin: " << help;
}

// --version says the project's version, alone, as the man pages show it.
TEST(BenchHelp, VersionIsTheProjects) {
    Ran ran = run_bench({"--version"});
    EXPECT_EQ(ran.status, 0) << ran.errors;
    EXPECT_EQ(ran.json, "orolog-bench " OROLOG_VERSION "\n");
    EXPECT_EQ(ran.errors, "");
}

} // namespace
