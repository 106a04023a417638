// How orologd starts: the socket of its own or one handed over by a service
// manager, and each refusal, with its report and status, and what a
// manager is told meanwhile.

#include <sys/un.h>

#include "address.h"
#include "fixture.h"

namespace testing_orolog {
namespace {

class Start : public ServerTest {};

// What the test sets up before a server that must end by itself.
enum class Before {
    nothing,
    hold_port,             // a socket of the test's own holds the port
    hand_over_unlistening, // a bound TCP socket that does not listen
    hand_over_datagram,    // a UDP socket
    hand_over_ipv6_unlistening,
    hand_over_ipv6_datagram,
    hand_over_unix,      // a listening socket of another family
    hand_over_sctp,      // a listening IPv4 stream socket that is not TCP
    hand_over_listening, // a listening TCP socket, as it should be
    hand_over_file,      // not a socket at all
    connect,             // a client connects once the server listens
};

struct StartFailure {
    const char* name;
    harness::Spawn how;
    Before before;
    std::string report; // "" for none at all
    int err;
    bool served = false;              // it failed only once it served: a manager was told READY=1
    std::vector<std::string> wrapper; // what the server runs under, if anything
};

class EndsTheServer : public ServerTest, public ::testing::WithParamInterface<StartFailure> {
  protected:
    // Runs the row; under a service manager, checks that it was told
    // READY=1 only by a server that went as far as serving.
    void run(bool managed) {
        const StartFailure& f = GetParam();
        SKIP_UNLESS_INJECTABLE(f.how);
        if (!f.wrapper.empty())
            SKIP_UNDER_EMULATOR(STRACE_CANNOT);
        harness::Spawn how = f.how;
        int notify = -1;
        if (managed) {
            std::string name = dir_ + "/notify";
            notify = harness::notification_socket(name);
            ASSERT_GE(notify, 0) << strerror(errno);
            how.env.push_back("NOTIFY_SOCKET=" + name);
            // Its socket takes one descriptor more.
            if (how.nofile > 0)
                ++how.nofile;
        }
        int own = -1;
        switch (f.before) {
        case Before::nothing:
        case Before::connect:
            break;
        case Before::hold_port:
            own = listen_on_service_port();
            break;
        case Before::hand_over_unlistening:
            own = how.hand_over = listen_on_service_port({.listening = false});
            break;
        case Before::hand_over_ipv6_unlistening:
            own = how.hand_over = listen_on_service_port({.host = "::", .listening = false});
            break;
        case Before::hand_over_ipv6_datagram:
            own = how.hand_over =
                listen_on_service_port({.host = "::", .type = SOCK_DGRAM, .listening = false});
            break;
        case Before::hand_over_datagram:
            own = how.hand_over = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            break;
        case Before::hand_over_unix: {
            own = how.hand_over = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address = {AF_UNIX, {}};
            std::string path = dir_ + "/socket";
            path.copy(address.sun_path, sizeof address.sun_path - 1);
            ASSERT_EQ(bind(own, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(listen(own, 1), 0);
            break;
        }
        case Before::hand_over_sctp:
            own = how.hand_over = listen_on_service_port({.protocol = IPPROTO_SCTP});
            if (own < 0)
                GTEST_SKIP() << "no SCTP in this kernel: " << strerror(errno);
            break;
        case Before::hand_over_listening:
            own = how.hand_over = listen_on_service_port();
            break;
        case Before::hand_over_file:
            own = how.hand_over = open("/dev/null", O_RDONLY | O_CLOEXEC);
            break;
        }
        how.argv = f.wrapper;
        how.argv.push_back(harness::orologd_path());
        how.stderr_path = server_log();
        pid_t server = harness::spawn(how);
        if (f.before == Before::connect) {
            harness::Outcome listening = harness::wait_listening(SERVICE_PORT, PATIENCE);
            ASSERT_TRUE(listening) << listening.why;
            int client = harness::connect_loopback();
            EXPECT_GE(client, 0);
            if (own < 0)
                own = client;
        }
        int status = harness::wait_exit(server, PATIENCE);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == EXIT_FAILURE)
            << "wait status " << status << "; standard error:\n"
            << server_errors();
        EXPECT_EQ(server_errors(), f.report.empty() ? "" : f.report + reason_of(f.err));
        if (managed) {
            std::string told;
            for (std::string n; !(n = harness::next_notification(notify, 0)).empty();)
                told += n + "\n";
            EXPECT_EQ(told, f.served ? "READY=1\n" : "") << "what the manager was told";
            close(notify);
        }
        if (own >= 0)
            close(own);
    }
};

TEST_P(EndsTheServer, WithItsReportAndStatus1) {
    run(false);
}

TEST_P(EndsTheServer, UnderAManagerToldReadyOnlyOnceServing) {
    run(true);
}

const char BIND_FAILED[] = "Bind non riuscita\n";
const char LISTEN_FAILED[] = "Listen non riuscita\n";

INSTANTIATE_TEST_SUITE_P(
    Start, EndsTheServer,
    ::testing::Values(
        StartFailure{"PortHeld", {}, Before::hold_port, BIND_FAILED, EADDRINUSE},
        StartFailure{"NoSocket",
                     {.fail_syscalls = {SYS_socket}, .fail_errno = EMFILE},
                     Before::nothing,
                     BIND_FAILED,
                     EMFILE},
        StartFailure{"ListenFails",
                     {.fail_syscalls = {SYS_listen}, .fail_errno = EACCES},
                     Before::nothing,
                     LISTEN_FAILED,
                     EACCES},
        StartFailure{"ListenerPastTheSelectSet",
                     {.nofile = 2048, .inherit_up_to = FD_SETSIZE + 8},
                     Before::nothing,
                     LISTEN_FAILED,
                     EMFILE},
        // Above the inherited ones: the listener, the stop signal's
        // descriptor, the reserve, and the first connection on FD_SETSIZE.
        StartFailure{"FirstConnectionPastTheSelectSet",
                     {.nofile = 2048, .inherit_up_to = FD_SETSIZE - 4},
                     Before::nothing,
                     LISTEN_FAILED,
                     EMFILE},
        // With 5 descriptors (0 to 2, the listener and the descriptor SIGTERM is
        // read from) there is no room for the reserve; with 6, none
        // for a connection beside it.
        // (LeakSanitizer, in the sanitizer build, needs descriptors of its own.)
        StartFailure{"NoRoomForTheReserve",
                     {.env = {harness::asan_options("detect_leaks=0")}, .nofile = 5},
                     Before::nothing,
                     LISTEN_FAILED,
                     EMFILE},
        // The reserve's open fails, and the next one would not.
        StartFailure{"NoReserve",
                     {.env = {harness::asan_options("detect_leaks=0")}},
                     Before::nothing,
                     LISTEN_FAILED,
                     ENFILE,
                     false,
                     {"strace", "-o", "/dev/null", "-P", "/", "-e", "trace=openat", "-e",
                      "inject=openat:error=ENFILE:when=1"}},
        StartFailure{"NoRoomForAConnection",
                     {.env = {harness::asan_options("detect_leaks=0")}, .nofile = 6},
                     Before::nothing,
                     LISTEN_FAILED,
                     EMFILE},
        StartFailure{
            "HandedOverNotListening", {}, Before::hand_over_unlistening, LISTEN_FAILED, EINVAL},
        StartFailure{"HandedOverDatagram", {}, Before::hand_over_datagram, LISTEN_FAILED, EINVAL},
        StartFailure{"HandedOverIpv6NotListening",
                     {},
                     Before::hand_over_ipv6_unlistening,
                     LISTEN_FAILED,
                     EINVAL},
        StartFailure{
            "HandedOverIpv6Datagram", {}, Before::hand_over_ipv6_datagram, LISTEN_FAILED, EINVAL},
        StartFailure{"HandedOverOtherFamily", {}, Before::hand_over_unix, LISTEN_FAILED, EINVAL},
        StartFailure{"HandedOverSctp", {}, Before::hand_over_sctp, LISTEN_FAILED, EINVAL},
        // Served, the first would leave the second unwatched.
        StartFailure{
            "HandedOverClosed", {.closed = {3}}, Before::hand_over_listening, LISTEN_FAILED, EBADF},
        StartFailure{"HandedOverFile", {}, Before::hand_over_file, LISTEN_FAILED, ENOTSOCK},
        StartFailure{"TwoHandedOver",
                     {.hand_over_count = 2},
                     Before::hand_over_listening,
                     LISTEN_FAILED,
                     EINVAL},
        StartFailure{"SelectFails",
                     {.fail_syscalls = harness::SELECT_CALLS, .fail_errno = EBADF},
                     Before::nothing,
                     WAIT_FAILED,
                     EBADF,
                     true},
        StartFailure{"SelectInvalid",
                     {.fail_syscalls = harness::SELECT_CALLS, .fail_errno = EINVAL},
                     Before::nothing,
                     WAIT_FAILED,
                     EINVAL,
                     true},
        StartFailure{"BrokenListener",
                     {.fail_syscalls = harness::ACCEPT_CALLS, .fail_errno = EINVAL},
                     Before::connect,
                     ACCEPT_FAILED,
                     EINVAL,
                     true},
        StartFailure{"ListenerClosed",
                     {.fail_syscalls = harness::ACCEPT_CALLS, .fail_errno = EBADF},
                     Before::connect,
                     ACCEPT_FAILED,
                     EBADF,
                     true},
        StartFailure{"ListenerNotASocket",
                     {.fail_syscalls = harness::ACCEPT_CALLS, .fail_errno = ENOTSOCK},
                     Before::connect,
                     ACCEPT_FAILED,
                     ENOTSOCK,
                     true},
        StartFailure{"AcceptFault",
                     {.fail_syscalls = harness::ACCEPT_CALLS, .fail_errno = EFAULT},
                     Before::connect,
                     ACCEPT_FAILED,
                     EFAULT,
                     true},
        // Nowhere to report, and no /dev/null to keep clients from
        // getting descriptor 2: it says nothing and stops.
        StartFailure{"NoStandardDescriptorsNorDevNull",
                     {.closed = {0, 1, 2}, .without_dev = true},
                     Before::nothing,
                     "",
                     0}),
    RowName());

struct HandOver {
    const char* name;
    harness::Bound socket;
    std::vector<const char*> clients; // the addresses it answers on
};

class HandedOver : public ServerTest, public ::testing::WithParamInterface<HandOver> {};

// A listening socket handed over by a service manager is served, and
// outlives the server: a client that connects while none runs is answered
// by the next one.
TEST_P(HandedOver, LosesNoClientAcrossARestart) {
    const HandOver& h = GetParam();
    int listener = listen_on_service_port(h.socket);
    if (listener < 0)
        GTEST_SKIP() << "no such socket in this kernel: " << strerror(errno);
    auto all_answered = [&] {
        for (const char* host : h.clients)
            EXPECT_TRUE(answered_on(host));
    };
    start_server({.hand_over = listener});
    all_answered();
    harness::kill_group(server_);
    int waiting = harness::connect_to(h.clients[0]);
    ASSERT_GE(waiting, 0) << strerror(errno);
    ask(waiting);
    start_server({.hand_over = listener});
    EXPECT_TRUE(answers(waiting));
    all_answered();
    EXPECT_EQ(server_errors(), "");
    close(waiting);
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, HandedOver,
    ::testing::Values(HandOver{"Ipv4", {}, {"127.0.0.1"}},
                      // IPv4 clients arrive v4-mapped.
                      HandOver{"Ipv6DualStack", {.host = "::"}, {"::1", "127.0.0.1"}},
                      HandOver{"Ipv6Only", {.host = "::", .v6_only = true}, {"::1"}}),
    RowName());

struct NoHandOver {
    const char* name;
    harness::Spawn how;
};

class OwnSocket : public ServerTest, public ::testing::WithParamInterface<NoHandOver> {};

// Variables meant for another process, or that count no socket, are no
// hand-over: the server makes its own socket.
TEST_P(OwnSocket, IsServed) {
    start_server(GetParam().how);
    EXPECT_EQ(run_client().status, 0);
    EXPECT_EQ(server_errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Variables, OwnSocket,
    ::testing::Values(NoHandOver{"ForeignListenPid", {.env = {"LISTEN_PID=1", "LISTEN_FDS=1"}}},
                      NoHandOver{"ListenPidWithoutListenFds", {.listen_pid_only = true}}),
    RowName());

// One descriptor below the edge of the select set, the first connection
// lands on its last place, FD_SETSIZE - 1, and is served.
TEST_F(Start, FirstConnectionOnTheLastPlaceIsServed) {
    start_server({.nofile = 2048, .inherit_up_to = FD_SETSIZE - 5});
    EXPECT_EQ(run_client().status, 0);
    EXPECT_EQ(server_errors(), "");
}

// While it is busy, the server's own socket queues as many connections as
// its backlog of 10 lets the kernel hold, 11; the kernel drops the attempts
// past those, whose clients try again a second later.
TEST_F(Start, OwnSocketQueuesItsBacklog) {
    start_server();
    ASSERT_TRUE(freeze());
    sockaddr_in to = service_address(htonl(INADDR_LOOPBACK));
    std::vector<int> clients;
    for (int i = 0; i < 15; ++i) {
        clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_GE(clients.back(), 0) << strerror(errno);
        connect(clients.back(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // On loopback each handshake is done, or its first SYN dropped, within
    // the connect; the next try is a second away.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(harness::accept_queue(SERVICE_PORT), 11);
    kill(server_, SIGCONT);
    for (int c : clients)
        close(c);
}

} // namespace
} // namespace testing_orolog
