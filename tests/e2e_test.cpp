// The real orologd and orologq over loopback, each case in a network
// namespace of its own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "address.h"
#include "harness.h"
#include "protocol.h"

namespace {

using namespace std::chrono_literals;
using harness::exchange;
using harness::is_valid_reply;

constexpr double PATIENCE = 10; // seconds; generous for the sanitizer build

using harness::ACCEPT_AND_SELECT_NAMES;
using harness::SELECT_NAMES;

// Accepts a connection on the test's own listening socket, or gives up.
int accept_within(int listener, double seconds) {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1)
        return -1;
    return accept(listener, nullptr, nullptr);
}

std::string reason_of(int err) {
    return std::string(": ") + strerror(err) + "\n";
}

// The local time of day as the server would write it, for any second in
// [from, to].
bool is_local_time_between(const std::string& text, std::time_t from, std::time_t to) {
    for (std::time_t t = from; t <= to; ++t) {
        std::tm local;
        localtime_r(&t, &local);
        char expected[REPLY_CAPACITY];
        snprintf(expected, sizeof expected, "%d:%d:%d", local.tm_hour, local.tm_min, local.tm_sec);
        if (text == expected)
            return true;
    }
    return false;
}

// A harness step as an assertion, failing with its reason.
::testing::AssertionResult done(const harness::Outcome& step) {
    if (step)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << step.why;
}

class Orolog : public ::testing::Test {
  protected:
    void SetUp() override {
        ENTER_OR_SKIP(harness::enter_private_network());
        dir_ = harness::scratch_dir();
    }

    void TearDown() override {
        if (tracer_ > 0)
            harness::kill_group(tracer_);
        else if (server_ > 0)
            harness::kill_group(server_);
        if (!HasFailure()) // a failed case leaves its logs behind
            std::filesystem::remove_all(dir_);
    }

    // Starts orologd, behind `wrapper` if any, and waits until it listens.
    void start_server(harness::Spawn how = {}, std::vector<std::string> wrapper = {}) {
        wrapper.push_back(harness::orologd_path());
        how.argv = wrapper;
        how.stderr_path = server_log();
        server_ = harness::spawn(how);
        harness::Outcome listening = harness::wait_listening(SERVICE_PORT, PATIENCE);
        ASSERT_TRUE(listening) << listening.why << "; orologd's standard error:\n"
                               << harness::slurp(server_log());
    }

    // Starts orologd under a tracer (strace, faketime) as start_server does;
    // server_ is then orologd itself.
    void start_traced(harness::Spawn how, std::vector<std::string> tracer) {
        start_server(how, tracer);
        tracer_ = server_;
        server_ = harness::traced_child(tracer_);
        ASSERT_GT(server_, 0) << "no orologd under " << tracer[0];
    }

    struct Run {
        int status;
        std::string out;
        std::string err;
    };

    // Runs orologq to its end, started without the `closed` standard
    // descriptors, its output going to `out` (a file of the test's own when
    // empty).
    Run run_client(std::vector<int> closed = {}, std::string out = "") {
        harness::Spawn how = {.argv = {harness::orologq_path()},
                              .stdout_path = out.empty() ? dir_ + "/orologq.out" : out,
                              .stderr_path = dir_ + "/orologq.err",
                              .closed = closed};
        int status = harness::wait_exit(harness::spawn(how), PATIENCE);
        int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return {code, harness::slurp(dir_ + "/orologq.out"), harness::slurp(dir_ + "/orologq.err")};
    }

    // Stops the server and waits until it is stopped.
    ::testing::AssertionResult freeze() { return done(harness::freeze(server_)); }

    ::testing::AssertionResult limit_descriptors(long soft) {
        return done(harness::limit_descriptors(server_, soft));
    }

    std::string server_log() const { return dir_ + "/orologd.err"; }
    std::string server_errors() const { return harness::slurp(server_log()); }

    // A socket of the test's own on the service port, listening unless told,
    // on 127.0.0.1 or every address; -1 where the kernel has no socket of
    // that protocol.
    int listen_on_service_port(bool listening = true, int protocol = 0,
                               in_addr_t host = htonl(INADDR_LOOPBACK)) {
        int s = harness::service_socket(listening, protocol, host);
        EXPECT_TRUE(s >= 0 || errno == EPROTONOSUPPORT) << strerror(errno);
        return s;
    }

    // How many system calls of `names` the server makes over `seconds`.
    long server_calls(const std::string& names, double seconds) {
        harness::CallCount count = harness::count_system_calls(server_, names, seconds, dir_);
        EXPECT_GE(count.calls, 0) << count.why_not;
        return count.calls;
    }

