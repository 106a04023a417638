// orolog-soak: a soak of the orologd serving here, under steady load in
// slices, with faults thrown in one at a time on a schedule. It runs in the
// server's world (its network namespace, or its container), where the
// server's /proc is its own: bench/soak and debian/tests/soak each say
// where the server is and what their faults are, and this does the rest.
//
// orolog-bench drives 8 clients in slices of 2 s, one after another: between
// two slices no request is in flight, and each slice's end is a sample of
// its counts and of what the server holds. Each fault is a command, run by
// sh with the server's pid as $1 in the background; its output is one line
// of what it did, and its status says whether it could be thrown in.
//
// The run fails when a reply was malformed, when a request failed that no
// fault under way (or ended less than the bench's time-out and a second
// before) explains, when a fault could not be thrown in or did not end
// within 30 s, when no server serves at rest (and it ends where --server
// says none will again), or when, once every fault had been thrown in once,
// the descriptors held at rest were more than after a first slice before
// the faults, or the anonymous resident memory at rest rose above what it
// was at the first rest after that. "At rest" is a sample with no fault
// under way: there the server holds only its own descriptors. The rules
// are in soak.h.
//
// Into FILES go samples.tsv (a header, then a sample a line), faults (a
// line a fault thrown in), fault.out (the last fault's output) and summary
// (what the run found, one line). It exits 0 when the run passed, 1 when
// it failed, 2 on a bad command line or a soak too short for its faults.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "soak.h"

namespace {

const char USAGE[] = R"(usage: orolog-soak [options] SECONDS
  --bench PATH            orolog-bench, run here
  --server COMMAND        prints the pid of the server serving now, and fails
                          where none does: with status 3 where none will
                          again, which ends the soak
  --fault KIND=COMMAND    a fault, thrown in by sh -c COMMAND with the
                          server's pid as $1; given in the order they come
  --explains KIND=WHAT,.. what the fault KIND may explain: "unanswered", or
                          an errno name (ECONNRESET)
  --first MS --slot MS --tail MS
                          the first fault due MS after the start, the next
                          one slot after that, none due in the last tail
                          (3000, 6000, 15000)
  --settle N              samples at rest wanted once every fault came once,
                          past SECONDS up to twice it (0)
  --files PREFIX          what its files' paths begin with (./)
  --label TEXT            what its messages begin with
  --about TEXT            the server, in the first line of --verbose
  --verbose               a line at the start and one a slice
  --shortest              print the shortest SECONDS and exit
)";

constexpr int CLIENTS = 8;
constexpr int SLICE_SECONDS = 2;
constexpr int BENCH_TIMEOUT = 10; // how late a fault's failures may show
constexpr long long GRACE_MS = (BENCH_TIMEOUT + 1) * 1000LL;
constexpr long long LOAD_LIMIT_MS = 30'000;
constexpr long long SERVER_LIMIT_MS = 30'000;
constexpr int REST_POLLS = 40; // of 50 ms, for the descriptors to come back
constexpr int LAST_FAULT_POLLS = 600;
constexpr int GONE = 3; // --server's status where no server will serve again

struct Soak {
    soak::Options o;
    Instant began = 0;
    bool failed = false;
    bool gone = false;
    long long server_pid = 0;

    std::vector<soak::Window> windows; // those that ended
    pid_t fault = 0;                   // the fault under way, 0 for none
    std::size_t kind = 0;
    long long from = 0;
    long long under_way = -1; // when every kind had come once
    std::size_t thrown = 0;
    long long next = 0, end = 0, latest = 0;

    soak::Totals t;
    int after = 0;
};

long long now_ms(const Soak& s) {
    return static_cast<long long>(monotonic_usec() - s.began) / 1000;
}

void say(const Soak& s, const std::string& text) {
    printf("%s%s\n", s.o.label.c_str(), text.c_str());
    fflush(stdout);
}

void fail(Soak& s, const std::string& text) {
    say(s, "FAIL: " + text);
    s.failed = true;
}

