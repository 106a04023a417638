// A test program ends everything it started, however it ends: killed by
// SIGKILL too, as CTest kills one on its time-out, and though the server it
// started gave root up, which takes the parent-death signal away.

#include <algorithm>

#include "fixture.h"
#include "harness/probes.h"

namespace testing_orolog {
namespace {

// Whether `pid` runs the program at `path`, as its command line names it
// (after the emulator's words, where there is one).
bool runs(pid_t pid, const std::string& path) {
    std::string words = harness::slurp("/proc/" + std::to_string(pid) + "/cmdline");
    return words.find(path + '\0') != std::string::npos;
}

class Ending : public ServerTest {};

TEST_F(Ending, AKilledTestProgramLeavesNoProcessItStarted) {
    pid_t program = harness::spawn(
        {.argv = {harness::stress_path(), "storm"}, .stdout_path = dir_ + "/stress.out"});
    pid_t server = -1;
    ASSERT_TRUE(done(harness::eventually(
        [&] {
            for (pid_t pid : harness::descendants(program))
                if (runs(pid, harness::orologd_path()))
                    server = pid;
            return server > 0;
        },
        PATIENCE, "no orologd below the test program")))
        << harness::slurp(dir_ + "/stress.out");
    ASSERT_TRUE(done(harness::wait_serving(server, PATIENCE)));
    std::vector<pid_t> started = harness::descendants(program);
    kill(program, SIGKILL);
    EXPECT_TRUE(harness::ended_by(harness::wait_exit(program, PATIENCE), SIGKILL));
    harness::Outcome ended = harness::eventually(
        [&] { return std::none_of(started.begin(), started.end(), harness::alive); }, PATIENCE,
        "processes the killed program started still run");
    EXPECT_TRUE(done(ended)) << "server " << server;
    // Whatever is left ends here, and is reaped: it was this process's own.
    for (pid_t pid : started) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, WNOHANG);
    }
}

} // namespace
} // namespace testing_orolog
