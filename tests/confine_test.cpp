// The serving loop's system-call filter, installed in a child process by the
// function the server uses, and met there.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "confine.h"
#include "messages.h"

namespace {

// An exit status of the child: the filter could not be installed.
constexpr int REFUSED = 77;

struct Ended {
    int status; // the wait status, -1 when it did not end in time
    std::string errors;
};

// What the child's standard error is: a pipe read here, or a socket whose
// buffer is full, as a stalled journal's, that no one reads.
enum class Errors { pipe, full_socket };

// How long the child may take to end.
constexpr auto CHILD_TIME = std::chrono::seconds(10);

// Fills a stream socket until it takes no more, with sends that do not
// wait: its open file, the child's, stays blocking. The bytes sent, or -1.
long fill_socket(int end) {
    int bytes = 4096;
    if (setsockopt(end, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) < 0)
        return -1;
    const std::string chunk(512, '#');
    long sent = 0;
    for (std::size_t length : {chunk.size(), std::size_t{1}})
        for (ssize_t put; sent < (1L << 24) &&
                          (put = send(end, chunk.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
            sent += put;
    return errno == EAGAIN ? sent : -1;
}

// Runs `body` in a child whose standard error is as `errors` says, once the
// filter is installed; the child ends with status 0 unless `body` ends it
// otherwise. What it wrote there, after what filled it.
Ended confined(void (*body)(), Errors errors = Errors::pipe) {
    int ends[2];
    if (errors == Errors::pipe ? pipe(ends) < 0 : socketpair(AF_UNIX, SOCK_STREAM, 0, ends) < 0)
        return {-1, strerror(errno)};
    // The child writes to ends[1], the test reads ends[0].
    long filled = errors == Errors::full_socket ? fill_socket(ends[1]) : 0;
    if (filled < 0) {
        std::string why = std::string("filling the socket: ") + strerror(errno);
        close(ends[0]);
        close(ends[1]);
        return {-1, why};
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(ends[1], STDERR_FILENO);
        close(ends[0]);
        close(ends[1]);
        if (confine_calls() != 0)
            _exit(REFUSED);
        body();
        syscall(SYS_exit_group, 0);
    }
    close(ends[1]);
    // A pipe is read while the child runs, so that it never fills; a full
    // socket once the child has ended, so that it stays full till then.
    auto deadline = std::chrono::steady_clock::now() + CHILD_TIME;
    int status = -1;
    bool reaped = false;
    bool open = true;
    std::string written;
    while ((!reaped || open) && std::chrono::steady_clock::now() < deadline) {
        reaped = reaped || waitpid(child, &status, WNOHANG) == child;
        pollfd p = {ends[0], POLLIN, 0};
        if ((errors == Errors::full_socket && !reaped) || poll(&p, 1, 1) != 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        char buffer[512];
        ssize_t n = read(ends[0], buffer, sizeof buffer);
        open = n > 0;
        if (n > 0)
            written.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    if (!reaped) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return {-1, "still running after " + std::to_string(CHILD_TIME.count()) + " s"};
    }
    written.erase(0, std::min(written.size(), static_cast<std::size_t>(filled)));
    return {status, written};
}

#if defined(OROLOG_CALL_FILTER)
#define SKIP_WHERE_UNFILTERED(ended)                                                               \
    do {                                                                                           \
        if (WIFEXITED((ended).status) && WEXITSTATUS((ended).status) == REFUSED)                   \
            GTEST_SKIP() << "the kernel, or an emulator, refuses a seccomp filter here";           \
    } while (0)
#else
#define SKIP_WHERE_UNFILTERED(ended)                                                               \
    do {                                                                                           \
        (void)(ended);                                                                             \
        GTEST_SKIP()                                                                               \
            << "this build serves unfiltered (a sanitizer's, or no list for the machine)";         \
    } while (0)
#endif

std::string refused(const char* call) {
    return std::string(CALL_REFUSED) + ": " + call + "\n";
}

// Where a native call the filter refused has failed, as `result` and errno
// say, writes what the record holds, each call's report as the server
// would write it, without waiting on standard error; exits with status 2
// where the call did not fail so, 3 where the record lost one.
void tell_refused(long result) {
    if (result != -1 || errno != REFUSED_CALL_ERROR)
        _exit(2);
    unsigned long long more = take_refused_calls([](int number) {
        char line[256];
        std::size_t length = refused_call_report(CALL_REFUSED, number, true, line, sizeof line);
        if (send(STDERR_FILENO, line, length, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
            errno == ENOTSOCK) {
            ssize_t written = write(STDERR_FILENO, line, length);
            (void)written;
        }
    });
    if (more != 0)
        _exit(3);
}

// A native call off the list fails with REFUSED_CALL_ERROR, the process
// goes on, and the record names the call. One of another architecture, or
// of x32 (by its bit), which only code brought in makes, ends the process,
// status 1, with a report that gives its number. A standard error that
// cannot take a report at once, a full socket, holds up neither.
TEST(Filter, RefusesACallOffTheListAndNamesIt) {
    struct Row {
        const char* name;
        void (*body)();
        std::string report;
        int status = 0;
        Errors errors = Errors::pipe;
    };
    const Row rows[] = {
        {"socket", [] { tell_refused(socket(AF_INET, SOCK_STREAM, 0)); }, refused("socket")},
        {"socket, standard error a full socket",
         [] { tell_refused(socket(AF_INET, SOCK_STREAM, 0)); }, "", 0, Errors::full_socket},
        {"getppid", [] { tell_refused(syscall(SYS_getppid)); }, refused("getppid")},
        {"execve", [] { tell_refused(execl("/bin/true", "true", nullptr)); }, refused("execve")},
        {"ioctl, then connect",
         [] {
             tell_refused(ioctl(STDERR_FILENO, TCGETS, nullptr));
             tell_refused(syscall(SYS_connect, -1, nullptr, 0));
         },
         refused("ioctl") + refused("connect")},
#if defined(__x86_64__)
        // The i386 ABI's read, 3, by its own entry, of descriptor -1:
        // another architecture's, whose number is close's on x86-64.
        {"i386 read",
         [] {
             long result = 3;
             asm volatile("int $0x80" : "+a"(result) : "b"(-1) : "memory");
         },
         refused("3"), 1},
        {"x32 getpid", [] { syscall(__X32_SYSCALL_BIT | SYS_getpid); },
         refused(std::to_string(__X32_SYSCALL_BIT | SYS_getpid).c_str()), 1},
        {"i386 read, standard error a full socket",
         [] {
             long result = 3;
             asm volatile("int $0x80" : "+a"(result) : "b"(-1) : "memory");
         },
         "", 1, Errors::full_socket},
#endif
    };
    for (const Row& row : rows) {
        Ended ended = confined(row.body, row.errors);
        SKIP_WHERE_UNFILTERED(ended);
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == row.status)
            << row.name << ": wait status " << ended.status;
        EXPECT_EQ(ended.errors, row.report) << row.name;
    }
}

// Every call of the list goes through, with arguments that make it fail
// harmlessly (but exit_group, and rt_sigreturn, which the handler's return
// makes in the test above), and so does the number -1 that strace's fault injection
// writes in a call's place.
TEST(Filter, LetsThroughEveryCallOfTheServingLoop) {
    Ended ended = confined([] {
#if defined(OROLOG_CALL_FILTER)
        for (int call : SERVING_CALLS)
            if (call != SYS_exit_group && call != SYS_rt_sigreturn)
                syscall(call, -1, -1, -1, -1, -1, -1);
#endif
        errno = 0;
        if (syscall(-1) != -1 || errno != ENOSYS)
            _exit(2);
    });
    SKIP_WHERE_UNFILTERED(ended);
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
        << "wait status " << ended.status;
    EXPECT_EQ(ended.errors, "");
}

// A storm of refused calls between two looks of the serving loop: the
// record keeps the first REFUSED_CALLS_KEPT, in order, and counts the rest;
// taken, it is empty again.
TEST(Filter, RecordKeepsTheFirstCallsRefusedAndCountsTheRest) {
    Ended ended = confined([] {
        for (std::size_t i = 0; i <= REFUSED_CALLS_KEPT; ++i)
            if (syscall(SYS_getppid) != -1 || errno != REFUSED_CALL_ERROR)
                _exit(2);
        std::size_t named = 0;
        unsigned long long more = take_refused_calls([&named](int number) {
            if (number == SYS_getppid)
                ++named;
        });
        if (named != REFUSED_CALLS_KEPT || more != 1)
            _exit(3);
        if (take_refused_calls([](int) { _exit(4); }) != 0)
            _exit(5);
    });
    SKIP_WHERE_UNFILTERED(ended);
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
        << "wait status " << ended.status;
}

// Where no vDSO answers the clock (a kernel booted vdso=0, a clock it
// cannot read), the C library makes the calls itself: they go through,
// and nothing is recorded.
TEST(Filter, LetsTheClockCallsThrough) {
    Ended ended = confined([] {
        timeval now = {};
        if (syscall(SYS_gettimeofday, &now, nullptr) != 0 || now.tv_sec == 0)
            _exit(2);
#if defined(SYS_time)
        if (syscall(SYS_time, nullptr) <= 0)
            _exit(3);
#endif
        timespec clock = {};
        if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &clock) != 0)
            _exit(4);
        if (take_refused_calls([](int) { _exit(5); }) != 0)
            _exit(6);
    });
    SKIP_WHERE_UNFILTERED(ended);
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
        << "wait status " << ended.status;
    EXPECT_EQ(ended.errors, "");
}

} // namespace
