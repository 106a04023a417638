// How many reports of a kind are written, on a clock the test sets.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "budget.h"

namespace {

constexpr long long SECOND = 1000000;

// One kind's reports at the given moments: what each is allowed, and the
// summaries taken as they fall due between them.
struct Step {
    long long at;            // microseconds after the start
    bool report;             // a report comes; else only summaries are looked for
    bool allowed;            // ... and is written
    unsigned long long sums; // the count a summary gives then, 0 for none
};

struct Row {
    const char* name;
    Instant start; // where the clock stands at 0
    std::vector<Step> steps;
};

TEST(Budget, WritesABurstThenRegainsOneEveryTenSecondsAndSumsUpEachSecond) {
    const Instant near_wrap = ~0ULL - 15 * SECOND;
    const std::vector<Step> storm = {
        {0, true, true, 0},
        {1, true, true, 0},
        {2, true, true, 0},
        {3, true, false, 0},
        {4, true, false, 0},
        {SECOND + 2, false, false, 0}, // the first held was at 3
        {SECOND + 3, false, false, 2},
        {SECOND + 4, false, false, 0}, // taken: none owed
        {SECOND + 5, true, false, 0},
        {2 * SECOND + 4, false, false, 0},
        {2 * SECOND + 5, false, false, 1},
        {10 * SECOND - 1, true, false, 0}, // the first regained at 10 s
        {10 * SECOND, true, true, 0},
        {10 * SECOND + 1, true, false, 0},
        {11 * SECOND + 1, false, false, 2}, // with the one at 10 s - 1
        {20 * SECOND, true, true, 0},
        {50 * SECOND, true, true, 0}, // all three back by 30 s
        {50 * SECOND, true, true, 0},
        {50 * SECOND, true, true, 0},
        {50 * SECOND, true, false, 0},
    };
    const Row rows[] = {
        {"storm", 1000, storm},
        {"storm across the clock's wrap", near_wrap, storm},
        {"quiet ones regained one by one",
         0,
         {
             {0, true, true, 0},
             {5 * SECOND, true, true, 0},
             {9 * SECOND, true, true, 0},
             {9 * SECOND, true, false, 0},
             {10 * SECOND, true, true, 0}, // one back at 10 s, counted from the first
             {19 * SECOND, true, false, 0},
             {20 * SECOND, true, true, 0},
             {20 * SECOND, false, false, 2}, // due since 10 s, taken late
             {30 * SECOND, false, false, 0},
         }},
        // Regained in whole periods from the first report of the burst: two
        // are back at 25 s, and the next at 30 s, not 10 s after the report
        // that took the two back.
        {"regain counted in whole periods",
         0,
         {
             {0, true, true, 0},
             {0, true, true, 0},
             {0, true, true, 0},
             {0, true, false, 0},
             {25 * SECOND, true, true, 0}, // two back, one spent
             {31 * SECOND, true, true, 0}, // one more back at 30 s
             {31 * SECOND, true, true, 0},
             {31 * SECOND, true, false, 0},
         }},
    };
    for (const Row& row : rows) {
        Budget b = budget_for("kind");
        for (const Step& step : row.steps) {
            Instant now = row.start + static_cast<Instant>(step.at);
            std::string where = std::string(row.name) + ", at " + std::to_string(step.at);
            if (step.report)
                EXPECT_EQ(allow_report(b, now), step.allowed) << where;
            else
                EXPECT_EQ(take_summary(b, now, false), step.sums) << where;
        }
    }
}

// The next summary is awaited only while some are held; at the end they
// are all taken at once, due or not.
TEST(Budget, SummaryIsAwaitedOnlyWhileSomeAreHeldAndTakenAtTheEnd) {
    Budget b = budget_for("kind");
    EXPECT_EQ(until_summary(b, 0), -1);
    for (int i = 0; i < REPORT_BURST; ++i)
        allow_report(b, 0);
    EXPECT_EQ(until_summary(b, 0), -1);
    EXPECT_FALSE(allow_report(b, 100));
    EXPECT_EQ(until_summary(b, 100), SECOND);
    EXPECT_EQ(until_summary(b, 600), SECOND - 500);
    EXPECT_EQ(until_summary(b, 5 * SECOND), 0);
    EXPECT_EQ(take_summary(b, 200, true), 1U);
    EXPECT_EQ(until_summary(b, 200), -1);
    EXPECT_EQ(take_summary(b, 200, true), 0U);
}

// Each kind of the serving loop's reports on a budget of its own: a storm of
// one leaves the others theirs, the first summary due is awaited, those due
// are taken as they fall due and the rest at the end, each with its kind's
// message.
TEST(Budgets, EachKindHasItsOwnAndTheirSummariesComeInTurn) {
    struct Report {
        Kind kind;
        long long at;
    };
    using Summaries = std::vector<std::pair<std::string, unsigned long long>>;
    struct KindRow {
        const char* name;
        std::vector<Report> reports;
        std::vector<bool> allowed; // for each report
        long long look;            // when the summaries due are taken
        long long until;           // microseconds then until the first is due
        Summaries due;             // taken then
        Summaries at_end;          // taken after, at the end
    };
    auto storm = [](Kind kind, long long at) {
        return std::vector<Report>(REPORT_BURST + 1, Report{kind, at});
    };
    auto then = [](std::vector<Report> a, const std::vector<Report>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<bool> burst_then_held = {true, true, true, false};
    auto twice = [](std::vector<bool> a) {
        std::vector<bool> b = a;
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const KindRow rows[] = {
        {"none", {}, {}, 0, -1, {}, {}},
        {"a storm of resets leaves a shortage its report",
         then(storm(EXCHANGE, 0), {{SHORTAGE, 1}}),
         {true, true, true, false, true},
         1,
         SECOND - 1,
         {},
         {{CLIENT_FAILED, 1}}},
        {"the earlier summary first, the later at the end",
         then(storm(EXCHANGE, 0), storm(SHORTAGE, 500)),
         twice(burst_then_held),
         SECOND,
         0,
         {{CLIENT_FAILED, 1}},
         {{ACCEPT_FAILED, 1}}},
        {"a flood apart from the host's shortages, one message",
         then(storm(CROWDING, 0), storm(SHORTAGE, 0)),
         twice(burst_then_held),
         0,
         SECOND,
         {},
         {{ACCEPT_FAILED, 1}, {ACCEPT_FAILED, 1}}},
        {"the local time and refused calls, each its own",
         then(storm(TIMELESS, 0), storm(REFUSED_CALL, 0)),
         twice(burst_then_held),
         2 * SECOND,
         0,
         {{TIME_FAILED, 1}, {CALL_REFUSED, 1}},
         {}},
    };
    for (const KindRow& row : rows) {
        Budgets budgets;
        for (std::size_t i = 0; i < row.reports.size(); ++i) {
            const Report& r = row.reports[i];
            EXPECT_EQ(allow_report(budgets.of[r.kind], static_cast<Instant>(r.at)),
                      static_cast<bool>(row.allowed[i]))
                << row.name << ", report " << i;
        }
        Instant look = static_cast<Instant>(row.look);
        EXPECT_EQ(holding_reports(budgets), !row.due.empty() || !row.at_end.empty()) << row.name;
        EXPECT_EQ(until_summaries(budgets, look), row.until) << row.name;
        Summaries taken;
        auto take = [&taken](const char* message, unsigned long long held) {
            taken.emplace_back(message, held);
        };
        take_summaries(budgets, look, false, take);
        EXPECT_EQ(taken, row.due) << row.name;
        taken.clear();
        take_summaries(budgets, look, true, take);
        EXPECT_EQ(taken, row.at_end) << row.name;
        EXPECT_FALSE(holding_reports(budgets)) << row.name;
    }
}

} // namespace
