// The real orologd as a service manager meets it: a stop that answers what
// has come, readiness, stopping, the status line and the watchdog, told
// through a notification socket of the test's own. Each case in a network
// namespace of its own, which also keeps abstract socket names private.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "protocol.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::is_valid_reply;

constexpr double PATIENCE = 10; // seconds; generous for the sanitizer build

// Whether a notification holds `line` as a whole line.
bool has_line(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        if (l == line)
            return true;
    return false;
}

struct Notification {
    std::string text; // empty when none came in time
    Clock::time_point at;
};

// Runs orologd with the test's notification socket in NOTIFY_SOCKET, at a
// path or under an abstract name.
class Managed : public ::testing::Test {
  protected:
    void SetUp() override {
        ENTER_OR_SKIP(harness::enter_private_network());
        dir_ = harness::scratch_dir();
    }

    void TearDown() override {
        if (server_ > 0)
            harness::kill_group(server_);
        if (notify_ >= 0)
            close(notify_);
        if (!HasFailure())
            std::filesystem::remove_all(dir_);
    }

    // The socket the server is told to notify: "@name" is abstract.
    std::string listen_for_notifications(bool abstract = false) {
        std::string name = abstract ? "@orolog-test-notify" : dir_ + "/notify";
        notify_ = harness::notification_socket(name);
        EXPECT_GE(notify_, 0) << name << ": " << strerror(errno);
        return name;
    }

    // Starts orologd, behind `wrapper` if any; no wait.
    void spawn_server(harness::Spawn how, std::vector<std::string> wrapper = {}) {
        wrapper.push_back(harness::orologd_path());
        how.argv = wrapper;
        how.stderr_path = dir_ + "/orologd.err";
        server_ = harness::spawn(how);
    }

    // The next notification within `seconds`.
    Notification next(double seconds = PATIENCE) {
        return {harness::next_notification(notify_, seconds), Clock::now()};
    }

    // Notifications until one holds `line` as a whole line, or none comes
    // within `seconds`; the last one is that one.
    std::vector<Notification> until(const std::string& line, double seconds = PATIENCE) {
        std::vector<Notification> seen;
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            Notification n = next(left > 0 ? left : 0);
            if (n.text.empty())
                return seen;
            seen.push_back(n);
            if (has_line(n.text, line))
                return seen;
        }
    }

    int status_of_end() {
        int status = harness::wait_exit(server_, PATIENCE);
        server_ = -1;
        return status;
    }

    std::string server_errors() const { return harness::slurp(dir_ + "/orologd.err"); }

    std::string dir_;
    pid_t server_ = -1;
    int notify_ = -1;
};

bool ends_with_line(const std::vector<Notification>& seen, const std::string& line) {
    return !seen.empty() && has_line(seen.back().text, line);
}

void ask(int connection) {
    send(connection, REQUEST_COMMAND, sizeof REQUEST_COMMAND, MSG_NOSIGNAL);
}

class Readiness : public Managed, public ::testing::WithParamInterface<bool> {};

// READY=1 comes once, and only when the port answers: the server is slowed
// down in listen, so that a notice sent before it would be seen at once.
// On SIGTERM, STOPPING=1.
TEST_P(Readiness, ComesOnceThePortAnswersAndStoppingOnTerm) {
    std::string name = listen_for_notifications(GetParam());
    spawn_server({.env = {"NOTIFY_SOCKET=" + name, harness::asan_options("detect_leaks=0")}},
                 {"strace", "-o", "/dev/null", "-e", "trace=listen", "-e",
                  "inject=listen:delay_exit=300000"});
    Notification ready = next();
    ASSERT_EQ(ready.text, "READY=1");
    harness::Outcome listening = harness::wait_listening(SERVICE_PORT, 0);
    EXPECT_TRUE(listening) << "READY=1 before the server listened";
    EXPECT_TRUE(harness::answered_within(PATIENCE));
    // The server is the tracer's child; SIGTERM goes to it.
    pid_t orologd = harness::traced_child(server_);
    ASSERT_GT(orologd, 0);
    std::vector<Notification> before = until("STOPPING=1", 0.3);
    EXPECT_FALSE(ends_with_line(before, "STOPPING=1")) << "STOPPING=1 before SIGTERM";
    for (const Notification& n : before)
        EXPECT_FALSE(has_line(n.text, "READY=1")) << "READY=1 again";
    kill(orologd, SIGTERM);
    EXPECT_TRUE(ends_with_line(until("STOPPING=1"), "STOPPING=1")) << "no STOPPING=1";
}

