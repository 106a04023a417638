// Runs the real programs for the end-to-end and stress tests: a private
// network namespace, child processes with limits and injected faults, and
// plain loopback clients.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace harness {

// Whether a step was done and, when it was not, why: what every harness step
// returns, so that a failure can say what went wrong.
struct [[nodiscard]] Outcome {
    bool ok = false;
    std::string why;
    explicit operator bool() const { return ok; }
};

// Moves this process into a new network namespace with loopback up, so that
// port 4243 and its TIME-WAIT entries are its own.
Outcome enter_private_network();

// Moves this process into a mount namespace of its own, where mounts neither
// come from nor reach the host.
Outcome enter_private_mounts();

bool running_in_ci();

// The emulator the programs under test run in, from OROLOG_EMULATOR (its
// words split at spaces, e.g. "qemu-aarch64 -L /usr/aarch64-linux-gnu"):
// spawn puts it before each of them. Empty where they run natively.
const std::vector<std::string>& emulator();
bool emulated();

// Whether fail_syscalls below can work: its filter knows the system call
// numbers of the build's target only, and an emulator makes the host's.
bool can_fail_syscalls();

struct Spawn {
    std::vector<std::string> argv;
    std::vector<std::string> env; // NAME=value, added to this process's own
    std::string stdout_path = "/dev/null";
    std::string stderr_path = "/dev/null";
    long nofile = 0;                 // RLIMIT_NOFILE for the child, 0 to keep ours
    int inherit_up_to = -1;          // leave descriptors 3 to this one open in the child
    std::vector<int> closed;         // standard descriptors to start it without
    bool sigterm_ignored = false;    // SIGTERM ignored, as a parent may leave it
    bool stderr_reader_gone = false; // standard error a pipe no one reads any more
    bool without_dev = false;        // an empty /dev, in a mount namespace of its own
    bool private_shm = false;     // a /dev/shm of its own: faketime leaves files there when killed
    int hand_over = -1;           // a listening socket handed over as a service manager does
    int hand_over_count = 1;      // ... on this many descriptors, from 3 on (LISTEN_FDS)
    bool listen_pid_only = false; // LISTEN_PID naming the child, without LISTEN_FDS
    std::vector<int> fail_syscalls; // make these system calls fail ...
    int fail_errno = 0;             // ... with this error number
};

// The same for strace's -e trace=: a name with "?" is left out where the
// machine has no such call.
constexpr char SELECT_NAMES[] = "?select,pselect6";
constexpr char ACCEPT_AND_SELECT_NAMES[] = "?accept,accept4,?select,pselect6";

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

// Asks `done` every millisecond until it says yes, for `seconds` at most;
// the failure says what was waited for.
Outcome eventually(const std::function<bool()>& done, double seconds, const std::string& what);

// The number after "name": in a line of JSON, or -1 when there is none; and
// the same as a count.
double json_value(const std::string& json, const std::string& name);
long json_count(const std::string& json, const std::string& name);

// Starts a child in a process group of its own; returns its pid.
pid_t spawn(const Spawn& how);

// Waits for the child to end; returns its wait status, or -1 when it had not
// ended after `seconds` (it is then killed).
int wait_exit(pid_t pid, double seconds);

// Kills the child's process group and reaps it.
void kill_group(pid_t pid);

// True while the process exists and is not a zombie.
bool alive(pid_t pid);

// Whether a wait status (wait_exit's, -1 for none) is an end by `signal`.
bool ended_by(int status, int signal);

// Stops the process with SIGSTOP and waits until it is stopped.
Outcome freeze(pid_t pid, double seconds = 10);

// The one child of `tracer` (a program strace started), or -1.
pid_t traced_child(pid_t tracer, double seconds = 10);

// How many descriptors the process holds.
int open_descriptors(pid_t pid);

// The processor time the process has used, user and system, in seconds; -1
// when it is gone.
double cpu_seconds(pid_t pid);

// Sets the process's soft descriptor limit; the hard one stays, as raising
// it needs privilege.
Outcome limit_descriptors(pid_t pid, long soft);

// The accept queue of the socket listening on `port` in this namespace, from
// /proc/net/tcp or tcp6 (rx_queue of a listening socket), or -1 when none
// listens.
long accept_queue(unsigned port);

// Waits until something in this namespace listens on `port`.
Outcome wait_listening(unsigned port, double seconds);

// Waits until the server has accepted every connection queued on `port`;
// fails at once when nothing listens there.
Outcome wait_accepted(unsigned port, double seconds);

