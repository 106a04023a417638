// The soak's reckoning: its schedule, the windows in which a fault explains
// the load's failures, the verdict on a slice and on a sample at rest.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soak.h"

namespace {

constexpr long long GRACE = 11'000; // the bench's time-out and a second

// A flood explains closes without a reply and resets; a stop, nothing.
const std::vector<soak::Fault> FAULTS = {
    {"flood", "", {"unanswered", "ECONNRESET"}},
    {"stop", "", {}},
};

// A fault explains what its kind may, in a slice that its window overlaps
// or that begins less than the grace after it ended; nothing else.
TEST(SoakWindows, AFaultExplainsOnlyWhatItMayWhileItCanShow) {
    struct Row {
        const char* name;
        std::vector<soak::Window> windows;
        const char* what;
        long long from, to; // the slice
        bool explained;
    };
    const Row rows[] = {
        {"no fault", {}, "unanswered", 0, 2000, false},
        {"under way through the slice", {{0, 0, 5000}}, "unanswered", 1000, 3000, true},
        {"begun within the slice", {{0, 2500, 4000}}, "ECONNRESET", 1000, 3000, true},
        {"begun just as the slice ends", {{0, 3000, 4000}}, "unanswered", 1000, 3000, true},
        {"begun after the slice", {{0, 3001, 4000}}, "unanswered", 1000, 3000, false},
        {"ended within the grace", {{0, 0, 1000}}, "unanswered", 12'000, 14'000, true},
        {"ended past the grace", {{0, 0, 1000}}, "unanswered", 12'001, 14'000, false},
        {"a kind that explains nothing", {{1, 0, 5000}}, "unanswered", 1000, 3000, false},
        {"an error the kind does not explain", {{0, 0, 5000}}, "ETIMEDOUT", 1000, 3000, false},
        {"the one of two that explains it",
         {{1, 0, 5000}, {0, 2000, 2500}},
         "unanswered",
         1000,
         3000,
         true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(soak::explained(FAULTS, r.windows, r.what, r.from, r.to, GRACE), r.explained)
            << r.name;
}

// A slice passes when none of its replies is malformed and each failure
// is explained; each other count fails it with its message.
TEST(SoakVerdict, EachFailureNeedsAFaultThatExplainsIt) {
    struct Row {
        const char* name;
        const char* json;
        std::vector<soak::Window> windows;
        long long explained;
        std::vector<std::string> failures;
    };
    const Row rows[] = {
        {"all good",
         R"({"requests":100,"rate":50.0,"ok":100,"bad":0,"unanswered":0,"errors":0,"error_kinds":{}})",
         {},
         0,
         {}},
        {"malformed, whatever the faults",
         R"({"requests":100,"rate":50.0,"ok":97,"bad":3,"unanswered":1,"errors":0,"error_kinds":{}})",
         {{0, 0, 9000}},
         1,
         {"slice 4: 2 malformed replies"}},
        {"closed without a reply in a flood",
         R"({"requests":100,"rate":50.0,"ok":95,"bad":5,"unanswered":5,"errors":0,"error_kinds":{}})",
         {{0, 0, 9000}},
         5,
         {}},
        {"closed without a reply in a stop",
         R"({"requests":100,"rate":50.0,"ok":95,"bad":5,"unanswered":5,"errors":0,"error_kinds":{}})",
         {{1, 0, 9000}},
         0,
         {"slice 4: 5 connections closed without a reply, with no fault to explain it"}},
        {"resets in a flood, time-outs not",
         R"({"requests":100,"rate":50.0,"ok":93,"bad":0,"unanswered":0,"errors":7,"error_kinds":{"ECONNRESET":4,"ETIMEDOUT":3}})",
         {{0, 0, 9000}},
         4,
         {"slice 4: 3 requests failed with ETIMEDOUT, with no fault to explain it"}},
        {"resets with no fault",
         R"({"requests":100,"rate":50.0,"ok":98,"bad":0,"unanswered":0,"errors":2,"error_kinds":{"ECONNRESET":2}})",
         {},
         0,
         {"slice 4: 2 requests failed with ECONNRESET, with no fault to explain it"}},
    };
    for (const Row& r : rows) {
        soak::Report report = soak::read_report(r.json);
        ASSERT_TRUE(report.read) << r.name;
        soak::Verdict v = soak::judge(report, 4, FAULTS, r.windows, 1000, 3000, GRACE);
        EXPECT_EQ(v.explained, r.explained) << r.name;
        EXPECT_EQ(v.failures, r.failures) << r.name;
    }
}

// orolog-bench's line is read whole or not at all: a line short of a
// count is no report, rather than one of zeros that would pass.
TEST(SoakVerdict, AReportShortOfACountIsNone) {
    const char* rows[] = {
        "",
        "orolog-bench: no request succeeded",
        R"({"requests":100,"rate":50.0,"bad":0,"unanswered":0,"errors":0,"error_kinds":{}})",
        R"({"requests":100,"rate":50.0,"ok":100,"bad":0,"unanswered":0,"errors":0})",
        R"({"requests":100,"rate":50.0,"ok":100,"bad":0,"unanswered":0,"errors":1,"error_kinds":{"ECONNRESET":x}})",
        R"({"requests":100,"rate":50.0,"ok":99,"bad":0,"unanswered":1,"errors":0,"error_kinds":{}})",
    };
    for (const char* json : rows)
        EXPECT_FALSE(soak::read_report(json).read) << json;
    soak::Report r = soak::read_report(
        R"({"host":"127.0.0.1","requests":9,"rate":4.5,"ok":7,"bad":1,"unanswered":1,"errors":1,"error_kinds":{"EPIPE":1},"latency_us":{"p99":3,"p99.9":4},"idle":{"held":0}})");
    ASSERT_TRUE(r.read);
    EXPECT_EQ(r.requests, 9);
    EXPECT_EQ(r.rate, "4.5");
    EXPECT_EQ(r.error_kinds, (std::vector<std::pair<std::string, long long>>{{"EPIPE", 1}}));
}

// At rest, once the faults came: no more descriptors than before them, no
// more anonymous memory than at the first rest after them.
TEST(SoakVerdict, WhatTheServerHoldsAtRest) {
    struct Row {
        const char* name;
        long long fds, anon;
        std::vector<std::string> failures;
    };
    const Row rows[] = {
        {"as before", 5, 300, {}},
        {"fewer", 4, 200, {}},
        {"a descriptor more",
         6,
         300,
         {"slice 7: server pid 42 holds 6 descriptors at rest, 5 before the faults"}},
        {"a KiB more",
         5,
         301,
         {"slice 7: server pid 42 has 301 KiB of anonymous memory at rest, 300 KiB once the "
          "faults were under way"}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(soak::check_rest(7, 42, r.fds, r.anon, 5, 300), r.failures) << r.name;
}

// A fault comes when it is due and none is under way, never in the tail;
// the run goes on past its end only for the samples at rest it still
// wants, and never past the latest.
TEST(SoakSchedule, FaultsComeOnTimeAndTheRunEndsOnTime) {
    struct Row {
        const char* name;
        bool under_way;
        long long now, next;
        bool due;
    };
    const Row rows[] = {
        {"not yet", false, 2999, 3000, false},
        {"due", false, 3000, 3000, true},
        {"late", false, 8000, 3000, true},
        {"one under way", true, 3000, 3000, false},
        {"the last that ends within the run", false, 75'000, 75'000, true},
        {"due in the tail", false, 75'001, 75'001, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(soak::fault_due(r.under_way, r.now, r.next, 90'000, 15'000), r.due) << r.name;

    EXPECT_TRUE(soak::going(89'999, 90'000, 180'000, 0, 0));
    EXPECT_FALSE(soak::going(90'000, 90'000, 180'000, 0, 0));
    EXPECT_TRUE(soak::going(90'000, 90'000, 180'000, 2, 3));
    EXPECT_FALSE(soak::going(90'000, 90'000, 180'000, 3, 3));
    EXPECT_FALSE(soak::going(180'000, 90'000, 180'000, 0, 3));
}

// The shortest soak throws the last kind's first fault in before the tail.
TEST(SoakSchedule, ASoakTooShortForItsFaultsIsRefused) {
    const soak::Schedule bench = {3000, 6000, 15000, 0};
    EXPECT_EQ(soak::shortest(bench, 5), 42);
    EXPECT_EQ(soak::too_short(42, bench, 5), "");
    EXPECT_EQ(soak::too_short(41, bench, 5),
              "a soak of 41 s is too short to throw every fault in: the last kind's first is "
              "due at 27 s and none due in the last 15 s begins, so 42 s at least");
    const soak::Schedule container = {2000, 4000, 12000, 3};
    EXPECT_EQ(soak::shortest(container, 5), 30);
    EXPECT_EQ(soak::shortest({2500, 4000, 12100, 0}, 1), 15);
}

// The command line: what it takes, and each refusal with its reason.
TEST(SoakOptions, TakesFaultsInOrderAndRefusesWhatItCannotRun) {
    std::vector<const char*> good = {"orolog-soak",
                                     "--bench",
                                     "/b",
                                     "--server",
                                     "echo 1",
                                     "--fault",
                                     "a=x=1",
                                     "--fault",
                                     "b=true",
                                     "--explains",
                                     "a=unanswered,ECONNRESET",
                                     "--settle",
                                     "3",
                                     "90"};
    soak::Parsed p = soak::parse_options(static_cast<int>(good.size()), good.data());
    ASSERT_EQ(p.error, "");
    ASSERT_EQ(p.options.faults.size(), 2U);
    EXPECT_EQ(p.options.faults[0].kind, "a");
    EXPECT_EQ(p.options.faults[0].command, "x=1");
    EXPECT_EQ(p.options.faults[0].explains, (std::vector<std::string>{"unanswered", "ECONNRESET"}));
    EXPECT_TRUE(p.options.faults[1].explains.empty());
    EXPECT_EQ(p.options.schedule.settle, 3);
    EXPECT_EQ(p.options.seconds, 90);

    struct Row {
        std::vector<const char*> args;
        const char* error;
    };
    const Row rows[] = {
        {{"--bench", "/b", "--server", "s", "90"}, "no --fault to throw in"},
        {{"--bench", "/b", "--server", "s", "--fault", "a", "90"},
         "bad value for --fault: a is not KIND=..."},
        {{"--bench", "/b", "--server", "s", "--fault", "=x", "90"},
         "bad value for --fault: =x is not KIND=..."},
        {{"--bench", "/b", "--server", "s", "--fault", "a=x", "--explains", "b=unanswered", "90"},
         "--explains b: no such --fault"},
        {{"--bench", "/b", "--server", "s", "--fault", "a=x"}, "no length in seconds"},
        {{"--bench", "/b", "--server", "s", "--fault", "a=x", "9s"}, "bad length: 9s"},
        {{"--bench", "/b", "--server", "s", "--fault", "a=x", "0"}, "bad length: 0"},
        {{"--bench", "/b", "--server", "s", "--fault", "a=x", "90", "91"}, "one length only: 91"},
        {{"--server", "s", "--fault", "a=x", "90"}, "--bench and --server are needed"},
        {{"--bench", "/b", "--fault", "a=x", "90"}, "--bench and --server are needed"},
        {{"--bench", "/b", "--server", "s", "--fault", "a=x", "--slot", "0", "90"},
         "bad value for --slot: 0"},
        {{"--bench", "/b", "--server", "s", "--fault", "a=x", "--first", "-1", "90"},
         "bad value for --first: -1"},
        {{"--bench", "/b", "--server", "s", "--fault", "a=x", "--tail"}, "--tail needs a value"},
        {{"--bench", "/b", "--server", "s", "--fault", "a=x", "--quiet", "90"},
         "unknown option --quiet"},
    };
    for (const Row& r : rows) {
        std::vector<const char*> args = r.args;
        args.insert(args.begin(), "orolog-soak");
        EXPECT_EQ(soak::parse_options(static_cast<int>(args.size()), args.data()).error, r.error)
            << r.error;
    }
}

} // namespace
