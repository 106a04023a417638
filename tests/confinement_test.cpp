// What the real server gives up before it serves, seen from outside in
// /proc: root, new privileges, and every system call its loop does not
// make.

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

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
// group, no new privileges and the filter; and serves. A library
// preloaded, or an empty LD_PRELOAD, leaves the filter in.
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

// A valid zone file of +05:30 (IST) larger than 2 MiB, the size from which
// malloc asks for huge pages where glibc.malloc.hugetlb=1: its 64-bit part
// holds 250000 transitions, all in 1970, each to the zone's one type.
bool write_large_zone(const std::string& path) {
    constexpr std::uint32_t TRANSITIONS = 250000;
    std::string file;
    auto put32 = [&file](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            file += static_cast<char>((v >> shift) & 0xff);
    };
    // A header of the counts: isut, isstd, leap, time, type, char.
    auto header = [&](std::uint32_t times) {
        file += std::string("TZif2") + std::string(15, '\0');
        for (std::uint32_t count : {0U, 0U, 0U, times, 1U, 4U})
            put32(count);
    };
    auto type_and_name = [&] {
        put32(19800);                   // +05:30
        file += std::string("\0\0", 2); // standard time, its name at 0
        file += std::string("IST\0", 4);
    };
    header(0); // the 32-bit part, which a reader of the 64-bit one skips
    type_and_name();
    header(TRANSITIONS);
    for (std::uint32_t i = 0; i < TRANSITIONS; ++i) {
        put32(0);
        put32(1000000 + i * 60);
    }
    file += std::string(TRANSITIONS, '\0');
    type_and_name();
    file += "\nIST-5:30\n";
    std::ofstream out(path, std::ios::binary);
    out << file;
    return static_cast<bool>(out.flush());
}

// Zones that the C library meets only once the filter is in place, as
// an admin can give them: with GLIBC_TUNABLES=glibc.malloc.hugetlb=1 a zone
// over 2 MiB has huge pages asked for it (madvise) at each reading.
struct ZoneMet {
    const char* name;
    int zones; // bound over /etc/localtime in turn, each asked of once
    int named; // reports that name the call
    int held;  // held back, as the summaries count them
};
class WithTheZone : public ServerTest, public ::testing::WithParamInterface<ZoneMet> {};

// The reports of a log, message and reason: the summaries' held counts
// added up in `held`, the others' reasons kept.
std::vector<std::string> reasons_of(const std::string& log, const char* message, int& held) {
    std::istringstream lines(log);
    std::vector<std::string> reasons;
    std::string summary = std::string(": ") + HELD_BACK;
    std::string before_count = summary.substr(0, summary.find("%llu"));
    std::string first = std::string(message, strlen(message) - 1);
    held = 0;
    for (std::string line, reason; std::getline(lines, line) && std::getline(lines, reason);) {
        if (line != first || !reason.starts_with(": ")) {
            reasons.push_back(line + "\n" + reason);
            continue;
        }
        if (reason.starts_with(before_count))
            held += std::stoi(reason.substr(before_count.size()));
        else
            reasons.push_back(reason.substr(2));
    }
    return reasons;
}

// A call off the list, which the C library makes as it reads such a zone,
// fails; the server goes on serving in that zone, a connection it held is
// answered, and the call is named in its reports, within their budget.
// Each zone is a file of its own, so that each is read anew; they are bound
// over /etc/localtime in a mount namespace of the test's own.
TEST_P(WithTheZone, ACallTheFilterRefusesFailsAndTheServerServesOn) {
    const ZoneMet& row = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer build installs no filter to refuse a call";
#endif
    if (harness::emulated())
        GTEST_SKIP() << "the emulator refuses the filter";
    ENTER_OR_SKIP(enter_private_mounts());
    ASSERT_EQ(
        mount("/usr/share/zoneinfo/Asia/Kathmandu", "/etc/localtime", nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    unsetenv("TZ");
    // A threshold set keeps every large block mapped apart, and its huge
    // pages asked for each time, where malloc would move it up past the
    // first block freed.
    start_server(
        {.env = {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=1048576"}});
    int held = harness::connect_loopback();
    harness::Outcome accepted = harness::wait_accepted(SERVICE_PORT, PATIENCE);
    ASSERT_TRUE(accepted) << accepted.why;
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    for (int i = 0; i < row.zones; ++i) {
        std::string zone = dir_ + "/large" + std::to_string(i);
        ASSERT_TRUE(write_large_zone(zone)) << zone;
        // One over another would hold the one below in place, unremovable.
        if (i > 0) {
            ASSERT_EQ(umount("/etc/localtime"), 0) << strerror(errno);
        }
        ASSERT_EQ(mount(zone.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr), 0)
            << zone << ": " << strerror(errno);
        std::time_t before = std::time(nullptr);
        Run run = run_client();
        std::string line = run.out.substr(0, run.out.find('\n'));
        EXPECT_TRUE(is_local_time_between(line, before, std::time(nullptr)))
            << "zone " << i << ": " << run.out << run.err;
    }
    EXPECT_TRUE(asked_answers(held)) << "the connection held";
    close(held);
    std::vector<std::string> named(static_cast<std::size_t>(row.named), "madvise");
    std::vector<std::string> reasons;
    int summed = 0;
    harness::Outcome reported = harness::eventually(
        [&] {
            reasons = reasons_of(server_errors(), CALL_REFUSED, summed);
            return reasons == named && summed == row.held;
        },
        PATIENCE, "the refused calls reported");
    EXPECT_TRUE(reported) << reported.why << "\n" << server_errors();
    EXPECT_TRUE(a_client_is_answered());
}

INSTANTIATE_TEST_SUITE_P(Confinement, WithTheZone,
                         ::testing::Values(ZoneMet{"LargeWithHugePages", 1, 1, 0},
                                           ZoneMet{"LargeAtEveryChange", 5, 3, 2}),
                         RowName());

} // namespace
} // namespace testing_orolog
