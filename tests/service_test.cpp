// The real orologd as a service manager meets it: readiness, stopping, the
// status line, the watchdog and what they cost, told through a notification
// socket of the test's own. Each case in a network namespace of its own,
// which also keeps abstract socket names private.

#include <sys/stat.h>

#include <sstream>

#include "fixture.h"

#include "harness/probes.h"
#include "server/status.h"

namespace testing_orolog {
namespace {

class Service : public ServerTest {};

struct NotifySocket {
    const char* name;
    std::string abstract; // "" for a path
};

class Readiness : public ServerTest, public ::testing::WithParamInterface<NotifySocket> {};

// READY=1 comes once, and only when the port answers: the server is slowed
// down in listen, so that a notice sent before it would be seen at once.
// On SIGTERM, STOPPING=1.
TEST_P(Readiness, ComesOnceThePortAnswersAndStoppingOnTerm) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    ASSERT_NO_FATAL_FAILURE(start_managed(
        {.env = {harness::asan_options("detect_leaks=0")}},
        [this](harness::Spawn how) {
            spawn_server(how, {"strace", "-o", "/dev/null", "-e", "trace=listen", "-e",
                               "inject=listen:delay_exit=300000"});
        },
        GetParam().abstract));
    harness::Outcome listening = harness::wait_listening(SERVICE_PORT, 0);
    EXPECT_TRUE(listening) << "READY=1 before the server listened";
    EXPECT_TRUE(a_client_is_answered(PATIENCE));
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

INSTANTIATE_TEST_SUITE_P(Sockets, Readiness,
                         ::testing::Values(NotifySocket{"Path", ""},
                                           NotifySocket{"Abstract", "@orolog-test-notify"},
                                           // The shortest name there is.
                                           NotifySocket{"OneLetterAbstract", "@o"}),
                         RowName());

// The status line counts what the server did: answered, idle connections
// shed, newcomers closed at a shortage, failed reads, and replies whose send
// failed after a good read. It comes at most once a second, and about a
// second at most after the last change, with no other client to wake the
// server.
TEST_F(Service, StatusCountsWhatTheServerDid) {
    // 0 to 2, the listener, the stop signal's, the reserve and the
    // notification socket leave room for 5 connections.
    ASSERT_NO_FATAL_FAILURE(start_managed({.nofile = 12}));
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

    // A reset that comes before the server reads, and one after the request:
    // the read of that one goes well, and the reply meets the reset. The
    // reply after the failed read fails too, and is no failed reply.
    ASSERT_TRUE(harness::freeze(server_));
    harness::close_with_reset(harness::connect_loopback());
    int asked = harness::connect_loopback();
    ASSERT_GE(asked, 0) << strerror(errno);
    ask(asked);
    harness::close_with_reset(asked);
    kill(server_, SIGCONT);
    EXPECT_TRUE(a_client_is_answered(PATIENCE));
    auto last_change = Clock::now();

    const std::string expected = status_line(
        {.answered = 6, .shed = 2, .refused = 1, .failed_reads = 1, .failed_replies = 1});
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

class Watchdogs : public ServerTest, public ::testing::WithParamInterface<Watchdog> {};

// Asked for a watchdog, the server says WATCHDOG=1 every half period while
// idle; not asked, asked for another process, or asked with no period, never,
// and it sleeps meanwhile. The window holds two periods at least, and a
// second of idling.
TEST_P(Watchdogs, KeepTheirPeriod) {
    const auto interval = GetParam().interval;
    const auto window = std::max<std::chrono::milliseconds>(1s, interval * 9 / 4);
    ASSERT_NO_FATAL_FAILURE(start_managed({.env = GetParam().env}));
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
    RowName());

// A status line carries WATCHDOG=1 with it, so that a busy server sends one
// notification a second at most, not one more for the watchdog; here the
// watchdog alone would wait 5 s.
TEST_F(Service, WatchdogGoesWithTheStatusLine) {
    ASSERT_NO_FATAL_FAILURE(start_managed({.env = {"WATCHDOG_USEC=10000000"}}));
    ASSERT_TRUE(a_client_is_answered(PATIENCE));
    Notification status = next(2);
    EXPECT_TRUE(has_line(status.text, "WATCHDOG=1")) << status.text;
    EXPECT_TRUE(status.text.find("STATUS=" + std::string(STATUS_ANSWERED) + ": 1,") !=
                std::string::npos)
        << status.text;
}

// The first status line is not held back for a second: right after the
// first answer of a server just started, it comes at once.
TEST_F(Service, FirstStatusLineComesAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_managed());
    ASSERT_TRUE(a_client_is_answered(PATIENCE));
    auto answered = Clock::now();
    Notification status = next(2);
    EXPECT_EQ(status.text, status_line({.answered = 1}));
    EXPECT_LT(status.at - answered, 500ms) << "the first status line was held back";
}

// A newcomer past the select set, when no place in it can be freed, is
// closed and counted with those closed at a shortage. Descriptors up to
// 1018 are taken, so that the listener, the stop signal's, the reserve and
// the notification socket take 1019 to 1022, and 1023 is the one place for
// a connection: the one held there has its request ready in the same pass,
// so it cannot give way.
TEST_F(Service, StatusCountsNewcomersClosedPastTheSelectSet) {
    harness::Spawn how = {
        .nofile = 2048, .inherit_up_to = FD_SETSIZE - 6, .fail_syscalls = harness::CLOSE_SKIPPED};
    SKIP_UNLESS_INJECTABLE(how);
    ASSERT_NO_FATAL_FAILURE(start_managed(how));
    std::vector<int> held = harness::open_connections(server_, 1);
    ASSERT_TRUE(harness::freeze(server_));
    ask(held[0]);
    int newcomer = harness::connect_loopback();
    ASSERT_GE(newcomer, 0);
    kill(server_, SIGCONT);
    EXPECT_TRUE(answers(held[0])) << "the held one";
    harness::Received received = harness::receive_to_end(newcomer, PATIENCE);
    EXPECT_TRUE(received.ended && received.data.empty()) << "the newcomer was not closed";
    close(held[0]);
    close(newcomer);
    const std::string expected = status_line({.answered = 1, .refused = 1});
    std::vector<Notification> seen = until(expected, 3);
    EXPECT_TRUE(ends_with_line(seen, expected)) << (seen.empty() ? "none" : seen.back().text);
    EXPECT_EQ(server_errors(), ACCEPT_FAILED + reason_of(EMFILE));
}

// A clock set far ahead, 300 000 years, past what its microseconds hold in
// 64 bits, keeps the watchdog and the status line on time.
TEST_F(Service, KeepsTimeUnderAClockFarAhead) {
    SKIP_UNDER_EMULATOR(FAKETIME_CANNOT);
    ASSERT_NO_FATAL_FAILURE(
        start_managed({.env = {"WATCHDOG_USEC=200000"}},
                      [this](harness::Spawn how) { start_faked("+300000y", how); }));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(next(1).text, "WATCHDOG=1") << "ping " << i;
    EXPECT_TRUE(a_client_is_answered());
    const std::string expected = status_line({.answered = 1});
    EXPECT_TRUE(ends_with_line(until(expected, 2), expected));
}

// Started as root with its manager's socket in a folder only root may
// enter, the server still reaches it once it has given root up: READY=1,
// and the status line once a client was answered.
TEST_F(Service, ReachesAManagerOnlyRootMayReach) {
    ASSERT_EQ(geteuid(), 0U) << "the suite runs as root";
    const std::string folder = dir_ + "/root-only";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << strerror(errno);
    ASSERT_NO_FATAL_FAILURE(start_managed({}, {}, folder + "/notify"));
    EXPECT_TRUE(a_client_is_answered());
    const std::string expected = status_line({.answered = 1});
    EXPECT_TRUE(ends_with_line(until(expected, 3), expected)) << "no status line";
    EXPECT_EQ(server_errors(), "");
}

// A manager that binds its socket only once the server runs still hears
// what comes after: its status line.
TEST_F(Service, ReachesAManagerThatBindsLater) {
    const std::string name = dir_ + "/notify";
    spawn_server({.env = {"NOTIFY_SOCKET=" + name}});
    ASSERT_TRUE(harness::wait_listening(SERVICE_PORT, PATIENCE));
    ASSERT_EQ(listen_for_notifications(name), name);
    EXPECT_TRUE(a_client_is_answered());
    const std::string expected = status_line({.answered = 1});
    EXPECT_TRUE(ends_with_line(until(expected, 3), expected)) << "no status line";
    EXPECT_EQ(server_errors(), "");
}

// Who hears no notification.
struct Deaf {
    const char* name;
    bool bound;       // a manager, that stopped reading; else no socket at the path
    bool bound_later; // its socket bound once the server runs
};

class Unheard : public ServerTest, public ::testing::WithParamInterface<Deaf> {};

// A notification that cannot be sent ends nothing and holds nothing up: to
// a socket no one has bound, or to a manager that has stopped reading, whose
// queue the watchdog's WATCHDOG=1, every millisecond, soon fills; also one
// the server sends to the path, as it found nothing bound there at start.
TEST_P(Unheard, NotificationsHoldNothingUp) {
    const Deaf& deaf = GetParam();
    std::string name = !deaf.bound        ? dir_ + "/nobody"
                       : deaf.bound_later ? dir_ + "/notify"
                                          : listen_for_notifications();
    spawn_server({.env = {"NOTIFY_SOCKET=" + name, "WATCHDOG_USEC=2000"}});
    ASSERT_TRUE(harness::wait_listening(SERVICE_PORT, PATIENCE));
    if (deaf.bound_later) {
        ASSERT_EQ(listen_for_notifications(name), name);
    }
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(a_client_is_answered(1));
    EXPECT_TRUE(harness::alive(server_));
    EXPECT_EQ(server_errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Managers, Unheard,
                         ::testing::Values(Deaf{"NothingBound", false, false},
                                           Deaf{"StoppedReading", true, false},
                                           Deaf{"BoundLaterStoppedReading", true, true}),
                         RowName());
class Cost : public ServerTest, public ::testing::WithParamInterface<bool> {};

// A request costs the server 7 system calls, under a service manager or
// not: two waits, accept, read, the zone file's check, write and close. Under
// one, the notifications come on top, once a second at most.
TEST_P(Cost, SevenSystemCallsARequest) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    const int requests = 200;
    std::string trace = dir_ + "/calls.trace";
    harness::Spawn how = {.env = {harness::asan_options("detect_leaks=0")}};
    bool managed = GetParam();
    if (managed)
        how.env.push_back("NOTIFY_SOCKET=" + listen_for_notifications());
    spawn_server(how, {"strace", "-o", trace});
    ASSERT_TRUE(harness::wait_listening(SERVICE_PORT, PATIENCE));
    ASSERT_TRUE(a_client_is_answered(PATIENCE)); // start-up is over
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i)
        ASSERT_TRUE(a_client_is_answered(PATIENCE)) << "request " << i;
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
        // A notification, on the socket connected to the manager or to
        // its address.
        if (line.find("sun_path=") != std::string::npos ||
            (line.starts_with("sendto(") && (line.find(", \"STATUS=") != std::string::npos ||
                                             line.find(", \"WATCHDOG=") != std::string::npos)))
            ++notices;
        else if (!line.starts_with("+++") && !line.starts_with("---"))
            ++calls;
    }
    EXPECT_EQ(accepts, requests + 1);
    // The last request's trailing wait is cut off by the kill.
    EXPECT_LE(calls, 7L * requests) << harness::slurp(trace).substr(0, 2000);
    EXPECT_GE(calls, 7L * requests - 7);
    EXPECT_LE(notices, managed ? static_cast<long>(seconds) + 2 : 0);
    // Alone, it says nothing to anyone, from its start on.
    EXPECT_EQ(harness::slurp(trace).find("READY=1") == std::string::npos, !managed);
}

INSTANTIATE_TEST_SUITE_P(Managers, Cost, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Managed" : "Alone"; });

} // namespace
} // namespace testing_orolog
