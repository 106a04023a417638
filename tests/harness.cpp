/*
 * Starts the programs under test as child processes, with any faults arranged between fork and
 * exec, then watches them from outside through /proc, sockets and wait statuses. The waiting
 * functions poll that state against a deadline and mostly hand back an Outcome that carries the
 * reason for a failure. Helpers that open many connections build on the accept queue and select
 * checks, so that a test acts only once the server has gone back to sleep. A private network
 * namespace has to be entered before spawning, because the child inherits it and /proc/net shows
 * only the reader's own. Where an emulator is configured, it is put before the programs' command
 * lines, and checks that rest on system call numbers change or are withheld.
 */
#include "harness.h"

#include "address.h"
#include "protocol.h"
#include "reply_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps deadlines in place when the wall clock is set. The cast is needed because
// fractional seconds, such as 0.25, do not convert implicitly to the clock's integer ticks.
Clock::time_point deadline_after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string after(double seconds) {
    char text[32];
    snprintf(text, sizeof text, " after %g s", seconds);
    return text;
}

// Makes each listed system call fail with `err` in this process and what it
// runs, through a seccomp filter: a fault the program meets as the kernel's.
// The filter matches system call numbers of the build's own target only.
#if defined(__x86_64__)
#define OROLOG_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define OROLOG_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif
// The filter cannot be taken off again and outlives exec, so it binds the calling process for
// good. False comes with errno set.
bool fail_syscalls(const std::vector<int>& numbers, int err) {
#if defined(OROLOG_AUDIT_ARCH)
    // Call numbers mean different calls on different architectures, so the architecture is tested
    // first: a match skips one instruction, the ALLOW, and goes on to load the call number; a
    // mismatch is let through.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OROLOG_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    // Two instructions for each number: a match falls through to the return with the error,
    // anything else skips it to the next pair. Two numbers thus make 4 + 4 + 1 = 9 instructions.
    for (int nr : numbers) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
        filter.push_back(BPF_STMT(
            BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(err) & SECCOMP_RET_DATA)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // Taken only after the last push_back, which could move the vector's storage.
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    // Without the no-new-privileges flag the kernel refuses a filter from an unprivileged process,
    // so the order matters.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    (void)numbers;
    (void)err;
    errno = ENOSYS;
    return false;
#endif
}

// For use in the child after fork: _exit skips the exit handlers and stdio buffers copied from the
// test process. The message goes to whatever descriptor 2 is by then.
[[noreturn]] void child_fail(const char* what) {
    perror(what);
    _exit(127);
}

// An empty tmpfs over `dir`, in a mount namespace of this process's own.
bool mount_empty(const char* dir) {
    // The mounts are made private before the tmpfs goes on; under a shared root it would spread
    // back to the namespace the process came from.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", dir, "tmpfs", 0, nullptr) == 0;
}

// Close-on-exec applies to the descriptor first opened, not to the copy dup2 makes, so the copy
// alone survives into the program.
void redirect(const std::string& path, int fd, int flags) {
    int opened = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (opened < 0 || dup2(opened, fd) < 0)
        child_fail(path.c_str());
}

} // namespace

bool can_fail_syscalls() {
#if defined(OROLOG_AUDIT_ARCH)
    return !emulated();
#else
    return false;
#endif
}

// Split at blanks on the first call and kept, so later changes of the variable go unseen. "emu -L
// /lib" gives three words; quotes have no effect.
const std::vector<std::string>& emulator() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> split;
        std::istringstream text(getenv("OROLOG_EMULATOR") != nullptr ? getenv("OROLOG_EMULATOR")
                                                                     : "");
        for (std::string word; text >> word;)
            split.push_back(word);
        return split;
    }();
    return words;
}

bool emulated() {
    return !emulator().empty();
}

