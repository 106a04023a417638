/*
 * Turns harness steps into GoogleTest assertions and runs a server process for one case at a time.
 * Free functions check replies, closed connections and notification text; the fixture's methods
 * start the server plainly, under a tracer or as a service manager would, and then watch it. They
 * share the process ids, the notification socket and the scratch folder, which SetUp creates and
 * TearDown releases. Starting comes first, since waiting, counting calls and reading the exit
 * status all work on the process id it records.
 */
#include "fixture.h"

#include "harness/notify.h"
#include "harness/probes.h"
#include "server/status.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

namespace testing_orolog {

::testing::AssertionResult done(const harness::Outcome& step) {
    if (step)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << step.why;
}

std::string reason_of(int err) {
    return std::string(": ") + strerror(err) + "\n";
}

std::string report(const char* message, int err) {
    return message + reason_of(err);
}

void ask(int connection) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE, which
    // would kill the test process. The result is not checked here: a request that was not sent
    // shows up when the caller looks at the reply.
    send(connection, REQUEST_COMMAND, sizeof REQUEST_COMMAND, MSG_NOSIGNAL);
}

::testing::AssertionResult answers(int connection, double seconds) {
    harness::Received received = harness::receive_to_end(connection, seconds);
    if (harness::is_valid_reply(received.data) && received.ended && !received.reset)
        return ::testing::AssertionSuccess();
    std::string got;
    // Zero bytes are spelled out as \0 so that they stay visible in the failure message.
    for (char c : received.data)
        got += c == '\0' ? std::string("\\0") : std::string(1, c);
    ::testing::AssertionResult failed = ::testing::AssertionFailure() << "got \"" << got << "\"";
    if (!received.ended)
        failed << ", still open after " << seconds << " s";
    if (received.reset)
        failed << ", then a reset";
    return failed;
}

::testing::AssertionResult asked_answers(int connection, double seconds) {
    ask(connection);
    return answers(connection, seconds);
}

::testing::AssertionResult a_client_is_answered(double seconds) {
    return done(harness::answered_within(seconds));
}

::testing::AssertionResult answered_on(const char* host, double seconds) {
    int s = harness::connect_to(host);
    if (s < 0)
        return ::testing::AssertionFailure() << host << ": " << strerror(errno);
    ::testing::AssertionResult answered = asked_answers(s, seconds);
    close(s);
    return answered << " (on " << host << ")";
}

