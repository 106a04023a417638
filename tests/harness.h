// Runs the real programs for the end-to-end and stress tests: a private
// network namespace, child processes with limits and injected faults, and
// plain loopback clients.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

// Moves this process into a new network namespace with loopback up, so that
// port 4243 and its TIME-WAIT entries are its own. False, with the reason,
// where namespaces are refused.
bool enter_private_network(std::string* why);

// Skips the running GoogleTest case where namespaces are refused, and fails
// it instead under CI=true.
#define ENTER_PRIVATE_NETWORK_OR_SKIP()                                                            \
    do {                                                                                           \
        std::string why_;                                                                          \
        if (!harness::enter_private_network(&why_)) {                                              \
            if (harness::running_in_ci())                                                          \
                FAIL() << "no private network namespace under CI: " << why_;                       \
            GTEST_SKIP() << "no private network namespace: " << why_;                              \
        }                                                                                          \
    } while (0)

bool running_in_ci();

// Moves this process into a mount namespace of its own, where mounts neither
// come from nor reach the host. False, with the reason, where refused.
bool enter_private_mounts(std::string* why);

struct Spawn {
    std::vector<std::string> argv;
    std::vector<std::string> env; // NAME=value, added to this process's own
    std::string stdout_path = "/dev/null";
    std::string stderr_path = "/dev/null";
    long nofile = 0;                 // RLIMIT_NOFILE for the child, 0 to keep ours
    int inherit_up_to = -1;          // leave descriptors 3 to this one open in the child
    std::vector<int> closed;         // standard descriptors to start it without
    bool stderr_reader_gone = false; // standard error a pipe no one reads any more
    bool without_dev = false;        // an empty /dev, in a mount namespace of its own
    int hand_over = -1;              // a listening socket handed over as a service manager does
    std::vector<int> fail_syscalls;  // make these system calls fail ...
    int fail_errno = 0;              // ... with this error number
};

// The system calls behind select() and accept() on the build's target, for
// fail_syscalls: arm64 has only pselect6 and accept4.
inline const std::vector<int> SELECT_CALLS = {
#ifdef SYS_select
    SYS_select,
#endif
    SYS_pselect6};
inline const std::vector<int> ACCEPT_CALLS = {
#ifdef SYS_accept
    SYS_accept,
#endif
    SYS_accept4};

// Starts a child in a process group of its own; returns its pid.
pid_t spawn(const Spawn& how);

// Waits for the child to end; returns its wait status, or -1 when it had not
// ended after `seconds` (it is then killed).
int wait_exit(pid_t pid, double seconds);

// Kills the child's process group and reaps it.
void kill_group(pid_t pid);

// True while the process exists and is not a zombie.
bool alive(pid_t pid);

// Waits until something in this namespace listens on `port`.
bool wait_listening(unsigned port, double seconds);

// Waits until the server has accepted every connection queued on `port`.
bool wait_accepted(unsigned port, double seconds);

// The share of one core the process uses over the next `seconds`.
double cpu_share(pid_t pid, double seconds);

// How many of the named system calls (strace's -e trace= list) the process
// makes over the next `seconds`, counted by strace with its files in `dir`.
// What a busy loop does shows in this count whatever the machine's load,
// unlike a share of the processor. Empty, with the reason, when strace
// could not count.
struct CallCount {
    long calls = -1;
    std::string why_not; // empty when `calls` was counted
};
CallCount count_system_calls(pid_t pid, const std::string& names, double seconds,
                             const std::string& dir);

// A connected TCP socket to 127.0.0.1:port, or -1 with errno.
int connect_loopback(unsigned port);

// Reads until end of file, an error or `seconds`; the error number of a
// failed read is left in *err (0 at end of file, ETIMEDOUT when time ran out).
std::string read_to_end(int fd, double seconds, int* err = nullptr);

// Opens `count` connections without a request, paced so that the accept
// queue never overflows, and waits for the server to take them in.
std::vector<int> open_connections(int count);

struct Sorted {
    int kept = 0;              // still open ...
    int answered = 0;          // ... and then answered a request with a valid reply
    int closed = 0;            // closed by the server ...
    int silent = 0;            // ... without sending anything
    bool oldest_closed = true; // each closed one was opened before each kept one
};

// Sorts connections into those the server kept, which are then asked for the
// time, and those it closed at once; closes them all.
Sorted sort_and_close(const std::vector<int>& clients);

// Sends `request`, half-closes if asked, and reads the reply to its end.
// Empty when the connection failed.
std::string exchange(const std::string& request, bool half_close = false, double seconds = 10);

// A new client sends the request and gets a valid reply within `seconds`.
bool answered_within(double seconds);

// True when the bytes are one whole valid reply.
bool is_valid_reply(const std::string& reply);

// Counts the reports of `message` (which ends in a newline) in `log`, each
// of which must be the message, ": ", a reason and a newline; -1 when the log
// holds anything else. *with_reason counts those whose reason is `reason`.
int count_reports(const std::string& log, const std::string& message,
                  const std::string& reason = "", int* with_reason = nullptr);

// Closes with a reset instead of an orderly release.
void close_with_reset(int fd);

// The contents of a file ("" when it cannot be read).
std::string slurp(const std::string& path);

// A fresh directory under /tmp for one test's files.
std::string scratch_dir();

// Paths of the programs under test, fixed at build time.
std::string orologd_path();
std::string orologq_path();
std::string bench_path();

// ASAN_OPTIONS for a child: ours with `extra` added. A sanitized program
// needs verify_asan_link_order=0 under libfaketime's LD_PRELOAD, and
// detect_leaks=0 under strace, which LeakSanitizer cannot work beside.
std::string asan_options(const std::string& extra);

} // namespace harness
