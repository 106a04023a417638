// The status line orologd gives its manager: what it has done since it
// started, each count after its label and ": ", joined by ", ", in the
// order below. The labels are named here alone: the man page has them
// filled in by CMake, and the tests and the scripts read them from here,
// each line `constexpr char STATUS_NAME[] = "label";`. The line itself, its
// room and when it is owed follow here too, pure functions of the counts
// and the monotonic clock, so that a label changes in one place and the
// line never outgrows its room.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

#include "clock.h"

constexpr char STATUS_ANSWERED[] = "connessioni servite";
constexpr char STATUS_SHED[] = "inattive chiuse";
constexpr char STATUS_REFUSED[] = "nuove chiuse";
constexpr char STATUS_FAILED_READS[] = "letture fallite";
constexpr char STATUS_FAILED_REPLIES[] = "risposte fallite";
constexpr char STATUS_TIMELESS[] = "senza ora";
constexpr char STATUS_DROPPED[] = "segnalazioni perse";

// What the server has done since it started, as its status line tells, a
// count for each label, in their order.
struct Tally {
    unsigned long long answered;       // connections that got their reply
    unsigned long long shed;           // idle connections closed to make room
    unsigned long long refused;        // newcomers closed at a shortage
    unsigned long long failed_reads;   // requests whose read failed
    unsigned long long failed_replies; // replies whose send failed, after a good read
    unsigned long long timeless;       // connections closed with no local time to answer
    unsigned long long dropped;        // reports held back, or that standard error could not take
};

namespace status_detail {

constexpr std::string_view LABELS[] = {STATUS_ANSWERED,     STATUS_SHED,           STATUS_REFUSED,
                                       STATUS_FAILED_READS, STATUS_FAILED_REPLIES, STATUS_TIMELESS,
                                       STATUS_DROPPED};
constexpr std::size_t COUNTS = sizeof LABELS / sizeof LABELS[0];
static_assert(COUNTS == sizeof(Tally) / sizeof(unsigned long long), "a label for each count");

constexpr std::string_view AFTER_LABEL = ": ";
constexpr std::string_view SEPARATOR = ", ";
// The digits of 2^64 - 1, the longest count.
constexpr std::size_t LONGEST_COUNT = std::numeric_limits<unsigned long long>::digits10 + 1;

// `text` at `line[n]`: the length after it.
constexpr std::size_t put_text(char* line, std::size_t n, std::string_view text) {
    for (char c : text)
        line[n++] = c;
    return n;
}

// `count` in decimal at `line[n]`: the length after it.
constexpr std::size_t put_count(unsigned long long count, char* line, std::size_t n) {
    char digits[LONGEST_COUNT];
    std::size_t d = 0;
    do
        digits[d++] = static_cast<char>('0' + count % 10);
    while ((count /= 10) != 0);
    while (d > 0)
        line[n++] = digits[--d];
    return n;
}

} // namespace status_detail

// The line's length, and its NUL, with every count at its longest.
constexpr std::size_t longest_status() {
    using namespace status_detail;
    std::size_t length = 1 + SEPARATOR.size() * (COUNTS - 1);
    for (std::string_view label : LABELS)
        length += label.size() + AFTER_LABEL.size() + LONGEST_COUNT;
    return length;
}

// Room for the line and its NUL: cut short, it would lose its last counts.
constexpr std::size_t STATUS_CAPACITY = longest_status();

// The line of `t`'s counts, in `line`: its length.
constexpr std::size_t describe(const Tally& t, char (&line)[STATUS_CAPACITY]) {
    using namespace status_detail;
    const unsigned long long counts[] = {t.answered,       t.shed,     t.refused, t.failed_reads,
                                         t.failed_replies, t.timeless, t.dropped};
    static_assert(sizeof counts / sizeof counts[0] == COUNTS);
    std::size_t n = 0;
    for (std::size_t i = 0; i < COUNTS; ++i) {
        if (i > 0)
            n = put_text(line, n, SEPARATOR);
        n = put_text(line, n, LABELS[i]);
        n = put_text(line, n, AFTER_LABEL);
        n = put_count(counts[i], line, n);
    }
    line[n] = '\0';
    return n;
}

namespace status_detail {
// The longest line fills its room, and no more.
constexpr std::size_t longest_described() {
    constexpr unsigned long long most = std::numeric_limits<unsigned long long>::max();
    char line[STATUS_CAPACITY] = {};
    return describe({most, most, most, most, most, most, most}, line);
}
static_assert(longest_described() == STATUS_CAPACITY - 1);
} // namespace status_detail

// The least time between two status lines: a busy server's line changes
// with every client, and a manager shows only the last.
constexpr long long STATUS_INTERVAL_USEC = 1000000;

// The line the manager was last told, and when it may next be told one.
struct Told {
    char line[STATUS_CAPACITY];
    Instant next;
};

// The line the manager is taken to know at `now`, as the server starts: a
// line is owed only once it changes.
inline Told told_at_start(const char (&line)[STATUS_CAPACITY], Instant now) {
    Told told = {};
    memcpy(told.line, line, sizeof told.line);
    told.next = now;
    return told;
}

// Whether `line` is owed at `now`: it changed, and the last came a second
// ago at least.
inline bool status_owed(const Told& told, const char* line, Instant now) {
    return strcmp(line, told.line) != 0 && reached(told.next, now);
}

// Microseconds until `line` is owed; -1 when it is the one told.
inline long long until_status_owed(const Told& told, const char* line, Instant now) {
    return strcmp(line, told.line) != 0 ? until(told.next, now) : -1;
}

// `line` told at `now`.
inline void tell(Told& told, const char (&line)[STATUS_CAPACITY], Instant now) {
    memcpy(told.line, line, sizeof told.line);
    told.next = later(now, STATUS_INTERVAL_USEC);
}
