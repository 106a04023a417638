// orologd stopped with SIGTERM, as a service manager stops it: it answers
// the requests that come within its pause, on the connections it holds and
// on those queued in the pause's first half, then ends by that signal.

#include "fixture.h"

#include "harness/probes.h"

namespace testing_orolog {
namespace {

class Stopping : public ServerTest {};

struct Stop {
    const char* name;
    bool request_first; // the request comes before SIGTERM, or after it
};

class TermAnswers : public ServerTest, public ::testing::WithParamInterface<Stop> {};

// Stopped with SIGTERM, as a service manager stops it, the server first
// answers the clients whose requests have come, then ends by that signal.
// It is frozen meanwhile, so that it meets the request and the signal at
// once.
TEST_P(TermAnswers, TheRequestsThatHaveCome) {
    start_server();
    std::vector<int> clients = harness::open_connections(server_, 2);
    ASSERT_TRUE(freeze());
    if (GetParam().request_first)
        ask(clients[1]);
    kill(server_, SIGTERM);
    if (!GetParam().request_first)
        ask(clients[1]);
    kill(server_, SIGCONT);
    EXPECT_TRUE(answers(clients[1]));
    int status = harness::wait_exit(server_, PATIENCE);
    server_ = -1;
    EXPECT_TRUE(harness::ended_by(status, SIGTERM)) << status;
    for (int c : clients)
        close(c);
}

INSTANTIATE_TEST_SUITE_P(Stops, TermAnswers,
                         ::testing::Values(Stop{"RequestBeforeTerm", true},
                                           Stop{"RequestAfterTerm", false}),
                         RowName());

struct LateRequest {
    const char* name;
    double into_the_pause;    // seconds of real time after the pause began
    int queued;               // clients queued, their requests sent, at SIGTERM
    bool newcomer = false;    // the request comes on a connection made then
    int held = 2;             // idle connections held; all but the first never ask
    bool handed_over = false; // the socket is the test's, handed over as a manager does
};

class TermWaitsThePause : public ServerTest, public ::testing::WithParamInterface<LateRequest> {};

// After SIGTERM the server answers the requests that come on the
// connections it holds to the end of its pause, and takes the queue of its
// own socket to the end too, of a socket handed over to the half. Its clock
// runs fifty times slower (faketime slows select's time-out too), so that the
// pause lasts 5 s and its second half begins 2.5 s in: a request 0.5 s in
// comes 10 ms after SIGTERM by the server's clock, one 3.25 s in 65 ms. The
// connection that never asks is closed at the end.
TEST_P(TermWaitsThePause, ForALateRequest) {
    SKIP_UNDER_EMULATOR(FAKETIME_CANNOT);
    const LateRequest& r = GetParam();
    harness::Spawn how;
    if (r.handed_over) {
        how.hand_over = harness::service_socket({});
        ASSERT_GE(how.hand_over, 0) << strerror(errno);
    }
    ASSERT_NO_FATAL_FAILURE(start_faked("+0 x0.02", how));
    std::vector<int> held = harness::open_connections(server_, r.held);
    std::vector<int> queued;
    if (r.queued > 0) {
        ASSERT_TRUE(freeze());
    }
    for (int i = 0; i < r.queued; ++i) {
        queued.push_back(harness::connect_loopback());
        ASSERT_GE(queued.back(), 0);
        ask(queued.back());
    }
    kill(server_, SIGTERM);
    kill(server_, SIGCONT);
    harness::Outcome pausing = harness::wait_pausing(server_, PATIENCE);
    ASSERT_TRUE(pausing) << pausing.why;
    std::this_thread::sleep_for(std::chrono::duration<double>(r.into_the_pause));
    int asker = r.newcomer ? harness::connect_loopback() : held[0];
    ASSERT_GE(asker, 0);
    EXPECT_TRUE(asked_answers(asker)) << "the late request";
    if (r.newcomer)
        close(asker);
    for (std::size_t i = 0; i < queued.size(); ++i) {
        EXPECT_TRUE(answers(queued[i])) << "queued " << i;
        close(queued[i]);
    }
    for (std::size_t i = 1; i < held.size(); ++i)
        EXPECT_TRUE(closed_unanswered(held[i], PATIENCE)) << "the one that never asked";
    for (int c : held)
        close(c);
    if (how.hand_over >= 0)
        close(how.hand_over);
}

INSTANTIATE_TEST_SUITE_P(Stops, TermWaitsThePause,
                         ::testing::Values(LateRequest{"AtOnce", 0, 0},
                                           LateRequest{"TenMilliseconds", 0.5, 0},
                                           LateRequest{"FortyMilliseconds", 2, 0},
                                           // The highest descriptor, held alone.
                                           LateRequest{"TheOnlyOneHeld", 2, 0, false, 1},
                                           LateRequest{"SecondHalf", 3.25, 0},
                                           LateRequest{"SecondHalfAfterAQueue", 3.25, 3},
                                           // Its own socket dies with it: the
                                           // queue is taken to the end.
                                           LateRequest{"NewcomerInTheSecondHalf", 3.25, 0, true}),
                         RowName());

// A socket that lives on is taken in the pause's first half alone, 30 and
// 40 ms in still; the connections held are answered in its second half too,
// as the wait that ends when the queue closes does not end the stop.
INSTANTIATE_TEST_SUITE_P(HandedOver, TermWaitsThePause,
                         ::testing::Values(LateRequest{"SecondHalf", 3.25, 0, false, 1, true},
                                           LateRequest{"NewcomerAt30ms", 1.5, 0, true, 1, true},
                                           LateRequest{"NewcomerAt40ms", 2, 0, true, 1, true}),
                         RowName());

// With no connection held and none queued, a stop has nothing to wait for:
// the server ends at once, not after its pause, which faketime stretches to
// 5 s as above.
TEST_F(Stopping, TermWithNothingToAnswerEndsAtOnce) {
    SKIP_UNDER_EMULATOR(FAKETIME_CANNOT);
    ASSERT_NO_FATAL_FAILURE(start_faked("+0 x0.02"));
    ASSERT_EQ(run_client().status, 0);
    kill(server_, SIGTERM);
    EXPECT_TRUE(done(harness::eventually([&] { return !harness::alive(server_); }, 2,
                                         "still running after SIGTERM")));
}

// At a stop that holds no connection the server takes one last look at its
// queue before it ends: a client queued by then is answered, not reset as
// the socket closes. strace holds the server for a second as the select that
// SIGTERM ends returns, before the stop and its pause begin; the client
// comes meanwhile. (Frozen instead, the server would meet the client and the
// signal in one select, take the client first and hold it: no last look.)
TEST_F(Stopping, TermAnswersAClientQueuedAtTheLastLook) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    std::string select = SELECT_NAMES;
    ASSERT_NO_FATAL_FAILURE(
        start_traced({}, {"strace", "-o", "/dev/null", "-e", "trace=" + select, "-e",
                          "inject=" + select + ":delay_exit=1000000:when=1"}));
    kill(server_, SIGTERM);
    ASSERT_TRUE(done(harness::eventually([&] { return harness::held_in_select(server_); }, PATIENCE,
                                         "strace did not hold the server after select")));
    int client = harness::connect_loopback();
    ASSERT_GE(client, 0) << strerror(errno);
    ask(client);
    EXPECT_TRUE(answers(client));
    close(client);
    EXPECT_TRUE(done(harness::eventually([&] { return !harness::alive(server_); }, PATIENCE,
                                         "still running after its last look")));
}

struct TermDisposition {
    const char* name;
    bool signal_descriptor; // else signalfd fails, and SIGTERM keeps its action
    bool ignored;           // SIGTERM ignored by the parent
};

class TermEnds : public ServerTest, public ::testing::WithParamInterface<TermDisposition> {};

// Without a descriptor to read SIGTERM from, the signal keeps its default
// action: it still ends the server at once. A parent that ignored SIGTERM
// leaves it ignored in the server: it is taken back to its default action,
// so that a stop still ends the server by it.
TEST_P(TermEnds, TheServerByThatSignal) {
    const TermDisposition& t = GetParam();
    harness::Spawn how = {.sigterm_ignored = t.ignored};
    if (!t.signal_descriptor) {
        how.fail_syscalls = {
#ifdef SYS_signalfd
            SYS_signalfd,
#endif
            SYS_signalfd4};
        how.fail_errno = ENOMEM;
    }
    SKIP_UNLESS_INJECTABLE(how);
    start_server(how);
    ASSERT_EQ(run_client().status, 0);
    kill(server_, SIGTERM);
    int status = status_of_end(2);
    EXPECT_TRUE(harness::ended_by(status, SIGTERM)) << status;
}

INSTANTIATE_TEST_SUITE_P(
    Dispositions, TermEnds,
    ::testing::Values(TermDisposition{"WithoutASignalDescriptor", false, false},
                      TermDisposition{"IgnoredByTheParent", true, true},
                      TermDisposition{"IgnoredWithoutASignalDescriptor", false, true}),
    RowName());

// A client that connects in the second half of the pause is left in the
// queue, where it waits for the next server, instead of being accepted and
// then closed unanswered as the server ends. The test holds the socket, as
// systemd does, and knows the pause has begun from STOPPING=1; an idle
// connection keeps the server waiting out the whole pause.
TEST_F(Stopping, TermLeavesLateComersQueuedForTheNextServer) {
    int listener = harness::service_socket({});
    ASSERT_GE(listener, 0) << strerror(errno);
    ASSERT_NO_FATAL_FAILURE(start_managed({.hand_over = listener}));
    std::vector<int> idle = harness::open_connections(server_, 1);
    kill(server_, SIGTERM);
    ASSERT_TRUE(ends_with_line(until("STOPPING=1"), "STOPPING=1"));
    std::this_thread::sleep_for(60ms);
    int late = harness::connect_loopback();
    ASSERT_GE(late, 0);
    EXPECT_TRUE(harness::ended_by(status_of_end(), SIGTERM));
    ask(late);
    spawn_server({.hand_over = listener});
    EXPECT_TRUE(answers(late)) << "the late client";
    close(late);
    close(idle[0]);
    close(listener);
}

// The clients queued on the listening socket, their requests sent, are
// answered too before the server ends.
TEST_F(Stopping, TermAnswersTheQueue) {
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
        answered += answers(c);
        close(c);
    }
    EXPECT_EQ(answered, 5);
    EXPECT_TRUE(harness::ended_by(status_of_end(), SIGTERM));
    EXPECT_EQ(server_errors(), "");
}

} // namespace
} // namespace testing_orolog
