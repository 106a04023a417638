// orolog-instances, which runs several orologd on one port as a service
// manager's template units would, for bench/run: each instance answers, the
// kernel spreads the connections over all of them, each is pinned where
// --cpus says, and the end of one, or a SIGTERM, ends them all.

#include <sched.h>

#include <algorithm>
#include <filesystem>

#include "fixture.h"
#include "harness/probes.h"

namespace {

using testing_orolog::done;
using testing_orolog::PATIENCE;

// Each case in a network namespace of its own, where the port is the case's.
class Instances : public ::testing::Test {
  protected:
    void SetUp() override {
        ENTER_OR_SKIP(harness::enter_private_network());
        dir_ = harness::scratch_dir();
    }
    void TearDown() override {
        if (launcher_ > 0)
            harness::kill_group(launcher_); // the instances are in its group
        if (!HasFailure())
            std::filesystem::remove_all(dir_);
    }

    // Starts `count` instances of orologd; their pids, once each serves.
    std::vector<pid_t> start(int count, std::vector<std::string> options = {}) {
        harness::Spawn how = {.argv = {harness::instances_path(), std::to_string(count)},
                              .stderr_path = errors()};
        how.argv.insert(how.argv.end(), options.begin(), options.end());
        how.argv.push_back("--");
        how.argv.insert(how.argv.end(), harness::emulator().begin(), harness::emulator().end());
        how.argv.push_back(harness::orologd_path());
        launcher_ = harness::spawn(how);
        std::vector<pid_t> servers;
        // A launcher that ended at once has nothing more to start.
        EXPECT_TRUE(done(harness::eventually(
            [&] {
                servers = harness::descendants(launcher_);
                return servers.size() == static_cast<std::size_t>(count) ||
                       !harness::alive(launcher_);
            },
            PATIENCE, std::to_string(count) + " instances started")))
            << harness::slurp(errors());
        EXPECT_EQ(servers.size(), static_cast<std::size_t>(count)) << harness::slurp(errors());
        for (pid_t server : servers)
            EXPECT_TRUE(done(harness::wait_serving(server, PATIENCE))) << harness::slurp(errors());
        return servers;
    }

    // Waits for the launcher's end: its exit status, -1 when it did not end.
    int exit_status() {
        int status = harness::wait_exit(launcher_, PATIENCE);
        launcher_ = -1;
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string errors() const { return dir_ + "/instances.err"; }

    std::string dir_;
    pid_t launcher_ = -1;
};

// The CPUs a process may run on, as /proc writes them ("3", "0-14").
std::string cpus_of(pid_t pid) {
    std::string status = harness::slurp("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = status.find("Cpus_allowed_list:\t");
    if (at == std::string::npos)
        return "";
    at += strlen("Cpus_allowed_list:\t");
    return status.substr(at, status.find('\n', at) - at);
}

// Three instances, pinned to the CPUs of a list in which one comes twice,
// take connections on the one port between them: 60 idle ones, held until
// the instances have taken all in, reach each (all in fewer than three
// would be a hash's chance of about 1 in 10^10), and each then answers.
TEST_F(Instances, ThreeShareThePort) {
    cpu_set_t ours;
    ASSERT_EQ(sched_getaffinity(0, sizeof ours, &ours), 0) << strerror(errno);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &ours))
            allowed.push_back(cpu);
    ASSERT_FALSE(allowed.empty());
    std::vector<std::string> cpus = {std::to_string(allowed.back()),
                                     std::to_string(allowed.front()),
                                     std::to_string(allowed.back())};
    std::vector<pid_t> servers = start(3, {"--cpus", cpus[0] + "," + cpus[1] + "," + cpus[2]});
    ASSERT_EQ(servers.size(), 3u);
    std::vector<std::string> pinned;
    for (pid_t server : servers)
        pinned.push_back(cpus_of(server));
    std::sort(cpus.begin(), cpus.end());
    std::sort(pinned.begin(), pinned.end());
    EXPECT_EQ(pinned, cpus);

