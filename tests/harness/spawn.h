// Starting the programs under test and acting on them: the namespaces a test
// enters, where it runs (CI, an emulator), a child with limits and injected
// faults, its end, a stop or a lower limit while it runs, and the paths of
// the programs.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "harness/base.h"

namespace harness {

// Moves this process into a new network namespace with loopback up, so that
// port 4243 and its TIME-WAIT entries are its own.
Outcome enter_private_network();

// Adds `address`, an IPv6 one, to lo in this process's network namespace,
// so that peers can come from addresses of their own there as they can from
// 127.0.0.0/8. Loopback's addresses have no duplicate check; it returns
// once a bind to the address works, which a loaded machine can delay.
Outcome add_loopback_ipv6(const char* address);

// Routes `network`, an IPv6 prefix as it is written (fd00:0:0:1::/64), to lo
// as local in this process's network namespace, as `ip -6 route add local
// NETWORK dev lo` does: a peer bound to any address of it with
// IPV6_FREEBIND can connect, and the replies come back to it.
Outcome add_local_ipv6_route(const char* network);

// Moves this process into a mount namespace of its own, where mounts neither
// come from nor reach the host.
Outcome enter_private_mounts();

bool running_in_ci();

// Makes the rest of this test program the first process of a PID namespace
// of its own, with that namespace's /proc: when it ends, however it ends
// (SIGKILL on a time-out included), the kernel ends every process it
// started, whatever credentials they took since. This process stays outside
// and waits, and exits as the program did; the call returns in the new
// namespace only, or at once where none can be had (not root), where what
// the tests start keeps its credentials and so its parent-death signal.
void end_all_with_this_program();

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
    int stderr_fd = -1;              // a descriptor of the test's own instead, its open file shared
    long nofile = 0;                 // RLIMIT_NOFILE for the child, 0 to keep ours
    int inherit_up_to = -1;          // leave descriptors 3 to this one open in the child
    int inherit_fd = -1;             // a descriptor of the test's own, open in it as INHERITED_FD
    std::vector<int> closed;         // standard descriptors to start it without
    bool sigterm_ignored = false;    // SIGTERM ignored, as a parent may leave it
    bool stderr_reader_gone = false; // standard error a pipe no one reads any more
    bool without_dev = false;        // an empty /dev, in a mount namespace of its own
    bool without_proc = false;       // an empty /proc, as in a chroot, likewise
    bool private_shm = false;     // a /dev/shm of its own: faketime leaves files there when killed
    int user = -1;                // the user the child runs as, in its group alone; -1: ours
    int hand_over = -1;           // a listening socket handed over as a service manager does
    int hand_over_count = 1;      // ... on this many descriptors, from 3 on (LISTEN_FDS)
    bool listen_pid_only = false; // LISTEN_PID naming the child, without LISTEN_FDS
    std::vector<int> fail_syscalls; // make these system calls fail ...
    int fail_errno = 0;             // ... with this error number
    long fail_first_argument = -1;  // ... only with this first argument, where set
};

// Where Spawn.inherit_fd lands in the child: high, as a stray one a parent
// left open would be.
constexpr int INHERITED_FD = 251;

// For fail_syscalls, with fail_errno 0: close_range is skipped and returns
// 0, so that the descriptors a test leaves open (inherit_up_to) stay open in
// the server, which closes all it inherits, and push its own up.
inline const std::vector<int> CLOSE_SKIPPED = {SYS_close_range};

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

// Starts a child in a process group of its own; returns its pid.
pid_t spawn(const Spawn& how);

// Waits for the child to end; returns its wait status, or -1 when it had not
// ended after `seconds` (it is then killed).
int wait_exit(pid_t pid, double seconds);

// Kills the child's process group and reaps it.
void kill_group(pid_t pid);

// Whether a wait status (wait_exit's, -1 for none) is an end by `signal`.
bool ended_by(int status, int signal);

// Stops the process with SIGSTOP and waits until it is stopped.
Outcome freeze(pid_t pid, double seconds = 10);

// Sets the process's soft descriptor limit; the hard one stays, as raising
// it needs privilege.
Outcome limit_descriptors(pid_t pid, long soft);

// Paths of the programs under test: those the build made, or those that
// OROLOGD and OROLOGQ name, the installed ones say. The bench, the crowd
// (bench/orolog-crowd.cpp), the launcher of instances
// (bench/orolog-instances.cpp) and the stress scenarios are the build's.
std::string orologd_path();
std::string orologq_path();
std::string bench_path();
std::string crowd_path();
std::string instances_path();
std::string stress_path();

// ASAN_OPTIONS for a child: ours with `extra` added. A sanitized program
// needs verify_asan_link_order=0 under libfaketime's LD_PRELOAD, and
// detect_leaks=0 under strace, which LeakSanitizer cannot work beside.
std::string asan_options(const std::string& extra);

} // namespace harness
