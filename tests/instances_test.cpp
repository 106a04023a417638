// orolog-instances, which runs several orologd on one port as a service
// manager's template units would, for bench/run: each instance answers, the
// kernel spreads the connections over all of them, each is pinned where
// --cpus says, and the end of one, or a SIGTERM, ends them all.

#include <sched.h>

#include <algorithm>
#include <filesystem>

#include "address.h"
#include "fixture.h"
#include "harness/output.h"
#include "harness/probes.h"

namespace {

using testing_orolog::done;
using testing_orolog::PATIENCE;

// The system calls behind dup2() on the build's target: arm64 has only dup3.
const std::vector<int> DUP2_CALLS = {
#ifdef SYS_dup2
    SYS_dup2,
#endif
    SYS_dup3};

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
    // What the launcher and its instances wrote, without each orologd's
    // note, in an emulator, of the filter it could not install.
    std::string said() const {
        std::string text = harness::slurp(errors());
        for (std::string shorter; (shorter = harness::without_emulator_note(text)) != text;)
            text = shorter;
        return text;
    }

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

// The end of one instance, or a SIGTERM or SIGINT to the launcher, ends
// every instance and then the launcher: with status 1 and the reason when
// an instance failed, 0 when each ended on the signal passed on to it.
TEST_F(Instances, AnEndEndsThemAll) {
    struct Row {
        const char* name;
        bool kill_an_instance; // else `signal` to the launcher
        int status;
        const char* says;
        int signal = SIGTERM;
    };
    const Row rows[] = {
        {"an instance killed", true, 1, "ended by signal 9\n"},
        {"SIGTERM to the launcher", false, 0, ""},
        {"SIGINT to the launcher", false, 0, "", SIGINT},
    };
    // A process beside them, which the launcher's signals must not reach.
    pid_t bystander = harness::spawn({.argv = {"sleep", "60"}});
    for (const Row& r : rows) {
        std::vector<pid_t> servers = start(2);
        ASSERT_EQ(servers.size(), 2u) << r.name;
        // Without --cpus, each may run where the launcher may.
        for (pid_t server : servers)
            EXPECT_EQ(cpus_of(server), cpus_of(getpid())) << r.name;
        pid_t launcher = launcher_;
        kill(r.kill_an_instance ? servers[0] : launcher, r.kill_an_instance ? SIGKILL : r.signal);
        EXPECT_EQ(exit_status(), r.status) << r.name << ": " << harness::slurp(errors());
        for (pid_t server : servers)
            EXPECT_FALSE(harness::alive(server)) << r.name << ": instance " << server;
        // The instance killed, numbered as it was started: in this PID
        // namespace of the test's own, pids go up.
        std::string told;
        if (r.kill_an_instance) {
            std::size_t number = 1 + (servers[0] > servers[1]);
            told = "orolog-instances: instance " + std::to_string(number) + " (pid " +
                   std::to_string(servers[0]) + ") " + r.says;
        }
        EXPECT_EQ(said(), told) << r.name << " (launcher " << launcher << ")";
        EXPECT_TRUE(harness::alive(bystander)) << r.name << ": a process beside them ended";
    }
    harness::kill_group(bystander);
}

// A command line it cannot run is refused with status 2, the reason with
// what it could not take, and the usage, before any socket or child.
TEST(InstancesUsage, RefusesWhatItCannotRun) {
    struct Row {
        std::vector<std::string> args;
        const char* says; // the first line
    };
    const Row rows[] = {
        {{}, "no N"},
        {{"0", "--", "true"}, "N must be a whole number from 1 to 256: 0"},
        {{"257", "--", "true"}, "N must be a whole number from 1 to 256: 257"},
        {{"2x", "--", "true"}, "N must be a whole number from 1 to 256: 2x"},
        {{"1a", "--", "true"}, "N must be a whole number from 1 to 256: 1a"},
        {{"x", "--", "true"}, "N must be a whole number from 1 to 256: x"},
        {{"+2", "--", "true"}, "N must be a whole number from 1 to 256: +2"},
        {{" 2", "--", "true"}, "N must be a whole number from 1 to 256:  2"},
        {{"2", "--cpus", "0", "--", "true"}, "--cpus needs a CPU for each instance, as 0,2-4: 0"},
        {{"2", "--cpus", "1-0,3", "--", "true"},
         "--cpus needs a CPU for each instance, as 0,2-4: 1-0,3"},
        {{"2", "--cpus", "0,,1", "--", "true"},
         "--cpus needs a CPU for each instance, as 0,2-4: 0,,1"},
        {{"2", "--cpus", "0-x", "--", "true"},
         "--cpus needs a CPU for each instance, as 0,2-4: 0-x"},
        {{"2", "--cpus", "0-1a", "--", "true"},
         "--cpus needs a CPU for each instance, as 0,2-4: 0-1a"},
        {{"2", "--cpus", "0-,1", "--", "true"},
         "--cpus needs a CPU for each instance, as 0,2-4: 0-,1"},
        {{"2", "--cpus", "0-1024", "--", "true"},
         "--cpus needs a CPU for each instance, as 0,2-4: 0-1024"},
        {{"2", "--cpus", "1024,0", "--", "true"},
         "--cpus needs a CPU for each instance, as 0,2-4: 1024,0"},
        {{"2", "--port", "0", "--", "true"}, "--port must be from 1 to 65535: 0"},
        {{"2", "--port", "65536", "--", "true"}, "--port must be from 1 to 65535: 65536"},
        {{"2", "--port", "x", "--", "true"}, "--port must be from 1 to 65535: x"},
        {{"2", "--port"}, "no value for --port"},
        {{"2", "--cpus"}, "no value for --cpus"},
        {{"2", "--nice", "1", "--", "true"}, "unknown option --nice"},
        {{"2", "true"}, "unknown option true"},
        {{"2"}, "no command after --"},
        {{"2", "--"}, "no command after --"},
    };
    std::string dir = harness::scratch_dir();
    for (const Row& r : rows) {
        std::string name = "orolog-instances";
        harness::Spawn how = {.argv = {harness::instances_path()}, .stderr_path = dir + "/err"};
        for (const std::string& a : r.args) {
            how.argv.push_back(a);
            name += " " + a;
        }
        int status = harness::wait_exit(harness::spawn(how), PATIENCE);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 2)
            << name << ": wait status " << status;
        EXPECT_EQ(harness::slurp(how.stderr_path),
                  "orolog-instances: " + std::string(r.says) +
                      "\nusage: orolog-instances N [--cpus LIST] [--port P] -- COMMAND...\n")
            << name;
    }
    std::filesystem::remove_all(dir);
}

