// The status line from its counts, and when the manager is owed one, on a
// clock the test sets.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "status.h"

namespace {

constexpr long long SECOND = 1000000;

// Each count after its own label, in the labels' order, whatever its size.
TEST(Status, EachCountFollowsItsOwnLabel) {
    struct Row {
        const char* name;
        Tally tally;
        std::string counts[7]; // in the labels' order
    };
    const unsigned long long most = ULLONG_MAX;
    const std::string longest = "18446744073709551615";
    const Row rows[] = {
        {"none", {}, {"0", "0", "0", "0", "0", "0", "0"}},
        {"each its own",
         {.answered = 1,
          .shed = 22,
          .refused = 333,
          .failed_reads = 4444,
          .failed_replies = 55555,
          .timeless = 666666,
          .dropped = 7777777},
         {"1", "22", "333", "4444", "55555", "666666", "7777777"}},
        {"tens", {.answered = 10, .dropped = 100}, {"10", "0", "0", "0", "0", "0", "100"}},
        {"at their longest",
         {most, most, most, most, most, most, most},
         {longest, longest, longest, longest, longest, longest, longest}},
    };
    const char* labels[] = {STATUS_ANSWERED,     STATUS_SHED,           STATUS_REFUSED,
                            STATUS_FAILED_READS, STATUS_FAILED_REPLIES, STATUS_TIMELESS,
                            STATUS_DROPPED};
    for (const Row& row : rows) {
        std::string expected;
        for (int i = 0; i < 7; ++i)
            expected += (i > 0 ? ", " : "") + std::string(labels[i]) + ": " + row.counts[i];
        char line[STATUS_CAPACITY];
        std::size_t length = describe(row.tally, line);
        EXPECT_EQ(line, expected) << row.name;
        EXPECT_EQ(length, expected.size()) << row.name;
    }
    EXPECT_EQ(longest_status(),
              7 * (2 + longest.size()) + 6 * 2 + 1 + std::string(STATUS_ANSWERED).size() +
                  std::string(STATUS_SHED).size() + std::string(STATUS_REFUSED).size() +
                  std::string(STATUS_FAILED_READS).size() +
                  std::string(STATUS_FAILED_REPLIES).size() + std::string(STATUS_TIMELESS).size() +
                  std::string(STATUS_DROPPED).size());
}

// A line is owed once it changed, a second at least after the last one
// told, or the start; the same line is never owed.
TEST(Status, IsOwedWhenChangedOnceASecondAtMost) {
    struct Step {
        long long at;    // microseconds after the start
        Tally tally;     // the counts then
        bool owed;       // the line is owed, and then told
        long long until; // microseconds until it is owed, -1 for never
    };
    struct Row {
        const char* name;
        Instant start; // where the clock stands at 0
        std::vector<Step> steps;
    };
    const std::vector<Step> steps = {
        {0, {}, false, -1},
        {1, {.answered = 1}, true, 0},            // changed, and the start is past
        {2, {.answered = 2}, false, SECOND - 1},  // changed, told a microsecond ago
        {SECOND, {.answered = 2}, false, 1},      // not yet
        {SECOND + 1, {.answered = 2}, true, 0},   // a second after the last
        {SECOND + 2, {.answered = 2}, false, -1}, // the same line
        {5 * SECOND, {.answered = 2}, false, -1}, // the same line, long after
        {5 * SECOND + 1, {.answered = 2, .shed = 1}, true, 0},
    };
    const Row rows[] = {
        {"from zero", 0, steps},
        {"across the wrap", ~0ULL - 2 * SECOND, steps},
    };
    for (const Row& row : rows) {
        char line[STATUS_CAPACITY];
        describe({}, line);
        Told told = told_at_start(line, row.start);
        for (const Step& step : row.steps) {
            Instant now = later(row.start, step.at);
            describe(step.tally, line);
            EXPECT_EQ(until_status_owed(told, line, now), step.until)
                << row.name << " at " << step.at;
            bool owed = status_owed(told, line, now);
            EXPECT_EQ(owed, step.owed) << row.name << " at " << step.at;
            if (owed)
                tell(told, line, now);
        }
    }
}

} // namespace
