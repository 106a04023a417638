// Stress tests against a real orologd, one scenario per run:
//
//   stress_tests SCENARIO
//
// Each prints one line of figures and exits 0, or prints what went wrong and
// exits 1: the server died, a reply was wrong, or a connection that should
// have been answered was not. OROLOG_STRESS_FULL=1 runs the full sizes (10 000
// requests a scenario instead of 2000). It runs as the first process of a
// PID namespace of its own, which ends what it started however it ends, and
// in a network namespace of its own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/base.h"
#include "harness/clients.h"
#include "harness/notify.h"
#include "harness/output.h"
#include "harness/probes.h"
#include "harness/spawn.h"
#include "protocol.h"
#include "server/messages.h"
#include "server/status.h"

namespace {

using namespace std::chrono_literals;

constexpr int SKIPPED = 77; // as CTest is told
constexpr int SCENARIO_SECONDS = 240;
constexpr int STORM_SECONDS = 15;
char overrun[128];

// How far a scenario got, for its failure or its time-out: a count of what
// `progress_label` names, and the server it started last, which the
// time-out ends.
const char* progress_label = nullptr;
volatile sig_atomic_t progress = 0;
volatile pid_t last_server = -1;
const char SKIP_MARK[] = "skipped: ";

int requests_per_scenario() {
    const char* full = getenv("OROLOG_STRESS_FULL");
    return full != nullptr && strcmp(full, "1") == 0 ? 10000 : 2000;
}

std::string work_dir;

std::string server_log() {
    return work_dir + "/orologd.err";
}

// Failures collected while a scenario runs; it passes when there are none.
std::vector<std::string> failures;

void check(bool ok, const std::string& what) {
    if (!ok)
        failures.push_back(what);
}

// The service manager's socket, stood in for where a scenario asks for the
// status line, whose counts its reports are checked against.
int notifications = -1;

// Starts orologd with a descriptor limit and waits until it has started up,
// as the fixture does.
pid_t start_server(long nofile, bool with_status = false) {
    harness::Spawn how;
    how.argv = {harness::orologd_path()};
    how.stderr_path = server_log();
    how.nofile = nofile;
    if (with_status) {
        std::string name = work_dir + "/notify";
        notifications = harness::notification_socket(name);
        check(notifications >= 0, "the notification socket: " + std::string(strerror(errno)));
        how.env = {"NOTIFY_SOCKET=" + name};
    }
    pid_t server = harness::spawn(how);
    last_server = server;
    if (harness::Outcome started = harness::wait_started(server, how, 30); !started) {
        failures.push_back("orologd did not start: " + started.why);
        harness::kill_group(server);
        return -1;
    }
    return server;
}

// The server is alive and answers a new request.
bool still_serving(pid_t server) {
    return harness::alive(server) && harness::answered_within(10);
}

// Counts the reports of `message` in the server's standard error; anything
// else there is a failure.
harness::Reports reports_of(const std::string& message, const char* reason = "") {
    std::string log = harness::without_emulator_note(harness::slurp(server_log()));
    harness::Reports reports = harness::count_reports(log, message, reason);
    check(reports.well_formed, "malformed server output: " + log.substr(0, 400));
    return reports;
}

// Every report of `message`, written in full or told of in a summary.
int count_reports(const std::string& message) {
    return static_cast<int>(reports_of(message).made());
}

struct Load {
    long ok = -1;
    long bad = -1;
    long errors = -1;
    long p99 = -1;
};

// Runs orolog-bench for `requests` requests over `clients` connections.
Load run_bench(int requests, int clients) {
    harness::Spawn how;
    how.argv = {harness::bench_path(),   "-n",    std::to_string(requests), "-c",
                std::to_string(clients), "--json"};
    how.stdout_path = work_dir + "/bench.json";
    how.stderr_path = work_dir + "/bench.err";
    int status = harness::wait_exit(harness::spawn(how), 300);
    check(status == 0, "orolog-bench failed: " + harness::slurp(how.stderr_path));
    std::string json = harness::slurp(how.stdout_path);
    return {harness::json_count(json, "ok"), harness::json_count(json, "bad"),
            harness::json_count(json, "errors"), harness::json_count(json, "p99")};
}

__attribute__((format(printf, 1, 2))) std::string printf_string(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

// The last status line, once the server has sent none for longer than its
// interval between two; "" when none came.
std::string settled_status() {
    std::string last;
    for (int told = 0; told < 100; ++told) {
        std::string text = harness::next_notification(notifications, 2.5);
        if (text.empty())
            break;
        if (text.starts_with("STATUS="))
            last = text;
    }
    return last;
}

// Ends the server by SIGTERM, after which it has written the summaries of
// every report it held back, and checks its exchange reports against the
// status line it last sent: each failed read or reply made one report,
// written in full or summarised, and those held back are counted lost; of
// a storm within `seconds`, three are written at once and one more each
// 10 s. The reports, for the figures.
harness::Reports stop_and_check_reports(pid_t server, const std::string& status, double seconds,
                                        const char* reason = "") {
    kill(server, SIGTERM);
    int ended = harness::wait_exit(server, 10);
    check(harness::ended_by(ended, SIGTERM), printf_string("SIGTERM: wait status %d", ended));
    harness::Reports reports = reports_of(CLIENT_FAILED, reason);
    long long failed = harness::status_count(status, STATUS_FAILED_READS) +
                       harness::status_count(status, STATUS_FAILED_REPLIES);
    check(reports.made() == failed,
          printf_string("%d reports in full and %lld in summaries, for %lld failed exchanges (%s)",
                        reports.count, reports.held, failed, status.c_str()));
    check(reports.held == harness::status_count(status, STATUS_DROPPED),
          printf_string("%lld reports summarised, the status line: %s", reports.held,
                        status.c_str()));
    check(reports.count <= 3 + static_cast<int>(seconds / 10),
          printf_string("%d reports in full in %.1f s", reports.count, seconds));
    return reports;
}

// The process's resident memory, from /proc.
long resident_kib(pid_t pid) {
    std::string status = harness::slurp("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// More idle connections than the server can watch, then fresh clients: the
// clients are answered, the earliest idle connections closed, the latest
// kept and answered when they ask.
std::string crowd(long nofile, const char* where) {
    const int idle = 1100;
    const int fresh = 50;
    pid_t server = start_server(nofile);
    if (server < 0)
        return "";
    std::vector<int> held = harness::open_connections(server, idle);
    int answered_fresh = 0;
    for (int i = 0; i < fresh; ++i)
        answered_fresh += harness::answered_within(1).ok;
    harness::Sorted sorted = harness::sort_and_close(held);
    check(answered_fresh == fresh,
          printf_string("%d of %d fresh clients answered", answered_fresh, fresh));
    check(sorted.kept > 1000 && sorted.kept < FD_SETSIZE, printf_string("%d kept", sorted.kept));
    check(sorted.kept + sorted.closed == idle, "connections lost");
    check(sorted.oldest_closed, "a later connection was closed before an earlier one");
    check(sorted.answered == sorted.kept,
          printf_string("%d of %d kept connections answered", sorted.answered, sorted.kept));
    check(sorted.silent == sorted.closed, "a closed connection got bytes");
    check(still_serving(server), "the server died or stopped serving");
    // Anything else on standard error, a sanitizer's report above all, fails.
    int episodes = count_reports(ACCEPT_FAILED);
    check(episodes == 1, printf_string("%d accept failures reported, not 1", episodes));
    harness::kill_group(server);
    return printf_string("limit %ld, %d idle: the %d earliest closed %s, the %d latest kept and "
                         "answered; %d of %d fresh clients answered within 1 s; %d accept "
                         "failure reported, nothing else",
                         nofile, idle, sorted.closed, where, sorted.answered, answered_fresh, fresh,
                         episodes);
}

// 1000 idle connections held while requests are served: every request is
// answered, and every idle connection is still open, and answered, at the end.
std::string idle_connections() {
    const int idle = 1000;
    int requests = requests_per_scenario();
    pid_t server = start_server(2048);
    if (server < 0)
        return "";
    std::vector<int> held = harness::open_connections(server, idle);
    Load load = run_bench(requests, 8);
    long rss = resident_kib(server);
    harness::Sorted sorted = harness::sort_and_close(held);
    check(load.ok == requests && load.bad == 0 && load.errors == 0,
          printf_string("requests: %ld ok, %ld bad, %ld errors", load.ok, load.bad, load.errors));
    check(sorted.kept == idle && sorted.answered == idle,
          printf_string("idle: %d of %d still open, %d answered", sorted.kept, idle,
                        sorted.answered));
    check(still_serving(server), "the server stopped serving");
    check(count_reports(CLIENT_FAILED) + count_reports(ACCEPT_FAILED) == 0,
          "the server reported failures");
    harness::kill_group(server);
    return printf_string("%d idle held, %d requests: %ld ok, %ld bad, %ld errors, p99 %ld us; "
                         "%d idle still open at the end, %d of them answered; server resident "
                         "%ld KiB",
                         idle, requests, load.ok, load.bad, load.errors, load.p99, sorted.kept,
                         sorted.answered, rss);
}

// Connections reset by the client at three moments: right after connecting,
// after sending the request, and after the reply has arrived but before it
// is read.
std::string resets() {
    int connections = requests_per_scenario();
    auto began = std::chrono::steady_clock::now();
    pid_t server = start_server(0, true);
    if (server < 0)
        return "";
    int at_moment[3] = {0, 0, 0};
    for (int i = 0; i < connections; ++i) {
        int s = harness::connect_loopback();
        if (s < 0) {
            check(false, std::string("connect: ") + strerror(errno));
            break;
        }
        int moment = i % 3;
        if (moment >= 1)
            send(s, REQUEST_COMMAND, sizeof REQUEST_COMMAND, MSG_NOSIGNAL);
        if (moment == 2) {
            pollfd p = {s, POLLIN, 0};
            check(poll(&p, 1, 10000) == 1, "no reply before the reset");
        }
        harness::close_with_reset(s);
        ++at_moment[moment];
    }
    check(still_serving(server), "the server died or stopped serving");
    std::string status = settled_status();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    harness::Reports reports = stop_and_check_reports(server, status, seconds);
    return printf_string("%d resets (%d right after connect, %d after the request, %d after the "
                         "reply), %lld failed reads and replies reported, %d in full, the rest in "
                         "%d summaries, all well-formed; server alive, next request answered",
                         connections, at_moment[0], at_moment[1], at_moment[2], reports.made(),
                         reports.count, reports.summaries);
}

// A peer's storm of resets for STORM_SECONDS, each a failed read, with
// standard error on a file: three reports at once, then a summary a second,
// for as long as the storm lasts; each failed read is written in full or
// told of. Its size is what the machine makes in that time (100 000 and more
// when quiet), and every bound is taken from what it made.
std::string storm() {
    pid_t server = start_server(0, true);
    if (server < 0)
        return "";
    auto began = std::chrono::steady_clock::now();
    auto ends = began + std::chrono::seconds(STORM_SECONDS);
    progress_label = "resets made";
    int made = 0;
    while (std::chrono::steady_clock::now() < ends) {
        // Each attempt the full queue drops is made again at once: after the
        // kernel's second the storm would come in bursts, which hide a
        // summary written too often.
        int s = harness::connect_at_once(10);
        if (s < 0) {
            check(false, std::string("connect: ") + strerror(errno));
            break;
        }
        harness::close_with_reset(s);
        progress = ++made;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::string log = harness::without_emulator_note(harness::slurp(server_log()));
    long lines = std::count(log.begin(), log.end(), '\n');
    // Two lines a report: at most 3 at once, 3 regained in the first 30 s
    // and one each 10 s after, and a summary for each second the storm
    // lasts and the one it began in.
    long most = 2 * (6 + static_cast<long>(seconds / 10) + 1 + static_cast<long>(seconds));
    check(lines <= most, printf_string("%ld lines in the storm's %.1f s, more than %ld: %s", lines,
                                       seconds, most, log.substr(0, 400).c_str()));
    check(still_serving(server), "the server died or stopped serving");
    std::string status = settled_status();
    long long failed = harness::status_count(status, STATUS_FAILED_READS);
    check(failed == made, printf_string("%d resets, %lld failed reads", made, failed));
    harness::Reports reports = stop_and_check_reports(
        server, status,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
        strerror(ECONNRESET));
    return printf_string("%d resets in %.1f s, %lld failed reads: %ld lines of standard error in "
                         "the storm (%.1f a second, at most %ld), %d reports in full and %d "
                         "summaries of %lld held back; server alive, next request answered",
                         made, seconds, failed, lines, static_cast<double>(lines) / seconds, most,
                         reports.count, reports.summaries, reports.held);
}

// Requests of 0 to 64 random bytes, some half-closed: each gets a valid reply.
std::string random_requests() {
    int requests = requests_per_scenario();
    pid_t server = start_server(0);
    if (server < 0)
        return "";
    std::mt19937 random(4243);
    int valid = 0;
    int half_closed = 0;
    for (int i = 0; i < requests; ++i) {
        std::string request(random() % 65, '\0');
        for (char& c : request)
            c = static_cast<char>(random());
        // An empty request is only a request once the client half-closes.
        bool half_close = request.empty() || random() % 3 == 0;
        half_closed += half_close;
        std::string reply = harness::exchange(request, half_close);
        if (harness::is_valid_reply(reply))
            ++valid;
        else if (failures.size() < 5)
            check(false, printf_string("request %d of %zu bytes: reply of %zu bytes", i,
                                       request.size(), reply.size()));
    }
    check(valid == requests, printf_string("%d of %d replies valid", valid, requests));
    check(still_serving(server), "the server died or stopped serving");
    check(count_reports(CLIENT_FAILED) == 0, "the server reported failed exchanges");
    harness::kill_group(server);
    return printf_string("%d requests of 0-64 random bytes (%d half-closed): %d valid replies; "
                         "server alive",
                         requests, half_closed, valid);
}

// The server limited to 64 descriptors, 100 clients holding connections: it
// sheds what it cannot hold without a busy loop, and serves again after.
std::string descriptor_exhaustion() {
    if (harness::emulated())
        return SKIP_MARK + std::string("strace's ptrace follows the emulator's own system calls");
    const int holders = 100;
    pid_t server = start_server(64);
    if (server < 0)
        return "";
    std::vector<int> held = harness::open_connections(server, holders);
    // Saturated, it waits in select: no calls at all but for a busy loop.
    long calls = -1;
    harness::Outcome counted =
        harness::count_system_calls(server, harness::ACCEPT_AND_SELECT_NAMES, 2, work_dir, calls);
    check(counted.ok, counted.why);
    check(calls < 40, printf_string("%ld accepts and selects in 2 s while saturated", calls));
    check(harness::alive(server), "the server died");
    harness::Sorted sorted = harness::sort_and_close(held);
    check(sorted.kept > 0 && sorted.answered == sorted.kept,
          printf_string("%d kept, %d answered", sorted.kept, sorted.answered));
    check(sorted.closed == sorted.silent, "a closed connection got bytes");
    check(sorted.oldest_closed, "a later connection was closed before an earlier one");
    harness::Outcome answered = harness::answered_within(1);
    check(answered.ok, "once the holders left, " + answered.why);
    int episodes = count_reports(ACCEPT_FAILED);
    harness::kill_group(server);
    return printf_string("limit 64, %d holders: the %d latest kept and answered, the %d earliest "
                         "closed; %ld accepts and selects in 2 s while saturated; %d accept "
                         "failure reported; answered within 1 s once the holders left",
                         holders, sorted.answered, sorted.closed, calls, episodes);
}

// 1100 idle connections with a limit of 4096: each connection whose
// descriptor would not fit in the select set takes the place of the one that
// has waited longest, so the earliest are closed and the latest served.
std::string past_fd_setsize() {
    return crowd(4096, "past descriptor 1023");
}

// One host's 1100 idle connections at the usual limit of 1024 descriptors
// must not lock other clients out: 50 fresh clients are answered, each
// newcomer taking the place of the connection that has waited longest.
std::string lockout() {
    return crowd(1024, "at the descriptor limit");
}

// Writes to reset connections never end the server; SIGINT and SIGTERM do,
// by their default action.
std::string signals() {
    pid_t quiet = start_server(0);
    if (quiet < 0)
        return "";
    kill(quiet, SIGINT);
    int status = harness::wait_exit(quiet, 10);
    check(harness::ended_by(status, SIGINT), printf_string("SIGINT: wait status %d", status));

    auto began = std::chrono::steady_clock::now();
    pid_t server = start_server(0, true);
    if (server < 0)
        return "";
    // Stopped while the resets arrive, it meets each of them on its read, and
    // then on the write of the reply it sends all the same, which fails with
    // EPIPE: the write that would raise SIGPIPE.
    int rounds = requests_per_scenario() / 8;
    for (int round = 0; round < rounds; ++round) {
        if (harness::Outcome frozen = harness::freeze(server); !frozen) {
            check(false, frozen.why);
            break;
        }
        for (int i = 0; i < 8; ++i)
            harness::close_with_reset(harness::connect_loopback());
        kill(server, SIGCONT);
        check(still_serving(server), "the server died or stopped serving");
        if (!failures.empty())
            break;
    }
    std::string told = settled_status();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    harness::Reports read_failures =
        stop_and_check_reports(server, told, seconds, strerror(ECONNRESET));
    int resets_met = read_failures.with_reason;
    check(resets_met > 0 && resets_met == read_failures.count,
          printf_string("%d of the %d reports in full a reset", resets_met, read_failures.count));
    return printf_string("%d resets while stopped: %lld failed reads reported, %d in full, each a "
                         "reset (ECONNRESET) that the reply's write then met, the rest in %d "
                         "summaries; server alive; SIGINT and SIGTERM end it by the default action",
                         rounds * 8, read_failures.made(), read_failures.count,
                         read_failures.summaries);
}

// One exchange with both programs under valgrind, judged by its error summary:
// a valgrind'd orologd ended by SIGTERM exits 143 whatever it found. The
// server's filter would meet valgrind's own calls, made in the same process,
// and end it at the first; a filter of the test's own refuses it, as an
// emulator does (prctl's PR_SET_SECCOMP fails), and the server says so and
// serves unfiltered.
std::string valgrind() {
#if defined(__SANITIZE_ADDRESS__)
    return SKIP_MARK + std::string("valgrind does not run sanitized programs");
#else
    if (harness::emulated())
        return SKIP_MARK + std::string("valgrind runs programs of the host's architecture only");
    if (!harness::can_fail_syscalls())
        return SKIP_MARK + std::string("no filter of the test's own can refuse the server's here");
    std::string server_report = work_dir + "/valgrind-orologd.log";
    std::string client_report = work_dir + "/valgrind-orologq.log";
    harness::Spawn how;
    how.argv = {"valgrind", "--log-file=" + server_report, "--leak-check=full",
                "--error-exitcode=99", harness::orologd_path()};
    how.fail_syscalls = {SYS_prctl};
    how.fail_errno = EINVAL;
    how.fail_first_argument = PR_SET_SECCOMP;
    how.stderr_path = server_log();
    pid_t server = harness::spawn(how);
    if (!harness::wait_listening(SERVICE_PORT, 60)) { // under valgrind: slow
        harness::kill_group(server);
        check(false, "orologd under valgrind did not start: " + harness::slurp(server_report));
        return "";
    }
    harness::Spawn client;
    client.argv = {"valgrind", "--log-file=" + client_report, "--leak-check=full",
                   "--error-exitcode=99", harness::orologq_path()};
    client.stdout_path = work_dir + "/orologq.out";
    int status = harness::wait_exit(harness::spawn(client), 60);
    std::string printed = harness::slurp(client.stdout_path);
    check(status == 0, printf_string("orologq under valgrind: wait status %d", status));
    check(printed.size() > 1 &&
              harness::is_valid_reply(printed.substr(0, printed.size() - 1) + '\0'),
          "orologq printed: " + printed);
    kill(server, SIGTERM);
    harness::wait_exit(server, 30);
    std::string refused = std::string(FILTER_REFUSED) + ": " + strerror(EINVAL) + "\n";
    check(harness::slurp(server_log()) == refused,
          "orologd wrote: " + harness::slurp(server_log()));
    const std::string clean = "ERROR SUMMARY: 0 errors";
    std::string server_text = harness::slurp(server_report);
    std::string client_text = harness::slurp(client_report);
    check(server_text.find(clean) != std::string::npos, "orologd: " + server_text);
    check(client_text.find(clean) != std::string::npos, "orologq: " + client_text);
    return "one exchange, orologd (its filter refused) and orologq: " + clean + " for both";
#endif
}

struct Scenario {
    const char* name;
    std::string (*run)();
};

const Scenario SCENARIOS[] = {
    {"idle", idle_connections},
    {"resets", resets},
    {"storm", storm},
    {"random", random_requests},
    {"exhaustion", descriptor_exhaustion},
    {"fd_setsize", past_fd_setsize},
    {"lockout", lockout},
    {"signals", signals},
    {"valgrind", valgrind},
};

// Says how far the scenario got, ends the server it started last, and
// fails: only calls that are safe in a signal handler.
void on_overrun(int) {
    char line[sizeof overrun + 64];
    std::size_t length = strlen(overrun);
    memcpy(line, overrun, length);
    if (progress_label != nullptr) {
        char digits[16];
        std::size_t count = 0;
        for (long n = progress; count == 0 || n > 0; n /= 10)
            digits[count++] = static_cast<char>('0' + n % 10);
        line[length++] = ';';
        line[length++] = ' ';
        while (count > 0)
            line[length++] = digits[--count];
        line[length++] = ' ';
        std::size_t label = std::min(strlen(progress_label), sizeof line - length - 1);
        memcpy(line + length, progress_label, label);
        length += label;
    }
    line[length++] = '\n';
    ssize_t written = write(STDOUT_FILENO, line, length);
    if (last_server > 0) {
        kill(-last_server, SIGKILL);
        kill(last_server, SIGKILL);
    }
    _exit(written > 0 ? 1 : 2);
}

} // namespace

int main(int argc, char** argv) {
    harness::end_all_with_this_program();
    const Scenario* scenario = nullptr;
    for (const Scenario& s : SCENARIOS)
        if (argc == 2 && strcmp(argv[1], s.name) == 0)
            scenario = &s;
    if (scenario == nullptr) {
        fprintf(stderr, "usage: stress_tests SCENARIO, one of:");
        for (const Scenario& s : SCENARIOS)
            fprintf(stderr, " %s", s.name);
        fprintf(stderr, "\n");
        return 2;
    }
    if (harness::Outcome entered = harness::enter_private_network(); !entered) {
        printf("%s: %s\n", scenario->name, entered.why.c_str());
        return harness::running_in_ci() ? 1 : SKIPPED;
    }
    // Room for this side of a thousand and more connections.
    rlimit limit = {8192, 8192};
    setrlimit(RLIMIT_NOFILE, &limit);
    // Every wait has its own deadline; this one, well inside CTest's, is for
    // whatever they miss.
    snprintf(overrun, sizeof overrun, "%s: FAILED: still running after %d s", scenario->name,
             SCENARIO_SECONDS);
    signal(SIGALRM, on_overrun);
    alarm(SCENARIO_SECONDS);

    auto began = std::chrono::steady_clock::now();
    std::string figures;
    try {
        work_dir = harness::scratch_dir();
        figures = scenario->run();
    } catch (const harness::Stuck& stuck) {
        failures.push_back(stuck.what());
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!failures.empty()) {
        printf("%s: FAILED after %.1f s (logs in %s)\n", scenario->name, seconds, work_dir.c_str());
        if (progress_label != nullptr)
            printf("  so far: %d %s\n", static_cast<int>(progress), progress_label);
        for (const std::string& f : failures)
            printf("  %s\n", f.c_str());
        return 1;
    }
    printf("%s: %s (%.1f s)\n", scenario->name, figures.c_str(), seconds);
    std::filesystem::remove_all(work_dir);
    return figures.starts_with(SKIP_MARK) ? SKIPPED : 0;
}
