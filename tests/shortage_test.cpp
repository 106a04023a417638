// orologd when descriptors, files or memory run short: the oldest idle
// connection of the source holding the most places gives way, the reserve
// lets a newcomer in to be closed, the listener is set aside, failed calls
// are tried again without spinning, and the local time holds.

#include <sys/mount.h>
#include <sys/resource.h>

#include <sstream>

#include "fixture.h"
#include "harness/notify.h"
#include "harness/output.h"
#include "harness/probes.h"
#include "server/status.h"

namespace testing_orolog {
namespace {

class Shortage : public ServerTest {
  protected:
    // Starts the server with its limit at what it holds, and the whole system
    // short of files when it next takes its reserve back: the opens of "/" are
    // the reserve's, the check for room at start-up, then the reserve's again,
    // which is made to fail.
    void start_with_reserve_refused() {
        ASSERT_NO_FATAL_FAILURE(
            start_traced({.env = {harness::asan_options("detect_leaks=0")}, .nofile = 64},
                         {"strace", "-o", "/dev/null", "-P", "/", "-e", "trace=openat", "-e",
                          "inject=openat:error=ENFILE:when=3"}));
        ASSERT_TRUE(limit_descriptors(harness::open_descriptors(server_)));
    }
};

// A wait short of memory is tried again, after a pause rather than at once:
// about ten waits a second.
TEST_F(Shortage, SelectShortOfMemoryDoesNotSpin) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    harness::Spawn how = {.fail_syscalls = harness::SELECT_CALLS, .fail_errno = ENOMEM};
    SKIP_UNLESS_INJECTABLE(how);
    start_server(how);
    EXPECT_LT(server_calls(SELECT_NAMES, 1), 100);
    EXPECT_TRUE(harness::alive(server_));
    EXPECT_EQ(server_errors(), "");
}

// The pause after a wait short of memory is a tenth of a second: five waits
// that fail one after another, from the start, hold the server up for half a
// second before it serves, not less and not for seconds.
TEST_F(Shortage, SelectShortOfMemoryIsTriedAgainSoon) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(
        start_traced({.env = {harness::asan_options("detect_leaks=0")}},
                     {"strace", "-o", "/dev/null", "-e", "trace=" + std::string(SELECT_NAMES), "-e",
                      "inject=" + std::string(SELECT_NAMES) + ":error=ENOMEM:when=1..5"}));
    EXPECT_TRUE(a_client_is_answered(PATIENCE));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 500ms) << "the pauses were short";
    EXPECT_LT(took, 3s) << "the pauses were long";
    EXPECT_EQ(server_errors(), "");
}

struct FailedCall {
    const char* name;
    std::vector<int> calls; // made to fail ...
    int err;                // ... with this
    bool shortage;          // a shortage: reported once and tried again about ten times a second
};

class GoesOn : public ServerTest, public ::testing::WithParamInterface<FailedCall> {};

// A failure that belongs to one connection, or to the moment, is passed over
// and the call made again. A shortage of the whole system, or a firewall
// rule that refuses (EPERM, which may come for every connection), sets the
// listening socket aside instead of failing an accept on every pass, and is
// reported once.
TEST_P(GoesOn, AfterAFailedCall) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    const FailedCall& f = GetParam();
    harness::Spawn how = {.fail_syscalls = f.calls, .fail_errno = f.err};
    SKIP_UNLESS_INJECTABLE(how);
    start_server(how);
    int s = harness::connect_loopback();
    long calls = server_calls(ACCEPT_AND_SELECT_NAMES, 1);
    if (f.shortage)
        EXPECT_LT(calls, 100);
    else
        EXPECT_GT(calls, 100) << "it stopped trying";
    EXPECT_TRUE(harness::alive(server_));
    EXPECT_EQ(server_errors(), f.shortage ? ACCEPT_FAILED + reason_of(f.err) : "");
    close(s);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, GoesOn,
    ::testing::Values(
        FailedCall{"AcceptAborted", harness::ACCEPT_CALLS, ECONNABORTED, false},
        FailedCall{"AcceptInterrupted", harness::ACCEPT_CALLS, EINTR, false},
        FailedCall{"AcceptProtocolError", harness::ACCEPT_CALLS, EPROTO, false},
        // Errors of the pending connection, which Linux passes on.
        FailedCall{"AcceptNetworkDown", harness::ACCEPT_CALLS, ENETDOWN, false},
        FailedCall{"AcceptNoProtocolOption", harness::ACCEPT_CALLS, ENOPROTOOPT, false},
        FailedCall{"AcceptHostDown", harness::ACCEPT_CALLS, EHOSTDOWN, false},
        FailedCall{"AcceptNoNetwork", harness::ACCEPT_CALLS, ENONET, false},
        FailedCall{"AcceptHostUnreachable", harness::ACCEPT_CALLS, EHOSTUNREACH, false},
        FailedCall{"AcceptNotSupported", harness::ACCEPT_CALLS, EOPNOTSUPP, false},
        FailedCall{"AcceptNetworkUnreachable", harness::ACCEPT_CALLS, ENETUNREACH, false},
        FailedCall{"SelectInterrupted", harness::SELECT_CALLS, EINTR, false},
        FailedCall{"SystemOutOfFiles", harness::ACCEPT_CALLS, ENFILE, true},
        FailedCall{"NoBuffers", harness::ACCEPT_CALLS, ENOBUFS, true},
        FailedCall{"AcceptOutOfMemory", harness::ACCEPT_CALLS, ENOMEM, true},
        // A firewall rule that may refuse every connection.
        FailedCall{"AcceptFirewalled", harness::ACCEPT_CALLS, EPERM, true}),
    RowName());