// Only the exact value "true" counts; "1" does not.
bool running_in_ci() {
    const char* ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

Outcome enter_private_mounts() {
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        return {false, std::string("no private mount namespace: ") + strerror(errno)};
    return {true, ""};
}

Outcome enter_private_network() {
    if (unshare(CLONE_NEWNET) < 0)
        return {false, std::string("no private network namespace: ") + strerror(errno)};
    // Opened after unshare, since a socket belongs to the namespace it was made in.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that IFF_UP is added to them and the others are kept.
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    // The message is built before close, which could overwrite errno.
    Outcome outcome = {up, up ? "" : std::string("bringing up lo: ") + strerror(errno)};
    if (s >= 0)
        close(s);
    return outcome;
}

// Returns the child's pid, or -1 when fork fails. Trouble in the child's own set-up does not show
// here: it ends with status 127, which the caller meets when waiting. The steps in the child
// depend on their order, as each may take away what an earlier one needs.
pid_t spawn(const Spawn& how) {
    // The added names replace inherited ones: of two, getenv takes the
    // first and a shell in between the last.
    std::vector<std::string> env_strings = how.env;
    // The name is compared with its "=": "PATH=/bin" is looked up as "PATH=", so an added
    // "PATHS=..." does not displace it.
    auto added = [&how](const std::string& entry) {
        std::string name = entry.substr(0, entry.find('=') + 1);
        return std::any_of(how.env.begin(), how.env.end(),
                           [&name](const std::string& e) { return e.starts_with(name); });
    };
    for (char** e = environ; *e != nullptr; ++e)
        if (!added(*e))
            env_strings.emplace_back(*e);
    // The emulator goes only before one of the three programs. A command that starts with a
    // wrapper has the wrapper as its first word and is run as given.
    std::vector<std::string> args = how.argv;
    if (emulated() && !args.empty() &&
        (args[0] == orologd_path() || args[0] == orologq_path() || args[0] == bench_path()))
        args.insert(args.begin(), emulator().begin(), emulator().end());
    // These pointers reach into the strings of args, which must stay unchanged until exec.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0)
        return pid;

    // A process group of its own, numbered like the child, lets kill_group reach a wrapper and the
    // program behind it together.
    setpgid(0, 0);
    // Ends with the test, even one killed on a time-out.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Standard error comes last, so a failure to open the other two is still reported on the
    // test's own.
    redirect("/dev/null", 0, O_RDONLY);
    redirect(how.stdout_path, 1, O_WRONLY | O_CREAT | O_TRUNC);
    redirect(how.stderr_path, 2, O_WRONLY | O_CREAT | O_TRUNC);
    // With both original ends closed, descriptor 2 is the pipe's one writer and nothing reads it:
    // writing there raises SIGPIPE, or fails with EPIPE where that is ignored.
    if (how.stderr_reader_gone) {
        int pipe_ends[2];
        if (pipe(pipe_ends) < 0 || dup2(pipe_ends[1], 2) < 0)
            child_fail("pipe");
        close(pipe_ends[0]);
        close(pipe_ends[1]);
    }
    // Close everything else we hold (sockets of the test itself), then open
    // what the child is meant to inherit.
    int first_closed = 3;
    if (how.hand_over >= 0) {
        // Descriptors from 3 on, named by LISTEN_PID and LISTEN_FDS.
        first_closed = 3 + how.hand_over_count;
        // A handed-over descriptor that already has the number fd is left as it is by dup2,
        // close-on-exec included, hence the fcntl. A count of 2 fills 3 and 4 with the same socket
        // and makes 5 the first to close.
        for (int fd = 3; fd < first_closed; ++fd)
            if (dup2(how.hand_over, fd) < 0 || fcntl(fd, F_SETFD, 0) < 0)
                child_fail("handing over");
        // Only the child knows its pid; first, so that it wins too.
        env_strings.insert(env_strings.begin(),
                           {"LISTEN_PID=" + std::to_string(getpid()),
                            "LISTEN_FDS=" + std::to_string(how.hand_over_count)});
    }
    // LISTEN_FDS is not added here, so the program sees only what its environment already holds
    // for it.
    if (how.listen_pid_only)
        env_strings.insert(env_strings.begin(), "LISTEN_PID=" + std::to_string(getpid()));
    close_range(static_cast<unsigned>(first_closed), ~0U, 0);
    // The soft limit goes up to the hard one first, or the opens below would stop at it.
    rlimit most;
    if (how.inherit_up_to >= 0 && getrlimit(RLIMIT_NOFILE, &most) == 0) {
        most.rlim_cur = most.rlim_max;
        setrlimit(RLIMIT_NOFILE, &most);
    }
    // open takes the lowest free number, so after close_range each call must give exactly fd. This
    // cannot be combined with a handed-over socket, which already holds 3.
    for (int fd = 3; fd <= how.inherit_up_to; ++fd)
        if (open("/dev/null", O_RDONLY) != fd)
            child_fail("inheriting descriptors");
    // Comes after the opens and redirections, so it can leave a gap among them, standard
    // descriptors included.
    for (int fd : how.closed)
        close(fd);
    // An ignored signal stays ignored across exec.
    if (how.sigterm_ignored)
        signal(SIGTERM, SIG_IGN);
    // Has to follow the opens of /dev/null above, which is gone from here on.
    if (how.without_dev && !mount_empty("/dev"))
        _exit(127); // nowhere left to report it
    // Gone with the child's mount namespace, whatever it leaves there; a
    // stale one of a reused pid would also make faketime fail.
    if (how.private_shm && !mount_empty("/dev/shm"))
        child_fail("a private /dev/shm");
    // Last, so that what the child inherits could be opened beyond it.
    if (how.nofile > 0) {
        // Soft and hard limit are set alike, so the program cannot raise its own without
        // privilege.
        rlimit limit = {static_cast<rlim_t>(how.nofile), static_cast<rlim_t>(how.nofile)};
        if (setrlimit(RLIMIT_NOFILE, &limit) < 0)
            child_fail("setrlimit");
    }
    // The filter comes after the rest of the set-up, which would itself fail if it used a listed
    // call. Only exec, and the report of its failure, still run under it.
    if (!how.fail_syscalls.empty() && !fail_syscalls(how.fail_syscalls, how.fail_errno))
        child_fail("seccomp");
    // Built only now, because the LISTEN_ entries inserted above may have moved the strings.
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Looks a bare name such as "strace" up in the test process's PATH, not in envp's, and returns
    // only on failure.
    execvpe(argv[0], argv.data(), envp.data());
    child_fail(argv[0]);
}

// Gives the raw wait status, not the exit code: exit(1) arrives as 256. -1 means that the pid
// could not be waited for or that time ran out; in the latter case the group is killed and the
// child reaped, so the pid must not be used again.
int wait_exit(pid_t pid, double seconds) {
    auto deadline = deadline_after(seconds);
    int status = 0;
    while (Clock::now() < deadline) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill_group(pid);
    return -1;
}

// The pid is signalled as well as the group, which does not exist until the child has run setpgid.
// The wait blocks until the child is gone and leaves no zombie.
void kill_group(pid_t pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

namespace {

// The fields of /proc/PID/stat after the command's name, from the state on
// (field 3); empty when the process is gone.
std::string stat_after_name(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The last parenthesis is sought because a command name may hold blanks and parentheses
    // itself: "12 (a) b) S 1" gives "S 1".
    std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? "" : stat.substr(paren + 2);
}

} // namespace

// A zombie counts as ended, though its pid exists until it is reaped.
bool alive(pid_t pid) {
    std::string fields = stat_after_name(pid);
    return !fields.empty() && fields[0] != 'Z' && fields[0] != 'X';
}

// -1 is wait_exit's failure value and must not be decoded as a status.
bool ended_by(int status, int signal) {
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// kill returns before the stop has taken effect, so the state is polled until it reads "T".
Outcome freeze(pid_t pid, double seconds) {
    kill(pid, SIGSTOP);
    return eventually([&] { return stat_after_name(pid).starts_with("T"); }, seconds,
                      "process " + std::to_string(pid) + " was not stopped");
}

// The limits are read first so that the hard one is kept. Descriptors already open beyond the new
// soft limit stay open.
Outcome limit_descriptors(pid_t pid, long soft) {
    rlimit limit;
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(soft);
        if (prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0)
            return {true, ""};
    }
    return {false, std::string("prlimit: ") + strerror(errno)};
}

// The kernel lists the children's pids separated by blanks, and atol takes the first. An empty
// list gives 0, which means no child yet.
pid_t traced_child(pid_t tracer, double seconds) {
    std::string children =
        "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    auto deadline = deadline_after(seconds);
    for (pid_t child = 0; Clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(1)))
        if ((child = static_cast<pid_t>(atol(slurp(children).c_str()))) > 0)
            return child;
    return -1;
}

int open_descriptors(pid_t pid) {
    std::error_code error;
    int count = 0;
    // The error_code forms keep a process that ends meanwhile from throwing; the result is then
    // -1.
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return error ? -1 : count;
}

double cpu_seconds(pid_t pid) {
    // utime and stime, the 14th and 15th fields of the line, in clock ticks.
    std::istringstream fields(stat_after_name(pid));
    std::string field;
    // The text starts at field 3, so eleven fields (3 to 13) are skipped. At 100 ticks a second,
    // 150 and 50 ticks make 2 s.
    for (int i = 3; i < 14; ++i)
        fields >> field;
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system))
        return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

