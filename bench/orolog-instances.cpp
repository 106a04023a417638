// orolog-instances: N instances of a server on one port, each handed a
// listening socket of its own as a service manager hands one over, for
// measuring several orologd side by side.
//   orolog-instances N [--cpus LIST] [--port P] -- COMMAND...
// It binds N TCP sockets on 0.0.0.0:P (default the service's port), each
// with SO_REUSEPORT, so that the kernel spreads new connections over them by
// a hash of their addresses and ports, and each listening with the system's
// default backlog (SOMAXCONN, as systemd's sockets do). Then it starts
// COMMAND N times, each child with its own socket as descriptor 3,
// LISTEN_FDS=1 and LISTEN_PID its own pid, and none of the other sockets;
// with --cpus (CPU numbers and ranges, "2,4-6"), child k is pinned to the
// k-th CPU of the list. SIGTERM and SIGINT are passed on to the children;
// once one child has ended, the others are sent SIGTERM, as a measurement
// with an instance missing is no measurement. It exits when all have: 0 when
// each exited 0 or was ended by the signal passed on to it, 1 otherwise or
// when the instances could not be set up, 2 for a usage error.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "address.h"
#include "protocol.h"

namespace {

constexpr int MOST_INSTANCES = 256;

const char USAGE[] = "usage: orolog-instances N [--cpus LIST] [--port P] -- COMMAND...\n";

[[noreturn]] void usage_error(const char* why, const char* what) {
    fprintf(stderr, "orolog-instances: %s%s\n%s", why, what, USAGE);
    exit(2);
}

// A decimal number in [low, high] that is the whole of `text`, or -1.
long whole_number(const char* text, long low, long high) {
    if (*text < '0' || *text > '9')
        return -1;
    char* end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && n >= low && n <= high ? n : -1;
}

struct Instance {
    pid_t pid = -1;    // -1 once it has ended
    int listener = -1; // until it is started
    int cpu = -1;      // pinned to, or -1
    int signalled = 0; // the signal passed on to it, if any
};

Instance instances[MOST_INSTANCES];
int count = 0; // of the instances, N

// Reads `list` ("2,4-6") into the instances' CPUs, in its order; false
// when it is no such list, or names fewer CPUs than there are instances.
bool read_cpus(const char* list) {
    long named = 0;
    for (const char* p = list;;) {
        char* end = nullptr;
        if (*p < '0' || *p > '9')
            return false;
        long first = strtol(p, &end, 10);
        long last = first;
        if (*end == '-') {
            p = end + 1;
            if (*p < '0' || *p > '9')
                return false;
            last = strtol(p, &end, 10);
        }
        if (first > last || last >= CPU_SETSIZE)
            return false;
        for (long cpu = first; cpu <= last; ++cpu, ++named)
            if (named < count)
                instances[named].cpu = static_cast<int>(cpu);
        if (*end == '\0')
            return named >= count;
        if (*end != ',')
            return false;
        p = end + 1;
    }
}

// A listening socket on the port, one of several that share it; -1 with
// errno set.
int shared_listener(unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    sockaddr_in address = service_address(htonl(INADDR_ANY));
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        listen(fd, SOMAXCONN) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// In the child: its socket as descriptor 3 (the others close on exec), the
// variables that hand it over, its CPU, the signals as they were; then
// COMMAND.
[[noreturn]] void become_instance(const Instance& self, const sigset_t& unblocked, char** command) {
    bool handed = self.listener == 3 ? fcntl(3, F_SETFD, 0) == 0 : dup2(self.listener, 3) == 3;
    if (!handed) {
        perror("orolog-instances: descriptor 3");
        _exit(127);
    }
    char pid[24];
    snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    if (setenv("LISTEN_FDS", "1", 1) < 0 || setenv("LISTEN_PID", pid, 1) < 0) {
        perror("orolog-instances: setenv");
        _exit(127);
    }
    if (self.cpu >= 0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(static_cast<std::size_t>(self.cpu), &cpus);
        if (sched_setaffinity(0, sizeof cpus, &cpus) < 0) {
            fprintf(stderr, "orolog-instances: CPU %d: %s\n", self.cpu, strerror(errno));
            _exit(127);
        }
    }
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    execvp(command[0], command);
    fprintf(stderr, "orolog-instances: %s: %s\n", command[0], strerror(errno));
    _exit(127);
}

// Passes `signal` on to each instance that is still running and has not
// been sent one yet.
void pass_on(int signal) {
    for (int k = 0; k < count; ++k) {
        if (instances[k].pid > 0 && instances[k].signalled == 0) {
            kill(instances[k].pid, signal);
            instances[k].signalled = signal;
        }
    }
}

// Reaps the instances that have ended; false when one failed: it exited
// with a status other than 0, or a signal other than the one passed on to
// it ended it. Each failure is told on standard error.
bool reap(int* running) {
    bool good = true;
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        for (int k = 0; k < count; ++k) {
            Instance& i = instances[k];
            if (i.pid != pid)
                continue;
            i.pid = -1;
            --*running;
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
                fprintf(stderr, "orolog-instances: instance %d (pid %ld) exited with status %d\n",
                        k + 1, static_cast<long>(pid), WEXITSTATUS(status));
                good = false;
            } else if (WIFSIGNALED(status) && WTERMSIG(status) != i.signalled) {
                fprintf(stderr, "orolog-instances: instance %d (pid %ld) ended by signal %d\n",
                        k + 1, static_cast<long>(pid), WTERMSIG(status));
                good = false;
            }
        }
    }
    return good;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        usage_error("no N", "");
    long n = whole_number(argv[1], 1, MOST_INSTANCES);
    if (n < 0)
        usage_error("N must be a whole number from 1 to 256: ", argv[1]);
    count = static_cast<int>(n);
    long port = SERVICE_PORT;
    int at = 2;
    for (; at < argc && strcmp(argv[at], "--") != 0; at += 2) {
        bool cpus = strcmp(argv[at], "--cpus") == 0;
        if (!cpus && strcmp(argv[at], "--port") != 0)
            usage_error("unknown option ", argv[at]);
        if (at + 1 >= argc)
            usage_error("no value for ", argv[at]);
        if (cpus && !read_cpus(argv[at + 1]))
            usage_error("--cpus needs a CPU for each instance, as 0,2-4: ", argv[at + 1]);
        if (!cpus && (port = whole_number(argv[at + 1], 1, 65535)) < 0)
            usage_error("--port must be from 1 to 65535: ", argv[at + 1]);
    }
    if (at + 1 >= argc)
        usage_error("no command after --", "");
    char** command = argv + at + 1;