// Its limit lowered below what it holds, the server can neither accept nor
// make room: it sets the listener aside, without spinning, and takes it back
// once the limit is raised again.
TEST_F(Shortage, SetAsideListenerComesBack) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    start_server({.nofile = 16});
    ASSERT_TRUE(harness::limit_descriptors(server_, 4));
    int waiting = harness::connect_loopback();
    ASSERT_GE(waiting, 0);
    EXPECT_LT(server_calls(ACCEPT_AND_SELECT_NAMES, 1), 100);
    ASSERT_TRUE(harness::limit_descriptors(server_, 16));
    ask(waiting);
    EXPECT_TRUE(is_valid_reply(harness::read_to_end(waiting, 1))) << "waiting client";
    EXPECT_TRUE(a_client_is_answered(1)) << "new client";
    EXPECT_EQ(server_errors(), ACCEPT_FAILED + reason_of(EMFILE));
    close(waiting);
}

struct Crowd {
    const char* name;
    harness::Spawn how;
    int room;                // connections the server can watch at once
    bool lowered;            // its limit lowered, once `room` are held, to what it holds
    bool failed_reply_first; // a reply that met a reset left its error number behind
};

class Crowded : public ServerTest, public ::testing::WithParamInterface<Crowd> {};

// More idle clients than the server has room for: each newcomer takes the
// place of the connection that has waited longest, so the earliest are
// closed unanswered, the latest are kept and served, and a fresh client is
// answered. One report for the whole shortage, with its own reason, and no
// busy loop. As many newcomers as places, so that every place is given up
// once, the highest last.
TEST_P(Crowded, TheLongestWaitingGiveWay) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    const Crowd& c = GetParam();
    const int extra = c.room;
    start_server(c.how);
    if (c.failed_reply_first) {
        ASSERT_TRUE(freeze());
        int s = harness::connect_loopback();
        ASSERT_GE(s, 0);
        ask(s);
        harness::close_with_reset(s);
        kill(server_, SIGCONT);
        ASSERT_TRUE(a_client_is_answered(PATIENCE)); // accepted after the reset one
    }
    std::vector<int> clients;
    if (c.lowered) {
        clients = harness::open_connections(server_, c.room);
        ASSERT_TRUE(limit_descriptors(harness::open_descriptors(server_)));
    }
    for (int fd :
         harness::open_connections(server_, c.room + extra - static_cast<int>(clients.size())))
        clients.push_back(fd);
    EXPECT_LT(server_calls(ACCEPT_AND_SELECT_NAMES, 0.5), 20);
    harness::Sorted sorted = harness::sort_and_close(clients);
    EXPECT_EQ(sorted.kept, c.room);
    EXPECT_EQ(sorted.answered, sorted.kept);
    EXPECT_EQ(sorted.closed, extra);
    EXPECT_EQ(sorted.silent, sorted.closed);
    EXPECT_TRUE(sorted.oldest_closed) << "a later connection was closed before an earlier one";
    EXPECT_EQ(run_client().status, 0);
    EXPECT_TRUE(harness::alive(server_));
    // The one shortage is reported, after the failed reply where there was one.
    EXPECT_EQ(server_errors(), (c.failed_reply_first ? report(CLIENT_FAILED, ECONNRESET) : "") +
                                   ACCEPT_FAILED + reason_of(EMFILE));
}