// Whether a system call's number is one of select's.
bool is_select(long number) {
    return std::find(SELECT_CALLS.begin(), SELECT_CALLS.end(), number) != SELECT_CALLS.end();
}

// True when the process sleeps in select, with a time-out if asked, from
// /proc/PID/syscall: the number of the call it is blocked in and its
// arguments (select's time-out is the fifth), or "running". Under an
// emulator the call is the host's, whose number this build does not know:
// the kernel function it sleeps in (/proc/PID/wchan) tells select from a
// nanosleep or an accept instead; the host's pselect6 takes the same
// arguments.
bool sleeps_in_select(pid_t pid, bool timed = false) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::istringstream call(slurp(proc + "/syscall"));
    long number = -1;
    std::string argument[5];
    call >> number >> argument[0] >> argument[1] >> argument[2] >> argument[3] >> argument[4];
    bool in_select;
    if (emulated()) {
        std::string wchan = slurp(proc + "/wchan");
        in_select = wchan.starts_with("poll_schedule_timeout") || wchan.starts_with("do_select");
    } else {
        in_select = is_select(number);
    }
    // The state is asked for too, since a call number alone does not show that the process is
    // asleep. A null time-out reads "0x0".
    return stat_after_name(pid).starts_with("S") && in_select && (!timed || argument[4] != "0x0");
}

} // namespace

