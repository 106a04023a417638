// What the GoogleTest cases share: the fixture that runs the real orologd in
// a network namespace of the case's own, and assertions built on the
// harness, each of which says what went wrong.
#pragma once

#include <gtest/gtest.h>

// What the end-to-end files use, so that each includes only what it needs
// beyond it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness/base.h"
#include "harness/clients.h"
#include "harness/output.h"
#include "harness/spawn.h"
#include "protocol.h"
#include "server/messages.h"

// Enters a namespace or skips the running case where namespaces are
// refused; under CI=true that is a failure instead.
#define ENTER_OR_SKIP(entering)                                                                    \
    do {                                                                                           \
        harness::Outcome entered_ = (entering);                                                    \
        if (!entered_) {                                                                           \
            if (harness::running_in_ci())                                                          \
                FAIL() << "under CI: " << entered_.why;                                            \
            GTEST_SKIP() << entered_.why;                                                          \
        }                                                                                          \
    } while (0)

// Skips the running case when `how` asks for faults that cannot be injected
// on this architecture.
#define SKIP_UNLESS_INJECTABLE(how)                                                                \
    do {                                                                                           \
        if (!(how).fail_syscalls.empty() && !harness::can_fail_syscalls())                         \
            GTEST_SKIP()                                                                           \
                << (harness::emulated()                                                            \
                        ? "a seccomp filter sees the emulator's system calls, of the host"         \
                        : "no system call numbers for fault injection on this architecture");      \
    } while (0)

// Skips the running case where the programs run in an emulator, which
// `why` says the case cannot reach through: strace's ptrace and
// faketime's preloaded library meet the emulator, not the program in it.
#define SKIP_UNDER_EMULATOR(why)                                                                   \
    do {                                                                                           \
        if (harness::emulated())                                                                   \
            GTEST_SKIP() << "under " << harness::emulator()[0] << ": " << (why);                   \
    } while (0)

namespace testing_orolog {

// Why a case skips under an emulator (SKIP_UNDER_EMULATOR).
constexpr char STRACE_CANNOT[] = "strace's ptrace follows the emulator's own system calls";
constexpr char FAKETIME_CANNOT[] =
    "faketime's preloaded library is the host's, and the clock reads go through the emulator";

using Clock = std::chrono::steady_clock;

constexpr double PATIENCE = 10; // seconds; generous for the sanitizer build

// Where the programs run under the sanitizers, whose run time reads /proc
// and, where it cannot, says so on standard error.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
constexpr char SANITIZERS_NEED_PROC[] =
    "the sanitizers' run time writes its own warnings where it finds no /proc";

using namespace std::chrono_literals;
using harness::ACCEPT_AND_SELECT_NAMES;
using harness::exchange;
using harness::is_valid_reply;
using harness::SELECT_NAMES;

// A row of a table whose cases it names.
template <class Row>
concept Named = requires(const Row& row, std::ostream& os) {
    os << row.name;
};

// Names each case of a table after its row's `name`.
struct RowName {
    template <Named Row> std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return info.param.name;
    }
};

// What GoogleTest prints of such a row, in the case's name for CTest too. It
// stands in the unnamed namespace that the rows of each file are declared
// in, where GoogleTest looks for a PrintTo beside the type.
namespace {
template <Named Row> void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}
} // namespace

// A harness step as an assertion, failing with its reason.
::testing::AssertionResult done(const harness::Outcome& step);

// ": " and the system's description of `err`, as perror follows a message.
std::string reason_of(int err);

// A report as perror writes it.
std::string report(const char* message, int err);

// Sends the request on a connection.
void ask(int connection);

// The connection gives one whole valid reply, then an orderly end, within
// `seconds`.
::testing::AssertionResult answers(int connection, double seconds = PATIENCE);

// The request is sent on the connection, which then answers.
::testing::AssertionResult asked_answers(int connection, double seconds = PATIENCE);

// A new client sends the request and gets a valid reply within `seconds`.
::testing::AssertionResult a_client_is_answered(double seconds = PATIENCE);

// The same from a client on `host`, IPv4 or IPv6.
::testing::AssertionResult answered_on(const char* host, double seconds = PATIENCE);

// The connection ends within `seconds` with nothing sent on it.
::testing::AssertionResult closed_unanswered(int connection, double seconds);

// The local time of day as the server would write it, for any second in
// [from, to], in this process's zone.
bool is_local_time_between(const std::string& text, std::time_t from, std::time_t to);

