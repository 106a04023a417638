// How many reports of one kind the server writes: a few at once, then one
// more now and then, and, for those held back, one summary a second. A peer
// can make a report of every connection it opens; without a bound it would
// fill the disk, or use up the journal's allowance for the service, so that
// the reports that matter are dropped with the rest.
#pragma once

#include "clock.h"
#include "messages.h"

// Written at once: the first reports of a storm, reasons and all.
constexpr int REPORT_BURST = 3;
// One more is allowed every 10 s, up to the burst.
constexpr long long REPORT_REGAIN_USEC = 10000000;
// The summary of those held back comes this long after the first of them.
constexpr long long SUMMARY_DELAY_USEC = 1000000;

struct Budget {
    const char* message;     // the kind's message, which its summary repeats
    int spent;               // of the burst, not yet regained
    Instant regaining_since; // while some is spent
    unsigned long long held; // held back since the last summary
    Instant summary_due;     // while some are held
};

inline Budget budget_for(const char* message) {
    return {message, 0, 0, 0, 0};
}

inline void regain(Budget& b, Instant now) {
    if (b.spent == 0)
        return;
    long long regained = static_cast<long long>(now - b.regaining_since) / REPORT_REGAIN_USEC;
    if (regained <= 0)
        return;
    b.spent = regained >= b.spent ? 0 : b.spent - static_cast<int>(regained);
    b.regaining_since = later(b.regaining_since, regained * REPORT_REGAIN_USEC);
}

// Whether a report may be written at `now`; one that may not is held back.
inline bool allow_report(Budget& b, Instant now) {
    regain(b, now);
    if (b.spent < REPORT_BURST) {
        if (b.spent++ == 0)
            b.regaining_since = now;
        return true;
    }
    if (b.held++ == 0)
        b.summary_due = later(now, SUMMARY_DELAY_USEC);
    return false;
}

// How many were held back, when their summary is due at `now`, or as soon
// as there are any where `now_or_never` says: the count is then taken.
// 0 when none is owed.
inline unsigned long long take_summary(Budget& b, Instant now, bool now_or_never) {
    if (b.held == 0 || (!now_or_never && !reached(b.summary_due, now)))
        return 0;
    unsigned long long held = b.held;
    b.held = 0;
    return held;
}

// Microseconds until a summary is due, or -1 when none is owed.
inline long long until_summary(const Budget& b, Instant now) {
    return b.held > 0 ? until(b.summary_due, now) : -1;
}

// The reports of the serving loop, each kind on a budget of its own: those
// a peer causes apart from those only the host causes, so that a storm of
// resets leaves a shortage its reports, and a peer's flood, which keeps the
// process at its own limit of descriptors (CROWDING), leaves the host's
// shortages theirs; and the calls the filter refused, on their own.
enum Kind { EXCHANGE, TIMELESS, SHORTAGE, CROWDING, REFUSED_CALL, KINDS };

// Every kind's budget, each with the message its reports and its summary
// give.
struct Budgets {
    Budget of[KINDS] = {budget_for(CLIENT_FAILED), budget_for(TIME_FAILED),
                        budget_for(ACCEPT_FAILED), budget_for(ACCEPT_FAILED),
                        budget_for(CALL_REFUSED)};
};

// Whether any kind holds reports back.
inline bool holding_reports(const Budgets& budgets) {
    for (const Budget& b : budgets.of)
        if (b.held > 0)
            return true;
    return false;
}

// Microseconds until the first summary is due, or -1 when none is owed.
inline long long until_summaries(const Budgets& budgets, Instant now) {
    long long wait = -1;
    for (const Budget& b : budgets.of)
        wait = shorter(wait, until_summary(b, now));
    return wait;
}

// Takes each summary due at `now`, or every one owed where `now_or_never`
// says: calls `each` with the kind's message and how many it held back.
template <class Each>
void take_summaries(Budgets& budgets, Instant now, bool now_or_never, Each each) {
    for (Budget& b : budgets.of)
        if (unsigned long long held = take_summary(b, now, now_or_never); held > 0)
            each(b.message, held);
}