// Lower-case "t" is a stop by a tracer, unlike the "T" that freeze waits for.
bool held_in_select(pid_t pid) {
    long number = -1;
    std::istringstream(slurp("/proc/" + std::to_string(pid) + "/syscall")) >> number;
    return stat_after_name(pid).starts_with("t") && is_select(number);
}

// The number of connections waiting to be accepted on the port, or -1 when nothing listens there.
// If both families listen, the IPv4 entry is the one reported.
long accept_queue(unsigned port) {
    // The table writes ports as four upper-case hex digits: 8080 is sought as ":1F90".
    char local[16];
    snprintf(local, sizeof local, ":%04X", port);
    std::istringstream table(slurp("/proc/net/tcp") + slurp("/proc/net/tcp6"));
    std::string line;
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue ...; 0A is LISTEN.
        std::istringstream fields(line);
        std::string sl, local_address, remote_address, state, queues;
        fields >> sl >> local_address >> remote_address >> state >> queues;
        // For a listening socket the receive queue is the count of connections not yet accepted:
        // "00000000:00000003" gives 3.
        if (local_address.ends_with(local) && state == "0A")
            return strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16);
    }
    return -1;
}

Outcome wait_listening(unsigned port, double seconds) {
    return eventually([&] { return accept_queue(port) >= 0; }, seconds,
                      "nothing listens on port " + std::to_string(port));
}

