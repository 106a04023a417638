// What a client or a broken log cannot do to orologd: end it, or receive its
// reports.

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "fixture.h"

#include "harness/output.h"
#include "harness/probes.h"
#include "server/status.h"

namespace testing_orolog {
namespace {

class Robustness : public ServerTest {};

// A report to a standard error whose reader has gone fails quietly: a client
// that resets its connection cannot end the server through its log. Each
// report lost so is counted in the status line.
TEST_F(Robustness, BrokenStandardErrorDoesNotEndTheServer) {
    ASSERT_NO_FATAL_FAILURE(start_managed({.stderr_reader_gone = true},
                                          [this](harness::Spawn how) { start_server(how); }));
    ASSERT_TRUE(freeze());
    for (int i = 0; i < 4; ++i)
        harness::close_with_reset(harness::connect_loopback());
    kill(server_, SIGCONT);
    EXPECT_EQ(run_client().status, 0);
    EXPECT_TRUE(harness::alive(server_));
    const std::string expected = status_line({.answered = 1, .failed_reads = 4, .dropped = 4});
    std::vector<Notification> seen = until(expected, 3);
    EXPECT_TRUE(ends_with_line(seen, expected)) << (seen.empty() ? "none" : seen.back().text);
}

// A pipe the server cannot open anew, with no /proc, still takes the
// reports of the serving loop, as poll says it takes them at once: the
// confined server asks, and goes on serving.
TEST_F(Robustness, APipeThatCannotBeOpenedAnewTakesTheReports) {
    if (SANITIZED)
        GTEST_SKIP() << SANITIZERS_NEED_PROC;
    constexpr std::size_t REPORT_ROOM = 512;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << strerror(errno);
    ASSERT_NO_FATAL_FAILURE(start_server({.stderr_fd = ends[1], .without_proc = true}));
    close(ends[1]);
    ASSERT_TRUE(freeze());
    harness::close_with_reset(harness::connect_loopback());
    kill(server_, SIGCONT);
    // Served after the reset, whose report is written by then.
    EXPECT_TRUE(a_client_is_answered());
    char log[REPORT_ROOM] = {};
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    ssize_t got = read(ends[0], log, sizeof log - 1);
    EXPECT_EQ(harness::without_emulator_note(
                  std::string(log, got > 0 ? static_cast<std::size_t>(got) : 0)),
              report(CLIENT_FAILED, ECONNRESET));
    EXPECT_TRUE(harness::alive(server_));
    close(ends[0]);
}

// A standard error that no one reads while the server writes to it: the
// test's own descriptor onto it, which the server shares, the test's end to
// read it from, and what the test wrote into it first.
struct Stalled {
    std::string path; // of a FIFO
    int writer = -1;
    int reader = -1;
    std::string filler;
    bool terminal = false; // its newlines come out as "\r\n"

