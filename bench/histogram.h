// A latency histogram in log buckets, in the manner of HdrHistogram: exact
// below 32, then 32 buckets for each power of two, so any value is off by at
// most 1/32 (about 3%). Beside them, exact counts in a few decade bands.
// Fixed size: recording never allocates.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

class Histogram {
  public:
    static constexpr int SUB_BITS = 5;
    static constexpr std::uint64_t SUB = 1 << SUB_BITS;

    void record(std::uint64_t value) {
        ++counts_[index(value)];
        ++bands_[band(value)];
        ++total_;
        max_ = std::max(max_, value);
    }

    void merge(const Histogram& other) {
        for (std::size_t i = 0; i < counts_.size(); ++i)
            counts_[i] += other.counts_[i];
        for (std::size_t b = 0; b < BANDS; ++b)
            bands_[b] += other.bands_[b];
        total_ += other.total_;
        max_ = std::max(max_, other.max_);
    }

    std::uint64_t total() const { return total_; }
    std::uint64_t max() const { return max_; }

    // Percentiles in thousandths of a percent, so that p99.9 is 99900: the
    // rank below is then computed in integers, which no rounding can move.
    static constexpr std::uint64_t P50 = 50000, P90 = 90000, P99 = 99000, P99_9 = 99900,
                                   P100 = 100000;

    // The smallest recorded value that at least `thousandths` / 1000 percent
    // of all values do not exceed (the nearest rank, ceil(p n / 100)), as the
    // upper end of its bucket (never above the maximum).
    std::uint64_t percentile(std::uint64_t thousandths) const {
        if (total_ == 0)
            return 0;
        thousandths = std::min(thousandths, P100);
        // ceil(p n / P100) with n = q P100 + r, so that p n cannot overflow.
        std::uint64_t q = total_ / P100, r = total_ % P100;
        std::uint64_t wanted = thousandths * q + (thousandths * r + P100 - 1) / P100;
        wanted = std::clamp<std::uint64_t>(wanted, 1, total_);
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen >= wanted)
                return std::min(upper(i), max_);
        }
        return max_;
    }

    // The count in bucket `i`, to write the whole distribution out.
    std::uint64_t count(std::size_t i) const { return counts_[i]; }
    static constexpr std::size_t BUCKETS = (64 - SUB_BITS + 1) * SUB;

    // The bands, in µs as the bench records: below 100, from 100 up to 1000,
    // and so on to 1 s or more. Buckets straddle their edges (that of 992
    // holds 992 to 1007), so each value is counted in its band as it comes.
    static constexpr std::array<std::uint64_t, 5> BAND_EDGES = {100, 1000, 10000, 100000, 1000000};
    static constexpr std::size_t BANDS = BAND_EDGES.size() + 1;

    static std::size_t band(std::uint64_t v) {
        return static_cast<std::size_t>(std::upper_bound(BAND_EDGES.begin(), BAND_EDGES.end(), v) -
                                        BAND_EDGES.begin());
    }

    // How many values lie in band `b`: from its edge below (or 0) up to, not
    // including, its edge above.
    std::uint64_t in_band(std::size_t b) const { return bands_[b]; }

    static std::size_t index(std::uint64_t v) {
        if (v < SUB)
            return static_cast<std::size_t>(v);
        int shift = 63 - __builtin_clzll(v) - SUB_BITS; // v >> shift is in [SUB, 2 SUB)
        return static_cast<std::size_t>(shift) * SUB + (v >> shift);
    }

    static std::uint64_t lower(std::size_t i) {
        if (i < 2 * SUB)
            return i;
        std::size_t shift = i / SUB - 1;
        return static_cast<std::uint64_t>(i - shift * SUB) << shift;
    }

    static std::uint64_t upper(std::size_t i) {
        if (i < 2 * SUB)
            return i;
        std::size_t shift = i / SUB - 1;
        return ((static_cast<std::uint64_t>(i - shift * SUB) + 1) << shift) - 1;
    }

  private:
    std::array<std::uint64_t, BUCKETS> counts_{};
    std::array<std::uint64_t, BANDS> bands_{};
    std::uint64_t total_ = 0;
    std::uint64_t max_ = 0;
};