INSTANTIATE_TEST_SUITE_P(NotifySocket, Readiness, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Abstract" : "Path"; });

// The status line counts what the server did: answered, idle connections
// shed, newcomers closed at a shortage, failed reads. It comes at most once a
// second, and about a second at most after the last change, with no other
// client to wake the server.
TEST_F(Managed, StatusCountsWhatTheServerDid) {
    std::string name = listen_for_notifications();
    // 0 to 2, the listener, the stop signal's, the reserve and the
    // notification socket leave room for 5 connections.
    spawn_server({.env = {"NOTIFY_SOCKET=" + name}, .nofile = 12});
    ASSERT_EQ(next().text, "READY=1");
    std::vector<int> idle = harness::open_connections(server_, 7); // the first two are shed
    harness::Sorted sorted = harness::sort_and_close(idle);
    ASSERT_EQ(sorted.closed, 2);
    ASSERT_EQ(sorted.answered, 5);

    // At its limit with nothing to shed, a newcomer is closed.
    ASSERT_TRUE(harness::limit_descriptors(server_, harness::open_descriptors(server_)));
    int newcomer = harness::connect_loopback();
    EXPECT_TRUE(harness::receive_to_end(newcomer, PATIENCE).ended);
    close(newcomer);
    ASSERT_TRUE(harness::limit_descriptors(server_, 12));

    // A reset that comes before the server reads.
    ASSERT_TRUE(harness::freeze(server_));
    harness::close_with_reset(harness::connect_loopback());
    kill(server_, SIGCONT);
    EXPECT_TRUE(harness::answered_within(PATIENCE));
    auto last_change = Clock::now();

    const std::string expected = "STATUS=connessioni servite: 6, inattive chiuse: 2, nuove "
                                 "chiuse: 1, letture fallite: 1";
    std::vector<Notification> seen = until(expected, 3);
    ASSERT_TRUE(ends_with_line(seen, expected)) << (seen.empty() ? "none" : seen.back().text);
    EXPECT_LT(seen.back().at - last_change, 2s) << "the status came late";
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].text.starts_with("STATUS=")) << seen[i].text;
        if (i > 0) {
            EXPECT_GT(seen[i].at - seen[i - 1].at, 800ms) << "two status lines within a second";
        }
    }
    EXPECT_EQ(next(1.5).text, "") << "a status line with nothing changed";
}

struct Watchdog {
    const char* name;
    std::vector<std::string> env;
    std::chrono::milliseconds interval; // between two WATCHDOG=1; 0 for none
};

void PrintTo(const Watchdog& w, std::ostream* os) {
    *os << w.name;
}

class Watchdogs : public Managed, public ::testing::WithParamInterface<Watchdog> {};

