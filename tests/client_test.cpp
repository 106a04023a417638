// orologq against whatever listens on the port: its failures, each with
// its report and status 255, and the one read that judges a reply.

#include <netinet/tcp.h>

#include "client/messages.h"
#include "fixture.h"

namespace testing_orolog {
namespace {

class Client : public ServerTest {};

// Accepts a connection on the test's own listening socket, or gives up.
int accept_within(int listener, double seconds) {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1)
        return -1;
    return accept(listener, nullptr, nullptr);
}

struct Failure {
    const char* name;
    bool served;             // an orologd answers
    std::vector<int> closed; // standard descriptors the client starts without
    std::string out;         // where its output goes; "" for a file of the test's own
    std::string report;      // on standard error
};

class ClientFails : public ServerTest, public ::testing::WithParamInterface<Failure> {};

// Each failure ends the client with status 255 and its report, and nothing
// on standard output.
TEST_P(ClientFails, WithItsReportAndStatus255) {
    const Failure& f = GetParam();
    if (f.served) {
        ASSERT_NO_FATAL_FAILURE(start_server());
    }
    Run run = run_client({.closed = f.closed}, f.out);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, f.report);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ClientFails,
    ::testing::Values(
        Failure{"NoServer", false, {}, "", CONNECT_FAILED + reason_of(ECONNREFUSED)},
        Failure{"OutputFull", true, {}, "/dev/full", WRITE_FAILED + reason_of(ENOSPC)},
        // With standard output closed the socket would take descriptor 1
        // and the time would go back to the server: a failed write instead.
        Failure{"OutputClosed", true, {STDOUT_FILENO}, "", WRITE_FAILED + reason_of(EBADF)},
        // With standard error closed, the report of a refused connection
        // must not go into the socket, where it raised SIGPIPE.
        Failure{"StandardErrorClosed", false, {STDERR_FILENO}, "", ""}),
    RowName());

// Started with no standard descriptors and no /dev/null to put there, the
// client cannot keep its socket off them: it fails at once, before it
// connects, instead of asking with the output going into the socket.
TEST_F(Client, WithoutStandardDescriptorsFailsBeforeConnecting) {
    int listener = listen_on_service_port();
    ASSERT_GE(listener, 0);
    harness::Spawn how = {
        .argv = {harness::orologq_path()}, .closed = {0, 1, 2}, .without_dev = true};
    int status = harness::wait_exit(harness::spawn(how), PATIENCE);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    pollfd p = {listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "it connected";
    close(listener);
}

struct ServerReply {
    const char* name;
    std::string bytes;
    std::string printed; // "" for a reception error
    bool reset = false;  // the connection reset after the bytes, which fail the read
};

class WhateverListens : public ServerTest, public ::testing::WithParamInterface<ServerReply> {};

// The client reads at most REPLY_CAPACITY bytes, once. Anything but one
// whole reply in them, from whatever listens on the port, gives it no time,
// and nothing of it reaches the terminal; what comes after them is never
// read.
TEST_P(WhateverListens, GetsOneReplyReadOnce) {
    const ServerReply& r = GetParam();
    int listener = listen_on_service_port();
    harness::Spawn how = {.argv = {harness::orologq_path()},
                          .stdout_path = dir_ + "/orologq.out",
                          .stderr_path = dir_ + "/orologq.err"};
    pid_t client = harness::spawn(how);
    int s = accept_within(listener, PATIENCE);
    ASSERT_GE(s, 0);
    char request[REQUEST_READ_LENGTH];
    EXPECT_EQ(recv(s, request, sizeof request, MSG_WAITALL), 4);
    send(s, r.bytes.data(), r.bytes.size(), 0);
    if (r.reset)
        harness::close_with_reset(s);
    else
        close(s);
    int status = harness::wait_exit(client, PATIENCE);
    bool failure = r.printed.empty();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (failure ? 255 : 0)) << status;
    EXPECT_EQ(harness::slurp(dir_ + "/orologq.out"), r.printed);
    EXPECT_EQ(harness::slurp(dir_ + "/orologq.err"),
              failure ? RECEIVE_FAILED + reason_of(r.reset ? ECONNRESET : EPROTO) : "");
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, WhateverListens,
    ::testing::Values(ServerReply{"Nothing", ""}, ServerReply{"Reset", "", "", true},
                      ServerReply{"TextOnly", "12:3:4"},
                      ServerReply{"OnlyNul", std::string(1, '\0')},
                      ServerReply{"TerminalEscape", std::string("\x1b]0;owned\x07\0", 11)},
                      ServerReply{"ZeroFilled", std::string("14:05:09\0", 9)},
                      ServerReply{"HourOutOfRange", std::string("24:0:0\0", 7)},
                      ServerReply{"BytesAfterTheNul", std::string("1:2:3\0\0", 7)},
                      ServerReply{"NoNulAfterTheSeconds", "1:2:3X"},
                      ServerReply{"LongestWithoutItsNul", "23:59:59X"},
                      ServerReply{"MoreAfterTheLongestReply",
                                  std::string("23:59:59\0\x1b]0;owned\x07", 16), "23:59:59\n"}),
    RowName());

// A server that ends the connection before the request is written: first an
// orderly close, then a reset, which makes the client's write fail with EPIPE
// and, but for MSG_NOSIGNAL, raise SIGPIPE. The client reports it instead.
TEST_F(Client, ReportsARejectedRequest) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    int listener = listen_on_service_port();
    harness::Spawn how = {.argv = {"strace", "-o", "/dev/null", "-e", "trace=connect", "-e",
                                   "inject=connect:delay_exit=500000", harness::orologq_path()},
                          .env = {harness::asan_options("detect_leaks=0")},
                          .stdout_path = dir_ + "/orologq.out",
                          .stderr_path = dir_ + "/orologq.err"};
    pid_t client = harness::spawn(how);
    int s = accept_within(listener, PATIENCE);
    ASSERT_GE(s, 0);
    shutdown(s, SHUT_WR);
    // Once the client has acknowledged the FIN, the reset follows it.
    tcp_info info = {};
    socklen_t length = sizeof info;
    for (int i = 0; i < 1000 && getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                    info.tcpi_state != TCP_FIN_WAIT2;
         ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(info.tcpi_state, TCP_FIN_WAIT2) << "the client did not acknowledge the FIN";
    harness::close_with_reset(s);
    int status = harness::wait_exit(client, PATIENCE);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << "status " << status;
    EXPECT_EQ(harness::slurp(dir_ + "/orologq.out"), "");
    EXPECT_EQ(harness::slurp(dir_ + "/orologq.err"), SEND_FAILED + reason_of(EPIPE));
    close(listener);
}

} // namespace
} // namespace testing_orolog
