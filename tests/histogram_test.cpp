// The latency histogram of orolog-bench.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "histogram.h"

namespace {

// Every value falls in a bucket whose bounds hold it, within 1/32 of it.
TEST(Histogram, BucketsHoldTheirValues) {
    const std::uint64_t values[] = {
        0, 1, 31, 32, 63, 64, 65, 1000, 1023, 1024, 999999, 1000000, 123456789, ~0ull,
    };
    for (std::uint64_t v : values) {
        std::size_t i = Histogram::index(v);
        EXPECT_LE(Histogram::lower(i), v) << v;
        EXPECT_GE(Histogram::upper(i), v) << v;
        EXPECT_LE(Histogram::upper(i) - Histogram::lower(i), v / 32) << v;
    }
}

// The bands split exactly at their edges, whatever bucket a value is in:
// the buckets of 992 µs and of 999424 µs, for two, straddle an edge.
TEST(Histogram, BandsSplitAtTheirEdges) {
    struct Row {
        std::uint64_t value;
        std::size_t band;
    };
    const Row rows[] = {{0, 0},     {99, 0},    {100, 1},    {999, 1},    {1000, 2},    {9999, 2},
                        {10000, 3}, {99999, 3}, {100000, 4}, {999999, 4}, {1000000, 5}, {~0ull, 5}};
    for (const Row& r : rows) {
        Histogram h;
        h.record(r.value);
        for (std::size_t b = 0; b < Histogram::BANDS; ++b)
            EXPECT_EQ(h.in_band(b), b == r.band ? 1u : 0u) << r.value << ", band " << b;
    }
}

// n latencies: fast ones spread over 60 to 140 µs, and stalls as asked.
struct Shape {
    const char* name;
    std::uint64_t stall;      // the stalled value, µs
    std::uint64_t stalls;     // how many stalls (at the end of the run) ...
    std::uint64_t stalls_per; // ... or one in this many, when set
};

std::vector<std::uint64_t> latencies(const Shape& s, std::uint64_t n) {
    std::vector<std::uint64_t> v;
    std::uint64_t seed = 12345;
    for (std::uint64_t i = 0; i < n; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        bool stalled = s.stalls_per ? (i + 1) % s.stalls_per == 0 : i + s.stalls >= n;
        v.push_back(stalled ? s.stall : 60 + (seed >> 33) % 81);
    }
    return v;
}

// Against the nearest rank of the sorted values, ceil(p n / 100): never
// below it, and above it by no more than its bucket's 1/32.
TEST(Histogram, PercentilesByNearestRank) {
    const Shape shapes[] = {
        {"no stall", 0, 0, 0},
        {"one stall of 1 s", 1000000, 1, 0},
        {"two stalls of 1 s", 1000000, 2, 0},
        {"one stall of 5 ms", 5000, 1, 0},
        {"a 3 s stall in every 100", 3000000, 0, 100},
        {"a 1 s stall in every 1000", 1000000, 0, 1000},
    };
    const std::uint64_t percents[] = {Histogram::P50, Histogram::P90, Histogram::P99,
                                      Histogram::P99_9, Histogram::P100};
    for (const Shape& s : shapes) {
        for (std::uint64_t n = 1; n <= 2000; ++n) {
            std::vector<std::uint64_t> v = latencies(s, n);
            Histogram h;
            for (std::uint64_t x : v)
                h.record(x);
            std::sort(v.begin(), v.end());
            for (std::uint64_t p : percents) {
                std::uint64_t rank = std::max<std::uint64_t>(1, (p * n + 99999) / 100000);
                std::uint64_t want = v[rank - 1];
                std::uint64_t got = h.percentile(p);
                ASSERT_GE(got, want) << s.name << ", n " << n << ", p (thousandths) " << p;
                ASSERT_LE(got, want + want / 32)
                    << s.name << ", n " << n << ", p (thousandths) " << p;
            }
            ASSERT_EQ(h.percentile(Histogram::P100), v.back()) << s.name << ", n " << n;
        }
    }
}

TEST(Histogram, TotalMaximumAndMerge) {
    Histogram h;
    for (std::uint64_t v = 1; v <= 1000; ++v)
        h.record(v);
    h.record(1000000);
    EXPECT_EQ(h.total(), 1001u);
    EXPECT_EQ(h.max(), 1000000u);
    EXPECT_EQ(h.in_band(Histogram::BANDS - 1), 1u);
    Histogram other;
    other.record(0);
    other.record(5);
    other.record(2000000);
    h.merge(other);
    EXPECT_EQ(h.total(), 1004u);
    EXPECT_EQ(h.max(), 2000000u);
    EXPECT_EQ(h.count(0), 1u) << "the first bucket";
    // 0 to 99, 100 to 999, 1000, none, none, 1 s and 2 s.
    const std::uint64_t bands[Histogram::BANDS] = {101, 900, 1, 0, 0, 2};
    for (std::size_t b = 0; b < Histogram::BANDS; ++b)
        EXPECT_EQ(h.in_band(b), bands[b]) << "band " << b;
    EXPECT_EQ(Histogram().percentile(Histogram::P50), 0u);
    EXPECT_EQ(Histogram().max(), 0u);
}

} // namespace