// Each child is handed its own socket alone, as a service manager hands one
// over, whatever the launcher was handed itself: descriptor 3 a socket
// listening on --port, no other socket, LISTEN_FDS=1 and LISTEN_PID its
// own pid, no signal blocked, and, without --cpus, the CPUs the launcher
// may run on. Each child checks itself and, when all holds, says so with a
// file of its own and waits for the stop: the first to end would stop the
// others before they are done.
TEST_F(Instances, EachChildHasItsOwnSocketAlone) {
    std::string ours = cpus_of(getpid());
    ASSERT_FALSE(ours.empty());
    // The mask is read by the shell itself, first: a grep would read it
    // while the shell waits for it with its signals blocked. Port 4250 is
    // 109A in /proc/net/tcp.
    const char* check = R"sh(fails() { echo "instance $$: $1" >&2; exit 1; }
        while IFS= read -r line; do
            case $line in SigBlk:*) blocked=${line#SigBlk:} ;; esac
        done </proc/$$/status
        case $blocked in *[![:space:]0]*) fails "SigBlk:$blocked" ;; esac
        test "$LISTEN_FDS" = 1 || fails "LISTEN_FDS=$LISTEN_FDS"
        test "$LISTEN_PID" = $$ || fails "LISTEN_PID=$LISTEN_PID"
        readlink /proc/$$/fd/3 | grep -q '^socket:' || fails "no socket as descriptor 3"
        ! test -e /proc/$$/fd/4 || fails "descriptor 4 is $(readlink /proc/$$/fd/4)"
        ! test -e /proc/$$/fd/5 || fails "descriptor 5 is $(readlink /proc/$$/fd/5)"
        grep -q ': 00000000:109A 00000000:0000 0A ' /proc/net/tcp || fails "nothing listens on 4250"
        grep -qx "Cpus_allowed_list:	$OURS" /proc/$$/status ||
            fails "$(grep ^Cpus_allowed_list /proc/$$/status)"
        : >"$DIR/held.$$" && exec sleep 60)sh";
    harness::Spawn how = {
        .argv = {harness::instances_path(), "3", "--port", "4250", "--", "sh", "-c", check},
        .env = {"LISTEN_FDS=2", "LISTEN_PID=1", "OURS=" + ours, "DIR=" + dir_},
        .stderr_path = errors()};
    launcher_ = harness::spawn(how);
    int held = 0;
    EXPECT_TRUE(done(harness::eventually(
        [&] {
            held = 0;
            for (const auto& entry : std::filesystem::directory_iterator(dir_))
                held += entry.path().filename().string().starts_with("held.");
            return held == 3 || !harness::alive(launcher_);
        },
        PATIENCE, "each child's checks")));
    EXPECT_EQ(held, 3) << harness::slurp(errors());
    kill(launcher_, SIGTERM);
    EXPECT_EQ(exit_status(), 0) << harness::slurp(errors());
    EXPECT_EQ(harness::slurp(errors()), "");
}