// With 12 descriptors, 0 to 2, the listener, the stop signal's descriptor
// and the reserve leave room for 6.
// A parent that left descriptors open pushes connections past the select
// set's capacity: 1018 to 1023 are watched, the others would not fit.
INSTANTIATE_TEST_SUITE_P(Limits, Crowded,
                         ::testing::Values(Crowd{"OutOfDescriptors", {.nofile = 12}, 6, false},
                                           Crowd{"PastTheSelectSet",
                                                 {.nofile = 2048,
                                                  .inherit_up_to = FD_SETSIZE - 10,
                                                  .fail_syscalls = harness::CLOSE_SKIPPED},
                                                 6,
                                                 false},
                                           Crowd{"PastTheSelectSetAfterAFailedReply",
                                                 {.nofile = 2048,
                                                  .inherit_up_to = FD_SETSIZE - 10,
                                                  .fail_syscalls = harness::CLOSE_SKIPPED},
                                                 6,
                                                 false,
                                                 true},
                                           Crowd{"LimitLoweredWhileHeld", {.nofile = 64}, 6, true}),
                         RowName());

// What orolog-crowd saw, and the server's last status line meanwhile.
struct CrowdRun {
    bool ended = false;
    std::string figures; // its line of JSON
    std::string status;  // empty when none came
};

// Runs orolog-crowd with `args` to its end, 30 s at most, reading the
// server's notifications meanwhile: a queue left full would lose the last
// status line.
CrowdRun run_crowd(const std::string& dir, int notify, std::vector<std::string> args) {
    args.insert(args.begin(), harness::crowd_path());
    pid_t crowd = harness::spawn(
        {.argv = args, .stdout_path = dir + "/crowd.json", .stderr_path = dir + "/crowd.err"});
    CrowdRun run;
    auto deadline = Clock::now() + 30s;
    int status = 0;
    while (!run.ended && Clock::now() < deadline) {
        std::string text = harness::next_notification(notify, 0.1);
        if (!text.empty())
            run.status = text;
        run.ended = waitpid(crowd, &status, WNOHANG) == crowd;
    }
    if (!run.ended)
        harness::kill_group(crowd);
    run.ended = run.ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.figures = harness::slurp(dir + "/crowd.json");
    return run;
}

// The last of the notifications already come on `notify`, or `last` when
// none has.
std::string latest_notification(int notify, std::string last) {
    for (int i = 0; i < 100; ++i) {
        std::string text = harness::next_notification(notify, 0);
        if (text.empty())
            break;
        last = text;
    }
    return last;
}

// A place is counted while it is held: a host whose many exchanges are over
// holds the one connection it keeps open, and a host that holds more gives
// way first, its oldest before that one.
TEST_F(Shortage, APlaceIsCountedOnlyWhileItIsHeld) {
    start_server({.nofile = 16}); // ten places beside the server's own six
    for (int i = 0; i < 40; ++i) {
        int done_with = harness::connect_from("127.0.0.2");
        ASSERT_GE(done_with, 0) << strerror(errno);
        ASSERT_TRUE(asked_answers(done_with));
        close(done_with);
    }
    int kept = harness::connect_from("127.0.0.2");
    ASSERT_GE(kept, 0) << strerror(errno);
    ASSERT_TRUE(done(harness::wait_accepted(SERVICE_PORT, PATIENCE)));
    std::vector<int> crowd = harness::open_connections(server_, 20, "127.0.0.3");
    EXPECT_TRUE(asked_answers(kept)) << "the host whose exchanges were over gave way";
    harness::Sorted sorted = harness::sort_and_close(crowd);
    EXPECT_EQ(sorted.closed, 11) << "of 20 from the crowding host";
    EXPECT_TRUE(sorted.oldest_closed);
    close(kept);
}

