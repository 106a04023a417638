// Zones the server cannot use: it never waits on the zone file, and it
// never takes a zone it cannot read for UTC; it closes the connection
// unanswered then, reports and counts it, and follows the zone once it can
// be read.

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "harness/probes.h"

namespace testing_orolog {
namespace {

// What is put in the zone's place.
enum class Put { NOTHING, FIFO, DEVICE, UNREADABLE, ZONE, GARBAGE, NO_FILE };

struct ZoneCase {
    const char* name;
    // TZ, which then names a file of the scratch folder, made its zone
    // directory (TZDIR); unset where NULL, the zone being /etc/localtime.
    const char* tz;
    Put put;           // in the place of the zone's file
    bool before_start; // else once the server serves
    int reason;        // why replies are refused, 0 when they are not
    const char* zone;  // the one replies are in, where they are not refused
};

class Zones : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        ENTER_OR_SKIP(enter_private_mounts());
        // A zone other than the host's, and than those put in its place. The
        // test's own zones are rules, or files other than UTC's, which the
        // host's /etc/localtime may lead to: it is Kathmandu's now.
        ASSERT_EQ(mount("/usr/share/zoneinfo/Asia/Kathmandu", "/etc/localtime", nullptr, MS_BIND,
                        nullptr),
                  0)
            << strerror(errno);
    }

    // Makes `put` at `path`: false where it cannot.
    bool make(Put put, const std::string& path) {
        namespace fs = std::filesystem;
        switch (put) {
        case Put::FIFO:
            return mkfifo(path.c_str(), 0644) == 0;
        case Put::GARBAGE: {
            std::ofstream out(path);
            out << "no zone\n";
            return static_cast<bool>(out.flush());
        }
        case Put::UNREADABLE:
        case Put::ZONE:
            return fs::copy_file("/usr/share/zoneinfo/Asia/Kolkata", path) &&
                   chmod(path.c_str(), put == Put::ZONE ? 0644 : 0600) == 0;
        default:
            return true;
        }
    }

