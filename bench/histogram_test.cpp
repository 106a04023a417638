// The latency histogram of orolog-bench.

#include <gtest/gtest.h>

#include <cstdint>

#include "histogram.h"

namespace {

// Every value falls in a bucket whose bounds hold it, within 1/32 of it.
TEST(Histogram, BucketsHoldTheirValues) {
    for (std::uint64_t v : {0ull, 1ull, 31ull, 32ull, 63ull, 64ull, 65ull, 1000ull, 1023ull,
                            1024ull, 999999ull, 1000000ull, 123456789ull, ~0ull}) {
        std::size_t i = Histogram::index(v);
        EXPECT_LE(Histogram::lower(i), v) << v;
        EXPECT_GE(Histogram::upper(i), v) << v;
        EXPECT_LE(Histogram::upper(i) - Histogram::lower(i), v / 32) << v;
    }
}

TEST(Histogram, PercentilesAndMaximum) {
    Histogram h;
    for (std::uint64_t v = 1; v <= 1000; ++v)
        h.record(v);
    h.record(1000000); // one slow outlier, as a retransmitted SYN
    EXPECT_EQ(h.total(), 1001u);
    EXPECT_NEAR(static_cast<double>(h.percentile(50)), 500, 500 / 32.0);
    EXPECT_NEAR(static_cast<double>(h.percentile(99)), 990, 990 / 32.0);
    EXPECT_EQ(h.percentile(100), 1000000u);
    EXPECT_EQ(h.max(), 1000000u);
    EXPECT_EQ(h.count_between(1000000, UINT64_MAX), 1u);
    Histogram other;
    other.record(5);
    h.merge(other);
    EXPECT_EQ(h.total(), 1002u);
}

} // namespace