    Stalled() = default;
    Stalled(const Stalled&) = delete;
    Stalled& operator=(const Stalled&) = delete;
    ~Stalled() {
        for (int fd : {writer, reader})
            if (fd >= 0)
                close(fd);
    }
};

harness::Outcome failed(const std::string& what) {
    return {false, what + ": " + strerror(errno)};
}

// The reader of a FIFO, which it cuts down to a page.
harness::Outcome read_fifo(Stalled& stalled) {
    stalled.reader = open(stalled.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (stalled.reader < 0 || fcntl(stalled.reader, F_SETPIPE_SZ, 4096) < 0)
        return failed("the FIFO's reader");
    return {true, ""};
}

// A FIFO of a page.
harness::Outcome one_page_fifo(const std::string& dir, Stalled& stalled) {
    stalled.path = dir + "/stderr";
    if (mkfifo(stalled.path.c_str(), 0600) < 0)
        return failed("mkfifo");
    if (harness::Outcome read = read_fifo(stalled); !read)
        return read;
    stalled.writer = open(stalled.path.c_str(), O_WRONLY | O_CLOEXEC);
    return stalled.writer >= 0 ? harness::Outcome{true, ""} : failed("the FIFO's writer");
}

// The same, its reader gone when the server starts, so that it cannot open
// the FIFO for itself then; the test reads it again once the server serves.
// The server, which serves as nobody, opens it only then: nobody may write
// to it.
harness::Outcome fifo_read_later(const std::string& dir, Stalled& stalled) {
    harness::Outcome made = one_page_fifo(dir, stalled);
    close(stalled.reader);
    stalled.reader = -1;
    if (made && chmod(stalled.path.c_str(), 0622) < 0)
        return failed("chmod");
    return made;
}

// A pseudo-terminal whose master is never read, as over a stalled ssh
// session; unlike a pipe's, its room may run out in the middle of a report.
harness::Outcome terminal(const std::string&, Stalled& stalled) {
    stalled.terminal = true;
    stalled.reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (stalled.reader < 0 || grantpt(stalled.reader) < 0 || unlockpt(stalled.reader) < 0 ||
        ptsname_r(stalled.reader, name, sizeof name) != 0)
        return failed("a pseudo-terminal");
    stalled.path = name;
    stalled.writer = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    return stalled.writer >= 0 ? harness::Outcome{true, ""} : failed(name);
}

// A stream socket, as the journal takes a service's standard error on, with
// a send buffer of a few kilobytes.
harness::Outcome stream_socket(const std::string&, Stalled& stalled) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
        return failed("socketpair");
    stalled.writer = ends[0];
    stalled.reader = ends[1];
    int bytes = 4096;
    if (setsockopt(stalled.writer, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) < 0)
        return failed("SO_SNDBUF");
    return {true, ""};
}

// The server writes a few reports at once, not enough to fill anything: the
// test fills it first. A FIFO is left less room than the shortest report,
// so that the server's first report does not fit.
harness::Outcome fill_fifo(Stalled& stalled) {
    stalled.filler = std::string(4096 - 40, '#') + "\n";
    if (write(stalled.writer, stalled.filler.data(), stalled.filler.size()) !=
        static_cast<ssize_t>(stalled.filler.size()))
        return failed("filling the FIFO");
    return {true, ""};
}

// A terminal or a socket, whose room is not counted in bytes, is filled
// until it takes no more, through an open file of the test's own that does
// not wait (the one it shares with the server stays blocking), or with
// MSG_DONTWAIT. A terminal moves what it holds on to its reader's side in
// the background, which makes room again for a while.
harness::Outcome fill_up(Stalled& stalled) {
    int own = stalled.terminal
                  ? open(stalled.path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
                  : -1;
    if (stalled.terminal && own < 0)
        return failed(stalled.path);
    const std::string chunk(64, '#');
    auto put = [&](std::size_t length) {
        return stalled.terminal
                   ? write(own, chunk.data(), length)
                   : send(stalled.writer, chunk.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL);
    };
    for (int round = 0; round < 40; ++round) {
        std::size_t before = stalled.filler.size();
        for (std::size_t length : {chunk.size(), std::size_t{1}})
            for (ssize_t put_now; stalled.filler.size() < (1 << 20) && (put_now = put(length)) > 0;)
                stalled.filler.append(chunk, 0, static_cast<std::size_t>(put_now));
        if (round > 0 && stalled.filler.size() == before)
            break;
        std::this_thread::sleep_for(50ms);
    }
    if (own >= 0)
        close(own);
    return stalled.filler.empty() ? failed("filling it") : harness::Outcome{true, ""};
}

// Whether the terminal takes a write now, as poll says of the test's end.
bool has_room(const Stalled& stalled) {
    pollfd p = {stalled.writer, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// The bytes its reader may read at once.
int readable(const Stalled& stalled) {
    int bytes = -1;
    return ioctl(stalled.reader, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// Reads a full terminal a byte at a time, each once its reader's side has
// taken in what the terminal held behind it, until it has room again: the
// room of one step, never of two.
harness::Outcome make_room(Stalled& stalled) {
    for (int bytes = 0; bytes < (1 << 16); ++bytes) {
        if (has_room(stalled))
            return {true, ""};
        int before = readable(stalled);
        char byte;
        if (read(stalled.reader, &byte, 1) != 1)
            return failed("reading the terminal");
        stalled.filler.erase(0, 1);
        auto deadline = Clock::now() + std::chrono::seconds(static_cast<int>(PATIENCE));
        while (readable(stalled) < before && !has_room(stalled)) {
            if (Clock::now() >= deadline)
                return {false, "the terminal's reader took in nothing more"};
            std::this_thread::sleep_for(20us);
        }
    }
    return {false, "no room after reading 64 KiB"};
}

// A terminal left room for less than one report, so that the server's
// first is taken only in part. Its room comes back in steps as its reader
// reads, which cannot be asked how large: each is measured by filling it,
// until two take the same, and the next is filled but for half a report.
harness::Outcome fill_but_part(Stalled& stalled) {
    if (harness::Outcome full = fill_up(stalled); !full)
        return full;
    int own = open(stalled.path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0)
        return failed(stalled.path);
    auto put = [&](long bytes) {
        for (long i = 0; i < bytes; ++i) {
            if (write(own, "#", 1) != 1)
                return false;
            stalled.filler += '#';
        }
        return true;
    };
    long step = -1;
    long last = -2;
    harness::Outcome made = {true, ""};
    for (int steps = 0; made && step != last && steps < 10; ++steps) {
        last = step;
        made = make_room(stalled);
        for (step = 0; made && has_room(stalled) && put(1);)
            ++step;
    }
    const long half = static_cast<long>(report(CLIENT_FAILED, ECONNRESET).size()) / 2;
    if (made && step != last)
        made = {false, "its room came back in steps of " + std::to_string(last) + " and " +
                           std::to_string(step) + " bytes"};
    if (made && step <= half)
        made = {false, "its room came back in steps of " + std::to_string(step) + " bytes"};
    if (made)
        made = make_room(stalled);
    if (made && !put(step - half))
        made = failed("filling the terminal");
    close(own);
    return made;
}

// Reads what the server wrote into `log`, after the test's filler, until it
// holds `lines` newlines, for `seconds` at most, and then what is there to
// read at once.
::testing::AssertionResult read_lines(const Stalled& stalled, std::string& log, long lines,
                                      double seconds = PATIENCE) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds));
    for (;;) {
        bool enough = log.size() >= stalled.filler.size() &&
                      std::count(log.begin(), log.end(), '\n') >= lines;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p = {stalled.reader, POLLIN, 0};
        char some[4096];
        ssize_t got = poll(&p, 1, enough ? 0 : static_cast<int>(std::max(left.count(), 0L))) == 1
                          ? read(stalled.reader, some, sizeof some)
                          : -1;
        if (got <= 0 && enough)
            return ::testing::AssertionSuccess();
        if (got <= 0)
            return ::testing::AssertionFailure()
                   << "read " << std::count(log.begin(), log.end(), '\n') << " lines of " << lines;
        log.append(some, static_cast<std::size_t>(got));
    }
}

// The reports in what was read, after the filler, with a terminal's "\r\n"
// taken back to the newline the server wrote.
harness::Reports reports_in(const Stalled& stalled, std::string log) {
    if (!log.starts_with(stalled.filler))
        return {.well_formed = false};
    log.erase(0, stalled.filler.size());
    for (std::size_t at = 0; stalled.terminal && (at = log.find("\r\n", at)) != std::string::npos;)
        log.erase(at, 1);
    return harness::count_reports(log, CLIENT_FAILED);
}

struct StalledRow {
    const char* name;
    harness::Outcome (*make)(const std::string& dir, Stalled& stalled);
    harness::Outcome (*fill)(Stalled& stalled); // once it has its reader
    bool in_part = false; // the first report is taken in part, the others dropped
};

// Reports before it is drained: within the burst the server writes at once,
// with one left for after.
constexpr int RESETS = 2;

class StalledStandardError : public ServerTest, public ::testing::WithParamInterface<StalledRow> {
  protected:
    // Resets `count` connections, eight at a time while the server is
    // stopped, each batch taken before the next: a server held up in a
    // report is not back in select in time.
    ::testing::AssertionResult reset(int count) {
        for (int batch = 0; batch * 8 < count; ++batch) {
            if (::testing::AssertionResult frozen = freeze(); !frozen)
                return frozen;
            for (int i = batch * 8; i < count && i < batch * 8 + 8; ++i)
                harness::close_with_reset(harness::connect_loopback());
            kill(server_, SIGCONT);
            if (::testing::AssertionResult settled = done(harness::wait_settled(server_, PATIENCE));
                !settled)
                return settled << " (batch " << batch << ")";
        }
        return ::testing::AssertionSuccess();
    }

    // The reports dropped, as the first status line that counts `failed`
    // failed reads says; -1 when none comes.
    long dropped_after(int failed) {
        for (int notifications = 0; notifications < 100; ++notifications) {
            Notification n = next();
            if (n.text.empty())
                return -1;
            if (long long dropped = harness::status_count(n.text, STATUS_DROPPED);
                harness::status_count(n.text, STATUS_FAILED_READS) == failed && dropped >= 0)
                return static_cast<long>(dropped);
        }
        return -1;
    }
};

// A standard error whose reader stops reading, as a stalled journal, pager
// or terminal does, costs reports but never holds up serving: once it is
// full, reports are dropped and counted, and what was written is whole
// reports; drained, it takes the next whole, after the end of any report a
// terminal took only in part.
TEST_P(StalledStandardError, DoesNotHoldUpServing) {
    const StalledRow& row = GetParam();
    Stalled stalled;
    ASSERT_TRUE(done(row.make(dir_, stalled)));
    ASSERT_NO_FATAL_FAILURE(start_managed({.stderr_fd = stalled.writer},
                                          [this](harness::Spawn how) { start_server(how); }));
    if (stalled.reader < 0) {
        ASSERT_TRUE(done(read_fifo(stalled)));
    } else if (harness::emulated()) {
        // Its first report says that the emulator refused its filter: read
        // first, so that what follows is as anywhere else.
        std::string note;
        ASSERT_TRUE(read_lines(stalled, note, 2));
        EXPECT_EQ(note.find(std::string(FILTER_REFUSED, sizeof FILTER_REFUSED - 2)), 0U) << note;
    }
    ASSERT_TRUE(done(row.fill(stalled)));
    // Its own open file of standard error took descriptor 2's place: no
    // other descriptor of the server's leads there.
    const std::string fds = "/proc/" + std::to_string(server_) + "/fd/";
    const std::filesystem::path log_file = std::filesystem::read_symlink(fds + "2");
    for (const auto& fd : std::filesystem::directory_iterator(fds))
        if (fd.path().filename() != "2") {
            std::error_code gone; // a descriptor may close meanwhile
            EXPECT_NE(std::filesystem::read_symlink(fd.path(), gone), log_file) << fd.path();
        }
    ASSERT_TRUE(reset(RESETS));
    EXPECT_TRUE(a_client_is_answered());
    long dropped = dropped_after(RESETS);
    ASSERT_GT(dropped, 0) << "it never ran out of room";
    if (row.in_part) {
        EXPECT_EQ(dropped, RESETS - 1) << "the first report was not taken in part";
    }

    // Each report is two lines, and a terminal may hold back the end of the
    // last one written until the next.
    std::string log;
    long filler_lines = std::count(stalled.filler.begin(), stalled.filler.end(), '\n');
    ASSERT_TRUE(read_lines(stalled, log, filler_lines + 2 * std::max(RESETS - dropped - 1, 0L)));
    ASSERT_TRUE(reset(1));
    const std::string expected = status_line(
        {.answered = 1, .failed_reads = RESETS + 1, .dropped = static_cast<int>(dropped)});
    std::vector<Notification> seen = until(expected);
    EXPECT_TRUE(ends_with_line(seen, expected)) << (seen.empty() ? "none" : seen.back().text);
    EXPECT_TRUE(read_lines(stalled, log, filler_lines + 2 * (RESETS + 1 - dropped)));
    harness::Reports reports = reports_in(stalled, log);
    EXPECT_TRUE(reports.well_formed) << log;
    EXPECT_EQ(reports.count, RESETS + 1 - dropped);
    EXPECT_EQ(reports.summaries, 0);
    // The open file it shares with the test, as with a shell or a
    // terminal's other users, is left blocking.
    EXPECT_EQ(fcntl(stalled.writer, F_GETFL) & O_NONBLOCK, 0);
}

INSTANTIATE_TEST_SUITE_P(Readers, StalledStandardError,
                         ::testing::Values(StalledRow{"FullFifo", one_page_fifo, fill_fifo},
                                           StalledRow{"FifoReadLater", fifo_read_later, fill_fifo},
                                           StalledRow{"Terminal", terminal, fill_up},
                                           StalledRow{"TerminalWithRoomForPart", terminal,
                                                      fill_but_part, true},
                                           StalledRow{"Socket", stream_socket, fill_up}),
                         RowName());

// Writing the reply to a connection the client has reset raises SIGPIPE,
// which must not end the server. It is stopped while the resets arrive, so
// that each reply meets a reset connection. Each is reported once, with the
// reason that tells what the client did: the reset, where the read failed
// as much as where the reply did, never the "Broken pipe" of a reply sent
// after the read had failed; the first three in full, the rest in a
// summary.
TEST_F(Robustness, ResetClientsDoNotEndTheServer) {
    start_server();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(freeze());
        for (int i = 0; i < 8; ++i) {
            int s = harness::connect_loopback();
            ASSERT_GE(s, 0);
            if (i % 2 == 1)
                ask(s);
            harness::close_with_reset(s);
        }
        kill(server_, SIGCONT);
        EXPECT_EQ(run_client().status, 0);
    }
    EXPECT_TRUE(harness::alive(server_));
    harness::Reports reports;
    EXPECT_TRUE(done(harness::eventually(
        [&] {
            reports = harness::count_reports(server_errors(), CLIENT_FAILED, strerror(ECONNRESET));
            return !reports.well_formed || reports.made() >= 24;
        },
        PATIENCE, "24 reports written or summarised")));
    EXPECT_TRUE(reports.well_formed) << server_errors();
    EXPECT_EQ(reports.count, 3) << server_errors();
    EXPECT_EQ(reports.with_reason, 3) << server_errors();
    EXPECT_EQ(reports.made(), 24) << server_errors();
}

// Reports on a budget: a peer that resets connection after connection gets
// three reports of its failed reads written at once, and then a summary a
// second of those held back, which the status line counts as lost.
class ReportBudget : public ServerTest {
  protected:
    // Resets `count` connections, one after another.
    static void reset(int count) {
        for (int i = 0; i < count; ++i)
            harness::close_with_reset(harness::connect_loopback());
    }

    // The reports of failed exchanges, once `made` of them are written or
    // summarised, or the log is malformed, within PATIENCE; `seen`, if
    // given, is when it first held a summary, read every millisecond.
    harness::Reports exchange_reports(long long made, Clock::time_point* seen = nullptr) {
        harness::Reports reports;
        harness::Outcome came = harness::eventually(
            [&] {
                reports =
                    harness::count_reports(server_errors(), CLIENT_FAILED, strerror(ECONNRESET));
                if (seen != nullptr && reports.summaries > 0 && *seen == Clock::time_point{})
                    *seen = Clock::now();
                return !reports.well_formed || reports.made() >= made;
            },
            PATIENCE, std::to_string(made) + " reports written or summarised");
        EXPECT_TRUE(done(came)) << server_errors();
        EXPECT_TRUE(reports.well_formed) << server_errors();
        return reports;
    }

    // The summary of `held` reports of `message`, as the server writes it.
    static std::string summary(const char* message, int held) {
        char reason[128];
        snprintf(reason, sizeof reason, HELD_BACK, static_cast<unsigned long long>(held));
        return std::string(message) + ": " + reason + "\n";
    }

    // One shortage of the process's own, with its limit at what it holds and
    // the two `idle` connections, oldest first, in it: a newcomer finds no
    // room, and the oldest gives way to it; then one answered leaves its
    // place to the next, who takes it in a plain accept, and the shortage is
    // over. `idle` then holds those two. The server accepts three times.
    void crowd_once(std::vector<int>& idle, int shortage) {
        int newcomer = harness::connect_loopback();
        ASSERT_GE(newcomer, 0);
        EXPECT_TRUE(closed_unanswered(idle[0], PATIENCE)) << "shortage " << shortage;
        close(idle[0]);
        EXPECT_TRUE(asked_answers(idle[1])) << "shortage " << shortage;
        close(idle[1]);
        idle = {newcomer, harness::connect_loopback()};
        ASSERT_GE(idle[1], 0);
        ASSERT_TRUE(done(harness::wait_settled(server_, PATIENCE))) << "shortage " << shortage;
    }
};

// 50 resets in a burst: three reports in full, and the other 47 told of in
// a summary that comes once a second has passed since the first held back,
// and not much later; the server answers all the while.
TEST_F(ReportBudget, AStormOfResetsIsSummarised) {
    ASSERT_NO_FATAL_FAILURE(start_managed({}, [this](harness::Spawn how) { start_server(how); }));
    Clock::time_point began = Clock::now();
    Clock::time_point first_answered;
    for (int batch = 0; batch < 5; ++batch) {
        reset(10);
        ASSERT_TRUE(a_client_is_answered());
        if (batch == 0)
            first_answered = Clock::now(); // after the 4th reset, the first held back
    }
    Clock::time_point seen;
    harness::Reports reports = exchange_reports(50, &seen);
    EXPECT_EQ(reports.count, 3) << server_errors();
    EXPECT_EQ(reports.with_reason, 3) << server_errors();
    EXPECT_EQ(reports.made(), 50) << server_errors();
    ASSERT_GE(reports.summaries, 1);
    EXPECT_GE(seen - began, 1s) << "the summary came before a second had passed";
    EXPECT_LE(seen - first_answered, 2500ms) << "the summary came late";
    EXPECT_TRUE(a_client_is_answered());
    const std::string expected = status_line({.answered = 6, .failed_reads = 50, .dropped = 47});
    std::vector<Notification> told = until(expected);
    EXPECT_TRUE(ends_with_line(told, expected)) << (told.empty() ? "none" : told.back().text);
}

// The burst comes back one report every 10 s: on a clock ten times as fast,
// a report after a quiet while that long is written in full, and only one.
TEST_F(ReportBudget, OneMoreEveryTenSeconds) {
    SKIP_UNDER_EMULATOR(FAKETIME_CANNOT);
    ASSERT_NO_FATAL_FAILURE(start_faked("+0 x10"));
    reset(1);
    harness::Reports reports = exchange_reports(1);
    Clock::time_point first = Clock::now(); // no sooner than the report
    reset(3);
    reports = exchange_reports(4);
    EXPECT_EQ(reports.count, 3) << server_errors();
    // 11.5 s on its clock since the first report: one more allowed, not two.
    std::this_thread::sleep_until(first + 1150ms);
    reset(2);
    reports = exchange_reports(6);
    EXPECT_EQ(reports.count, 4) << server_errors();
    EXPECT_EQ(reports.made(), 6) << server_errors();
    EXPECT_LT(Clock::now() - first, 2s) << "too slow to tell one allowance from two";
}

// A shortage has a budget of its own: with a storm of resets holding their
// reports back, the report of a shortage is written at once, in full.
TEST_F(ReportBudget, AShortageIsReportedInTheMidstOfAStorm) {
    ASSERT_NO_FATAL_FAILURE(start_server({.nofile = 64}));
    reset(10);
    harness::Reports reports = exchange_reports(10);
    ASSERT_EQ(reports.count, 3) << server_errors();
    std::vector<int> idle = harness::open_connections(server_, 2);
    ASSERT_TRUE(limit_descriptors(harness::open_descriptors(server_)));
    int newcomer = harness::connect_loopback();
    ASSERT_GE(newcomer, 0);
    EXPECT_TRUE(closed_unanswered(idle[0], PATIENCE)) << "the oldest";
    const std::string expected = report(CLIENT_FAILED, ECONNRESET) +
                                 report(CLIENT_FAILED, ECONNRESET) +
                                 report(CLIENT_FAILED, ECONNRESET) + summary(CLIENT_FAILED, 7) +
                                 ACCEPT_FAILED + reason_of(EMFILE);
    EXPECT_TRUE(done(harness::eventually([&] { return server_errors() == expected; }, PATIENCE,
                                         "the shortage's report")))
        << server_errors();
    for (int s : {idle[1], newcomer}) {
        EXPECT_TRUE(asked_answers(s));
        close(s);
    }
    close(idle[0]);
}

// Shortages have their summary too: four, each of which ends at a plain
// accept, give three reports in full and a summary of the fourth; then no
// summary is owed, and the server sleeps until something comes, instead of
// waking at once for one that is never written.
TEST_F(ReportBudget, ShortagesAreSummarisedToo) {
    ASSERT_NO_FATAL_FAILURE(start_server({.nofile = 64}));
    std::vector<int> idle = harness::open_connections(server_, 2); // oldest first
    ASSERT_TRUE(limit_descriptors(harness::open_descriptors(server_)));
    Clock::time_point began = Clock::now();
    for (int shortage = 1; shortage <= 4; ++shortage)
        ASSERT_NO_FATAL_FAILURE(crowd_once(idle, shortage));
    ASSERT_LT(Clock::now() - began, 10s) << "too slow: a report came back meanwhile";
    const std::string full = report(ACCEPT_FAILED, EMFILE);
    const std::string expected = full + full + full + summary(ACCEPT_FAILED, 1);
    EXPECT_TRUE(done(harness::eventually([&] { return server_errors() == expected; }, PATIENCE,
                                         "the shortages' summary")))
        << server_errors();
    double before = harness::cpu_seconds(server_);
    std::this_thread::sleep_for(3s);
    double used = harness::cpu_seconds(server_) - before;
    EXPECT_LT(used, 0.3) << "processor seconds in 3 s with nothing to do";
    EXPECT_EQ(server_errors(), expected);
    for (int s : idle)
        close(s);
}

// The process's own limit, which a peer's flood reaches shortage after
// shortage, has a budget apart from the system's shortages: with its
// reports spent and two held back, and the last of its shortages not yet
// over, a shortage of the whole system is reported at once, in full, and so
// is the next one. strace fails with ENFILE the accept after the fifth
// shortage's newcomer, then the one after the next answer: accepts 1 and 2
// take the idle connections and each shortage takes three, so 17 and 19.
TEST_F(ReportBudget, TheSystemsShortageIsReportedInTheMidstOfAFlood) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    ASSERT_NO_FATAL_FAILURE(
        start_traced({.env = {harness::asan_options("detect_leaks=0")}, .nofile = 64},
                     {"strace", "-o", "/dev/null", "-e", "trace=?accept,accept4", "-e",
                      "inject=?accept,accept4:error=ENFILE:when=17..19+2"}));
    std::vector<int> idle = harness::open_connections(server_, 2); // oldest first
    ASSERT_TRUE(limit_descriptors(harness::open_descriptors(server_)));
    Clock::time_point began = Clock::now();
    for (int shortage = 1; shortage <= 5; ++shortage)
        ASSERT_NO_FATAL_FAILURE(crowd_once(idle, shortage));
    // Room for one, and the system short again.
    EXPECT_TRUE(asked_answers(idle[0]));
    close(idle[0]);
    idle[0] = harness::connect_loopback();
    ASSERT_GE(idle[0], 0);
    ASSERT_TRUE(done(harness::wait_settled(server_, PATIENCE)));
    ASSERT_LT(Clock::now() - began, 10s) << "too slow: a report came back meanwhile";
    harness::Reports reports;
    EXPECT_TRUE(done(harness::eventually(
        [&] {
            reports = harness::count_reports(server_errors(), ACCEPT_FAILED, strerror(ENFILE));
            return !reports.well_formed || reports.made() >= 7;
        },
        PATIENCE, "7 shortages reported or summarised")))
        << server_errors();
    const std::string log = server_errors();
    EXPECT_TRUE(reports.well_formed) << log;
    EXPECT_EQ(reports.count, 5) << log;
    EXPECT_EQ(reports.with_reason, 2) << log;
    EXPECT_EQ(reports.held, 2) << log;
    EXPECT_EQ(harness::count_reports(log, ACCEPT_FAILED, strerror(EMFILE)).with_reason, 3) << log;
    for (int s : idle) {
        EXPECT_TRUE(asked_answers(s));
        close(s);
    }
}

// A stop before a summary is due writes it before the server ends: none of
// the reports held back goes untold. faketime stretches the second before
// the summary to 50 s, so that the stop always comes first.
TEST_F(ReportBudget, AStopWritesTheSummaryOwed) {
    SKIP_UNDER_EMULATOR(FAKETIME_CANNOT);
    ASSERT_NO_FATAL_FAILURE(start_faked("+0 x0.02"));
    reset(10);
    ASSERT_EQ(exchange_reports(3).count, 3) << server_errors();
    ASSERT_TRUE(done(harness::wait_settled(server_, PATIENCE)));
    kill(server_, SIGTERM);
    EXPECT_TRUE(done(harness::eventually([&] { return !harness::alive(server_); }, PATIENCE,
                                         "still running after SIGTERM")));
    // faketime then says how its child ended, after the server's own.
    const std::string full = report(CLIENT_FAILED, ECONNRESET);
    const std::string owed = full + full + full + summary(CLIENT_FAILED, 7);
    EXPECT_EQ(server_errors().substr(0, owed.size()), owed);
}

// An exchange whose read or send fails, made to by strace: the first read
// of a request is recvfrom's first call, and the first reply's send is
// sendto's second, after READY=1. The client half-closes with no request,
// so that nothing is left unread when a read fails. The trace also shows
// the report written after the reply.
struct FailedExchange {
    const char* name;
    std::vector<std::string> faults; // strace's -e inject=
    bool answered;                   // the client gets its reply all the same
    Counted counted;                 // with a second client answered
    int reason;                      // of the one report
};

class FailedExchanges : public ServerTest, public ::testing::WithParamInterface<FailedExchange> {};

// Each failed exchange is counted in the status line, as a failed read or,
// after a good read, a failed reply, and reported once with the reason of
// what failed first, once the reply has gone or failed: a report must not
// hold it up.
TEST_P(FailedExchanges, AreCountedAndReportedWithTheFirstReason) {
    SKIP_UNDER_EMULATOR(STRACE_CANNOT);
    const FailedExchange& row = GetParam();
    std::string trace = dir_ + "/trace";
    std::vector<std::string> strace = {"strace", "-o", trace, "-e", "trace=recvfrom,sendto,write"};
    for (const std::string& fault : row.faults)
        strace.insert(strace.end(), {"-e", "inject=" + fault});
    ASSERT_NO_FATAL_FAILURE(start_managed({.env = {harness::asan_options("detect_leaks=0")}},
                                          [&](harness::Spawn how) { start_traced(how, strace); }));
    std::string reply = harness::exchange("", true);
    EXPECT_EQ(harness::is_valid_reply(reply), row.answered) << reply.size() << " bytes";
    EXPECT_TRUE(a_client_is_answered());
    const std::string expected = status_line(row.counted);
    std::vector<Notification> seen = until(expected, 3);
    EXPECT_TRUE(ends_with_line(seen, expected)) << (seen.empty() ? "none" : seen.back().text);
    harness::Reports reports =
        harness::count_reports(server_errors(), CLIENT_FAILED, strerror(row.reason));
    EXPECT_TRUE(reports.well_formed) << server_errors();
    EXPECT_EQ(reports.count, 1) << server_errors();
    EXPECT_EQ(reports.with_reason, 1) << server_errors();
    std::string calls = harness::slurp(trace);
    std::size_t sent = calls.find("sendto(", calls.find("sendto(") + 1);
    std::size_t written = calls.find("write(2,");
    EXPECT_TRUE(sent != std::string::npos && written != std::string::npos && sent < written)
        << calls;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedExchanges,
    ::testing::Values(FailedExchange{"SendFails",
                                     {"sendto:error=EPIPE:when=2"},
                                     false,
                                     {.answered = 1, .failed_replies = 1},
                                     EPIPE},
                      FailedExchange{"ReadFails",
                                     {"recvfrom:error=ECONNRESET:when=1"},
                                     true,
                                     {.answered = 2, .failed_reads = 1},
                                     ECONNRESET},
                      // The send's failure follows from the read's: one report, the
                      // read's reason, and no failed reply, as the reply had no request.
                      FailedExchange{
                          "BothFail",
                          {"recvfrom:error=ECONNRESET:when=1", "sendto:error=EPIPE:when=2"},
                          false,
                          {.answered = 1, .failed_reads = 1},
                          ECONNRESET}),
    RowName());

// Started with its standard descriptors closed, the server must not send its
// reports to a client that took descriptor 2.
TEST_F(Robustness, ReportsNeverReachAClient) {
    start_server({.closed = {0, 1, 2}});
    int first = harness::connect_loopback();
    ASSERT_GE(first, 0);
    ASSERT_EQ(run_client().status, 0); // served after the first was accepted
    ASSERT_TRUE(freeze());
    for (int i = 0; i < 4; ++i)
        harness::close_with_reset(harness::connect_loopback());
    kill(server_, SIGCONT);
    ASSERT_EQ(run_client().status, 0);
    pollfd p = {first, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the first client got: " << harness::read_to_end(first, 1);
    EXPECT_TRUE(asked_answers(first));
    close(first);
}

} // namespace
} // namespace testing_orolog