::testing::AssertionResult closed_unanswered(int connection, double seconds) {
    harness::Received received = harness::receive_to_end(connection, seconds);
    // A reset counts as an end too, so a connection reset before any data arrived passes.
    if (received.ended && received.data.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << (received.ended ? "got " + std::to_string(received.data.size()) + " bytes"
                              : "still open after " + std::to_string(seconds) + " s");
}

bool is_local_time_between(const std::string& text, std::time_t from, std::time_t to) {
    // Both ends are included: from 100 to 102 tries three seconds, and a range with `from` after
    // `to` matches nothing. Converting each second on its own keeps the result right across a
    // change of the zone's offset.
    for (std::time_t t = from; t <= to; ++t) {
        std::tm local;
        localtime_r(&t, &local);
        char expected[REPLY_CAPACITY];
        snprintf(expected, sizeof expected, REPLY_FORMAT, local.tm_hour, local.tm_min,
                 local.tm_sec);
        if (text == expected)
            return true;
    }
    return false;
}

bool has_line(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    // getline drops the newline, so in "READY=1\nSTATUS=x" the line "READY=1" matches but "READY"
    // does not.
    for (std::string l; std::getline(lines, l);)
        if (l == line)
            return true;
    return false;
}

bool ends_with_line(const std::vector<Notification>& seen, const std::string& line) {
    // Looking at the last one is enough for what until() returns, as it stops at the first match.
    // This tells a match from a wait that ran out.
    return !seen.empty() && has_line(seen.back().text, line);
}

std::string status_line(const Counted& c) {
    // In the line's order, which server/status.h's is.
    const std::pair<const char*, int> counts[] = {
        {STATUS_ANSWERED, c.answered},
        {STATUS_SHED, c.shed},
        {STATUS_REFUSED, c.refused},
        {STATUS_FAILED_READS, c.failed_reads},
        {STATUS_FAILED_REPLIES, c.failed_replies},
        {STATUS_TIMELESS, c.timeless},
        {STATUS_DROPPED, c.dropped},
    };
    std::string line = "STATUS=";
    const char* separator = "";
    for (const auto& [label, count] : counts) {
        // The separator is empty for the first count and ", " after it, so neither end of the line
        // has a stray comma. With 2 answered, the first piece is that label followed by ": 2".
        line += separator + std::string(label) + ": " + std::to_string(count);
        separator = ", ";
    }
    return line;
}

void ServerTest::SetUp() {
    // Saved before anything can skip the case: GoogleTest runs TearDown after a skip in SetUp as
    // well, and with nothing saved it would remove TZ from the environment for the cases that
    // follow.
    if (const char* tz = getenv("TZ"))
        tz_ = tz;
    ENTER_OR_SKIP(harness::enter_private_network());
    dir_ = harness::scratch_dir();
}

void ServerTest::TearDown() {
    // A traced server was started by its tracer, and spawn made only the tracer the leader of a
    // group, so the group to kill is the tracer's.
    if (tracer_ > 0)
        harness::kill_group(tracer_);
    else if (server_ > 0)
        harness::kill_group(server_);
    if (notify_ >= 0)
        close(notify_);
    if (!dir_.empty() && !HasFailure())
        std::filesystem::remove_all(dir_);
    if (mounts_ >= 0) {
        EXPECT_EQ(setns(mounts_, CLONE_NEWNS), 0) << "back to the mounts: " << strerror(errno);
        close(mounts_);
    }
    if (tz_)
        setenv("TZ", tz_->c_str(), 1);
    else
        unsetenv("TZ");
    // The C library keeps the zone it last read, so it has to be told that TZ was put back.
    tzset();
}

harness::Outcome ServerTest::enter_private_mounts() {
    // Opened before the move, because afterwards this path names the new namespace. The descriptor
    // keeps the old one reachable until TearDown returns to it.
    mounts_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (mounts_ < 0)
        return {false, std::string("/proc/self/ns/mnt: ") + strerror(errno)};
    return harness::enter_private_mounts();
}

harness::Spawn ServerTest::spawn_server(harness::Spawn how, std::vector<std::string> wrapper) {
    wrapper.push_back(harness::orologd_path());
    how.argv = wrapper;
    // "/dev/null" is Spawn's default, so it is taken to mean that the caller chose no file.
    if (how.stderr_path == "/dev/null")
        how.stderr_path = server_log();
    server_ = harness::spawn(how);
    return how;
}

void ServerTest::start_server(harness::Spawn how, std::vector<std::string> wrapper) {
    harness::Spawn spawned = spawn_server(how, wrapper);
    ASSERT_TRUE(done(harness::wait_started(server_, spawned, PATIENCE)));
}

void ServerTest::wait_serving() {
    harness::Outcome serving = harness::wait_serving(server_, PATIENCE);
    ASSERT_TRUE(serving) << serving.why << "; orologd's standard error:\n" << server_errors();
}

void ServerTest::start_traced(harness::Spawn how, std::vector<std::string> tracer) {
    start_server(how, tracer);
    // start_server left the tracer's pid in server_. It moves to tracer_ before server_ is looked
    // up again, so that TearDown can still kill the group when no child is found.
    tracer_ = server_;
    server_ = harness::traced_child(tracer_);
    ASSERT_GT(server_, 0) << "no orologd under " << tracer[0];
    ASSERT_NO_FATAL_FAILURE(wait_serving());
}

void ServerTest::start_faked(const std::string& clock, harness::Spawn how) {
    how.env.push_back(harness::asan_options("verify_asan_link_order=0"));
    how.private_shm = true;
    std::vector<std::string> faketime = {"faketime", "-f", clock};
    // faketime runs the server as its child, which LISTEN_PID must name: a
    // shell between them names itself and becomes the server.
    if (how.hand_over >= 0)
        faketime.insert(faketime.end(), {"sh", "-c", "export LISTEN_PID=$$; exec \"$0\""});
    // spawn_server appends the server's path to this list, so with the shell in between it arrives
    // as $0. exec keeps the shell's pid, which is why the exported LISTEN_PID still names the
    // server.
    start_traced(how, faketime);
}

int ServerTest::status_of_end(double seconds) {
    int status = harness::wait_exit(server_, seconds);
    // The pid is forgotten once waited for, so TearDown does not signal a number the system may
    // have given to another process.
    server_ = -1;
    return status;
}

ServerTest::Run ServerTest::run_client(harness::Spawn how, std::string out) {
    how.argv = {harness::orologq_path()};
    how.stdout_path = out.empty() ? dir_ + "/orologq.out" : out;
    how.stderr_path = dir_ + "/orologq.err";
    int status = harness::wait_exit(harness::spawn(how), PATIENCE);
    // -1 is ruled out first because it is not a wait status to decode. A client ended by a signal
    // gives -1 as well, the same as one that ran out of time.
    int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return {code, harness::slurp(dir_ + "/orologq.out"), harness::slurp(dir_ + "/orologq.err")};
}

int ServerTest::listen_on_service_port(const harness::Bound& bound) {
    int s = harness::service_socket(bound);
    // A kernel without the family or protocol does not fail the case, so the caller has to check
    // for -1 before using the socket.
    EXPECT_TRUE(s >= 0 || errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT) << strerror(errno);
    return s;
}

long ServerTest::server_calls(const std::string& names, double seconds) {
    long calls = -1;
    EXPECT_TRUE(done(harness::count_system_calls(server_, names, seconds, dir_, calls)));
    return calls;
}

std::string ServerTest::listen_for_notifications(const std::string& abstract) {
    std::string name = abstract.empty() ? dir_ + "/notify" : abstract;
    notify_ = harness::notification_socket(name);
    // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros return without a value and this
    // function returns a string.
    EXPECT_GE(notify_, 0) << name << ": " << strerror(errno);
    return name;
}

void ServerTest::start_managed(harness::Spawn how, const Starter& start,
                               const std::string& manager) {
    // The socket is bound before the server starts, so even its earliest notification has
    // somewhere to arrive.
    how.env.push_back("NOTIFY_SOCKET=" + listen_for_notifications(manager));
    if (start) {
        ASSERT_NO_FATAL_FAILURE(start(how));
    } else {
        spawn_server(how);
    }
    // This takes READY=1 off the socket, so a later next() or until() sees only what came after
    // it. The whole text must match, not just one line of it.
    ASSERT_EQ(next().text, "READY=1");
}

Notification ServerTest::next(double seconds) {
    double age = 0;
    std::string text = harness::next_notification(notify_, seconds, &age);
    // The age is taken off the present time: a notification read now but 0.2 s old is dated 0.2 s
    // ago, however late the test came to read it.
    return {text, Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(age))};
}

std::vector<Notification> ServerTest::until(const std::string& line, double seconds) {
    std::vector<Notification> seen;
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // One deadline covers the whole wait: of 10 s, a notification after 4 s leaves 6 for the
        // rest. Once it has passed, next() is given 0 rather than a negative time.
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        Notification n = next(left > 0 ? left : 0);
        // Time ran out, so the list holds what came without the wanted line, and may be empty.
        if (n.text.empty())
            return seen;
        seen.push_back(n);
        if (has_line(n.text, line))
            return seen;
    }
}

} // namespace testing_orolog