// Looks before it checks the time, so an empty queue succeeds even with 0 seconds; wait_settled
// relies on that when its own time is used up. A missing listener fails at once.
Outcome wait_accepted(unsigned port, double seconds) {
    auto deadline = deadline_after(seconds);
    for (long queue; (queue = accept_queue(port)) != 0;) {
        if (queue < 0)
            return {false, "nothing listens on port " + std::to_string(port)};
        if (Clock::now() >= deadline)
            return {false, std::to_string(queue) + " connections still queued" + after(seconds)};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {true, ""};
}

Outcome wait_settled(pid_t server, double seconds) {
    auto deadline = deadline_after(seconds);
    for (;;) {
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        Outcome accepted = wait_accepted(SERVICE_PORT, left > 0 ? left : 0);
        if (!accepted)
            return accepted;
        // The queue is read again after the sleep check, because a connection may have come in
        // since wait_accepted found it empty.
        if (sleeps_in_select(server) && accept_queue(SERVICE_PORT) == 0)
            return {true, ""};
        if (Clock::now() >= deadline)
            return {false, "the server was not back in select" + after(seconds)};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

namespace {

// Until the server sleeps in select (with a time-out, if `timed`); fails at
// once when it has ended.
Outcome wait_in_select(pid_t server, double seconds, bool timed, const std::string& what) {
    auto deadline = deadline_after(seconds);
    for (;;) {
        if (sleeps_in_select(server, timed))
            return {true, ""};
        // Asked only when the server is not in select, so that a crash at start-up is reported at
        // once and not as a time-out.
        if (!alive(server))
            return {false, "the server ended"};
        if (Clock::now() >= deadline)
            return {false, what + after(seconds)};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

Outcome wait_serving(pid_t server, double seconds) {
    return wait_in_select(server, seconds, false, "the server did not reach select");
}

// Only a select with a time-out counts; a server blocked in one without is waited for further.
Outcome wait_pausing(pid_t server, double seconds) {
    return wait_in_select(server, seconds, true, "the server did not pause");
}

// Attaches strace to the running process and leaves its summary and messages in `dir`. `calls`
// stays -1 unless a count was obtained.
Outcome count_system_calls(pid_t pid, const std::string& names, double seconds,
                           const std::string& dir, long& calls) {
    calls = -1;
    std::string summary = dir + "/calls.strace";
    Spawn how;
    how.argv = {"strace", "-c", "-o", summary, "-e", "trace=" + names, "-p", std::to_string(pid)};
    how.stderr_path = dir + "/calls.err";
    pid_t tracer = spawn(how);
    // Counting starts once the tracer is attached.
    std::string tracer_field = "TracerPid:\t" + std::to_string(tracer) + "\n";
    auto deadline = deadline_after(10);
    while (slurp("/proc/" + std::to_string(pid) + "/status").find(tracer_field) ==
           std::string::npos) {
        if (Clock::now() >= deadline || !alive(tracer)) {
            kill_group(tracer);
            return {false, "strace did not attach within 10 s: " + slurp(how.stderr_path)};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Calls are counted from attaching to detaching, so the span is slightly longer than
    // `seconds`.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    kill(tracer, SIGINT);
    int status = wait_exit(tracer, 10);
    // Interrupted, strace detaches, writes its summary and ends by SIGINT
    // (or, where it was started ignoring it, exits 128 + SIGINT).
    bool interrupted = ended_by(status, SIGINT) ||
                       (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT);
    if (!interrupted)
        return {false, "strace failed, wait status " + std::to_string(status) + ": " +
                           slurp(how.stderr_path)};
    // The last line: % time, seconds, usecs/call, calls, [errors,] "total";
    // no lines at all when there were no calls.
    std::string text = slurp(summary);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        // The fourth column is the count, so the optional errors column after it does not matter:
        // "100.00 0.000123 4 30 2 total" gives 30.
        std::string percent, time, per_call;
        if (line.ends_with(" total") && fields >> percent >> time >> per_call >> calls)
            return {true, ""};
    }
    if (text.empty()) {
        calls = 0;
        return {true, ""};
    }
    return {false, "no total in strace's summary: " + text};
}

namespace {

// Closes a socket that could not be made as asked: -1, with errno kept.
int failed(int s) {
    int err = errno;
    close(s);
    errno = err;
    return -1;
}

} // namespace

int service_socket(const Bound& bound) {
    // Length 0 stands for a host that gave no address. No system call has failed then, so errno is
    // set by hand.
    auto [address, length] = socket_address(bound.host, SERVICE_PORT);
    if (length == 0) {
        errno = EINVAL;
        return -1;
    }
    int s = socket(address.ss_family, bound.type | SOCK_CLOEXEC, bound.protocol);
    if (s < 0)
        return -1;
    // The option takes an int by address, and it has to be set before bind.
    int v6_only = bound.v6_only;
    if (address.ss_family == AF_INET6 &&
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) < 0)
        return failed(s);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) < 0 ||
        (bound.listening && listen(s, 10) < 0))
        return failed(s);
    return s;
}

int connect_loopback() {
    return connect_to("127.0.0.1");
}

int connect_to(const char* host) {
    auto [address, length] = socket_address(host, SERVICE_PORT);
    if (length == 0) {
        errno = EINVAL;
        return -1;
    }
    int s = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), length) < 0)
        return failed(s);
    return s;
}

// On a time-out the data so far is returned with `ended` unset, so a caller can tell a silent peer
// from one that closed.
Received receive_to_end(int fd, double seconds) {
    Received received;
    auto deadline = deadline_after(seconds);
    for (;;) {
        // Less than a millisecond left counts as none. The test also keeps a negative value from
        // poll, which would wait without end.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return received;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // 0 is an orderly end and a negative result an error; both end the reading, and only
        // ECONNRESET is marked as a reset.
        if (n <= 0) {
            received.ended = true;
            received.reset = n < 0 && errno == ECONNRESET;
            return received;
        }
        received.data.append(buf, static_cast<std::size_t>(n));
    }
}

std::string read_to_end(int fd, double seconds) {
    return receive_to_end(fd, seconds).data;
}

// Returns the sockets in the order they were opened, for the caller to close, once the server has
// accepted them and sleeps in select again. Throws Stuck otherwise.
std::vector<int> open_connections(pid_t server, int count) {
    std::vector<int> clients;
    // Plain descriptors do not close themselves, so the ones already opened are closed before the
    // throw.
    auto stuck = [&](const std::string& why) {
        for (int c : clients)
            close(c);
        return Stuck("opening connection " + std::to_string(clients.size()) + " of " +
                     std::to_string(count) + ": " + why);
    };
    // For 20 connections the queue is waited on after the 8th and the 16th; wait_settled below
    // covers the last four.
    for (int i = 0; i < count; ++i) {
        int c = connect_loopback();
        if (c < 0)
            throw stuck(std::string("connect: ") + strerror(errno));
        clients.push_back(c);
        // Never more than the backlog waiting: a full accept queue drops the
        // next attempt, which the kernel retries only after a second.
        if (Outcome accepted = i % 8 == 7 ? wait_accepted(SERVICE_PORT, 10) : Outcome{true, ""};
            !accepted)
            throw stuck(accepted.why);
    }
    if (Outcome settled = wait_settled(server, 10); !settled)
        throw stuck(settled.why);
    return clients;
}

// Closes every socket it is given. The order must be that of opening, since `oldest_closed` is
// judged by position.
Sorted sort_and_close(const std::vector<int>& clients) {
    Sorted sorted;
    std::vector<int> kept;
    for (int c : clients) {
        pollfd p = {c, POLLIN, 0};
        // Nothing has been asked yet, so a silent connection is one the server still holds, and a
        // readable one has been ended or written to.
        if (poll(&p, 1, 0) == 0) {
            ++sorted.kept;
            // The requests go out in this first pass and the replies are read in the second, so
            // the kept connections wait together. MSG_NOSIGNAL keeps a peer that has just closed
            // from killing the test by SIGPIPE.
            send(c, REQUEST_COMMAND, sizeof REQUEST_COMMAND, MSG_NOSIGNAL);
            kept.push_back(c);
            continue;
        }
        ++sorted.closed;
        // Once false it stays false: closed, closed, kept leaves it alone, while closed, kept,
        // closed clears it at the third.
        sorted.oldest_closed = sorted.oldest_closed && sorted.kept == 0;
        Received received = receive_to_end(c, 1);
        sorted.silent += received.ended && received.data.empty();
        close(c);
    }
    // One deadline for all the replies. When it has passed, `left` is negative, read_to_end
    // returns nothing and the connection counts as unanswered.
    auto deadline = deadline_after(10);
    for (int c : kept) {
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        sorted.answered += is_valid_reply(read_to_end(c, left));
        close(c);
    }
    return sorted;
}

// An empty result may mean no connection or no reply. A half-close ends only the sending side, so
// the reply can still be read.
std::string exchange(const std::string& request, bool half_close, double seconds) {
    int s = connect_loopback();
    if (s < 0)
        return "";
    if (!request.empty())
        send(s, request.data(), request.size(), MSG_NOSIGNAL);
    if (half_close)
        shutdown(s, SHUT_WR);
    std::string reply = read_to_end(s, seconds);
    close(s);
    return reply;
}

Outcome answered_within(double seconds) {
    std::string reply =
        exchange(std::string(REQUEST_COMMAND, sizeof REQUEST_COMMAND), false, seconds);
    if (is_valid_reply(reply))
        return {true, ""};
    return {false, "a new client got " + std::to_string(reply.size()) + " bytes, no valid reply," +
                       after(seconds)};
}

// The condition is tried before the time is checked, so it runs at least once even with 0 seconds.
Outcome eventually(const std::function<bool()>& done, double seconds, const std::string& what) {
    auto deadline = deadline_after(seconds);
    while (!done()) {
        if (Clock::now() >= deadline)
            return {false, what + after(seconds)};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {true, ""};
}

// A text search and not a parser: it takes the first `"name":` at whatever depth. The 3 covers two
// quotes and the colon. -1 means the name is absent, and a value that is no number reads as 0.
double json_value(const std::string& json, const std::string& name) {
    std::size_t at = json.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : strtod(json.c_str() + at + name.size() + 3, nullptr);
}

long json_count(const std::string& json, const std::string& name) {
    return static_cast<long>(json_value(json, name));
}

// The leading :: is needed, as inside this namespace the plain name finds this function and hides
// the global one.
bool is_valid_reply(const std::string& reply) {
    return ::is_valid_reply(reply.data(), reply.size());
}

// The log must consist of nothing but "message: reason" lines. The first other line, an empty
// reason or a last line without its newline clears `well_formed` and stops the count there; an
// empty log is well formed with none.
Reports count_reports(const std::string& log, const std::string& message,
                      const std::string& reason) {
    Reports reports;
    std::size_t at = 0;
    while (at < log.size()) {
        // For "accept: Too many open files" at 0, the reason starts at 6 + 2 = 8, the newline is
        // at 27 and the next line begins at 28.
        std::size_t text = at + message.size() + 2;
        std::size_t end = log.find('\n', text);
        if (log.compare(at, message.size(), message) != 0 ||
            log.compare(at + message.size(), 2, ": ") != 0 || end == std::string::npos ||
            end == text) {
            reports.well_formed = false;
            return reports;
        }
        reports.with_reason += log.compare(text, end - text, reason) == 0;
        ++reports.count;
        at = end + 1;
    }
    return reports;
}

int notification_socket(const std::string& name) {
    sockaddr_un address = {AF_UNIX, {}};
    if (name.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    name.copy(address.sun_path, name.size());
    if (name.starts_with("@"))
        address.sun_path[0] = '\0';
    // Only the name's own bytes are counted, because in an abstract address trailing zeros would
    // be part of the name.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Time stamps are turned on before bind, so no datagram can arrive without one.
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0 ||
                    bind(fd, reinterpret_cast<sockaddr*>(&address), length) < 0))
        return failed(fd);
    return fd;
}

// Takes one datagram, cut at 512 bytes. When none comes in time, `age` is left untouched; when one
// comes without a stamp, it is 0.
std::string next_notification(int fd, double seconds, double* age) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1)
        return "";
    char text[512];
    iovec data = {text, sizeof text};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &message, 0);
    if (age != nullptr) {
        *age = 0;
        cmsghdr* stamp = CMSG_FIRSTHDR(&message);
        if (n > 0 && stamp != nullptr && stamp->cmsg_level == SOL_SOCKET &&
            stamp->cmsg_type == SCM_TIMESTAMP) {
            // The kernel stamps by the wall clock, so the present is read from that one too, and a
            // clock set back is cut off at 0. Sent at 10.9 and read at 12.1 gives 2 - 0.8 = 1.2 s.
            timeval sent, now;
            memcpy(&sent, CMSG_DATA(stamp), sizeof sent);
            gettimeofday(&now, nullptr);
            *age = std::max(0.0, static_cast<double>(now.tv_sec - sent.tv_sec) +
                                     static_cast<double>(now.tv_usec - sent.tv_usec) / 1e6);
        }
    }
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
}

