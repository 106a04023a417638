// The one exchange, end to end: the real orologd and orologq over
// loopback, the time as the server's zone has it, any request, and clients
// served side by side.

#include <sstream>

#include "fixture.h"

#include "harness/probes.h"

namespace testing_orolog {
namespace {

class Exchange : public ServerTest {};

TEST_F(Exchange, ClientPrintsTheServersLocalTime) {
    // A zone half an hour off any whole-hour offset, so a reply in UTC fails.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    start_server({.env = {"TZ=Asia/Kolkata"}});
    std::time_t before = std::time(nullptr);
    Run run = run_client();
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_TRUE(is_local_time_between(run.out.substr(0, run.out.size() - 1), before, after))
        << run.out;
}

struct FrozenTime {
    const char* clock;
    const char* zone;
    const char* text;
};

void PrintTo(const FrozenTime& t, std::ostream* os) {
    *os << t.clock << ' ' << t.zone;
}

class FrozenClock : public ServerTest, public ::testing::WithParamInterface<FrozenTime> {};

TEST_P(FrozenClock, ReplyIsTheTimeWithoutZeroFill) {
    SKIP_UNDER_EMULATOR(FAKETIME_CANNOT);
    const FrozenTime& t = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_faked(t.clock, {.env = {std::string("TZ=") + t.zone}}));
    std::string reply = exchange(std::string(REQUEST_COMMAND, sizeof REQUEST_COMMAND));
    EXPECT_EQ(reply, std::string(t.text) + '\0');
    EXPECT_EQ(reply.size(), strlen(t.text) + 1);
    Run run = run_client();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(t.text) + "\n");
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Times, FrozenClock,
                         ::testing::Values(FrozenTime{"2026-03-01 14:05:09", "UTC", "14:5:9"},
                                           FrozenTime{"2026-03-01 07:03:00", "UTC", "7:3:0"},
                                           FrozenTime{"2026-03-01 00:00:00", "UTC", "0:0:0"},
                                           FrozenTime{"2026-03-01 23:59:59", "UTC", "23:59:59"},
                                           FrozenTime{"2016-12-31 23:59:60", "right/UTC",
                                                      "23:59:60"}));

// A clock past the years localtime can convert, two thousand million years
// ahead, leaves no time to answer with: the connection is closed unanswered,
// and the server reports it and counts it in its status line.
TEST_F(Exchange, ClockPastTheCalendarIsReportedAndCounted) {
    SKIP_UNDER_EMULATOR(FAKETIME_CANNOT);
    ASSERT_NO_FATAL_FAILURE(start_managed(
        {.env = {"TZ=UTC"}}, [this](harness::Spawn how) { start_faked("+2200000000y", how); }));
    int s = harness::connect_loopback();
    ASSERT_GE(s, 0);
    ask(s);
    EXPECT_TRUE(closed_unanswered(s, PATIENCE));
    close(s);
    const std::string expected = status_line({.timeless = 1});
    EXPECT_TRUE(ends_with_line(until(expected, 3), expected));
    EXPECT_EQ(server_errors(), report(TIME_FAILED, EOVERFLOW));
}

struct Request {
    const char* name;
    std::string bytes;
    bool half_close;
};

class RequestShape : public ServerTest, public ::testing::WithParamInterface<Request> {};

