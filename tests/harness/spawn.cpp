#include "harness/spawn.h"

#include "harness/internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
// After <netinet/in.h>, which it then leaves the IPv6 types to.
#include <linux/ipv6.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace harness {

using detail::Clock;
using detail::deadline_after;
using detail::stat_after_name;

namespace {

// Takes user `uid` and group `gid` for good, the group its one
// supplementary group: false, with errno, where a step fails.
bool become(uid_t uid, gid_t gid) {
    return setgroups(1, &gid) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

// Makes each listed system call fail with `err` in this process and what it
// runs, through a seccomp filter: a fault the program meets as the kernel's;
// where `first_argument` is not negative, only a call whose first argument
// it is (a prctl option, say). The filter matches system call numbers of the
// build's own target only.
#if defined(__x86_64__)
#define OROLOG_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define OROLOG_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif
bool fail_syscalls(const std::vector<int>& numbers, int err, long first_argument) {
#if defined(OROLOG_AUDIT_ARCH)
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OROLOG_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    sock_filter fail =
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(err) & SECCOMP_RET_DATA));
    for (int nr : numbers) {
        if (first_argument < 0) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
            filter.push_back(fail);
            continue;
        }
        // The argument's low word, on a little-endian machine; the number
        // is gone from the accumulator then, so the call is decided here.
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 4));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        filter.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(first_argument), 0, 1));
        filter.push_back(fail);
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    (void)numbers;
    (void)err;
    (void)first_argument;
    errno = ENOSYS;
    return false;
#endif
}

[[noreturn]] void child_fail(const char* what) {
    perror(what);
    _exit(127);
}

// An empty tmpfs over `dir`, in a mount namespace of this process's own.
bool mount_empty(const char* dir) {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", dir, "tmpfs", 0, nullptr) == 0;
}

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