// Waits until the server has taken in every queued connection and sleeps in
// select: what it does with them (closing some, say) is done by then.
Outcome wait_settled(pid_t server, double seconds);
// Until the server, started, first sleeps in select: it listens before it
// has opened all it needs, so what it holds is known only then.
Outcome wait_serving(pid_t server, double seconds);

// Waits until the server sleeps in a select with a time-out, as in a pause;
// fails at once when it has ended.
Outcome wait_pausing(pid_t server, double seconds);

// Whether the process is held by its tracer at a select's entry or return,
// from /proc; not under an emulator, whose calls are the host's.
bool held_in_select(pid_t pid);

// How many of the named system calls (strace's -e trace= list) the process
// makes over the next `seconds`, counted by strace with its files in `dir`,
// into `calls`. What a busy loop does shows in this count whatever the
// machine's load, unlike a share of the processor.
Outcome count_system_calls(pid_t pid, const std::string& names, double seconds,
                           const std::string& dir, long& calls);

// A socket of the test's own on the service port: its family is the one
// `host` is written in.
struct Bound {
    const char* host = "127.0.0.1";
    int type = SOCK_STREAM;
    int protocol = 0;
    bool listening = true;
    bool v6_only = false; // IPv6 alone: no IPv4 client arrives v4-mapped
};
// The socket, bound and listening as asked; -1 with errno.
int service_socket(const Bound& bound);

// A connected TCP socket to the service on `host`, IPv4 or IPv6, or -1 with
// errno.
int connect_to(const char* host);
// The same on 127.0.0.1.
int connect_loopback();

// What a connection gave until it ended, or until a deadline.
struct Received {
    std::string data;
    bool ended = false; // end of file or an error, before the deadline
    bool reset = false; // ... a reset rather than an orderly end
};
Received receive_to_end(int fd, double seconds);

// The data alone.
std::string read_to_end(int fd, double seconds);

// A harness wait that ran out of time or found nothing to wait for: what it
// waited for, for the test's failure message. GoogleTest fails the running
// case with it; the stress scenarios report it and fail.
struct Stuck : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Opens `count` connections without a request, paced so that the accept
// queue never overflows, and waits for `server` to take them in and settle.
// Throws Stuck when it cannot.
std::vector<int> open_connections(pid_t server, int count);

struct Sorted {
    int kept = 0;              // still open ...
    int answered = 0;          // ... and then answered a request with a valid reply
    int closed = 0;            // closed by the server ...
    int silent = 0;            // ... without sending anything
    bool oldest_closed = true; // each closed one was opened before each kept one
};

// Sorts connections into those the server kept, which are then asked for the
// time, and those it closed at once; closes them all. It waits 10 s at most
// for all the replies together.
Sorted sort_and_close(const std::vector<int>& clients);

// Sends `request`, half-closes if asked, and reads the reply to its end.
// Empty when the connection failed.
std::string exchange(const std::string& request, bool half_close = false, double seconds = 10);

// A new client sends the request and gets a valid reply within `seconds`.
Outcome answered_within(double seconds);

// True when the bytes are one whole valid reply.
bool is_valid_reply(const std::string& reply);

// The reports of `message` (which ends in a newline) in `log`, each of which
// must be the message, ": ", a reason and a newline.
struct Reports {
    bool well_formed = true; // the log holds nothing else
    int count = 0;
    int with_reason = 0; // those whose reason is the one asked for
};
Reports count_reports(const std::string& log, const std::string& message,
                      const std::string& reason = "");

// A datagram socket of the test's own for a server's notifications, bound
// to what NOTIFY_SOCKET will say: a path, or an abstract name after '@'; -1
// with errno.
int notification_socket(const std::string& name);

// The next notification on it within `seconds`; empty when none came. With
// `age`, also how long ago it came, from the kernel's time stamp: a reader
// held up (by an emulator, a busy machine) still sees when it was sent.
std::string next_notification(int fd, double seconds, double* age = nullptr);

// Closes with a reset instead of an orderly release.
void close_with_reset(int fd);

// The contents of a file ("" when it cannot be read).
std::string slurp(const std::string& path);

// A fresh directory under /tmp for one test's files; throws Stuck when none
// can be made, so that no test works in /tmp itself.
std::string scratch_dir();

// Paths of the programs under test: those the build made, or those that
// OROLOGD and OROLOGQ name, the installed ones say. The bench is the build's.
std::string orologd_path();
std::string orologq_path();
std::string bench_path();

// ASAN_OPTIONS for a child: ours with `extra` added. A sanitized program
// needs verify_asan_link_order=0 under libfaketime's LD_PRELOAD, and
// detect_leaks=0 under strace, which LeakSanitizer cannot work beside.
std::string asan_options(const std::string& extra);

} // namespace harness
