// What the real server gives up before it serves, seen from outside in
// /proc: root, new privileges, and every system call its loop does not
// make.

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>

#include <sstream>

#include "fixture.h"

#include "harness/probes.h"

namespace testing_orolog {
namespace {

class Confined : public ServerTest {};

// The lines of /proc/PID/status that say who the process is and what it
// may do, each field as the kernel writes it.
struct Credentials {
    std::string uid, gid, groups, no_new_privs, seccomp;
};

Credentials credentials_of(pid_t pid) {
    std::istringstream status(harness::slurp("/proc/" + std::to_string(pid) + "/status"));
    Credentials c;
    for (std::string line; std::getline(status, line);) {
        std::size_t colon = line.find(':');
        std::string field = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (field == "Uid")
            c.uid = value;
        else if (field == "Gid")
            c.gid = value;
        else if (field == "Groups")
            c.groups = value;
        else if (field == "NoNewPrivs")
            c.no_new_privs = value;
        else if (field == "Seccomp")
            c.seccomp = value;
    }
    return c;
}

// An id four times, real, effective, saved and for the file system, as
// /proc shows it.
std::string four_times(unsigned id) {
    std::string one = std::to_string(id);
    return one + "\t" + one + "\t" + one + "\t" + one;
}

// The filter's mode in /proc: 2 where the build and the machine install it.
std::string filtered_mode() {
#if defined(__SANITIZE_ADDRESS__)
    return "0"; // the sanitizer build leaves the filter out
#else
    return harness::emulated() ? "0" : "2";
#endif
}

// Whether the process's environment holds LD_PRELOAD, empty or not.
bool preloaded(pid_t pid) {
    // Each entry follows a NUL, the first one too.
    std::string entries = '\0' + harness::slurp("/proc/" + std::to_string(pid) + "/environ");
    return entries.find(std::string("\0LD_PRELOAD=", 12)) != std::string::npos;
}

// How a case starts the server as root.
struct AsRootStart {
    const char* name;
    harness::Spawn how;
    bool faked = false;     // under faketime, its library in LD_PRELOAD
    bool preloaded = false; // LD_PRELOAD is set, whatever it names
};

class AsRoot : public ServerTest, public ::testing::WithParamInterface<AsRootStart> {};

// Started as root, it serves as nobody and nogroup, with no supplementary
// group, no new privileges and the filter; and serves. Only valgrind's
// preload library leaves the filter out: any other, or an empty
// LD_PRELOAD, does not.
TEST_P(AsRoot, ItServesAsNobodyWithNoNewPrivilegesAndItsFilter) {
    const AsRootStart& row = GetParam();
    ASSERT_EQ(geteuid(), 0U) << "the suite runs as root";
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    ASSERT_TRUE(nobody != nullptr && nogroup != nullptr);
    if (row.faked) {
        SKIP_UNDER_EMULATOR(FAKETIME_CANNOT);
        ASSERT_NO_FATAL_FAILURE(start_faked("+0", row.how));
    } else {
        ASSERT_NO_FATAL_FAILURE(start_server(row.how));
    }
    EXPECT_TRUE(a_client_is_answered());
    if (row.preloaded) {
        EXPECT_TRUE(preloaded(server_)) << "LD_PRELOAD did not reach the server";
    }
    Credentials c = credentials_of(server_);
    EXPECT_EQ(c.uid, four_times(nobody->pw_uid));
    EXPECT_EQ(c.gid, four_times(nogroup->gr_gid));
    EXPECT_EQ(c.groups, "");
    EXPECT_EQ(c.no_new_privs, "1");
    EXPECT_EQ(c.seccomp, filtered_mode());
    EXPECT_TRUE(a_client_is_answered());
    EXPECT_EQ(server_errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Confinement, AsRoot,
    ::testing::Values(
        AsRootStart{.name = "Plain"},
        AsRootStart{.name = "UnderFaketime", .faked = true, .preloaded = true},
        AsRootStart{.name = "EmptyPreload", .how = {.env = {"LD_PRELOAD="}}, .preloaded = true}),
    RowName());

struct Stray {
    const char* name;
    bool hand_over; // a socket handed over beside the stray descriptor
};

class StrayDescriptor : public ServerTest, public ::testing::WithParamInterface<Stray> {};

// Started as root with a descriptor its parent left open to a file only
// root may read, it closes it before it gives root up, so that nobody
// cannot read the file through it; a socket handed over is kept, and
// served. What it holds then is its own alone: 0 to 2, the listener, the
// stop signal's descriptor and the reserve.
TEST_P(StrayDescriptor, IsClosedBeforeRootIsGivenUp) {
    ASSERT_EQ(geteuid(), 0U) << "the suite runs as root";
    const std::string secret = dir_ + "/secret";
    int file = open(secret.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0) << strerror(errno);
    harness::Spawn how = {.inherit_fd = file};
    int listener = -1;
    if (GetParam().hand_over) {
        listener = listen_on_service_port();
        ASSERT_GE(listener, 0) << strerror(errno);
        how.hand_over = listener;
    }
    ASSERT_NO_FATAL_FAILURE(start_server(how));
    close(file);
    EXPECT_TRUE(a_client_is_answered());
    const std::string fds = "/proc/" + std::to_string(server_) + "/fd/";
    for (const auto& fd : std::filesystem::directory_iterator(fds)) {
        std::error_code gone; // a connection's may close meanwhile
        EXPECT_NE(std::filesystem::read_symlink(fd.path(), gone), secret) << fd.path();
    }
    // Under an emulator, its own descriptors are in the count too.
    if (!harness::emulated()) {
        EXPECT_EQ(harness::open_descriptors(server_), 6);
    }
    EXPECT_TRUE(a_client_is_answered());
    EXPECT_EQ(server_errors(), "");
    if (listener >= 0)
        close(listener);
}

INSTANTIATE_TEST_SUITE_P(Confinement, StrayDescriptor,
                         ::testing::Values(Stray{"Alone", false},
                                           Stray{"BesideAHandedOverSocket", true}),
                         RowName());

// Started as another user, it stays that user, with its groups; new
// privileges are forbidden and the filter is in place all the same.
TEST_F(Confined, AsAnotherUserItStaysThatUser) {
    const passwd* daemon = getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    std::string gid = std::to_string(daemon->pw_gid);
    // The program may lie where that user cannot reach it (under /root): a
    // copy in the scratch folder is run instead, named as OROLOGD names one.
    std::string copy = dir_ + "/orologd";
    std::error_code failed;
    std::filesystem::copy_file(harness::orologd_path(), copy, failed);
    std::filesystem::permissions(copy, std::filesystem::perms(0755), failed);
    ASSERT_FALSE(failed) << copy << ": " << failed.message();
    struct Named {
        std::string was = getenv("OROLOGD") != nullptr ? getenv("OROLOGD") : "";
        explicit Named(const std::string& program) { setenv("OROLOGD", program.c_str(), 1); }
        ~Named() { setenv("OROLOGD", was.c_str(), 1); } // empty: the build's own
    } named(copy);
    start_server({.user = static_cast<int>(daemon->pw_uid)});
    EXPECT_TRUE(a_client_is_answered());
    Credentials c = credentials_of(server_);
    EXPECT_EQ(c.uid, four_times(daemon->pw_uid));
    EXPECT_EQ(c.gid, four_times(daemon->pw_gid));
    EXPECT_EQ(c.groups, gid);
    EXPECT_EQ(c.no_new_privs, "1");
    EXPECT_EQ(c.seccomp, filtered_mode());
    EXPECT_EQ(server_errors(), "");
}

// Where the filter is refused, as an emulator refuses it, the server says
// so once and serves, unfiltered but with root and new privileges given up.
// Elsewhere strace refuses it: the second prctl, after the one that forbids
// new privileges.
TEST_F(Confined, RefusedFilterIsReportedOnceAndTheServerServes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer build installs no filter to refuse";
#endif
    if (harness::emulated())
        start_server();
    else
        start_traced({}, {"strace", "-o", "/dev/null", "-e", "trace=prctl", "-e",
                          "inject=prctl:error=EINVAL:when=2"});
    EXPECT_TRUE(a_client_is_answered());
    EXPECT_TRUE(a_client_is_answered());
    Credentials c = credentials_of(server_);
    EXPECT_NE(c.uid.find("65534"), std::string::npos) << c.uid;
    EXPECT_EQ(c.no_new_privs, "1");
    EXPECT_EQ(c.seccomp, "0");
    EXPECT_EQ(harness::slurp(server_log()), report(FILTER_REFUSED, EINVAL));
}

// The account files a case binds over /etc.
struct Accounts {
    const char* name;
    const char* passwd;
    const char* group;
    int err; // of the report
    const char* report = PRIVILEGES_FAILED;
    bool port_held = false; // by a socket of the test's own
};

class WithoutItsAccount : public ServerTest, public ::testing::WithParamInterface<Accounts> {};

// With no unprivileged account to take, or one that is root after all, a
// server started as root serves no one: its report, and status 1. Root is
// given up only once the socket is open, so a port held as well is the
// report.
TEST_P(WithoutItsAccount, TheServerStartedAsRootServesNoOne) {
    const Accounts& a = GetParam();
    ENTER_OR_SKIP(enter_private_mounts());
    const std::pair<std::string, std::string> files[] = {{"passwd", a.passwd}, {"group", a.group}};
    for (const auto& [name, text] : files) {
        std::string path = dir_ + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(text.c_str(), f);
        std::fclose(f);
        ASSERT_EQ(mount(path.c_str(), ("/etc/" + name).c_str(), nullptr, MS_BIND, nullptr), 0)
            << name << ": " << strerror(errno);
    }
    int holder = a.port_held ? listen_on_service_port() : -1;
    if (a.port_held) {
        ASSERT_GE(holder, 0) << strerror(errno);
    }
    spawn_server();
    int status = status_of_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_EQ(server_errors(), report(a.report, a.err));
    if (holder >= 0)
        close(holder);
}

INSTANTIATE_TEST_SUITE_P(
    Confinement, WithoutItsAccount,
    ::testing::Values(
        Accounts{"NoNobody", "root:x:0:0::/root:/bin/sh\n", "root:x:0:\nnogroup:x:65534:\n",
                 ENOENT},
        Accounts{"NoNogroup", "nobody:x:65534:65534::/:/bin/sh\n", "root:x:0:\n", ENOENT},
        Accounts{"NobodyIsRoot", "nobody:x:0:65534::/:/bin/sh\n", "nogroup:x:65534:\n", EPERM},
        Accounts{"NogroupIsRoot", "nobody:x:65534:65534::/:/bin/sh\n", "nogroup:x:0:\n", EPERM},
        Accounts{"NoNobodyAndThePortHeld", "root:x:0:0::/root:/bin/sh\n",
                 "root:x:0:\nnogroup:x:65534:\n", EADDRINUSE, BIND_FAILED, true}),
    RowName());

} // namespace
} // namespace testing_orolog