// Lingering for zero seconds makes close drop the connection with a reset instead of an orderly
// end.
void close_with_reset(int fd) {
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

// Reads to the end without asking for a size, which /proc files give as 0. A file that cannot be
// opened yields an empty string, which the /proc readers above take for a process that is gone.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

std::string scratch_dir() {
    // A writable array, since mkdtemp puts the chosen name in place of the X's. Removing the
    // folder is left to the caller.
    char pattern[] = "/tmp/orolog-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw Stuck(std::string("no scratch directory: mkdtemp: ") + strerror(errno));
    return pattern;
}

namespace {

// What the variable names, or the build's own program where it is unset or
// empty.
std::string program(const char* variable, const char* built) {
    const char* named = getenv(variable);
    return named != nullptr && *named != '\0' ? named : built;
}

} // namespace

std::string orologd_path() {
    return program("OROLOGD", OROLOGD_PATH);
}
std::string orologq_path() {
    return program("OROLOGQ", OROLOGQ_PATH);
}
std::string bench_path() {
    return OROLOG_BENCH_PATH;
}

// An entry for Spawn's `env`. As spawn drops an inherited variable of the same name, the inherited
// options have to be carried along here.
std::string asan_options(const std::string& extra) {
    const char* inherited = getenv("ASAN_OPTIONS");
    // Later flags win over earlier ones.
    return "ASAN_OPTIONS=" + std::string(inherited != nullptr ? inherited : "") + ":" + extra;
}

} // namespace harness