// Whether a notification holds `line` as a whole line.
bool has_line(const std::string& text, const std::string& line);

struct Notification {
    std::string text;     // empty when none came in time
    Clock::time_point at; // when it came, by the kernel's time stamp
};

// Runs the real programs, each case in a network namespace and a scratch
// folder of its own. The folder is left behind when a case fails, with the
// server's standard error in it.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts orologd, behind `wrapper` if any (strace, faketime); no wait.
    // Its standard error goes to server_log() unless `how` says otherwise.
    // Returns what it started it with.
    harness::Spawn spawn_server(harness::Spawn how = {}, std::vector<std::string> wrapper = {});
    // The same, then waits until it listens and, when it runs unwrapped and
    // no call of its is made to fail, until it first sleeps in select, its
    // start-up done.
    void start_server(harness::Spawn how = {}, std::vector<std::string> wrapper = {});
    void wait_serving();
    // start_server under a tracer; server_ is then orologd itself, and has
    // started up.
    void start_traced(harness::Spawn how, std::vector<std::string> tracer);
    // start_traced under faketime -f `clock`, with a /dev/shm of its own for
    // what faketime leaves there when killed. A socket handed over reaches
    // the server as it would without faketime.
    void start_faked(const std::string& clock, harness::Spawn how = {});
    // Waits for the server's end: its wait status, -1 when it did not end.
    int status_of_end(double seconds = PATIENCE);

    struct Run {
        int status; // exit status, -1 when it did not end in time
        std::string out;
        std::string err;
    };
    // Runs orologq to its end, as `how` says but for its program and files;
    // its output goes to `out` (a file of the case's own when empty).
    Run run_client(harness::Spawn how = {}, std::string out = "");

    ::testing::AssertionResult freeze() { return done(harness::freeze(server_)); }
    ::testing::AssertionResult limit_descriptors(long soft) {
        return done(harness::limit_descriptors(server_, soft));
    }

    std::string server_log() const { return dir_ + "/orologd.err"; }
    std::string server_errors() const {
        return harness::without_emulator_note(harness::slurp(server_log()));
    }

    // A socket of the case's own on the service port, listening on
    // 127.0.0.1 unless told; -1 where the kernel has no socket of that
    // family or protocol.
    int listen_on_service_port(const harness::Bound& bound = {});

    // Moves the test process into a mount namespace of its own for this case
    // alone: the next case is back in the one it started in.
    harness::Outcome enter_private_mounts();

    // How many system calls of `names` the server makes over `seconds`.
    long server_calls(const std::string& names, double seconds);

    // The socket the server is told to notify, for NOTIFY_SOCKET: a path in
    // the scratch folder, or the name given: an abstract one ("@name"), or a
    // path.
    std::string listen_for_notifications(const std::string& abstract = "");
    // The next notification within `seconds`.
    Notification next(double seconds = PATIENCE);
    // Notifications until one holds `line` as a whole line, or none comes
    // within `seconds`; the last one is that one.
    std::vector<Notification> until(const std::string& line, double seconds = PATIENCE);

    // How a case starts the server: spawn_server, start_server, start_traced
    // or start_faked, with what it takes beside the Spawn.
    using Starter = std::function<void(harness::Spawn)>;
    // Starts orologd as a service manager would, the case standing in for
    // it: NOTIFY_SOCKET in `how` names a socket listened on (`manager`, as
    // listen_for_notifications takes it), `start` starts the server
    // (spawn_server where none is given: READY=1 is the wait), and its first
    // notification is READY=1.
    void start_managed(harness::Spawn how = {}, const Starter& start = {},
                       const std::string& manager = "");

    std::string dir_;
    pid_t server_ = -1;
    pid_t tracer_ = -1; // what server_ runs under, when it is traced
    int notify_ = -1;

  private:
    // What the case may change in the test process, put back after it.
    std::optional<std::string> tz_;
    int mounts_ = -1; // the mount namespace it started in, once it left it
};

bool ends_with_line(const std::vector<Notification>& seen, const std::string& line);

// What the server has done since it started, as its status line counts it.
struct Counted {
    int answered = 0;
    int shed = 0;
    int refused = 0;
    int failed_reads = 0;
    int failed_replies = 0;
    int timeless = 0;
    int dropped = 0;
};

// The status datagram a server that did `c` sends.
std::string status_line(const Counted& c);

} // namespace testing_orolog
