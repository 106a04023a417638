// Reading what the programs wrote: the numbers of the bench's JSON line,
// the counts of the server's status line, and the reports of a message in a
// log.
#pragma once

#include <string>

namespace harness {

// The number after "name": in a line of JSON, or -1 when there is none; and
// the same as a count.
double json_value(const std::string& json, const std::string& name);
long json_count(const std::string& json, const std::string& name);

// The count after `label` and ": " in a status line ("STATUS=..."), or -1
// when the line has no such label; the labels are server/status.h's.
long long status_count(const std::string& status, const std::string& label);

// The reports of `message` (which ends in a newline) in `log`, each of which
// must be the message, ": ", a reason and a newline: a report written in
// full, or a summary of those held back, whose reason is HELD_BACK's with
// their number.
struct Reports {
    bool well_formed = true; // the log holds nothing else
    int count = 0;           // written in full
    int with_reason = 0;     // of those, the ones whose reason is the one asked for
    int summaries = 0;
    long long held = 0; // the reports the summaries tell of
    // Every report the server made, written or told of.
    long long made() const { return count + held; }
};
Reports count_reports(const std::string& log, const std::string& message,
                      const std::string& reason = "");

// The server's log less the report, at its head, that an emulator refused
// its system-call filter (qemu-user refuses them all), so that the rest is
// judged as anywhere else; elsewhere the log as it is.
std::string without_emulator_note(const std::string& log);

} // namespace harness