    std::vector<int> before;
    for (pid_t server : servers)
        before.push_back(harness::open_descriptors(server));
    constexpr int CONNECTIONS = 60;
    std::vector<int> clients;
    for (int i = 0; i < CONNECTIONS; ++i) {
        clients.push_back(harness::connect_loopback());
        ASSERT_GE(clients.back(), 0) << strerror(errno);
    }
    // Each connection an instance takes in is a descriptor more.
    std::vector<int> taken(servers.size());
    EXPECT_TRUE(done(harness::eventually(
        [&] {
            int all = 0;
            for (std::size_t k = 0; k < servers.size(); ++k)
                all += taken[k] = harness::open_descriptors(servers[k]) - before[k];
            return all == CONNECTIONS;
        },
        PATIENCE, "every connection taken in")));
    for (std::size_t k = 0; k < servers.size(); ++k)
        EXPECT_GT(taken[k], 0) << "instance " << k << " of " << taken[0] << ", " << taken[1] << ", "
                               << taken[2];
    for (int client : clients) {
        EXPECT_TRUE(testing_orolog::asked_answers(client));
        close(client);
    }
}

// The end of one instance, or a SIGTERM to the launcher, ends every
// instance and then the launcher: with status 1 and the reason when an
// instance failed, 0 when each ended on the SIGTERM passed on to it.
TEST_F(Instances, AnEndEndsThemAll) {
    struct Row {
        const char* name;
        bool kill_an_instance; // else SIGTERM to the launcher
        int status;
        const char* says;
    };
    const Row rows[] = {
        {"an instance killed", true, 1, "ended by signal 9\n"},
        {"SIGTERM to the launcher", false, 0, ""},
    };
    for (const Row& r : rows) {
        std::vector<pid_t> servers = start(2);
        ASSERT_EQ(servers.size(), 2u) << r.name;
        pid_t launcher = launcher_;
        kill(r.kill_an_instance ? servers[0] : launcher, r.kill_an_instance ? SIGKILL : SIGTERM);
        EXPECT_EQ(exit_status(), r.status) << r.name << ": " << harness::slurp(errors());
        for (pid_t server : servers)
            EXPECT_FALSE(harness::alive(server)) << r.name << ": instance " << server;
        std::string said = harness::slurp(errors());
        std::string told = r.kill_an_instance ? "orolog-instances: instance " : "";
        EXPECT_TRUE(said.starts_with(told) && said.ends_with(r.says) &&
                    std::count(said.begin(), said.end(), '\n') == r.kill_an_instance)
            << r.name << ": " << said << " (launcher " << launcher << ")";
    }
}

// A command line it cannot run is refused with status 2, the reason and the
// usage, before any socket or child.
TEST(InstancesUsage, RefusesWhatItCannotRun) {
    const std::vector<std::string> rows[] = {
        {},
        {"0", "--", "true"},
        {"257", "--", "true"},
        {"2x", "--", "true"},
        {"2", "--cpus", "0", "--", "true"},
        {"2", "--cpus", "1-0,3", "--", "true"},
        {"2", "--cpus", "0,,1", "--", "true"},
        {"2", "--port", "0", "--", "true"},
        {"2", "--port", "65536", "--", "true"},
        {"2", "--port"},
        {"2", "true"},
        {"2", "--"},
    };
    std::string dir = harness::scratch_dir();
    for (const auto& args : rows) {
        std::string name = "orolog-instances";
        harness::Spawn how = {.argv = {harness::instances_path()}, .stderr_path = dir + "/err"};
        for (const std::string& a : args) {
            how.argv.push_back(a);
            name += " " + a;
        }
        int status = harness::wait_exit(harness::spawn(how), PATIENCE);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 2)
            << name << ": wait status " << status;
        std::string said = harness::slurp(how.stderr_path);
        EXPECT_TRUE(said.starts_with("orolog-instances: ") &&
                    said.ends_with("\nusage: orolog-instances N [--cpus LIST] [--port P] -- "
                                   "COMMAND...\n"))
            << name << ": " << said;
    }
    std::filesystem::remove_all(dir);
}

} // namespace
