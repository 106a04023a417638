// The serving loop's system-call filter, installed in a child process by the
// function the server uses, and met there.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "confine.h"
#include "messages.h"

namespace {

// An exit status of the child: the filter could not be installed.
constexpr int REFUSED = 77;

struct Ended {
    int status; // the wait status
    std::string errors;
};

// Runs `body` in a child whose standard error is a pipe read here, once
// the filter is installed; the child ends with status 0 unless `body` ends
// it otherwise.
Ended confined(void (*body)()) {
    int pipe_ends[2];
    if (pipe(pipe_ends) < 0)
        return {-1, strerror(errno)};
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], STDERR_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        if (confine_calls() != 0)
            _exit(REFUSED);
        body();
        syscall(SYS_exit_group, 0);
    }
    close(pipe_ends[1]);
    std::string errors;
    char buffer[512];
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        errors.append(buffer, static_cast<std::size_t>(n));
    close(pipe_ends[0]);
    int status = -1;
    waitpid(child, &status, 0);
    return {status, errors};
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

// A call off the list ends the process, status 1, with a report that names
// it; one of another architecture, or of x32 (by its bit), has no name
// here, and is named by its number.
TEST(Filter, EndsTheProcessWithAReportNamingTheCallRefused) {
    struct Row {
        const char* name;
        void (*body)();
        std::string report;
    };
    const Row rows[] = {
        {"socket", [] { socket(AF_INET, SOCK_STREAM, 0); }, refused("socket")},
        {"getppid", [] { syscall(SYS_getppid); }, refused("getppid")},
        {"execve", [] { execl("/bin/true", "true", nullptr); }, refused("execve")},
#if defined(__x86_64__)
        // The i386 ABI's read, 3, by its own entry, of descriptor -1:
        // another architecture's, whose number is close's on x86-64.
        {"i386 read",
         [] {
             long result = 3;
             asm volatile("int $0x80" : "+a"(result) : "b"(-1) : "memory");
         },
         refused("3")},
        {"x32 getpid", [] { syscall(__X32_SYSCALL_BIT | SYS_getpid); },
         refused(std::to_string(__X32_SYSCALL_BIT | SYS_getpid).c_str())},
#endif
    };
    for (const Row& row : rows) {
        Ended ended = confined(row.body);
        SKIP_WHERE_UNFILTERED(ended);
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 1)
            << row.name << ": wait status " << ended.status;
        EXPECT_EQ(ended.errors, row.report) << row.name;
    }
}

// Every call of the list goes through, with arguments that make it fail
// harmlessly, and so does the number -1 that strace's fault injection
// writes in a call's place.
TEST(Filter, LetsThroughEveryCallOfTheServingLoop) {
    Ended ended = confined([] {
#if defined(OROLOG_CALL_FILTER)
        for (int call : SERVING_CALLS)
            if (call != SYS_exit_group)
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

} // namespace