bool running_in_ci() {
    const char* ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

Outcome enter_private_mounts() {
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        return {false, std::string("no private mount namespace: ") + strerror(errno)};
    return {true, ""};
}

namespace {

// The exit status of a child, or its signal raised in this process.
[[noreturn]] void end_as(int status) {
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

} // namespace

void end_all_with_this_program() {
    // Open while this process lives: the child finds out whether it died
    // before the child's parent-death signal was set.
    int parent_alive[2];
    if (pipe2(parent_alive, O_CLOEXEC) < 0)
        return;
    if (unshare(CLONE_NEWPID) < 0) {
        close(parent_alive[0]);
        close(parent_alive[1]);
        return;
    }
    fflush(nullptr);
    pid_t first = fork();
    if (first < 0) {
        perror("a process namespace of its own");
        _exit(1);
    }
    if (first == 0) {
        close(parent_alive[1]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pollfd parent = {parent_alive[0], POLLIN, 0};
        if (poll(&parent, 1, 0) != 0)
            _exit(1); // gone already
        close(parent_alive[0]);
        // The probes read /proc/PID by the pids this namespace gives.
        if (unshare(CLONE_NEWNS) < 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
            perror("the namespace's /proc");
            _exit(1);
        }
        return;
    }
    close(parent_alive[0]);
    int status = 0;
    while (waitpid(first, &status, 0) < 0)
        if (errno != EINTR)
            _exit(1);
    end_as(status);
}

Outcome enter_private_network() {
    if (unshare(CLONE_NEWNET) < 0)
        return {false, std::string("no private network namespace: ") + strerror(errno)};
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    Outcome outcome = {up, up ? "" : std::string("bringing up lo: ") + strerror(errno)};
    if (s >= 0)
        close(s);
    return outcome;
}

Outcome add_loopback_ipv6(const char* address) {
    in6_ifreq request;
    memset(&request, 0, sizeof request);
    if (inet_pton(AF_INET6, address, &request.ifr6_addr) != 1)
        return {false, std::string(address) + " is no IPv6 address"};
    request.ifr6_prefixlen = 128;
    request.ifr6_ifindex = static_cast<int>(if_nametoindex("lo"));
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool added = s >= 0 && request.ifr6_ifindex > 0 && ioctl(s, SIOCSIFADDR, &request) == 0;
    Outcome outcome = {
        added, added ? "" : "adding " + std::string(address) + " to lo: " + strerror(errno)};
    // The kernel makes a new address usable in a work of its own, which a
    // loaded machine delays: until then, a bind to it fails.
    sockaddr_in6 local = {};
    local.sin6_family = AF_INET6;
    local.sin6_addr = request.ifr6_addr;
    if (added)
        outcome = eventually(
            [&] {
                int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                bool bound = probe >= 0 &&
                             bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
                if (probe >= 0)
                    close(probe);
                return bound;
            },
            10, std::string(address) + " on lo could not be bound to");
    if (s >= 0)
        close(s);
    return outcome;
}

Outcome add_local_ipv6_route(const char* network) {
    std::string text = network;
    std::size_t slash = text.find('/');
    struct {
        nlmsghdr header;
        rtmsg route;
        rtattr destination_header;
        in6_addr destination;
        rtattr device_header;
        int device;
    } request = {};
    char* end = nullptr;
    long length = slash == std::string::npos ? -1 : strtol(text.c_str() + slash + 1, &end, 10);
    if (length < 0 || length > 128 || *end != '\0' || end == text.c_str() + slash + 1 ||
        inet_pton(AF_INET6, text.substr(0, slash).c_str(), &request.destination) != 1)
        return {false, text + " is no IPv6 network"};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_NEWROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    request.route.rtm_family = AF_INET6;
    request.route.rtm_dst_len = static_cast<unsigned char>(length);
    request.route.rtm_table = RT_TABLE_LOCAL;
    request.route.rtm_protocol = RTPROT_STATIC;
    request.route.rtm_scope = RT_SCOPE_HOST;
    request.route.rtm_type = RTN_LOCAL;
    request.destination_header = {RTA_LENGTH(sizeof request.destination), RTA_DST};
    request.device_header = {RTA_LENGTH(sizeof request.device), RTA_OIF};
    request.device = static_cast<int>(if_nametoindex("lo"));
    static_assert(sizeof request == NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(sizeof(in6_addr)) +
                                        RTA_SPACE(sizeof(int)),
                  "the attributes packed as netlink aligns them");
    if (request.device <= 0)
        return {false, std::string("no lo: ") + strerror(errno)};
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct {
        nlmsghdr header;
        nlmsgerr error;
    } answer = {};
    // The kernel acknowledges with an error message, its error 0 when added.
    bool asked = s >= 0 &&
                 send(s, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request) &&
                 recv(s, &answer, sizeof answer, 0) >= static_cast<ssize_t>(sizeof answer) &&
                 answer.header.nlmsg_type == NLMSG_ERROR;
    int error = asked ? -answer.error.error : errno;
    if (s >= 0)
        close(s);
    bool added = asked && error == 0;
    return {added, added ? "" : "routing " + text + " to lo: " + strerror(error)};
}

pid_t spawn(const Spawn& how) {
    // The added names replace inherited ones: of two, getenv takes the
    // first and a shell in between the last.
    std::vector<std::string> env_strings = how.env;
    auto added = [&how](const std::string& entry) {
        std::string name = entry.substr(0, entry.find('=') + 1);
        return std::any_of(how.env.begin(), how.env.end(),
                           [&name](const std::string& e) { return e.starts_with(name); });
    };
    for (char** e = environ; *e != nullptr; ++e)
        if (!added(*e))
            env_strings.emplace_back(*e);
    std::vector<std::string> args = how.argv;
    if (emulated() && !args.empty() &&
        (args[0] == orologd_path() || args[0] == orologq_path() || args[0] == bench_path() ||
         args[0] == crowd_path() || args[0] == instances_path() || args[0] == stress_path()))
        args.insert(args.begin(), emulator().begin(), emulator().end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0)
        return pid;

    setpgid(0, 0);
    // Ends with the test, even one killed on a time-out, while it keeps its
    // credentials; the test program's PID namespace ends it in any case.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    redirect("/dev/null", 0, O_RDONLY);
    redirect(how.stdout_path, 1, O_WRONLY | O_CREAT | O_TRUNC);
    redirect(how.stderr_path, 2, O_WRONLY | O_CREAT | O_TRUNC);
    if (how.stderr_fd >= 0 && dup2(how.stderr_fd, 2) < 0)
        child_fail("standard error");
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
    // Before the handed-over ones, which may take its number.
    if (how.inherit_fd >= 0 && dup2(how.inherit_fd, INHERITED_FD) < 0)
        child_fail("inheriting a descriptor");
    if (how.hand_over >= 0) {
        // Descriptors from 3 on, named by LISTEN_PID and LISTEN_FDS.
        first_closed = 3 + how.hand_over_count;
        for (int fd = 3; fd < first_closed; ++fd)
            if (dup2(how.hand_over, fd) < 0 || fcntl(fd, F_SETFD, 0) < 0)
                child_fail("handing over");
        // Only the child knows its pid; first, so that it wins too.
        env_strings.insert(env_strings.begin(),
                           {"LISTEN_PID=" + std::to_string(getpid()),
                            "LISTEN_FDS=" + std::to_string(how.hand_over_count)});
    }
    if (how.listen_pid_only)
        env_strings.insert(env_strings.begin(), "LISTEN_PID=" + std::to_string(getpid()));
    if (how.inherit_fd >= 0) {
        close_range(static_cast<unsigned>(first_closed), INHERITED_FD - 1, 0);
        close_range(INHERITED_FD + 1, ~0U, 0);
    } else {
        close_range(static_cast<unsigned>(first_closed), ~0U, 0);
    }
    rlimit most;
    if (how.inherit_up_to >= 0 && getrlimit(RLIMIT_NOFILE, &most) == 0) {
        most.rlim_cur = most.rlim_max;
        setrlimit(RLIMIT_NOFILE, &most);
    }
    for (int fd = 3; fd <= how.inherit_up_to; ++fd)
        if (open("/dev/null", O_RDONLY) != fd)
            child_fail("inheriting descriptors");
    for (int fd : how.closed)
        close(fd);
    // An ignored signal stays ignored across exec.
    if (how.sigterm_ignored)
        signal(SIGTERM, SIG_IGN);
    if (how.without_dev && !mount_empty("/dev"))
        _exit(127); // nowhere left to report it
    if (how.without_proc && !mount_empty("/proc"))
        child_fail("an empty /proc");
    // Gone with the child's mount namespace, whatever it leaves there; a
    // stale one of a reused pid would also make faketime fail.
    if (how.private_shm && !mount_empty("/dev/shm"))
        child_fail("a private /dev/shm");
    // Last, so that what the child inherits could be opened beyond it.
    if (how.nofile > 0) {
        rlimit limit = {static_cast<rlim_t>(how.nofile), static_cast<rlim_t>(how.nofile)};
        if (setrlimit(RLIMIT_NOFILE, &limit) < 0)
            child_fail("setrlimit");
    }
    if (how.user >= 0) {
        const passwd* user = getpwuid(static_cast<uid_t>(how.user));
        if (user == nullptr || !become(user->pw_uid, user->pw_gid))
            child_fail("the user");
    }
    if (!how.fail_syscalls.empty() &&
        !fail_syscalls(how.fail_syscalls, how.fail_errno, how.fail_first_argument))
        child_fail("seccomp");
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    child_fail(argv[0]);
}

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

void kill_group(pid_t pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool ended_by(int status, int signal) {
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

Outcome freeze(pid_t pid, double seconds) {
    kill(pid, SIGSTOP);
    return eventually([&] { return stat_after_name(pid).starts_with("T"); }, seconds,
                      "process " + std::to_string(pid) + " was not stopped");
}

Outcome limit_descriptors(pid_t pid, long soft) {
    // As the process's own user and group: root may lack CAP_SYS_RESOURCE
    // (in a container, say), and a server started as root has given it up.
    struct stat owner;
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &owner) < 0)
        return {false, std::string("/proc: ") + strerror(errno)};
    pid_t child = fork();
    if (child < 0)
        return {false, std::string("fork: ") + strerror(errno)};
    if (child == 0) {
        rlimit limit;
        bool set = become(owner.st_uid, owner.st_gid) &&
                   prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) == 0 &&
                   (limit.rlim_cur = static_cast<rlim_t>(soft),
                    prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0);
        _exit(set ? 0 : errno);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return {false, std::string("waitpid: ") + strerror(errno)};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {false, std::string("prlimit: ") +
                           (WIFEXITED(status) ? strerror(WEXITSTATUS(status)) : "killed")};
    return {true, ""};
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
std::string crowd_path() {
    return OROLOG_CROWD_PATH;
}
std::string instances_path() {
    return OROLOG_INSTANCES_PATH;
}
std::string stress_path() {
    return OROLOG_STRESS_PATH;
}

std::string asan_options(const std::string& extra) {
    const char* inherited = getenv("ASAN_OPTIONS");
    // Later flags win over earlier ones.
    return "ASAN_OPTIONS=" + std::string(inherited != nullptr ? inherited : "") + ":" + extra;
}

} // namespace harness