struct Flood {
    const char* name;
    harness::Bound listener; // handed over
    const char* server;      // where orolog-crowd connects to
    const char* flood_from;  // ... and its three sources
    const char* clients_from;
    const char* late_from;
    bool ipv6; // the sources are IPv6 addresses, added to lo first, or
               // networks (NETWORK/LENGTH), routed to lo as local
};

class AFlood : public ServerTest, public ::testing::WithParamInterface<Flood> {};

// A flood of idle connections from one source fills the server and goes on
// coming: the server makes room by closing the flood's own connections,
// oldest first, and those of the others stay. Clients from a second address
// asking in a loop are all answered, and late clients from a third, idle for
// a second in the full server before they ask, too; every connection shed
// is one of the flood's (orolog-crowd's). The flood's count is whole once it
// is settled: its last request, answered, came after every connection it
// had under way. The server's count is read once it is idle and owes no
// status line.
// The listener is handed over with systemd's backlog, which holds every
// connection the flood has under way, so that none is left half open for
// the server to accept after the flood has gone.
TEST_P(AFlood, GivesUpItsOwnPlaces) {
    const Flood& f = GetParam();
    int listener = listen_on_service_port(f.listener);
    if (listener < 0)
        GTEST_SKIP() << "no such socket in this kernel: " << strerror(errno);
    ASSERT_EQ(listen(listener, SOMAXCONN), 0) << strerror(errno);
    if (f.ipv6) {
        for (const char* source : {f.flood_from, f.clients_from, f.late_from})
            ASSERT_TRUE(done(strchr(source, '/') != nullptr ? harness::add_local_ipv6_route(source)
                                                            : harness::add_loopback_ipv6(source)));
    }
    ASSERT_NO_FATAL_FAILURE(start_managed({.nofile = 64, .hand_over = listener}));
    close(listener);
    CrowdRun run = run_crowd(dir_, notify_,
                             {"--baseline", "0.3", "--flood", "1.8", "--late-after", "0.3",
                              "--server", f.server, "--flood-from", f.flood_from, "--clients-from",
                              f.clients_from, "--late-from", f.late_from});
    ASSERT_TRUE(run.ended) << "orolog-crowd: " << harness::slurp(dir_ + "/crowd.err");
    const std::string& figures = run.figures;
    EXPECT_EQ(harness::json_count(figures, "late_answered"), 5) << figures;
    EXPECT_EQ(harness::json_count(figures, "clients_before_failures"), 0) << figures;
    EXPECT_EQ(harness::json_count(figures, "clients_during_failures"), 0) << figures;
    EXPECT_GT(harness::json_count(figures, "clients_during_requests"), 0) << figures;
    long flood_closed = harness::json_count(figures, "flood_closed");
    EXPECT_GT(flood_closed, 0) << "the flood never filled the server: " << figures;
    EXPECT_EQ(harness::json_count(figures, "flood_settled"), 1)
        << "the flood's last request was not answered: " << figures;
    ASSERT_TRUE(done(harness::wait_idle(server_, PATIENCE)));
    std::string status = latest_notification(notify_, run.status);
    EXPECT_EQ(harness::status_count(status, STATUS_SHED), flood_closed)
        << "connections shed that were not the flood's: " << figures << status;
    EXPECT_TRUE(harness::alive(server_));
}

// The IPv6 sources come to a dual-stack socket. In Ipv6DualStack their /64s
// differ in their last bytes alone: a server that kept less of a peer's
// address than its /64 would take them for one host. In Ipv6Network the
// flood comes from a different address of one /64 for each connection, as
// one IPv6 host can: a server that kept more than the /64 would take it for
// many hosts, each holding one place, and shed the others' instead.
INSTANTIATE_TEST_SUITE_P(
    Families, AFlood,
    ::testing::Values(
        Flood{
            "Ipv4", {.host = "0.0.0.0"}, "127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", false},
        Flood{"Ipv6DualStack",
              {.host = "::"},
              "::1",
              "fd00:0:0:1::1",
              "fd00:0:0:2::1",
              "fd00:0:0:3::1",
              true},
        Flood{"Ipv6Network",
              {.host = "::"},
              "::1",
              "fd00:0:0:1::/64",
              "fd00:0:0:2::1",
              "fd00:0:0:3::1",
              true}),
    RowName());

struct Ready {
    const char* name;
    long nofile;
    int held;              // idle connections, which fill the server
    bool next_oldest_shed; // else there is none to shed
};