    // Puts the row's file in the place of /etc/localtime, in the test's own
    // mounts; or, for NO_FILE, hides the directory it leads to.
    ::testing::AssertionResult put_local_zone(Put put) {
        std::string file = dir_ + "/zone";
        if (put == Put::NO_FILE) {
            std::error_code error;
            auto target = std::filesystem::canonical("/etc/localtime", error);
            if (error)
                return ::testing::AssertionFailure() << "/etc/localtime: " << error.message();
            std::string directory = target.parent_path();
            if (mount("none", directory.c_str(), "tmpfs", 0, nullptr) != 0)
                return ::testing::AssertionFailure() << directory << ": " << strerror(errno);
            return ::testing::AssertionSuccess();
        }
        if (put == Put::DEVICE)
            file = "/dev/null";
        else if (!make(put, file))
            return ::testing::AssertionFailure() << file << ": " << strerror(errno);
        if (mount(file.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0)
            return ::testing::AssertionFailure() << "/etc/localtime: " << strerror(errno);
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult put_zone(const ZoneCase& row) {
        if (row.tz == nullptr)
            return put_local_zone(row.put);
        std::string file = dir_ + "/" + row.tz;
        if (!make(row.put, file))
            return ::testing::AssertionFailure() << file << ": " << strerror(errno);
        return ::testing::AssertionSuccess();
    }

    // A client is answered in `zone`.
    ::testing::AssertionResult answered_in(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
        std::time_t before = std::time(nullptr);
        Run run = run_client();
        std::string line = run.out.substr(0, run.out.find('\n'));
        if (is_local_time_between(line, before, std::time(nullptr)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "not in " << zone << ": " << run.out << run.err;
    }

    // A client is closed unanswered.
    ::testing::AssertionResult refused() {
        int s = harness::connect_loopback();
        if (s < 0)
            return ::testing::AssertionFailure() << "connect: " << strerror(errno);
        ask(s);
        ::testing::AssertionResult closed = closed_unanswered(s, PATIENCE);
        close(s);
        return closed;
    }
};

class ZoneUnusable : public Zones, public ::testing::WithParamInterface<ZoneCase> {};

// Each row's zone, put in place before the server starts or once it
// serves: a reply in it, or the connection closed unanswered at once, with
// the reason reported and the connection counted.
TEST_P(ZoneUnusable, IsRefusedAtOnceReportedAndCounted) {
    const ZoneCase& row = GetParam();
    harness::Spawn how;
    if (row.tz != nullptr) {
        setenv("TZ", row.tz, 1);
        how.env.push_back("TZDIR=" + dir_);
    } else {
        unsetenv("TZ");
    }
    if (row.before_start) {
        ASSERT_TRUE(put_zone(row));
    }
    ASSERT_NO_FATAL_FAILURE(start_managed(how, [this](harness::Spawn h) { start_server(h); }));
    if (!row.before_start) {
        ASSERT_TRUE(put_zone(row));
    }

    if (row.reason == 0) {
        EXPECT_TRUE(answered_in(row.zone));
        EXPECT_EQ(server_errors(), "");
        return;
    }
    EXPECT_TRUE(refused());
    EXPECT_EQ(server_errors(), report(TIME_FAILED, row.reason));
    const std::string expected = status_line({.timeless = 1});
    std::vector<Notification> seen = until(expected);
    EXPECT_TRUE(ends_with_line(seen, expected)) << (seen.empty() ? "none" : seen.back().text);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ZoneUnusable,
    ::testing::Values(
        ZoneCase{"AFifo", nullptr, Put::FIFO, false, EINVAL, nullptr},
        ZoneCase{"AFifoAtStart", nullptr, Put::FIFO, true, EINVAL, nullptr},
        ZoneCase{"ADevice", nullptr, Put::DEVICE, false, EINVAL, nullptr},
        ZoneCase{"UnreadableOnceRootIsGivenUp", nullptr, Put::UNREADABLE, false, EACCES, nullptr},
        ZoneCase{"ReadableOnceRootIsGivenUp", nullptr, Put::ZONE, false, 0, "Asia/Kolkata"},
        // A system without a zone file has UTC.
        ZoneCase{"NoFile", nullptr, Put::NO_FILE, false, 0, "UTC0"},
        ZoneCase{"NamedByTz", "zone", Put::ZONE, true, 0, "Asia/Kolkata"},
        ZoneCase{"NamedByTzAFifo", "fifo", Put::FIFO, true, EINVAL, nullptr},
        ZoneCase{"NamedByTzNoZone", "zone", Put::GARBAGE, true, EINVAL, nullptr},
        ZoneCase{"NamedByTzMissing", "Europe/Nowhere", Put::NOTHING, true, ENOENT, nullptr},
        // What TZ names needs no file when it is a rule, or UTC.
        ZoneCase{"ARuleInTz", "CET-1CEST,M3.5.0,M10.5.0/3", Put::NOTHING, true, 0,
                 "CET-1CEST,M3.5.0,M10.5.0/3"},
        ZoneCase{"UtcInTz", "UTC", Put::NOTHING, true, 0, "UTC0"},
        ZoneCase{"EmptyTz", "", Put::NOTHING, true, 0, "UTC0"}),
    RowName());

// A zone that could not be used is followed once it can: a FIFO replaced
// by a zone file, a file made readable.
TEST_F(Zones, ARefusedOneIsFollowedOnceItCanBeRead) {
    unsetenv("TZ");
    std::string fifo = dir_ + "/fifo", zone = dir_ + "/zone";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << strerror(errno);
    ASSERT_EQ(mount(fifo.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr), 0);
    start_server();
    EXPECT_TRUE(refused()) << "a FIFO";
    ASSERT_EQ(umount("/etc/localtime"), 0) << strerror(errno);
    EXPECT_TRUE(answered_in("Asia/Kathmandu")) << "the FIFO gone";

    ASSERT_TRUE(std::filesystem::copy_file("/usr/share/zoneinfo/Asia/Kolkata", zone));
    ASSERT_EQ(chmod(zone.c_str(), 0600), 0);
    ASSERT_EQ(mount(zone.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr), 0);
    EXPECT_TRUE(refused()) << "unreadable";
    ASSERT_EQ(chmod(zone.c_str(), 0644), 0);
    EXPECT_TRUE(answered_in("Asia/Kolkata")) << "made readable";
}

// With no zone file, a request looks for it once, as with one: the
// library's own try at reading it, which tzset makes, is made at start
// alone.
TEST_F(Zones, NoFileIsLookedForOnceARequest) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    unsetenv("TZ");
    ASSERT_TRUE(put_local_zone(Put::NO_FILE));
    const int requests = 20;
    std::string trace = dir_ + "/calls.trace";
    spawn_server({.env = {harness::asan_options("detect_leaks=0")}},
                 {"strace", "-o", trace, "-e", "trace=newfstatat,openat"});
    ASSERT_TRUE(harness::wait_listening(SERVICE_PORT, PATIENCE));
    for (int i = 0; i < requests; ++i)
        ASSERT_TRUE(answered_in("UTC0")) << "request " << i;
    harness::kill_group(server_);
    server_ = -1;
    std::istringstream lines(harness::slurp(trace));
    int looks = 0;
    for (std::string line; std::getline(lines, line);)
        looks += line.find("\"/etc/localtime\"") != std::string::npos;
    // Two at start: the server's stat, then the library's open.
    EXPECT_EQ(looks, requests + 2) << harness::slurp(trace).substr(0, 2000);
}

} // namespace
} // namespace testing_orolog
