// What a client or a broken log cannot do to orologd: end it, or receive its
// reports.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace testing_orolog {
namespace {

using namespace std::chrono_literals;
using harness::ACCEPT_AND_SELECT_NAMES;
using harness::SELECT_NAMES;

class Robustness : public ServerTest {};

// A report to a standard error whose reader has gone fails quietly: a client
// that resets its connection cannot end the server through its log.
TEST_F(Robustness, BrokenStandardErrorDoesNotEndTheServer) {
    start_server({.stderr_reader_gone = true});
    ASSERT_TRUE(freeze());
    for (int i = 0; i < 4; ++i)
        harness::close_with_reset(harness::connect_loopback());
    kill(server_, SIGCONT);
    EXPECT_EQ(run_client().status, 0);
    EXPECT_TRUE(harness::alive(server_));
}

// Writing the reply to a connection the client has reset raises SIGPIPE,
// which must not end the server. It is stopped while the resets arrive, so
// that each reply meets a reset connection.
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
    EXPECT_TRUE(harness::count_reports(server_errors(), CLIENT_FAILED).well_formed)
        << server_errors();
}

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