// Whatever the request, the reply comes, and then an orderly end: what came
// with the request is read, so that the close does not reset the
// connection, which could lose the reply.
TEST_P(RequestShape, GetsTheSameReplyAndAnOrderlyEnd) {
    const Request& r = GetParam();
    start_server();
    int s = harness::connect_loopback();
    ASSERT_GE(s, 0);
    send(s, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
    if (r.half_close)
        shutdown(s, SHUT_WR);
    EXPECT_TRUE(answers(s));
    close(s);
    EXPECT_TRUE(harness::alive(server_));
    EXPECT_EQ(server_errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestShape,
    ::testing::Values(Request{"Nothing", "", true}, Request{"OneByte", "R", false},
                      Request{"ThreeBytes", "REQ", false},
                      Request{"TheRequest", std::string("REQ\0", 4), false},
                      Request{"FourOtherBytes", std::string("\xff\0\x13\n", 4), false},
                      Request{"HalfClosedAfterTwoBytes", "RE", true},
                      Request{"LongerThanFour", std::string("REQ\0", 4) + std::string(60, 'x'),
                              false},
                      // As a terminal client sends it, with the newline typed.
                      Request{"WithANewline", std::string("REQ\0\n", 5), false},
                      Request{"Http", "GET / HTTP/1.0\r\n\r\n", true},
                      Request{"FourKilobytes", std::string(4096, 'x'), false},
                      Request{"SixteenKilobytes", std::string(16384, 'x'), false}),
    RowName());

// A server just started takes its first client at once: nothing holds its
// listener back. Under a clock fifty times slower, a rest of a tenth of a
// second would take 5 s.
TEST_F(Exchange, FirstClientIsTakenAtOnce) {
    SKIP_UNDER_EMULATOR(FAKETIME_CANNOT);
    ASSERT_NO_FATAL_FAILURE(start_faked("+0 x0.02"));
    EXPECT_TRUE(a_client_is_answered(2));
}

TEST_F(Exchange, TwoClientsAtOnceEachGetTheirReply) {
    start_server();
    int a = harness::connect_loopback();
    int b = harness::connect_loopback();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ask(b);
    ask(a);
    EXPECT_TRUE(answers(b));
    EXPECT_TRUE(answers(a));
    close(a);
    close(b);
    EXPECT_EQ(run_client().status, 0);
}

TEST_F(Exchange, IdleClientDoesNotHoldUpOthers) {
    start_server();
    int idle = harness::connect_loopback();
    ASSERT_GE(idle, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run_client().status, 0);
    pollfd p = {idle, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the idle connection was closed";
    EXPECT_TRUE(asked_answers(idle));
    close(idle);
}

struct ListenerKind {
    const char* name;
    bool handed_over;
    harness::Bound socket;              // the socket handed over, if one is
    std::vector<const char*> answered;  // the addresses of the machine it answers on
    std::vector<const char*> refused{}; // and those it does not
};

class EveryLocalAddress : public ServerTest, public ::testing::WithParamInterface<ListenerKind> {};

// Another address of the machine than 127.0.0.1 is answered too, in each
// family the socket takes.
TEST_P(EveryLocalAddress, IsAnswered) {
    const ListenerKind& k = GetParam();
    harness::Spawn how;
    int own = -1;
    if (k.handed_over) {
        own = how.hand_over = listen_on_service_port(k.socket);
        if (own < 0)
            GTEST_SKIP() << "no such socket in this kernel: " << strerror(errno);
    }
    start_server(how);
    for (const char* host : k.answered)
        EXPECT_TRUE(answered_on(host));
    for (const char* host : k.refused) {
        int s = harness::connect_to(host);
        EXPECT_TRUE(s < 0 && errno == ECONNREFUSED) << host << " was not refused";
        if (s >= 0)
            close(s);
    }
    EXPECT_EQ(server_errors(), "");
    if (own >= 0)
        close(own);
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, EveryLocalAddress,
    ::testing::Values(
        // IPv4 alone.
        ListenerKind{"OwnSocket", false, {}, {"127.0.0.2", "127.0.0.1"}, {"::1"}},
        ListenerKind{"HandedOver", true, {.host = "0.0.0.0"}, {"127.0.0.2", "127.0.0.1"}},
        // Multipath TCP serves TCP clients.
        ListenerKind{"HandedOverMultipath",
                     true,
                     {.host = "0.0.0.0", .protocol = IPPROTO_MPTCP},
                     {"127.0.0.2", "127.0.0.1"}},
        ListenerKind{"HandedOverIpv6DualStack",
                     true,
                     {.host = "::"},
                     {"::1", "127.0.0.2", "127.0.0.1", "::ffff:127.0.0.1"}},
        ListenerKind{
            "HandedOverIpv6Only", true, {.host = "::", .v6_only = true}, {"::1"}, {"127.0.0.1"}}),
    RowName());

// The set given to select keeps reaching up to the highest descriptor ever
// watched, after the connections that held it have closed.
TEST_F(Exchange, HighestDescriptorIsNeverLowered) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    std::string trace = dir_ + "/select.trace";
    start_server({.env = {harness::asan_options("detect_leaks=0")}},
                 {"strace", "-o", trace, "-e", "trace=" + std::string(SELECT_NAMES)});
    std::vector<int> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(harness::connect_loopback());
    // Accepted in order: once this one is answered, the five are watched.
    ASSERT_EQ(run_client().status, 0);
    for (int c : clients) {
        EXPECT_TRUE(asked_answers(c));
        close(c);
    }
    ASSERT_EQ(run_client().status, 0);
    harness::kill_group(server_);
    server_ = -1;

    std::string log = harness::slurp(trace);
    std::vector<int> widths; // the first argument of each select call
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::size_t open = line.find("select");
        if (open != std::string::npos && (open = line.find('(', open)) != std::string::npos)
            widths.push_back(atoi(line.c_str() + open + 1));
    }
    ASSERT_GE(widths.size(), 10u) << log;
    for (std::size_t i = 1; i < widths.size(); ++i)
        EXPECT_GE(widths[i], widths[i - 1]) << "select width lowered at call " << i;
    EXPECT_GE(widths.back(), widths.front() + 5);
}

} // namespace
} // namespace testing_orolog