// Asked for a watchdog, the server says WATCHDOG=1 every half period while
// idle; not asked, asked for another process, or asked with no period, never,
// and it sleeps meanwhile. The window holds two periods at least, and a
// second of idling.
TEST_P(Watchdogs, KeepTheirPeriod) {
    const auto interval = GetParam().interval;
    const auto window = std::max<std::chrono::milliseconds>(1s, interval * 9 / 4);
    std::string name = listen_for_notifications();
    harness::Spawn how = {.env = GetParam().env};
    how.env.push_back("NOTIFY_SOCKET=" + name);
    spawn_server(how);
    ASSERT_EQ(next().text, "READY=1");
    double cpu_before = harness::cpu_seconds(server_);
    auto start = Clock::now();
    int pings = 0;
    auto longest = 0ms;
    auto previous = start;
    auto left = [&] {
        return std::chrono::duration<double>(start + window - Clock::now()).count();
    };
    for (Notification n; left() > 0 && !(n = next(left())).text.empty();) {
        EXPECT_EQ(n.text, "WATCHDOG=1");
        ++pings;
        longest = std::max(longest,
                           std::chrono::duration_cast<std::chrono::milliseconds>(n.at - previous));
        previous = n.at;
    }
    if (interval > 0ms) {
        long expected = window / interval;
        EXPECT_GE(pings, std::max(1L, expected - 2));
        EXPECT_LE(pings, expected + 2);
        EXPECT_LT(longest, interval * 3 / 2);
    } else {
        EXPECT_EQ(pings, 0);
    }
    // A wait that kept ending at once would show here, whatever it sent.
    EXPECT_LT(harness::cpu_seconds(server_) - cpu_before, 0.2) << "the server did not sleep";
    EXPECT_TRUE(harness::alive(server_));
    EXPECT_EQ(server_errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Periods, Watchdogs,
    ::testing::Values(
        Watchdog{"Asked", {"WATCHDOG_USEC=200000"}, 100ms},
        // Past a second, the wait's microseconds are carried into seconds.
        Watchdog{"PastASecond", {"WATCHDOG_USEC=4000000"}, 2000ms}, Watchdog{"NotAsked", {}, 0ms},
        Watchdog{"ForAnotherProcess", {"WATCHDOG_USEC=200000", "WATCHDOG_PID=1"}, 0ms},
        Watchdog{"Zero", {"WATCHDOG_USEC=0"}, 0ms}, Watchdog{"Empty", {"WATCHDOG_USEC="}, 0ms},
        Watchdog{"Negative", {"WATCHDOG_USEC=-200000"}, 0ms},
        Watchdog{"NotANumber", {"WATCHDOG_USEC=200000us"}, 0ms},
        // The longest period there is: no overflow makes it short.
        Watchdog{"Longest", {"WATCHDOG_USEC=9223372036854775807"}, 0ms}),
    [](const auto& test) { return std::string(test.param.name); });

// A status line carries WATCHDOG=1 with it, so that a busy server sends one
// notification a second at most, not one more for the watchdog; here the
// watchdog alone would wait 5 s.
TEST_F(Managed, WatchdogGoesWithTheStatusLine) {
    std::string name = listen_for_notifications();
    spawn_server({.env = {"NOTIFY_SOCKET=" + name, "WATCHDOG_USEC=10000000"}});
    ASSERT_EQ(next().text, "READY=1");
    ASSERT_TRUE(harness::answered_within(PATIENCE));
    Notification status = next(2);
    EXPECT_TRUE(has_line(status.text, "WATCHDOG=1")) << status.text;
    EXPECT_TRUE(status.text.find("STATUS=connessioni servite: 1,") != std::string::npos)
        << status.text;
}

// The first status line is not held back for a second: right after the
// first answer of a server just started, it comes at once.
TEST_F(Managed, FirstStatusLineComesAtOnce) {
    std::string name = listen_for_notifications();
    spawn_server({.env = {"NOTIFY_SOCKET=" + name}});
    ASSERT_EQ(next().text, "READY=1");
    ASSERT_TRUE(harness::answered_within(PATIENCE));
    auto answered = Clock::now();
    Notification status = next(2);
    EXPECT_EQ(status.text, "STATUS=connessioni servite: 1, inattive chiuse: 0, nuove chiuse: 0, "
                           "letture fallite: 0");
    EXPECT_LT(status.at - answered, 500ms) << "the first status line was held back";
}

// A newcomer past the select set, when no place in it can be freed, is
// closed and counted with those closed at a shortage. Descriptors up to
// 1018 are taken, so that the listener, the stop signal's, the reserve and
// the notification socket take 1019 to 1022, and 1023 is the one place for
// a connection: the one held there has its request ready in the same pass,
// so it cannot give way.
TEST_F(Managed, StatusCountsNewcomersClosedPastTheSelectSet) {
    std::string name = listen_for_notifications();
    spawn_server(
        {.env = {"NOTIFY_SOCKET=" + name}, .nofile = 2048, .inherit_up_to = FD_SETSIZE - 6});
    ASSERT_EQ(next().text, "READY=1");
    std::vector<int> held = harness::open_connections(server_, 1);
    ASSERT_TRUE(harness::freeze(server_));
    ask(held[0]);
    int newcomer = harness::connect_loopback();
    ASSERT_GE(newcomer, 0);
    kill(server_, SIGCONT);
    EXPECT_TRUE(is_valid_reply(harness::read_to_end(held[0], PATIENCE))) << "the held one";
    harness::Received received = harness::receive_to_end(newcomer, PATIENCE);
    EXPECT_TRUE(received.ended && received.data.empty()) << "the newcomer was not closed";
    close(held[0]);
    close(newcomer);
    const std::string expected = "STATUS=connessioni servite: 1, inattive chiuse: 0, nuove "
                                 "chiuse: 1, letture fallite: 0";
    std::vector<Notification> seen = until(expected, 3);
    EXPECT_TRUE(ends_with_line(seen, expected)) << (seen.empty() ? "none" : seen.back().text);
    EXPECT_EQ(server_errors(),
              "Errore in fase di accettazione: \n: " + std::string(strerror(EMFILE)) + "\n");
}

class Unheard : public Managed, public ::testing::WithParamInterface<bool> {};

// A notification that cannot be sent ends nothing and holds nothing up: to
// a socket no one has bound, or to a manager that has stopped reading, whose
// queue the watchdog's WATCHDOG=1, every millisecond, soon fills.
TEST_P(Unheard, NotificationsHoldNothingUp) {
    bool reading_stopped = GetParam();
    std::string name = reading_stopped ? listen_for_notifications() : dir_ + "/nobody";
    spawn_server({.env = {"NOTIFY_SOCKET=" + name, "WATCHDOG_USEC=2000"}});
    ASSERT_TRUE(harness::wait_listening(SERVICE_PORT, PATIENCE));
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(harness::answered_within(1));
    EXPECT_TRUE(harness::alive(server_));
    EXPECT_EQ(server_errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Managers, Unheard, ::testing::Values(false, true), [](const auto& test) {
    return test.param ? "StoppedReading" : "NothingBound";
});

// After SIGTERM the server answers every request that comes within its
// pause on the connections it holds, however late within it: here 10 ms and
// 40 ms after the signal.
TEST_F(Managed, TermAnswersRequestsThatComeWithinThePause) {
    spawn_server({});
    ASSERT_TRUE(harness::wait_listening(SERVICE_PORT, PATIENCE));
    std::vector<int> idle = harness::open_connections(server_, 2);
    kill(server_, SIGTERM);
    std::this_thread::sleep_for(10ms);
    ask(idle[0]);
    std::this_thread::sleep_for(30ms);
    ask(idle[1]);
    for (int c : idle) {
        EXPECT_TRUE(is_valid_reply(harness::read_to_end(c, PATIENCE)));
        close(c);
    }
    EXPECT_TRUE(harness::ended_by(status_of_end(), SIGTERM));
}

// A client that connects in the second half of the pause is left in the
// queue, where it waits for the next server, instead of being accepted and
// then closed unanswered as the server ends. The test holds the socket, as
// systemd does, and knows the pause has begun from STOPPING=1; an idle
// connection keeps the server waiting out the whole pause.
TEST_F(Managed, TermLeavesLateComersQueuedForTheNextServer) {
    int listener = harness::service_socket(true, 0, htonl(INADDR_LOOPBACK));
    ASSERT_GE(listener, 0) << strerror(errno);
    std::string name = listen_for_notifications();
    spawn_server({.env = {"NOTIFY_SOCKET=" + name}, .hand_over = listener});
    ASSERT_EQ(next().text, "READY=1");
    std::vector<int> idle = harness::open_connections(server_, 1);
    kill(server_, SIGTERM);
    ASSERT_TRUE(ends_with_line(until("STOPPING=1"), "STOPPING=1"));
    std::this_thread::sleep_for(60ms);
    int late = harness::connect_loopback();
    ASSERT_GE(late, 0);
    EXPECT_TRUE(harness::ended_by(status_of_end(), SIGTERM));
    ask(late);
    spawn_server({.hand_over = listener});
    EXPECT_TRUE(is_valid_reply(harness::read_to_end(late, PATIENCE))) << "the late client";
    close(late);
    close(idle[0]);
    close(listener);
}

// The clients queued on the listening socket, their requests sent, are
// answered too before the server ends.
TEST_F(Managed, TermAnswersTheQueue) {
    spawn_server({});
    ASSERT_TRUE(harness::wait_listening(SERVICE_PORT, PATIENCE));
    ASSERT_TRUE(harness::freeze(server_));
    std::vector<int> queued;
    for (int i = 0; i < 5; ++i) {
        queued.push_back(harness::connect_loopback());
        ASSERT_GE(queued.back(), 0);
        ask(queued.back());
    }
    kill(server_, SIGTERM);
    kill(server_, SIGCONT);
    int answered = 0;
    for (int c : queued) {
        answered += is_valid_reply(harness::read_to_end(c, PATIENCE));
        close(c);
    }
    EXPECT_EQ(answered, 5);
    EXPECT_TRUE(harness::ended_by(status_of_end(), SIGTERM));
    EXPECT_EQ(server_errors(), "");
}

class Cost : public Managed, public ::testing::WithParamInterface<bool> {};

// A request costs the server 7 system calls, under a service manager or
// not: two waits, accept, read, the zone file's check, write and close. Under
// one, the notifications come on top, once a second at most.
TEST_P(Cost, SevenSystemCallsARequest) {
    const int requests = 200;
    std::string trace = dir_ + "/calls.trace";
    harness::Spawn how = {.env = {harness::asan_options("detect_leaks=0")}};
    bool managed = GetParam();
    if (managed)
        how.env.push_back("NOTIFY_SOCKET=" + listen_for_notifications());
    spawn_server(how, {"strace", "-o", trace});
    ASSERT_TRUE(harness::wait_listening(SERVICE_PORT, PATIENCE));
    ASSERT_TRUE(harness::answered_within(PATIENCE)); // start-up is over
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i)
        ASSERT_TRUE(harness::answered_within(PATIENCE)) << "request " << i;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    harness::kill_group(server_);
    server_ = -1;

    // From the first request's accept on, every line is one call.
    std::istringstream lines(harness::slurp(trace));
    long calls = 0, notices = 0, accepts = 0;
    for (std::string line; std::getline(lines, line);) {
        bool accept = line.starts_with("accept");
        accepts += accept;
        if (accepts < 2)
            continue; // start-up, and the first request
        if (line.find("sun_path=") != std::string::npos)
            ++notices;
        else if (!line.starts_with("+++") && !line.starts_with("---"))
            ++calls;
    }
    EXPECT_EQ(accepts, requests + 1);
    // The last request's trailing wait is cut off by the kill.
    EXPECT_LE(calls, 7L * requests) << harness::slurp(trace).substr(0, 2000);
    EXPECT_GE(calls, 7L * requests - 7);
    EXPECT_LE(notices, managed ? static_cast<long>(seconds) + 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Managers, Cost, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Managed" : "Alone"; });

} // namespace