class ReadyAtAShortage : public ServerTest, public ::testing::WithParamInterface<Ready> {};

// A connection that select has just reported readable is served, not shed,
// and the newcomer that found no room is let in: into the place of the next
// oldest, or, with none to shed, into the one just served.
TEST_P(ReadyAtAShortage, IsServedNotShed) {
    const Ready& r = GetParam();
    start_server({.nofile = r.nofile});
    std::vector<int> clients = harness::open_connections(server_, r.held);
    ASSERT_TRUE(freeze());
    ask(clients[0]);
    int newcomer = harness::connect_loopback();
    ASSERT_GE(newcomer, 0);
    kill(server_, SIGCONT);
    EXPECT_TRUE(answers(clients[0])) << "the oldest";
    close(clients[0]);
    clients.erase(clients.begin());
    if (r.next_oldest_shed) {
        EXPECT_TRUE(closed_unanswered(clients[0], PATIENCE)) << "the next oldest";
        close(clients[0]);
        clients.erase(clients.begin());
    }
    clients.push_back(newcomer);
    harness::Sorted sorted = harness::sort_and_close(clients);
    EXPECT_EQ(sorted.kept, static_cast<int>(clients.size()));
    EXPECT_EQ(sorted.answered, sorted.kept);
}

// With 7 descriptors there is room for one connection beside the reserve.
INSTANTIATE_TEST_SUITE_P(Shortages, ReadyAtAShortage,
                         ::testing::Values(Ready{"NextOldestGivesWay", 12, 6, true},
                                           Ready{"NoneToShed", 7, 1, false}),
                         RowName());

// The zone is read at start-up: a first request that comes when every
// descriptor is taken is still answered in local time, not in UTC.
TEST_F(Shortage, LocalTimeHoldsWhenDescriptorsRunOut) {
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    start_server({.env = {"TZ=Asia/Kolkata"}, .nofile = 10});
    std::vector<int> holders;
    for (bool full = false; !full && holders.size() < 20;) {
        holders.push_back(harness::connect_loopback());
        ASSERT_GE(holders.back(), 0);
        pollfd p = {holders.front(), POLLIN, 0};
        full = poll(&p, 1, 200) == 1; // the oldest made room: the server is full
    }
    std::time_t before = std::time(nullptr);
    ask(holders.back());
    std::string reply = harness::read_to_end(holders.back(), PATIENCE);
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(is_valid_reply(reply)) << reply;
    EXPECT_TRUE(is_local_time_between(reply.c_str(), before, after)) << reply;
    for (int h : holders)
        close(h);
}

// Puts `zone` in the place of /etc/localtime, in the test's own mount
// namespace: each bind is a new file to the zone's reader.
bool bind_zone(const char* zone) {
    std::string file = std::string("/usr/share/zoneinfo/") + zone;
    return mount(file.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) == 0;
}

// Without TZ the zone is /etc/localtime, followed when it is replaced, even
// at the descriptor limit: a zone file that cannot be opened must not turn
// the answer into UTC. The zones are bound over /etc/localtime in a mount
// namespace of the test's own.
TEST_F(Shortage, ZoneChangeIsFollowedAtTheDescriptorLimit) {
    ENTER_OR_SKIP(enter_private_mounts());
    ASSERT_TRUE(bind_zone("Asia/Kolkata")) << "/etc/localtime: " << strerror(errno);
    unsetenv("TZ");
    // 0 to 2, the listener, the stop signal's, the reserve and one connection.
    start_server({.nofile = 7});
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    std::time_t before = std::time(nullptr);
    Run first = run_client();
    EXPECT_TRUE(is_local_time_between(first.out.substr(0, first.out.find('\n')), before,
                                      std::time(nullptr)))
        << first.out;

    int idle = harness::connect_loopback();
    harness::Outcome accepted = harness::wait_accepted(SERVICE_PORT, PATIENCE);
    ASSERT_TRUE(accepted) << accepted.why;
    ASSERT_TRUE(bind_zone("Asia/Kathmandu"));
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
    before = std::time(nullptr);
    ask(idle);
    std::string reply = harness::read_to_end(idle, PATIENCE);
    ASSERT_TRUE(is_valid_reply(reply)) << reply;
    EXPECT_TRUE(is_local_time_between(reply.c_str(), before, std::time(nullptr))) << reply;
    close(idle);
    // The reserve, lent for the zone file, is back: at a shortage it lets a
    // newcomer in to close it at once.
    ASSERT_TRUE(limit_descriptors(harness::open_descriptors(server_)));
    int newcomer = harness::connect_loopback();
    ASSERT_GE(newcomer, 0);
    EXPECT_TRUE(closed_unanswered(newcomer, 1)) << "the reserve was not taken back";
    close(newcomer);
}

