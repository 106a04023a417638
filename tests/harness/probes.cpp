#include "harness/probes.h"

#include "harness/internal.h"
#include "harness/output.h"
#include "harness/spawn.h"
#include "protocol.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

namespace harness {

namespace detail {

std::string stat_after_name(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? "" : stat.substr(paren + 2);
}

} // namespace detail

using detail::after;
using detail::Clock;
using detail::deadline_after;
using detail::stat_after_name;

bool alive(pid_t pid) {
    std::string fields = stat_after_name(pid);
    return !fields.empty() && fields[0] != 'Z' && fields[0] != 'X';
}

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

std::vector<pid_t> descendants(pid_t ancestor) {
    std::vector<std::pair<pid_t, pid_t>> parents; // each process and its parent
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        pid_t pid = static_cast<pid_t>(atol(it->path().filename().c_str()));
        std::istringstream fields(stat_after_name(pid));
        std::string state;
        pid_t parent = 0;
        if (pid > 0 && fields >> state >> parent)
            parents.emplace_back(pid, parent);
    }
    std::vector<pid_t> found = {ancestor};
    for (std::size_t next = 0; next < found.size(); ++next)
        for (auto [pid, parent] : parents)
            if (parent == found[next])
                found.push_back(pid);
    found.erase(found.begin());
    return found;
}

int open_descriptors(pid_t pid) {
    std::error_code error;
    int count = 0;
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

// Whether the process sleeps in select, and with a time-out, from
// /proc/PID/syscall: the number of the call it is blocked in and its
// arguments (select's time-out is the fifth), or "running". Under an
// emulator the call is the host's, whose number this build does not know:
// the kernel function it sleeps in (/proc/PID/wchan) tells select from a
// nanosleep or an accept instead; the host's pselect6 takes the same
// arguments.
struct SelectSleep {
    bool sleeping = false;
    bool timed = false;
};

SelectSleep select_sleep(pid_t pid) {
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
    return {stat_after_name(pid).starts_with("S") && in_select, argument[4] != "0x0"};
}

// True when the process sleeps in select, with a time-out if asked.
bool sleeps_in_select(pid_t pid, bool timed = false) {
    SelectSleep seen = select_sleep(pid);
    return seen.sleeping && (!timed || seen.timed);
}

} // namespace

bool held_in_select(pid_t pid) {
    long number = -1;
    std::istringstream(slurp("/proc/" + std::to_string(pid) + "/syscall")) >> number;
    return stat_after_name(pid).starts_with("t") && is_select(number);
}

long accept_queue(unsigned port) {
    char local[16];
    snprintf(local, sizeof local, ":%04X", port);
    std::istringstream table(slurp("/proc/net/tcp") + slurp("/proc/net/tcp6"));
    std::string line;
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue ...; 0A is LISTEN.
        std::istringstream fields(line);
        std::string sl, local_address, remote_address, state, queues;
        fields >> sl >> local_address >> remote_address >> state >> queues;
        if (local_address.ends_with(local) && state == "0A")
            return strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16);
    }
    return -1;
}

long listen_drops() {
    // A line of the counters' names, then one of their values.
    std::istringstream table(slurp("/proc/net/netstat"));
    for (std::string names, values; std::getline(table, names) && std::getline(table, values);) {
        if (!names.starts_with("TcpExt:"))
            continue;
        std::istringstream name_words(names);
        std::istringstream value_words(values);
        for (std::string name, value; name_words >> name && value_words >> value;)
            if (name == "ListenDrops")
                return atol(value.c_str());
    }
    return -1;
}

Outcome wait_listening(unsigned port, double seconds) {
    return eventually([&] { return accept_queue(port) >= 0; }, seconds,
                      "nothing listens on port " + std::to_string(port));
}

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
        if (sleeps_in_select(server) && accept_queue(SERVICE_PORT) == 0)
            return {true, ""};
        if (Clock::now() >= deadline)
            return {false, "the server was not back in select" + after(seconds)};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Outcome wait_idle(pid_t server, double seconds) {
    return eventually(
        [server] {
            SelectSleep seen = select_sleep(server);
            return seen.sleeping && !seen.timed && accept_queue(SERVICE_PORT) == 0;
        },
        seconds, "the server was not idle in a select with no time-out");
}

namespace {

// Until the server sleeps in select (with a time-out, if `timed`); fails at
// once when it has ended.
Outcome wait_in_select(pid_t server, double seconds, bool timed, const std::string& what) {
    auto deadline = deadline_after(seconds);
    for (;;) {
        if (sleeps_in_select(server, timed))
            return {true, ""};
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

Outcome wait_started(pid_t server, const Spawn& how, double seconds) {
    Outcome started = wait_listening(SERVICE_PORT, seconds);
    // A wrapper (strace, faketime) is not the server, and a server whose
    // calls are made to fail may never sleep in select.
    if (started && how.argv.size() == 1 && how.fail_syscalls.empty())
        started = wait_serving(server, seconds);
    if (!started)
        started.why +=
            "; orologd's standard error:\n" + without_emulator_note(slurp(how.stderr_path));
    return started;
}

Outcome wait_pausing(pid_t server, double seconds) {
    return wait_in_select(server, seconds, true, "the server did not pause");
}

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

} // namespace harness