// Runs `argv` with its standard output read back, its standard error gone,
// for `limit_ms` at most, after which it is killed with its process group;
// the output, and its exit status (-1 where it did not exit).
int capture(const char* const* argv, long long limit_ms, std::string* out) {
    out->clear();
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return -1;
    }
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (dup2(pipe_fds[1], STDOUT_FILENO) < 0 || null < 0 || dup2(null, STDERR_FILENO) < 0)
            _exit(127);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(pipe_fds[1]);
    Instant deadline = later(monotonic_usec(), limit_ms * 1000);
    bool killed = false;
    for (;;) {
        long long left = until(deadline, monotonic_usec());
        if (left == 0) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p = {pipe_fds[0], POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left / 1000 + 1));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[4096];
        ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out->append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The server serving now, in s.server_pid; false where none is. Where
// none will again, the run ends (s.gone).
bool find_server(Soak& s) {
    const char* argv[] = {"/bin/sh", "-c", s.o.server.c_str(), nullptr};
    std::string out;
    long long pid = 0;
    int status = capture(argv, SERVER_LIMIT_MS, &out);
    if (status == GONE && !s.gone) {
        s.gone = true;
        fail(s, "the server is gone for good: the soak ends");
    }
    if (status != 0)
        return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    if (!soak::read_whole(out.c_str(), 1, 1LL << 31, &pid))
        return false;
    s.server_pid = pid;
    return true;
}

// One slice of load: orolog-bench's JSON line, "" where it wrote none.
std::string load(const Soak& s) {
    std::string clients = std::to_string(CLIENTS), seconds = std::to_string(SLICE_SECONDS),
                timeout = std::to_string(BENCH_TIMEOUT);
    const char* argv[] = {
        s.o.bench.c_str(), "-c",     clients.c_str(), "-d", seconds.c_str(), "--timeout",
        timeout.c_str(),   "--json", nullptr};
    std::string out;
    (void)capture(argv, LOAD_LIMIT_MS, &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The descriptors the server `pid` holds, 0 where it cannot be seen.
long long descriptors(long long pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return 0;
    long long n = 0;
    while (dirent* e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            ++n;
    closedir(dir);
    return n;
}

// The KiB after `label` at the start of a line of /proc/PID/status, or -1.
long long kib(const char* line, const char* label) {
    std::size_t length = strlen(label);
    if (strncmp(line, label, length) != 0)
        return -1;
    char* end = nullptr;
    long long n = strtoll(line + length, &end, 10);
    return end != line + length && n >= 0 ? n : -1;
}

// Its resident and anonymous resident memory in KiB, -1 each where it is
// not to be seen.
struct Memory {
    long long rss = -1;
    long long anon = -1;
};

Memory memory(long long pid) {
    Memory m;
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return m;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (long long n = kib(line, "VmRSS:"); n >= 0)
            m.rss = n;
        else if (long long a = kib(line, "RssAnon:"); a >= 0)
            m.anon = a;
    }
    fclose(f);
    return m;
}

void append(const std::string& path, const std::string& line) {
    FILE* f = fopen(path.c_str(), "ae");
    if (f == nullptr)
        return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// The last fault's output, its lines joined by blanks.
std::string fault_output(const Soak& s) {
    FILE* f = fopen((s.o.files + "fault.out").c_str(), "re");
    if (f == nullptr)
        return "";
    std::string text;
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string l = line;
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        text += (text.empty() ? "" : " ") + l;
    }
    fclose(f);
    return text;
}

// The fault under way, where it has ended: its window and its verdict.
void reap(Soak& s, bool wait_for_it = false) {
    if (s.fault == 0)
        return;
    int status = 0;
    pid_t done = waitpid(s.fault, &status, wait_for_it ? 0 : WNOHANG);
    if (done != s.fault)
        return;
    long long to = now_ms(s);
    s.windows.push_back({s.kind, s.from, to});
    std::string line =
        "fault " + s.o.faults[s.kind].kind + " at " + soak::secs(s.from) + " s: " + fault_output(s);
    append(s.o.files + "faults", line);
    say(s, line);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0)
        fail(s, "the " + s.o.faults[s.kind].kind + " fault could not be thrown in (status " +
                    std::to_string(code) + ")");
    if (s.under_way < 0 && s.windows.size() >= s.o.faults.size())
        s.under_way = to;
    s.fault = 0;
}

// The next fault thrown in, where one is due.
void throw_due(Soak& s) {
    if (!soak::fault_due(s.fault != 0, now_ms(s), s.next, s.end, s.o.schedule.tail))
        return;
    find_server(s);
    s.kind = s.thrown % s.o.faults.size();
    s.from = now_ms(s);
    std::string out = s.o.files + "fault.out", pid = std::to_string(s.server_pid);
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0)
            _exit(126);
        execl("/bin/sh", "sh", "-c", s.o.faults[s.kind].command.c_str(), "soak", pid.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child < 0) {
        fail(s,
             "the " + s.o.faults[s.kind].kind + " fault could not be started: " + strerror(errno));
    } else {
        s.fault = child;
    }
    s.thrown += 1;
    s.next += s.o.schedule.slot;
}