struct ZoneShortage {
    const char* name;
    const char* failing; // the opens of /etc/localtime that fail, as strace's when= counts them
    bool answered;       // on the second try, with the reserve lent
};

class ZoneFileShort : public ServerTest, public ::testing::WithParamInterface<ZoneShortage> {};

// A log without strace's own notes, which share orologd's standard error:
// it says where the symbolic link /etc/localtime, given to -P, leads.
std::string without_tracer_notes(const std::string& log) {
    std::istringstream lines(log);
    std::string rest;
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("strace: "))
            rest += line + "\n";
    return rest;
}

// The same change of zone with the whole system short of files: the reserve
// gives no room then, but the second try, made with it lent, may still find
// some. When it does not, the client is closed unanswered and the failure
// reported and counted, instead of answered in UTC as if that were the local
// time. The first open of /etc/localtime is the one at start-up.
TEST_P(ZoneFileShort, NeverAnswersInUtc) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    const ZoneShortage& z = GetParam();
    ENTER_OR_SKIP(enter_private_mounts());
    ASSERT_TRUE(bind_zone("Asia/Kolkata")) << "/etc/localtime: " << strerror(errno);
    unsetenv("TZ");
    const std::vector<std::string> strace = {"strace",
                                             "-o",
                                             "/dev/null",
                                             "-P",
                                             "/etc/localtime",
                                             "-e",
                                             "trace=openat",
                                             "-e",
                                             std::string("inject=openat:error=ENFILE:when=") +
                                                 z.failing};
    ASSERT_NO_FATAL_FAILURE(start_managed({.env = {harness::asan_options("detect_leaks=0")}},
                                          [&](harness::Spawn how) { start_traced(how, strace); }));
    int holding = harness::open_descriptors(server_);
    ASSERT_TRUE(bind_zone("Asia/Kathmandu"));
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
    int s = harness::connect_loopback();
    ASSERT_GE(s, 0);
    std::time_t before = std::time(nullptr);
    ask(s);
    if (z.answered) {
        std::string reply = harness::read_to_end(s, PATIENCE);
        EXPECT_TRUE(is_local_time_between(reply.c_str(), before, std::time(nullptr))) << reply;
    } else {
        EXPECT_TRUE(closed_unanswered(s, PATIENCE));
    }
    close(s);
    EXPECT_EQ(without_tracer_notes(server_errors()), z.answered ? "" : report(TIME_FAILED, ENFILE));
    const std::string expected =
        status_line({.answered = z.answered ? 1 : 0, .timeless = z.answered ? 0 : 1});
    std::vector<Notification> seen = until(expected, 3);
    EXPECT_TRUE(ends_with_line(seen, expected)) << (seen.empty() ? "none" : seen.back().text);
    EXPECT_EQ(harness::open_descriptors(server_), holding) << "the reserve was not taken back";
    // A shortage passes: the next request reads the zone.
    before = std::time(nullptr);
    Run run = run_client();
    EXPECT_TRUE(
        is_local_time_between(run.out.substr(0, run.out.find('\n')), before, std::time(nullptr)))
        << "after the shortage: " << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Opens, ZoneFileShort,
                         ::testing::Values(ZoneShortage{"OnceOnly", "2", true},
                                           ZoneShortage{"OnBothTries", "2..3", false}),
                         RowName());

