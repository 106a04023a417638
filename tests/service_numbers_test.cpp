// The numbers a service manager hands over in the environment, as read
// apart from it.

#include <gtest/gtest.h>

#include "service.h"

namespace {

// Half the period, and never less than a microsecond, for this process
// alone; none for a period that is no positive whole number.
TEST(Watchdog, IntervalIsHalfThePeriodAskedOfThisProcess) {
    struct Row {
        const char* usec; // nullptr: unset
        const char* pid;  // nullptr: unset
        long long interval;
    };
    const Row rows[] = {
        {nullptr, nullptr, 0},
        {"10000000", nullptr, 5000000},
        {"3", nullptr, 1},
        {"2", nullptr, 1},
        {"1", nullptr, 1},
        {"0", nullptr, 0},
        {"-4", nullptr, 0},
        {"", nullptr, 0},
        {"4s", nullptr, 0},
        {"10", "42", 5},
        {"10", "43", 0},
        {"10", "", 0},
        {"9223372036854775807", "42", 4611686018427387903},
    };
    for (const Row& r : rows)
        EXPECT_EQ(service_detail::watchdog_interval(r.usec, r.pid, 42), r.interval)
            << (r.usec ? r.usec : "(unset)") << ", " << (r.pid ? r.pid : "(unset)");
}

} // namespace
