// How orologd starts: the socket of its own or one handed over by a service
// manager, and each refusal, with its report and status, and what a
// manager is told meanwhile.

#include <sys/un.h>

#include "address.h"
#include "fixture.h"

#include "harness/notify.h"
#include "harness/probes.h"

namespace testing_orolog {
namespace {

class Start : public ServerTest {};

// What the test does before a server that must end by itself.
enum class Before {
    nothing,
    hold_port, // the row's socket, the test's own, holds the port
    hand_over, // the row's socket is handed over, as a service manager does
    connect,   // a client connects once the server listens
};

// A listening socket of another family, to hand over; -1 when it cannot be
// made, which fails the case.
int unix_listener(const std::string& dir) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {AF_UNIX, {}};
    (dir + "/socket").copy(address.sun_path, sizeof address.sun_path - 1);
    if (s >= 0 && (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                   listen(s, 1) != 0)) {
        close(s);
        s = -1;
    }
    return s;
}

// Not a socket at all.
int dev_null(const std::string&) {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Where the server's standard error goes: the scratch folder's file, or a
// pipe, with room or with none left at all.
enum class Errors { file, pipe, full_pipe };

// A pipe, its ends the test's own: the writer to be the server's standard
// error, whose open file stays blocking as it was made, and the reader,
// read only once the server ended; filled, where `full`, until not even a
// byte fits, with what `filler` then holds.
harness::Outcome errors_pipe(int ends[2], bool full, std::string& filler) {
    if (pipe2(ends, O_CLOEXEC) < 0)
        return {false, std::string("pipe: ") + strerror(errno)};
    if (!full)
        return {true, ""};
    int flags = fcntl(ends[1], F_GETFL);
    fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    // Whole pages first, then what a last byte would find.
    for (std::size_t size : {std::size_t{4096}, std::size_t{1}}) {
        const std::string chunk(size, '#');
        ssize_t put = 0;
        while (filler.size() < (1 << 22) && (put = write(ends[1], chunk.data(), size)) > 0)
            filler.append(chunk, 0, static_cast<std::size_t>(put));
        if (put < 0 && errno != EAGAIN)
            return {false, std::string("filling the pipe: ") + strerror(errno)};
    }
    fcntl(ends[1], F_SETFL, flags);
    return {true, ""};
}

// What the reader of a pipe holds, read without waiting.
std::string drained(int reader) {
    fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
    std::string text;
    char chunk[4096];
    for (ssize_t got; text.size() < (1 << 23) && (got = read(reader, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

struct StartFailure {
    const char* name;
    harness::Spawn how;
    std::vector<std::string> wrapper; // what the server runs under, if anything
    Before before = Before::nothing;
    harness::Bound socket = {}; // on the service port
    // Handed over in the socket's place, made in the scratch folder: what
    // no harness::Bound describes.
    int (*other)(const std::string& dir) = nullptr;
    std::string report; // "" for none at all
    int err = 0;
    bool served = false; // it failed only once it served: a manager was told READY=1
    // Standard error a pipe, its reader reading only once the server ended:
    // with no room, the report, on a blocking open file, must not hold the
    // end up.
    Errors errors_to = Errors::file;
};

class EndsTheServer : public ServerTest, public ::testing::WithParamInterface<StartFailure> {
  protected:
    // Runs the row; under a service manager, checks that it was told
    // READY=1 only by a server that went as far as serving.
    void run(bool managed) {
        const StartFailure& f = GetParam();
        SKIP_UNLESS_INJECTABLE(f.how);
        if (f.how.without_proc && SANITIZED)
            GTEST_SKIP() << SANITIZERS_NEED_PROC;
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
        if (f.other) {
            own = f.other(dir_);
            ASSERT_GE(own, 0) << strerror(errno);
        } else if (f.before == Before::hold_port || f.before == Before::hand_over) {
            own = listen_on_service_port(f.socket);
            if (own < 0)
                GTEST_SKIP() << "no such socket in this kernel: " << strerror(errno);
        }
        if (f.before == Before::hand_over)
            how.hand_over = own;
        how.argv = f.wrapper;
        how.argv.push_back(harness::orologd_path());
        how.stderr_path = server_log();
        int pipe_ends[2] = {-1, -1};
        std::string filler;
        if (f.errors_to != Errors::file) {
            ASSERT_TRUE(done(errors_pipe(pipe_ends, f.errors_to == Errors::full_pipe, filler)));
            how.stderr_fd = pipe_ends[1];
        }
        pid_t server = harness::spawn(how);
        int client = -1;
        if (f.before == Before::connect) {
            harness::Outcome listening = harness::wait_listening(SERVICE_PORT, PATIENCE);
            ASSERT_TRUE(listening) << listening.why;
            client = harness::connect_loopback();
            EXPECT_GE(client, 0);
        }
        int status = harness::wait_exit(server, PATIENCE);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == EXIT_FAILURE)
            << "wait status " << status << "; standard error:\n"
            << server_errors();
        std::string errors = server_errors();
        if (f.errors_to != Errors::file) {
            close(pipe_ends[1]);
            pipe_ends[1] = -1;
            errors = drained(pipe_ends[0]);
            EXPECT_TRUE(errors.starts_with(filler)) << "the pipe lost what it held";
            errors.erase(0, filler.size());
        }
        EXPECT_EQ(errors, f.report.empty() ? "" : f.report + reason_of(f.err));
        if (managed) {
            std::string told;
            for (std::string n; !(n = harness::next_notification(notify, 0)).empty();)
                told += n + "\n";
            EXPECT_EQ(told, f.served ? "READY=1\n" : "") << "what the manager was told";
            close(notify);
        }
        for (int fd : {own, client, pipe_ends[0], pipe_ends[1]})
            if (fd >= 0)
                close(fd);
    }
};

TEST_P(EndsTheServer, WithItsReportAndStatus1) {
    run(false);
}

TEST_P(EndsTheServer, UnderAManagerToldReadyOnlyOnceServing) {
    run(true);
}

INSTANTIATE_TEST_SUITE_P(
    Start, EndsTheServer,
    ::testing::Values(
        StartFailure{.name = "PortHeld",
                     .before = Before::hold_port,
                     .report = BIND_FAILED,
                     .err = EADDRINUSE},
        // The report finds no room at once, and is dropped.
        StartFailure{.name = "PortHeldAndStandardErrorFull",
                     .before = Before::hold_port,
                     .errors_to = Errors::full_pipe},
        // With no /proc, the pipe cannot be opened anew, non-blocking: the
        // report is written all the same where it takes it at once, and
        // dropped where it would wait.
        StartFailure{.name = "PortHeldAndNoProc",
                     .how = {.without_proc = true},
                     .before = Before::hold_port,
                     .report = BIND_FAILED,
                     .err = EADDRINUSE,
                     .errors_to = Errors::pipe},
        StartFailure{.name = "PortHeldAndNoProcAndStandardErrorFull",
                     .how = {.without_proc = true},
                     .before = Before::hold_port,
                     .errors_to = Errors::full_pipe},
        StartFailure{.name = "NoSocket",
                     .how = {.fail_syscalls = {SYS_socket}, .fail_errno = EMFILE},
                     .report = BIND_FAILED,
                     .err = EMFILE},
        StartFailure{.name = "ListenFails",
                     .how = {.fail_syscalls = {SYS_listen}, .fail_errno = EACCES},
                     .report = LISTEN_FAILED,
                     .err = EACCES},
        // A kernel without close_range: what a parent left open cannot be
        // closed, and root is not taken with it.
        StartFailure{.name = "InheritedNotClosed",
                     .how = {.fail_syscalls = {SYS_close_range}, .fail_errno = ENOSYS},
                     .report = PRIVILEGES_FAILED,
                     .err = ENOSYS},
        StartFailure{.name = "ListenerPastTheSelectSet",
                     .how = {.nofile = 2048,
                             .inherit_up_to = FD_SETSIZE + 8,
                             .fail_syscalls = harness::CLOSE_SKIPPED},
                     .report = LISTEN_FAILED,
                     .err = EMFILE},
        // Above the inherited ones: the listener, the stop signal's
        // descriptor, the reserve, and the first connection on FD_SETSIZE.
        StartFailure{.name = "FirstConnectionPastTheSelectSet",
                     .how = {.nofile = 2048,
                             .inherit_up_to = FD_SETSIZE - 4,
                             .fail_syscalls = harness::CLOSE_SKIPPED},
                     .report = LISTEN_FAILED,
                     .err = EMFILE},
        // With 5 descriptors (0 to 2, the listener and the descriptor SIGTERM is
        // read from) there is no room for the reserve; with 6, none
        // for a connection beside it.
        // (LeakSanitizer, in the sanitizer build, needs descriptors of its own.)
        StartFailure{.name = "NoRoomForTheReserve",
                     .how = {.env = {harness::asan_options("detect_leaks=0")}, .nofile = 5},
                     .report = LISTEN_FAILED,
                     .err = EMFILE},
        // The reserve's open fails, and the next one would not.
        StartFailure{.name = "NoReserve",
                     .how = {.env = {harness::asan_options("detect_leaks=0")}},
                     .wrapper = {"strace", "-o", "/dev/null", "-P", "/", "-e", "trace=openat", "-e",
                                 "inject=openat:error=ENFILE:when=1"},
                     .report = LISTEN_FAILED,
                     .err = ENFILE},
        StartFailure{.name = "NoRoomForAConnection",
                     .how = {.env = {harness::asan_options("detect_leaks=0")}, .nofile = 6},
                     .report = LISTEN_FAILED,
                     .err = EMFILE},
        StartFailure{.name = "HandedOverNotListening",
                     .before = Before::hand_over,
                     .socket = {.listening = false},
                     .report = LISTEN_FAILED,
                     .err = EINVAL},
        StartFailure{.name = "HandedOverDatagram",
                     .before = Before::hand_over,
                     .socket = {.type = SOCK_DGRAM, .listening = false},
                     .report = LISTEN_FAILED,
                     .err = EINVAL},
        StartFailure{.name = "HandedOverIpv6NotListening",
                     .before = Before::hand_over,
                     .socket = {.host = "::", .listening = false},
                     .report = LISTEN_FAILED,
                     .err = EINVAL},
        StartFailure{.name = "HandedOverIpv6Datagram",
                     .before = Before::hand_over,
                     .socket = {.host = "::", .type = SOCK_DGRAM, .listening = false},
                     .report = LISTEN_FAILED,
                     .err = EINVAL},
        StartFailure{.name = "HandedOverOtherFamily",
                     .before = Before::hand_over,
                     .other = unix_listener,
                     .report = LISTEN_FAILED,
                     .err = EINVAL},
        // A listening IPv4 stream socket that is not TCP.
        StartFailure{.name = "HandedOverSctp",
                     .before = Before::hand_over,
                     .socket = {.protocol = IPPROTO_SCTP},
                     .report = LISTEN_FAILED,
                     .err = EINVAL},
        // Served, the first would leave the second unwatched.
        StartFailure{.name = "HandedOverClosed",
                     .how = {.closed = {3}},
                     .before = Before::hand_over,
                     .report = LISTEN_FAILED,
                     .err = EBADF},
        StartFailure{.name = "HandedOverFile",
                     .before = Before::hand_over,
                     .other = dev_null,
                     .report = LISTEN_FAILED,
                     .err = ENOTSOCK},
        StartFailure{.name = "TwoHandedOver",
                     .how = {.hand_over_count = 2},
                     .before = Before::hand_over,
                     .report = LISTEN_FAILED,
                     .err = EINVAL},
        StartFailure{.name = "SelectFails",
                     .how = {.fail_syscalls = harness::SELECT_CALLS, .fail_errno = EBADF},
                     .report = WAIT_FAILED,
                     .err = EBADF,
                     .served = true},
        StartFailure{.name = "SelectInvalid",
                     .how = {.fail_syscalls = harness::SELECT_CALLS, .fail_errno = EINVAL},
                     .report = WAIT_FAILED,
                     .err = EINVAL,
                     .served = true},
        StartFailure{.name = "BrokenListener",
                     .how = {.fail_syscalls = harness::ACCEPT_CALLS, .fail_errno = EINVAL},
                     .before = Before::connect,
                     .report = ACCEPT_FAILED,
                     .err = EINVAL,
                     .served = true},
        StartFailure{.name = "ListenerClosed",
                     .how = {.fail_syscalls = harness::ACCEPT_CALLS, .fail_errno = EBADF},
                     .before = Before::connect,
                     .report = ACCEPT_FAILED,
                     .err = EBADF,
                     .served = true},
        StartFailure{.name = "ListenerNotASocket",
                     .how = {.fail_syscalls = harness::ACCEPT_CALLS, .fail_errno = ENOTSOCK},
                     .before = Before::connect,
                     .report = ACCEPT_FAILED,
                     .err = ENOTSOCK,
                     .served = true},
        StartFailure{.name = "AcceptFault",
                     .how = {.fail_syscalls = harness::ACCEPT_CALLS, .fail_errno = EFAULT},
                     .before = Before::connect,
                     .report = ACCEPT_FAILED,
                     .err = EFAULT,
                     .served = true},
        // Root given up, and no way back, or no serving: each step that
        // fails, and a drop that seems to succeed and leaves root in hand.
        StartFailure{.name = "NewPrivilegesNotForbidden",
                     .how = {.fail_syscalls = {SYS_prctl}, .fail_errno = EINVAL},
                     .report = PRIVILEGES_FAILED,
                     .err = EINVAL},
        StartFailure{.name = "GroupsKept",
                     .how = {.fail_syscalls = {SYS_setgroups}, .fail_errno = EPERM},
                     .report = PRIVILEGES_FAILED,
                     .err = EPERM},
        StartFailure{.name = "GroupKept",
                     .how = {.fail_syscalls = {SYS_setresgid}, .fail_errno = EPERM},
                     .report = PRIVILEGES_FAILED,
                     .err = EPERM},
        StartFailure{.name = "UserKept",
                     .how = {.fail_syscalls = {SYS_setresuid}, .fail_errno = EAGAIN},
                     .report = PRIVILEGES_FAILED,
                     .err = EAGAIN},
        StartFailure{.name = "RootStillHeld",
                     .how = {.fail_syscalls = {SYS_setresuid}, .fail_errno = 0},
                     .report = PRIVILEGES_FAILED,
                     .err = EPERM},
        // Nowhere to report, and no /dev/null to keep clients from
        // getting descriptor 2: it says nothing and stops.
        StartFailure{.name = "NoStandardDescriptorsNorDevNull",
                     .how = {.closed = {0, 1, 2}, .without_dev = true}}),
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
    harness::Spawn how = {
        .nofile = 2048, .inherit_up_to = FD_SETSIZE - 5, .fail_syscalls = harness::CLOSE_SKIPPED};
    SKIP_UNLESS_INJECTABLE(how);
    start_server(how);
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