std::string row(const std::vector<std::string>& fields) {
    std::string r;
    for (const std::string& f : fields)
        r += (r.empty() ? "" : "\t") + f;
    return r;
}

std::string seen(bool found, long long n) {
    return found ? std::to_string(n) : "-";
}

// A slice of load and its sample: the verdict on its failures and, at rest,
// on what the server holds.
void slice(Soak& s) {
    long long from = now_ms(s);
    std::string json = load(s);
    long long to = now_ms(s);
    reap(s);
    bool found = find_server(s);
    soak::Report r = soak::read_report(json);
    if (!r.read) {
        fail(s, "orolog-bench wrote no report for slice " + std::to_string(s.t.slices));
        return;
    }

    bool at_rest = s.fault == 0;
    long long fds = 0, rss = 0, anon = 0;
    if (found) {
        fds = descriptors(s.server_pid);
        for (int i = 0; at_rest && i < REST_POLLS && fds > s.t.rest; ++i) {
            usleep(50'000);
            fds = descriptors(s.server_pid);
        }
        Memory m = memory(s.server_pid);
        rss = m.rss;
        anon = m.anon;
        found = rss >= 0 && anon >= 0;
        if (found) {
            s.t.max_fds = std::max(s.t.max_fds, fds);
            s.t.max_rss = std::max(s.t.max_rss, rss);
        }
    }
    std::string kind = s.fault != 0 ? s.o.faults[s.kind].kind : "-";
    if (s.o.verbose)
        printf("%8s %-7s %8.0f %9lld %4lld %6lld %6lld %5s %8s %8s\n", soak::secs(to).c_str(),
               kind.c_str(), strtod(r.rate.c_str(), nullptr), r.ok, r.bad, r.unanswered, r.errors,
               seen(found, fds).c_str(), seen(found, rss).c_str(), seen(found, anon).c_str());
    append(s.o.files + "samples.tsv",
           row({soak::secs(to), kind, r.rate, std::to_string(r.ok), std::to_string(r.bad),
                std::to_string(r.unanswered), std::to_string(r.errors), seen(found, fds),
                seen(found, rss), seen(found, anon), at_rest ? "1" : "0"}));

    std::vector<soak::Window> windows = s.windows;
    if (s.fault != 0)
        windows.push_back({s.kind, s.from, to});
    soak::Verdict v = soak::judge(r, s.t.slices, s.o.faults, windows, from, to, GRACE_MS);
    s.t.requests += r.requests;
    s.t.ok += r.ok;
    s.t.unanswered += r.unanswered;
    s.t.errors += r.errors;
    s.t.malformed += v.malformed;
    s.t.explained += v.explained;
    for (const std::string& f : v.failures)
        fail(s, f);

    if (!at_rest)
        return;
    if (!found) {
        fail(s, "slice " + std::to_string(s.t.slices) + ": no server serving at rest");
        return;
    }
    s.t.last_fds = fds;
    s.t.last_anon = anon;
    if (s.under_way >= 0 && from >= s.under_way) {
        if (s.t.reference_fds < 0) {
            s.t.reference_fds = fds;
            s.t.reference_anon = anon;
        }
        s.after += 1;
        for (const std::string& f :
             soak::check_rest(s.t.slices, s.server_pid, fds, anon, s.t.rest, s.t.reference_anon))
            fail(s, f);
    }
}

// The last fault, seen through: 30 s at most, then ended.
void see_last_through(Soak& s) {
    for (int i = 0; i < LAST_FAULT_POLLS && s.fault != 0; ++i) {
        usleep(50'000);
        reap(s);
    }
    if (s.fault != 0) {
        kill(-s.fault, SIGKILL);
        kill(s.fault, SIGKILL);
        std::string kind = s.o.faults[s.kind].kind;
        reap(s, true);
        fail(s, "the " + kind + " fault did not end within 30 s");
    }
}

std::string kinds(const soak::Options& o) {
    std::string k;
    for (const soak::Fault& f : o.faults)
        k += (k.empty() ? "" : " ") + f.kind;
    return k;
}

int run(Soak& s) {
    FILE* f = fopen((s.o.files + "faults").c_str(), "we");
    if (f != nullptr)
        fclose(f);
    f = fopen((s.o.files + "samples.tsv").c_str(), "we");
    if (f == nullptr) {
        fprintf(stderr, "orolog-soak: %ssamples.tsv: %s\n", s.o.files.c_str(), strerror(errno));
        return 1;
    }
    fprintf(f, "%s\n",
            row({"seconds", "fault", "rate", "ok", "bad", "unanswered", "errors", "descriptors",
                 "rss_kib", "anon_kib", "rest"})
                .c_str());
    fclose(f);
    s.t.slice_seconds = SLICE_SECONDS;

    if (!find_server(s)) {
        fail(s, "no server to soak");
    } else {
        // A first slice, and what the server holds then: its descriptors at
        // rest. The clock starts after it.
        load(s);
        s.t.rest = descriptors(s.server_pid);
        if (s.o.verbose) {
            printf("%s%lld s: %s (pid %lld, %lld descriptors at rest), %d clients in slices of %d "
                   "s, a fault every %s s: %s\n",
                   s.o.label.c_str(), s.o.seconds, s.o.about.c_str(), s.server_pid, s.t.rest,
                   CLIENTS, SLICE_SECONDS, soak::secs(s.o.schedule.slot).c_str(),
                   kinds(s.o).c_str());
            printf("%8s %-7s %8s %9s %4s %6s %6s %5s %8s %8s\n", "time", "fault", "req/s", "ok",
                   "bad", "unans", "errors", "fds", "RSS KiB", "anon KiB");
            fflush(stdout);
        }
        s.began = monotonic_usec();
        s.end = s.o.seconds * 1000;
        s.latest = 2 * s.end;
        s.next = s.o.schedule.first;
        while (!s.gone && soak::going(now_ms(s), s.end, s.latest, s.after, s.o.schedule.settle)) {
            s.t.slices += 1;
            reap(s);
            throw_due(s);
            slice(s);
        }
        see_last_through(s);
        if (!find_server(s))
            fail(s, "no server serving at the end");
        if (s.under_way < 0)
            fail(s, "not every fault was thrown in within " + std::to_string(s.o.seconds) + " s");
        if (s.t.reference_fds < 0)
            fail(s, "no sample at rest once the faults were under way");
    }
    s.t.faults = static_cast<long long>(s.windows.size());
    std::string summary = soak::summary(s.t);
    FILE* out = fopen((s.o.files + "summary").c_str(), "we");
    if (out != nullptr) {
        fprintf(out, "%s\n", summary.c_str());
        fclose(out);
    }
    say(s, std::string(s.failed ? "failed" : "passed") + " in " +
               std::to_string(s.began == 0 ? 0 : now_ms(s) / 1000) + " s: " + summary);
    return s.failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    soak::Parsed p = soak::parse_options(argc, argv);
    if (!p.error.empty()) {
        fprintf(stderr, "orolog-soak: %s\n%s", p.error.c_str(), USAGE);
        return 2;
    }
    const soak::Options& o = p.options;
    if (o.shortest) {
        printf("%lld\n", soak::shortest(o.schedule, o.faults.size()));
        return 0;
    }
    std::string why = soak::too_short(o.seconds, o.schedule, o.faults.size());
    if (!why.empty()) {
        fprintf(stderr, "%s%s\n", o.label.c_str(), why.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    Soak s;
    s.o = o;
    return run(s);
}