// With its limit at exactly what it holds and no connection to shed, each
// newcomer is taken into the reserve's place and closed at once, instead of
// waiting in the queue; the reserve is taken back each time. A shortage is
// reported once however many newcomers it closes, and the next shortage,
// after a plain accept, once more.
TEST_F(Shortage, ReserveClosesEveryNewcomerAtAShortage) {
    start_server({.nofile = 64});
    int holding = harness::open_descriptors(server_);
    for (int shortage = 0; shortage < 2; ++shortage) {
        ASSERT_TRUE(limit_descriptors(holding));
        for (int newcomer = 0; newcomer < 3; ++newcomer) {
            int s = harness::connect_loopback();
            ASSERT_GE(s, 0);
            EXPECT_TRUE(closed_unanswered(s, 1))
                << "shortage " << shortage << ", newcomer " << newcomer;
            close(s);
        }
        ASSERT_TRUE(limit_descriptors(64));
        EXPECT_TRUE(a_client_is_answered(1)) << "after shortage " << shortage;
    }
    EXPECT_EQ(harness::open_descriptors(server_), holding) << "the reserve was not taken back";
    std::string report = ACCEPT_FAILED + reason_of(EMFILE);
    EXPECT_EQ(server_errors(), report + report);
}

// When the reserve cannot be taken back because the whole system is short of
// files, closing the newcomer would make no room for it: the newcomer is
// kept and served.
TEST_F(Shortage, NewcomerKeptWhenTheSystemIsShortOfFiles) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    ASSERT_NO_FATAL_FAILURE(start_with_reserve_refused());
    int s = harness::connect_loopback();
    ASSERT_GE(s, 0);
    harness::Outcome settled = harness::wait_settled(server_, PATIENCE);
    ASSERT_TRUE(settled) << settled.why;
    ASSERT_TRUE(limit_descriptors(64));
    EXPECT_TRUE(asked_answers(s));
    close(s);
}

// The newcomer so kept sits in the reserve's place, the lowest a connection
// can have, and is the oldest at the next shortage: it gives way there to
// the next newcomer, while the newer ones stay and are served.
TEST_F(Shortage, KeptNewcomerIsTheFirstToGiveWay) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    ASSERT_NO_FATAL_FAILURE(start_with_reserve_refused());
    std::vector<int> clients = harness::open_connections(server_, 1);
    ASSERT_TRUE(limit_descriptors(64));
    for (int fd : harness::open_connections(server_, 2))
        clients.push_back(fd);
    ASSERT_TRUE(limit_descriptors(harness::open_descriptors(server_)));
    clients.push_back(harness::open_connections(server_, 1).front());
    harness::Sorted sorted = harness::sort_and_close(clients);
    EXPECT_EQ(sorted.closed, 1);
    EXPECT_EQ(sorted.silent, sorted.closed);
    EXPECT_TRUE(sorted.oldest_closed) << "a newer connection gave way before the kept newcomer";
    EXPECT_EQ(sorted.kept, 3);
    EXPECT_EQ(sorted.answered, sorted.kept);
}

// The accept that follows a shed connection fails: the server goes on, and
// the shed descriptor, closed, is no longer watched (select would fail on
// it). The connection stays queued and is taken on the next pass.
TEST_F(Shortage, FailedAcceptAfterSheddingGoesOn) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    // Accepts 1 and 2 take the idle connections; 3 finds no room, and 4,
    // right after the shedding, fails.
    std::string trace = dir_ + "/accept.trace";
    ASSERT_NO_FATAL_FAILURE(
        start_traced({.env = {harness::asan_options("detect_leaks=0")}, .nofile = 64},
                     {"strace", "-o", trace, "-e", "trace=?accept,accept4", "-e",
                      "inject=?accept,accept4:error=ECONNABORTED:when=4"}));
    std::vector<int> idle = harness::open_connections(server_, 2);
    ASSERT_TRUE(limit_descriptors(harness::open_descriptors(server_)));
    int newcomer = harness::connect_loopback();
    ASSERT_GE(newcomer, 0);
    EXPECT_TRUE(closed_unanswered(idle[0], PATIENCE)) << "the oldest";
    harness::Outcome settled = harness::wait_settled(server_, PATIENCE);
    EXPECT_TRUE(settled) << settled.why;
    for (int s : {idle[1], newcomer}) {
        EXPECT_TRUE(asked_answers(s));
        close(s);
    }
    close(idle[0]);
    EXPECT_TRUE(harness::alive(server_));
    EXPECT_EQ(server_errors(), ACCEPT_FAILED + reason_of(EMFILE));
    EXPECT_NE(harness::slurp(trace).find("ECONNABORTED"), std::string::npos)
        << "the accept after the shedding did not fail:\n"
        << harness::slurp(trace);
}

} // namespace
} // namespace testing_orolog