// It ends as its children do: 0 when each exited 0, else 1 with each
// instance's end told, numbered from 1; 1 too, with the reason, when it
// cannot listen or a child cannot be made an instance. 256 instances, the
// lowest and the highest port, and a start without standard input are
// taken.
TEST_F(Instances, EndsAsItsChildrenDo) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> says; // each in what it wrote, and nothing for none
        std::vector<int> fail_syscalls = {};
        std::vector<int> closed = {}; // standard descriptors it starts without
    };
    const Row rows[] = {
        {"256 instances", {"256", "--", "true"}, 0, {}},
        // Its first socket is then descriptor 0, a socket all the same.
        {"no standard input", {"1", "--", "true"}, 0, {}, {}, {0}},
        {"port 65535", {"1", "--port", "65535", "--", "true"}, 0, {}},
        {"port 1", {"1", "--port", "1", "--", "true"}, 0, {}},
        {"CPUs as a range", {"2", "--cpus", "0-1", "--", "true"}, 0, {}},
        {"failing",
         {"1", "--", "false"},
         1,
         {"orolog-instances: instance 1 (pid ", ") exited with status 1\n"}},
        {"no such command",
         {"1", "--", "/nonexistent/command"},
         1,
         {"orolog-instances: /nonexistent/command: No such file or directory\n"
          "orolog-instances: instance 1 (pid ",
          ") exited with status 127\n"}},
        {"a CPU it may not have",
         {"1", "--cpus", "1023", "--", "true"},
         1,
         {"orolog-instances: CPU 1023: Invalid argument\norolog-instances: instance 1 (pid ",
          ") exited with status 127\n"}},
        {"its port taken",
         {"1", "--port", "4251", "--", "true"},
         1,
         {"orolog-instances: listening on port 4251: Address already in use\n"}},
        {"no socket",
         {"1", "--", "true"},
         1,
         {"orolog-instances: listening on port 4243: Too many open files\n"},
         {SYS_socket}},
        // The one whose socket is descriptor 3 already waits to be stopped.
        {"descriptor 3 refused",
         {"2", "--", "sleep", "10"},
         1,
         {"orolog-instances: descriptor 3: Too many open files\n", "exited with status 127\n"},
         DUP2_CALLS},
    };
    // Port 4251 held, without SO_REUSEPORT.
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = service_address(htonl(INADDR_LOOPBACK));
    address.sin_port = htons(4251);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << strerror(errno);
    ASSERT_EQ(listen(held, 1), 0) << strerror(errno);
    for (const Row& r : rows) {
        harness::Spawn how = {.argv = {harness::instances_path()}, .stderr_path = errors()};
        how.argv.insert(how.argv.end(), r.args.begin(), r.args.end());
        how.closed = r.closed;
        if (!r.fail_syscalls.empty()) {
            how.fail_syscalls = r.fail_syscalls;
            how.fail_errno = EMFILE;
            if (!harness::can_fail_syscalls())
                continue;
        }
        launcher_ = harness::spawn(how);
        EXPECT_EQ(exit_status(), r.status) << r.name << ": " << harness::slurp(errors());
        std::string said = harness::slurp(errors());
        if (r.says.empty()) {
            EXPECT_EQ(said, "") << r.name;
        }
        for (const std::string& part : r.says)
            EXPECT_NE(said.find(part), std::string::npos)
                << r.name << ": want " << part << "\nin " << said;
    }
    close(held);
}
} // namespace