    for (int k = 0; k < count; ++k) {
        instances[k].listener = shared_listener(static_cast<unsigned>(port));
        if (instances[k].listener < 0) {
            fprintf(stderr, "orolog-instances: listening on port %ld: %s\n", port, strerror(errno));
            return 1;
        }
    }

    // Blocked before the first child, so that no end or stop is missed;
    // each child has them back as they were.
    sigset_t waited, unblocked;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGINT);
    sigprocmask(SIG_BLOCK, &waited, &unblocked);

    int running = 0;
    bool good = true;
    for (int k = 0; k < count; ++k) {
        pid_t pid = fork();
        if (pid == 0)
            become_instance(instances[k], unblocked, command);
        if (pid < 0) {
            perror("orolog-instances: fork");
            good = false;
            pass_on(SIGTERM);
            break;
        }
        instances[k].pid = pid;
        ++running;
    }
    // The children hold the sockets now: one left open here would take its
    // share of the connections with no one to accept them.
    for (int k = 0; k < count; ++k)
        close(instances[k].listener);

    while (running > 0) {
        siginfo_t info;
        int signal = sigwaitinfo(&waited, &info);
        if (signal == SIGTERM || signal == SIGINT) {
            pass_on(signal);
        } else if (signal == SIGCHLD) {
            int before = running;
            good = reap(&running) && good;
            if (running < before)
                pass_on(SIGTERM);
        } else if (signal < 0 && errno != EINTR) {
            perror("orolog-instances: sigwaitinfo");
            return 1;
        }
    }
    return good ? 0 : 1;
}
