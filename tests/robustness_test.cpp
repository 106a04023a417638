// What a client or a broken log cannot do to orologd: end it, or receive its
// reports.

#include <sys/stat.h>

#include "fixture.h"

#include "harness/output.h"
#include "harness/probes.h"

namespace testing_orolog {
namespace {

class Robustness : public ServerTest {};

// A report to a standard error whose reader has gone fails quietly: a client
// that resets its connection cannot end the server through its log. Each
// report lost so is counted in the status line.
TEST_F(Robustness, BrokenStandardErrorDoesNotEndTheServer) {
    std::string name = listen_for_notifications();
    ASSERT_NO_FATAL_FAILURE(
        start_server({.env = {"NOTIFY_SOCKET=" + name}, .stderr_reader_gone = true}));
    ASSERT_EQ(next().text, "READY=1");
    ASSERT_TRUE(freeze());
    for (int i = 0; i < 4; ++i)
        harness::close_with_reset(harness::connect_loopback());
    kill(server_, SIGCONT);
    EXPECT_EQ(run_client().status, 0);
    EXPECT_TRUE(harness::alive(server_));
    const std::string expected = status_line({.answered = 1, .failed_reads = 4, .dropped = 4});
    std::vector<Notification> seen = until(expected, 3);
    EXPECT_TRUE(ends_with_line(seen, expected)) << (seen.empty() ? "none" : seen.back().text);
}

// A standard error whose reader stops reading, as a stalled journal or
// pager does, costs reports but never holds up serving: once its pipe is
// full, reports are dropped and counted, and what was written is whole
// reports. The pipe is cut down to a page, which a few dozen reports fill.
TEST_F(Robustness, StalledStandardErrorDoesNotHoldUpServing) {
    std::string fifo = dir_ + "/stderr";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // never read
    ASSERT_GE(reader, 0) << strerror(errno);
    ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, 4096), 0) << strerror(errno);
    std::string name = listen_for_notifications();
    ASSERT_NO_FATAL_FAILURE(start_server({.env = {"NOTIFY_SOCKET=" + name}, .stderr_path = fifo}));
    ASSERT_EQ(next().text, "READY=1");
    const int resets = 80;
    for (int batch = 0; batch < resets / 8; ++batch) {
        ASSERT_TRUE(freeze());
        for (int i = 0; i < 8; ++i)
            harness::close_with_reset(harness::connect_loopback());
        kill(server_, SIGCONT);
        ASSERT_TRUE(done(harness::wait_settled(server_, PATIENCE))) << "batch " << batch;
    }
    EXPECT_TRUE(a_client_is_answered());
    std::string status;
    while (status.empty()) {
        Notification n = next();
        ASSERT_FALSE(n.text.empty()) << "no status line counting the resets";
        if (n.text.find("letture fallite: 80,") != std::string::npos)
            status = n.text;
    }
    char written[8192];
    ssize_t n = read(reader, written, sizeof written);
    ASSERT_GT(n, 0) << strerror(errno);
    harness::Reports reports =
        harness::count_reports(std::string(written, static_cast<std::size_t>(n)), CLIENT_FAILED);
    EXPECT_TRUE(reports.well_formed);
    EXPECT_GT(reports.count, 0);
    EXPECT_NE(status.find("segnalazioni perse: " + std::to_string(resets - reports.count)),
              std::string::npos)
        << status << "; " << reports.count << " reports written";
    close(reader);
}

// Writing the reply to a connection the client has reset raises SIGPIPE,
// which must not end the server. It is stopped while the resets arrive, so
// that each reply meets a reset connection. Each is reported once, with the
// reason that tells what the client did: the reset, where the read failed
// as much as where the reply did, never the "Broken pipe" of a reply sent
// after the read had failed.
TEST_F(Robustness, ResetClientsDoNotEndTheServer) {
    start_server();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(freeze());
        for (int i = 0; i < 8; ++i) {
            int s = harness::connect_loopback();
            ASSERT_GE(s, 0);
            if (i % 2 == 1)
                ask(s);
            harness::close_with_reset(s);
        }
        kill(server_, SIGCONT);
        EXPECT_EQ(run_client().status, 0);
    }
    EXPECT_TRUE(harness::alive(server_));
    harness::Reports reports =
        harness::count_reports(server_errors(), CLIENT_FAILED, strerror(ECONNRESET));
    EXPECT_TRUE(reports.well_formed) << server_errors();
    EXPECT_EQ(reports.count, 24) << server_errors();
    EXPECT_EQ(reports.with_reason, 24) << server_errors();
}