    std::string dir_;
    pid_t server_ = -1;
    pid_t tracer_ = -1; // what server_ runs under, when it is traced
};

const char ACCEPT_FAILURE[] = "Errore in fase di accettazione: \n";

// The connection ends within `seconds` with nothing sent on it.
::testing::AssertionResult closed_unanswered(int fd, double seconds) {
    harness::Received received = harness::receive_to_end(fd, seconds);
    if (received.ended && received.data.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << (received.ended ? "got " + std::to_string(received.data.size()) + " bytes"
                              : "still open after " + std::to_string(seconds) + " s");
}

TEST_F(Orolog, ClientPrintsTheServersLocalTime) {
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

class FrozenClock : public Orolog, public ::testing::WithParamInterface<FrozenTime> {};

TEST_P(FrozenClock, ReplyIsTheTimeWithoutZeroFill) {
    const FrozenTime& t = GetParam();
    start_server(
        {.env = {std::string("TZ=") + t.zone, harness::asan_options("verify_asan_link_order=0")},
         .private_shm = true},
        {"faketime", "-f", t.clock});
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

struct Request {
    const char* name;
    std::string bytes;
    bool half_close;
};

void PrintTo(const Request& r, std::ostream* os) {
    *os << r.name;
}

class RequestShape : public Orolog, public ::testing::WithParamInterface<Request> {};

TEST_P(RequestShape, GetsTheSameReply) {
    start_server();
    std::string reply = exchange(GetParam().bytes, GetParam().half_close);
    EXPECT_TRUE(is_valid_reply(reply)) << "reply of " << reply.size() << " bytes: " << reply;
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
                      Request{"Http", "GET / HTTP/1.0\r\n\r\n", true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Orolog, TwoClientsAtOnceEachGetTheirReply) {
    start_server();
    int a = harness::connect_loopback();
    int b = harness::connect_loopback();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    send(b, REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
    send(a, REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
    EXPECT_TRUE(is_valid_reply(harness::read_to_end(b, PATIENCE)));
    EXPECT_TRUE(is_valid_reply(harness::read_to_end(a, PATIENCE)));
    close(a);
    close(b);
    EXPECT_EQ(run_client().status, 0);
}

TEST_F(Orolog, IdleClientDoesNotHoldUpOthers) {
    start_server();
    int idle = harness::connect_loopback();
    ASSERT_GE(idle, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run_client().status, 0);
    pollfd p = {idle, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the idle connection was closed";
    send(idle, REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
    EXPECT_TRUE(is_valid_reply(harness::read_to_end(idle, PATIENCE)));
    close(idle);
}

// What the test sets up before a server that must end by itself.
enum class Before {
    nothing,
    hold_port,             // a socket of the test's own holds the port
    hand_over_unlistening, // a bound TCP socket that does not listen
    hand_over_datagram,    // a UDP socket
    hand_over_unix,        // a listening socket of another family
    hand_over_sctp,        // a listening IPv4 stream socket that is not TCP
    hand_over_listening,   // a listening TCP socket, as it should be
    hand_over_file,        // not a socket at all
    connect,               // a client connects once the server listens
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

void PrintTo(const StartFailure& f, std::ostream* os) {
    *os << f.name;
}

class EndsTheServer : public Orolog, public ::testing::WithParamInterface<StartFailure> {
  protected:
    // Runs the row; under a service manager, checks that it was told
    // READY=1 only by a server that went as far as serving.
    void run(bool managed) {
        const StartFailure& f = GetParam();
        SKIP_UNLESS_INJECTABLE(f.how);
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
            own = how.hand_over = listen_on_service_port(false);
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
            own = how.hand_over = listen_on_service_port(true, IPPROTO_SCTP);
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

const char BIND_FAILURE[] = "Bind non riuscita\n";
const char LISTEN_FAILURE[] = "Listen non riuscita\n";

INSTANTIATE_TEST_SUITE_P(
    Start, EndsTheServer,
    ::testing::Values(
        StartFailure{"PortHeld", {}, Before::hold_port, BIND_FAILURE, EADDRINUSE},
        StartFailure{"NoSocket",
                     {.fail_syscalls = {SYS_socket}, .fail_errno = EMFILE},
                     Before::nothing,
                     BIND_FAILURE,
                     EMFILE},
        StartFailure{"ListenFails",
                     {.fail_syscalls = {SYS_listen}, .fail_errno = EACCES},
                     Before::nothing,
                     LISTEN_FAILURE,
                     EACCES},
        StartFailure{"ListenerPastTheSelectSet",
                     {.nofile = 2048, .inherit_up_to = FD_SETSIZE + 8},
                     Before::nothing,
                     LISTEN_FAILURE,
                     EMFILE},
        // Above the inherited ones: the listener, the stop signal's
        // descriptor, the reserve, and the first connection on FD_SETSIZE.
        StartFailure{"FirstConnectionPastTheSelectSet",
                     {.nofile = 2048, .inherit_up_to = FD_SETSIZE - 4},
                     Before::nothing,
                     LISTEN_FAILURE,
                     EMFILE},
        // With 5 descriptors (0 to 2, the listener and the descriptor SIGTERM is
        // read from) there is no room for the reserve; with 6, none
        // for a connection beside it.
        // (LeakSanitizer, in the sanitizer build, needs descriptors of its own.)
        StartFailure{"NoRoomForTheReserve",
                     {.env = {harness::asan_options("detect_leaks=0")}, .nofile = 5},
                     Before::nothing,
                     LISTEN_FAILURE,
                     EMFILE},
        // The reserve's open fails, and the next one would not.
        StartFailure{"NoReserve",
                     {.env = {harness::asan_options("detect_leaks=0")}},
                     Before::nothing,
                     LISTEN_FAILURE,
                     ENFILE,
                     false,
                     {"strace", "-o", "/dev/null", "-P", "/", "-e", "trace=openat", "-e",
                      "inject=openat:error=ENFILE:when=1"}},
        StartFailure{"NoRoomForAConnection",
                     {.env = {harness::asan_options("detect_leaks=0")}, .nofile = 6},
                     Before::nothing,
                     LISTEN_FAILURE,
                     EMFILE},
        StartFailure{
            "HandedOverNotListening", {}, Before::hand_over_unlistening, LISTEN_FAILURE, EINVAL},
        StartFailure{"HandedOverDatagram", {}, Before::hand_over_datagram, LISTEN_FAILURE, EINVAL},
        StartFailure{"HandedOverOtherFamily", {}, Before::hand_over_unix, LISTEN_FAILURE, EINVAL},
        StartFailure{"HandedOverSctp", {}, Before::hand_over_sctp, LISTEN_FAILURE, EINVAL},
        // Served, the first would leave the second unwatched.
        StartFailure{"HandedOverClosed",
                     {.closed = {3}},
                     Before::hand_over_listening,
                     LISTEN_FAILURE,
                     EBADF},
        StartFailure{"HandedOverFile", {}, Before::hand_over_file, LISTEN_FAILURE, ENOTSOCK},
        StartFailure{"TwoHandedOver",
                     {.hand_over_count = 2},
                     Before::hand_over_listening,
                     LISTEN_FAILURE,
                     EINVAL},
        StartFailure{"SelectFails",
                     {.fail_syscalls = harness::SELECT_CALLS, .fail_errno = EBADF},
                     Before::nothing,
                     "Errore in fase di attesa: \n",
                     EBADF,
                     true},
        StartFailure{"SelectInvalid",
                     {.fail_syscalls = harness::SELECT_CALLS, .fail_errno = EINVAL},
                     Before::nothing,
                     "Errore in fase di attesa: \n",
                     EINVAL,
                     true},
        StartFailure{"BrokenListener",
                     {.fail_syscalls = harness::ACCEPT_CALLS, .fail_errno = EINVAL},
                     Before::connect,
                     ACCEPT_FAILURE,
                     EINVAL,
                     true},
        StartFailure{"ListenerClosed",
                     {.fail_syscalls = harness::ACCEPT_CALLS, .fail_errno = EBADF},
                     Before::connect,
                     ACCEPT_FAILURE,
                     EBADF,
                     true},
        StartFailure{"ListenerNotASocket",
                     {.fail_syscalls = harness::ACCEPT_CALLS, .fail_errno = ENOTSOCK},
                     Before::connect,
                     ACCEPT_FAILURE,
                     ENOTSOCK,
                     true},
        StartFailure{"AcceptFault",
                     {.fail_syscalls = harness::ACCEPT_CALLS, .fail_errno = EFAULT},
                     Before::connect,
                     ACCEPT_FAILURE,
                     EFAULT,
                     true},
        // Nowhere to report, and no /dev/null to keep clients from
        // getting descriptor 2: it says nothing and stops.
        StartFailure{"NoStandardDescriptorsNorDevNull",
                     {.closed = {0, 1, 2}, .without_dev = true},
                     Before::nothing,
                     "",
                     0}),
    [](const auto& test) { return std::string(test.param.name); });

// A listening socket handed over by a service manager is served, and
// outlives the server: a client that connects while none runs is answered
// by the next one.
TEST_F(Orolog, HandedOverSocketLosesNoClientAcrossARestart) {
    int listener = listen_on_service_port();
    start_server({.hand_over = listener});
    EXPECT_EQ(run_client().status, 0);
    harness::kill_group(server_);
    int waiting = harness::connect_loopback();
    ASSERT_GE(waiting, 0) << strerror(errno);
    send(waiting, REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
    start_server({.hand_over = listener});
    EXPECT_TRUE(is_valid_reply(harness::read_to_end(waiting, PATIENCE)));
    EXPECT_EQ(run_client().status, 0);
    EXPECT_EQ(server_errors(), "");
    close(waiting);
    close(listener);
}

struct NoHandOver {
    const char* name;
    harness::Spawn how;
};

void PrintTo(const NoHandOver& n, std::ostream* os) {
    *os << n.name;
}

class OwnSocket : public Orolog, public ::testing::WithParamInterface<NoHandOver> {};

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
    [](const auto& test) { return std::string(test.param.name); });

// One descriptor below the edge of the select set, the first connection
// lands on its last place, FD_SETSIZE - 1, and is served.
TEST_F(Orolog, FirstConnectionOnTheLastPlaceIsServed) {
    start_server({.nofile = 2048, .inherit_up_to = FD_SETSIZE - 5});
    EXPECT_EQ(run_client().status, 0);
    EXPECT_EQ(server_errors(), "");
}

enum class Listener {
    own,               // the server's own socket
    handed_over,       // a TCP socket on every address, handed over
    handed_over_mptcp, // the same in Multipath TCP, which serves TCP clients
};

struct ListenerKind {
    const char* name;
    Listener listener;
};

void PrintTo(const ListenerKind& k, std::ostream* os) {
    *os << k.name;
}

class EveryLocalAddress : public Orolog, public ::testing::WithParamInterface<ListenerKind> {};

// Another address of the machine than 127.0.0.1 is answered too.
TEST_P(EveryLocalAddress, IsAnswered) {
    harness::Spawn how;
    int own = -1;
    if (GetParam().listener != Listener::own) {
        int protocol = GetParam().listener == Listener::handed_over ? 0 : IPPROTO_MPTCP;
        own = how.hand_over = listen_on_service_port(true, protocol, htonl(INADDR_ANY));
        if (own < 0)
            GTEST_SKIP() << "no such socket in this kernel: " << strerror(errno);
    }
    start_server(how);
    for (const char* host : {"127.0.0.2", "127.0.0.1"}) {
        int s = harness::connect_to(inet_addr(host));
        ASSERT_GE(s, 0) << host << ": " << strerror(errno);
        send(s, REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
        EXPECT_TRUE(is_valid_reply(harness::read_to_end(s, PATIENCE))) << host;
        close(s);
    }
    EXPECT_EQ(server_errors(), "");
    if (own >= 0)
        close(own);
}

INSTANTIATE_TEST_SUITE_P(Listeners, EveryLocalAddress,
                         ::testing::Values(ListenerKind{"OwnSocket", Listener::own},
                                           ListenerKind{"HandedOver", Listener::handed_over},
                                           ListenerKind{"HandedOverMultipath",
                                                        Listener::handed_over_mptcp}),
                         [](const auto& test) { return std::string(test.param.name); });

// A wait short of memory is tried again, after a pause rather than at once:
// about ten waits a second.
TEST_F(Orolog, SelectShortOfMemoryDoesNotSpin) {
    harness::Spawn how = {.fail_syscalls = harness::SELECT_CALLS, .fail_errno = ENOMEM};
    SKIP_UNLESS_INJECTABLE(how);
    start_server(how);
    EXPECT_LT(server_calls(SELECT_NAMES, 1), 100);
    EXPECT_TRUE(harness::alive(server_));
    EXPECT_EQ(server_errors(), "");
}

// The pause after a wait short of memory is short: five waits that fail
// one after another hold a client up for half a second, not for seconds.
TEST_F(Orolog, SelectShortOfMemoryIsTriedAgainSoon) {
    ASSERT_NO_FATAL_FAILURE(
        start_traced({.env = {harness::asan_options("detect_leaks=0")}},
                     {"strace", "-o", "/dev/null", "-e", "trace=" + std::string(SELECT_NAMES), "-e",
                      "inject=" + std::string(SELECT_NAMES) + ":error=ENOMEM:when=1..5"}));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(harness::answered_within(PATIENCE));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the pauses were long";
    EXPECT_EQ(server_errors(), "");
}

struct FailedCall {
    const char* name;
    std::vector<int> calls; // made to fail ...
    int err;                // ... with this
    bool shortage;          // a shortage: reported once and tried again about ten times a second
};

void PrintTo(const FailedCall& f, std::ostream* os) {
    *os << f.name;
}

class GoesOn : public Orolog, public ::testing::WithParamInterface<FailedCall> {};

// A failure that belongs to one connection, or to the moment, is passed over
// and the call made again. A shortage of the whole system sets the listening
// socket aside instead of failing an accept on every pass, and is reported
// once.
TEST_P(GoesOn, AfterAFailedCall) {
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
    EXPECT_EQ(server_errors(), f.shortage ? ACCEPT_FAILURE + reason_of(f.err) : "");
    close(s);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, GoesOn,
    ::testing::Values(
        FailedCall{"AcceptAborted", harness::ACCEPT_CALLS, ECONNABORTED, false},
        FailedCall{"AcceptInterrupted", harness::ACCEPT_CALLS, EINTR, false},
        FailedCall{"AcceptProtocolError", harness::ACCEPT_CALLS, EPROTO, false},
        FailedCall{"AcceptFirewalled", harness::ACCEPT_CALLS, EPERM, false},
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
        FailedCall{"AcceptOutOfMemory", harness::ACCEPT_CALLS, ENOMEM, true}),
    [](const auto& test) { return std::string(test.param.name); });

// Its limit lowered below what it holds, the server can neither accept nor
// make room: it sets the listener aside, without spinning, and takes it back
// once the limit is raised again.
TEST_F(Orolog, SetAsideListenerComesBack) {
    start_server({.nofile = 16});
    rlimit low = {4, 16}; // only the soft limit: raising the hard one needs privilege
    rlimit high = {16, 16};
    ASSERT_EQ(prlimit(server_, RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);
    int waiting = harness::connect_loopback();
    ASSERT_GE(waiting, 0);
    EXPECT_LT(server_calls(ACCEPT_AND_SELECT_NAMES, 1), 100);
    ASSERT_EQ(prlimit(server_, RLIMIT_NOFILE, &high, nullptr), 0) << strerror(errno);
    send(waiting, REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
    EXPECT_TRUE(is_valid_reply(harness::read_to_end(waiting, 1))) << "waiting client";
    EXPECT_TRUE(harness::answered_within(1)) << "new client";
    EXPECT_EQ(server_errors(), ACCEPT_FAILURE + reason_of(EMFILE));
    close(waiting);
}

struct Crowd {
    const char* name;
    harness::Spawn how;
    int room;                // connections the server can watch at once
    bool lowered;            // its limit lowered, once `room` are held, to what it holds
    bool failed_reply_first; // a reply that met a reset left its error number behind
};

void PrintTo(const Crowd& c, std::ostream* os) {
    *os << c.name;
}

class Crowded : public Orolog, public ::testing::WithParamInterface<Crowd> {};

// More idle clients than the server has room for: each newcomer takes the
// place of the connection that has waited longest, so the earliest are
// closed unanswered, the latest are kept and served, and a fresh client is
// answered. One report for the whole shortage, with its own reason, and no
// busy loop. As many newcomers as places, so that every place is given up
// once, the highest last.
TEST_P(Crowded, TheLongestWaitingGiveWay) {
    const Crowd& c = GetParam();
    const int extra = c.room;
    start_server(c.how);
    if (c.failed_reply_first) {
        ASSERT_TRUE(freeze());
        int s = harness::connect_loopback();
        ASSERT_GE(s, 0);
        send(s, REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
        harness::close_with_reset(s);
        kill(server_, SIGCONT);
        ASSERT_TRUE(harness::answered_within(PATIENCE)); // accepted after the reset one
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
    EXPECT_EQ(server_errors(), ACCEPT_FAILURE + reason_of(EMFILE));
}

// With 12 descriptors, 0 to 2, the listener, the stop signal's descriptor
// and the reserve leave room for 6.
// A parent that left descriptors open pushes connections past the select
// set's capacity: 1018 to 1023 are watched, the others would not fit.
INSTANTIATE_TEST_SUITE_P(Limits, Crowded,
                         ::testing::Values(Crowd{"OutOfDescriptors", {.nofile = 12}, 6, false},
                                           Crowd{"PastTheSelectSet",
                                                 {.nofile = 2048, .inherit_up_to = FD_SETSIZE - 10},
                                                 6,
                                                 false},
                                           Crowd{"PastTheSelectSetAfterAFailedReply",
                                                 {.nofile = 2048, .inherit_up_to = FD_SETSIZE - 10},
                                                 6,
                                                 false,
                                                 true},
                                           Crowd{"LimitLoweredWhileHeld", {.nofile = 64}, 6, true}),
                         [](const auto& test) { return std::string(test.param.name); });

struct Ready {
    const char* name;
    long nofile;
    int held;              // idle connections, which fill the server
    bool next_oldest_shed; // else there is none to shed
};

void PrintTo(const Ready& r, std::ostream* os) {
    *os << r.name;
}

class ReadyAtAShortage : public Orolog, public ::testing::WithParamInterface<Ready> {};

// A connection that select has just reported readable is served, not shed,
// and the newcomer that found no room is let in: into the place of the next
// oldest, or, with none to shed, into the one just served.
TEST_P(ReadyAtAShortage, IsServedNotShed) {
    const Ready& r = GetParam();
    start_server({.nofile = r.nofile});
    std::vector<int> clients = harness::open_connections(server_, r.held);
    ASSERT_TRUE(freeze());
    send(clients[0], REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
    int newcomer = harness::connect_loopback();
    ASSERT_GE(newcomer, 0);
    kill(server_, SIGCONT);
    EXPECT_TRUE(is_valid_reply(harness::read_to_end(clients[0], PATIENCE))) << "the oldest";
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
                         [](const auto& test) { return std::string(test.param.name); });

// The zone is read at start-up: a first request that comes when every
// descriptor is taken is still answered in local time, not in UTC.
TEST_F(Orolog, LocalTimeHoldsWhenDescriptorsRunOut) {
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
    send(holders.back(), REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
    std::string reply = harness::read_to_end(holders.back(), PATIENCE);
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(is_valid_reply(reply)) << reply;
    EXPECT_TRUE(is_local_time_between(reply.c_str(), before, after)) << reply;
    for (int h : holders)
        close(h);
}

// Without TZ the zone is /etc/localtime, followed when it is replaced, even
// at the descriptor limit: a zone file that cannot be opened must not turn
// the answer into UTC. The zones are bound over /etc/localtime in a mount
// namespace of the test's own.
TEST_F(Orolog, ZoneChangeIsFollowedAtTheDescriptorLimit) {
    ENTER_OR_SKIP(harness::enter_private_mounts());
    auto bind_zone = [](const char* zone) {
        std::string file = std::string("/usr/share/zoneinfo/") + zone;
        return mount(file.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) == 0;
    };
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
    send(idle, REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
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

struct Stop {
    const char* name;
    bool request_first; // the request comes before SIGTERM, or after it
};

void PrintTo(const Stop& s, std::ostream* os) {
    *os << s.name;
}

class TermAnswers : public Orolog, public ::testing::WithParamInterface<Stop> {};

// Stopped with SIGTERM, as a service manager stops it, the server first
// answers the clients whose requests have come, then ends by that signal.
// It is frozen meanwhile, so that it meets the request and the signal at
// once.
TEST_P(TermAnswers, TheRequestsThatHaveCome) {
    start_server();
    std::vector<int> clients = harness::open_connections(server_, 2);
    ASSERT_TRUE(freeze());
    if (GetParam().request_first)
        send(clients[1], REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
    kill(server_, SIGTERM);
    if (!GetParam().request_first)
        send(clients[1], REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
    kill(server_, SIGCONT);
    EXPECT_TRUE(is_valid_reply(harness::read_to_end(clients[1], PATIENCE)));
    int status = harness::wait_exit(server_, PATIENCE);
    server_ = -1;
    EXPECT_TRUE(harness::ended_by(status, SIGTERM)) << status;
    for (int c : clients)
        close(c);
}

INSTANTIATE_TEST_SUITE_P(Stops, TermAnswers,
                         ::testing::Values(Stop{"RequestBeforeTerm", true},
                                           Stop{"RequestAfterTerm", false}),
                         [](const auto& test) { return std::string(test.param.name); });

struct LateRequest {
    const char* name;
    double into_the_pause; // seconds of real time after the pause began
    int queued;            // clients queued, their requests sent, at SIGTERM
};

void PrintTo(const LateRequest& r, std::ostream* os) {
    *os << r.name;
}

class TermWaitsThePause : public Orolog, public ::testing::WithParamInterface<LateRequest> {};

// After SIGTERM the server answers the requests that come on the
// connections it holds to the end of its pause, and takes the queue in the
// first half only. Its clock runs fifty times slower (faketime slows
// select's time-out too), so that the pause lasts 5 s and its second half
// begins 2.5 s in: a request 3.25 s in comes 65 ms after SIGTERM by the
// server's clock. The connection that never asks is closed at the end.
TEST_P(TermWaitsThePause, ForARequestOnAHeldConnection) {
    const LateRequest& r = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_traced(
        {.env = {harness::asan_options("verify_asan_link_order=0")}, .private_shm = true},
        {"faketime", "-f", "+0 x0.02"}));
    std::vector<int> held = harness::open_connections(server_, 2);
    std::vector<int> queued;
    if (r.queued > 0) {
        ASSERT_TRUE(freeze());
    }
    for (int i = 0; i < r.queued; ++i) {
        queued.push_back(harness::connect_loopback());
        ASSERT_GE(queued.back(), 0);
        send(queued.back(), REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
    }
    kill(server_, SIGTERM);
    kill(server_, SIGCONT);
    harness::Outcome pausing = harness::wait_pausing(server_, PATIENCE);
    ASSERT_TRUE(pausing) << pausing.why;
    std::this_thread::sleep_for(std::chrono::duration<double>(r.into_the_pause));
    send(held[0], REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
    EXPECT_TRUE(is_valid_reply(harness::read_to_end(held[0], PATIENCE))) << "the late request";
    for (std::size_t i = 0; i < queued.size(); ++i) {
        EXPECT_TRUE(is_valid_reply(harness::read_to_end(queued[i], PATIENCE))) << "queued " << i;
        close(queued[i]);
    }
    EXPECT_TRUE(closed_unanswered(held[1], PATIENCE)) << "the one that never asked";
    for (int c : held)
        close(c);
}

INSTANTIATE_TEST_SUITE_P(Stops, TermWaitsThePause,
                         ::testing::Values(LateRequest{"FirstHalf", 0, 0},
                                           LateRequest{"SecondHalf", 3.25, 0},
                                           LateRequest{"SecondHalfAfterAQueue", 3.25, 3}),
                         [](const auto& test) { return std::string(test.param.name); });

// With no connection held and none queued, a stop has nothing to wait for:
// the server ends at once, not after its pause, which faketime stretches to
// 5 s as above.
TEST_F(Orolog, TermWithNothingToAnswerEndsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_traced(
        {.env = {harness::asan_options("verify_asan_link_order=0")}, .private_shm = true},
        {"faketime", "-f", "+0 x0.02"}));
    ASSERT_EQ(run_client().status, 0);
    kill(server_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (harness::alive(server_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(harness::alive(server_)) << "still running 2 s after SIGTERM";
}

// Without a descriptor to read SIGTERM from, the signal keeps its default
// action: it still ends the server at once.
TEST_F(Orolog, TermEndsTheServerWithoutASignalDescriptor) {
    harness::Spawn how = {.fail_syscalls =
                              {
#ifdef SYS_signalfd
                                  SYS_signalfd,
#endif
                                  SYS_signalfd4},
                          .fail_errno = ENOMEM};
    SKIP_UNLESS_INJECTABLE(how);
    start_server(how);
    ASSERT_EQ(run_client().status, 0);
    kill(server_, SIGTERM);
    int status = harness::wait_exit(server_, 2);
    server_ = -1;
    EXPECT_TRUE(harness::ended_by(status, SIGTERM)) << status;
}

// A report to a standard error whose reader has gone fails quietly: a client
// that resets its connection cannot end the server through its log.
TEST_F(Orolog, BrokenStandardErrorDoesNotEndTheServer) {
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
TEST_F(Orolog, ResetClientsDoNotEndTheServer) {
    start_server();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(freeze());
        for (int i = 0; i < 8; ++i) {
            int s = harness::connect_loopback();
            ASSERT_GE(s, 0);
            if (i % 2 == 1)
                send(s, REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
            harness::close_with_reset(s);
        }
        kill(server_, SIGCONT);
        EXPECT_EQ(run_client().status, 0);
    }
    EXPECT_TRUE(harness::alive(server_));
    EXPECT_TRUE(
        harness::count_reports(server_errors(), "Errore in fase di comunicazione con il client: \n")
            .well_formed)
        << server_errors();
}

// Started with its standard descriptors closed, the server must not send its
// reports to a client that took descriptor 2.
TEST_F(Orolog, ReportsNeverReachAClient) {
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
    send(first, REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
    EXPECT_TRUE(is_valid_reply(harness::read_to_end(first, PATIENCE)));
    close(first);
}

// The set given to select keeps reaching up to the highest descriptor ever
// watched, after the connections that held it have closed.
TEST_F(Orolog, HighestDescriptorIsNeverLowered) {
    std::string trace = dir_ + "/select.trace";
    start_server({.env = {harness::asan_options("detect_leaks=0")}},
                 {"strace", "-o", trace, "-e", "trace=" + std::string(SELECT_NAMES)});
    std::vector<int> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(harness::connect_loopback());
    // Accepted in order: once this one is answered, the five are watched.
    ASSERT_EQ(run_client().status, 0);
    for (int c : clients) {
        send(c, REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
        EXPECT_TRUE(is_valid_reply(harness::read_to_end(c, PATIENCE)));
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

TEST_F(Orolog, NoServerIsAConnectionError) {
    Run run = run_client();
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Errore in fase di connessione: \n" + reason_of(ECONNREFUSED));
}

TEST_F(Orolog, UnwritableOutputIsAnError) {
    start_server();
    Run run = run_client({}, "/dev/full");
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "Errore in fase di scrittura: \n" + reason_of(ENOSPC));
}

// With standard output closed the socket would take descriptor 1 and the
// time would go back to the server: it is a failed write instead.
TEST_F(Orolog, ClosedOutputIsAWriteError) {
    start_server();
    Run run = run_client({STDOUT_FILENO});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "Errore in fase di scrittura: \n" + reason_of(EBADF));
}

// With standard error closed, the report of a refused connection must not go
// into the socket, where it raised SIGPIPE.
TEST_F(Orolog, ClosedStandardErrorStillFailsCleanly) {
    Run run = run_client({STDERR_FILENO});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "");
}

// Started with no standard descriptors and no /dev/null to put there, the
// client cannot keep its socket off them: it fails at once, before it
// connects, instead of asking with the output going into the socket.
TEST_F(Orolog, ClientWithoutStandardDescriptorsFailsBeforeConnecting) {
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

void PrintTo(const ServerReply& r, std::ostream* os) {
    *os << r.name;
}

class WhateverListens : public Orolog, public ::testing::WithParamInterface<ServerReply> {};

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
              failure ? "Errore in fase di ricezione: \n" + reason_of(r.reset ? ECONNRESET : EPROTO)
                      : "");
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
    [](const auto& test) { return std::string(test.param.name); });

// A server that ends the connection before the request is written: first an
// orderly close, then a reset, which makes the client's write fail with EPIPE
// and, but for MSG_NOSIGNAL, raise SIGPIPE. The client reports it instead.
TEST_F(Orolog, ClientReportsARejectedRequest) {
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
    EXPECT_EQ(harness::slurp(dir_ + "/orologq.err"),
              "Errore in fase di invio comando: \n" + reason_of(EPIPE));
    close(listener);
}

// With its limit at exactly what it holds and no connection to shed, each
// newcomer is taken into the reserve's place and closed at once, instead of
// waiting in the queue; the reserve is taken back each time. A shortage is
// reported once however many newcomers it closes, and the next shortage,
// after a plain accept, once more.
TEST_F(Orolog, ReserveClosesEveryNewcomerAtAShortage) {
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
        EXPECT_TRUE(harness::answered_within(1)) << "after shortage " << shortage;
    }
    EXPECT_EQ(harness::open_descriptors(server_), holding) << "the reserve was not taken back";
    std::string report = ACCEPT_FAILURE + reason_of(EMFILE);
    EXPECT_EQ(server_errors(), report + report);
}

// When the reserve cannot be taken back because the whole system is short of
// files, closing the newcomer would make no room for it: the newcomer is
// kept and served. The opens of "/" are the reserve's, the check for room
// at start-up, then the reserve's again, which is made to fail.
TEST_F(Orolog, NewcomerKeptWhenTheSystemIsShortOfFiles) {
    ASSERT_NO_FATAL_FAILURE(
        start_traced({.env = {harness::asan_options("detect_leaks=0")}, .nofile = 64},
                     {"strace", "-o", "/dev/null", "-P", "/", "-e", "trace=openat", "-e",
                      "inject=openat:error=ENFILE:when=3"}));
    ASSERT_TRUE(limit_descriptors(harness::open_descriptors(server_)));
    int s = harness::connect_loopback();
    ASSERT_GE(s, 0);
    harness::Outcome settled = harness::wait_settled(server_, PATIENCE);
    ASSERT_TRUE(settled) << settled.why;
    ASSERT_TRUE(limit_descriptors(64));
    send(s, REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
    EXPECT_TRUE(is_valid_reply(harness::read_to_end(s, PATIENCE)));
    close(s);
}

// The accept that follows a shed connection fails: the server goes on, and
// the shed descriptor, closed, is no longer watched (select would fail on
// it). The connection stays queued and is taken on the next pass.
TEST_F(Orolog, FailedAcceptAfterSheddingGoesOn) {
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
        send(s, REQUEST_COMMAND, sizeof REQUEST_COMMAND, 0);
        EXPECT_TRUE(is_valid_reply(harness::read_to_end(s, PATIENCE)));
        close(s);
    }
    close(idle[0]);
    EXPECT_TRUE(harness::alive(server_));
    EXPECT_EQ(server_errors(), ACCEPT_FAILURE + reason_of(EMFILE));
    EXPECT_NE(harness::slurp(trace).find("ECONNABORTED"), std::string::npos)
        << "the accept after the shedding did not fail:\n"
        << harness::slurp(trace);
}

} // namespace