// An exchange whose read or send fails, made to by strace: the first read
// of a request is recvfrom's first call, and the first reply's send is
// sendto's second, after READY=1. The client half-closes with no request,
// so that nothing is left unread when a read fails. The trace also shows
// the report written after the reply.
struct FailedExchange {
    const char* name;
    std::vector<std::string> faults; // strace's -e inject=
    bool answered;                   // the client gets its reply all the same
    Counted counted;                 // with a second client answered
    int reason;                      // of the one report
};

class FailedExchanges : public ServerTest, public ::testing::WithParamInterface<FailedExchange> {};

// Each failed exchange is counted in the status line, as a failed read or,
// after a good read, a failed reply, and reported once with the reason of
// what failed first, once the reply has gone or failed: a report must not
// hold it up.
TEST_P(FailedExchanges, AreCountedAndReportedWithTheFirstReason) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    const FailedExchange& row = GetParam();
    std::string name = listen_for_notifications();
    std::string trace = dir_ + "/trace";
    std::vector<std::string> strace = {"strace", "-o", trace, "-e", "trace=recvfrom,sendto,write"};
    for (const std::string& fault : row.faults)
        strace.insert(strace.end(), {"-e", "inject=" + fault});
    ASSERT_NO_FATAL_FAILURE(start_traced(
        {.env = {"NOTIFY_SOCKET=" + name, harness::asan_options("detect_leaks=0")}}, strace));
    ASSERT_EQ(next().text, "READY=1");
    std::string reply = harness::exchange("", true);
    EXPECT_EQ(harness::is_valid_reply(reply), row.answered) << reply.size() << " bytes";
    EXPECT_TRUE(a_client_is_answered());
    const std::string expected = status_line(row.counted);
    std::vector<Notification> seen = until(expected, 3);
    EXPECT_TRUE(ends_with_line(seen, expected)) << (seen.empty() ? "none" : seen.back().text);
    harness::Reports reports =
        harness::count_reports(server_errors(), CLIENT_FAILED, strerror(row.reason));
    EXPECT_TRUE(reports.well_formed) << server_errors();
    EXPECT_EQ(reports.count, 1) << server_errors();
    EXPECT_EQ(reports.with_reason, 1) << server_errors();
    std::string calls = harness::slurp(trace);
    std::size_t sent = calls.find("sendto(", calls.find("sendto(") + 1);
    std::size_t written = calls.find("write(2,");
    EXPECT_TRUE(sent != std::string::npos && written != std::string::npos && sent < written)
        << calls;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedExchanges,
    ::testing::Values(FailedExchange{"SendFails",
                                     {"sendto:error=EPIPE:when=2"},
                                     false,
                                     {.answered = 1, .failed_replies = 1},
                                     EPIPE},
                      FailedExchange{"ReadFails",
                                     {"recvfrom:error=ECONNRESET:when=1"},
                                     true,
                                     {.answered = 2, .failed_reads = 1},
                                     ECONNRESET},
                      // The send's failure follows from the read's: one report, the
                      // read's reason, and no failed reply, as the reply had no request.
                      FailedExchange{
                          "BothFail",
                          {"recvfrom:error=ECONNRESET:when=1", "sendto:error=EPIPE:when=2"},
                          false,
                          {.answered = 1, .failed_reads = 1},
                          ECONNRESET}),
    RowName());

// Started with its standard descriptors closed, the server must not send its
// reports to a client that took descriptor 2.
TEST_F(Robustness, ReportsNeverReachAClient) {
    start_server({.closed = {0, 1, 2}});
    int first = harness::connect_loopback();
    ASSERT_GE(first, 0);
    ASSERT_EQ(run_client().status, 0); // served after the first was accepted
    ASSERT_TRUE(freeze());
    for (int i = 0; i < 4; ++i)
        harness::close_with_reset(harness::connect_loopback());
    kill(server_, SIGCONT);
    ASSERT_EQ(run_client().status, 0);
    pollfd p = {first, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the first client got: " << harness::read_to_end(first, 1);
    EXPECT_TRUE(asked_answers(first));
    close(first);
}

} // namespace
} // namespace testing_orolog
