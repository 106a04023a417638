/*
 * Picks numbers and reports out of text by plain searching, without a full parser. The number
 * readers give -1 where the name is absent. count_reports walks a log from its first byte, report
 * by report, and held_in tells it whether each reason is a summary; it stops at the first thing
 * that does not fit, with the counts up to there.
 */
#include "harness/output.h"

#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "harness/spawn.h"
#include "server/messages.h"

namespace harness {

double json_value(const std::string& json, const std::string& name) {
    std::size_t at = json.find("\"" + name + "\":");
    // The 3 is the two quotes and the colon: for the name p50 the number starts 6 characters after
    // the match.
    return at == std::string::npos ? -1 : strtod(json.c_str() + at + name.size() + 3, nullptr);
}

long json_count(const std::string& json, const std::string& name) {
    return static_cast<long>(json_value(json, name));
}

long long status_count(const std::string& status, const std::string& label) {
    std::size_t at = status.find(label + ": ");
    return at == std::string::npos ? -1 : atoll(status.c_str() + at + label.size() + 2);
}

namespace {

// The number of reports a summary's reason tells of: HELD_BACK with a
// count of at least 1, as %llu writes it; 0 where `text` is a summary's
// but malformed; -1 where it is no summary's.
long long held_in(std::string_view text) {
    const std::string_view format = HELD_BACK;
    const std::size_t number = format.find("%llu");
    const std::string_view before = format.substr(0, number);
    // 4 is the length of "%llu"; what surrounds it must match exactly.
    const std::string_view after = format.substr(number + 4);
    if (!text.starts_with(before))
        return -1;
    text.remove_prefix(before.size());
    if (!text.ends_with(after))
        return 0;
    text.remove_suffix(after.size());
    // At most 18 digits always fit a long long, so stoll cannot throw; refusing a leading 0 also
    // refuses a count of 0.
    if (text.empty() || text.size() > 18 || text[0] == '0' ||
        text.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    return std::stoll(std::string(text));
}

} // namespace

Reports count_reports(const std::string& log, const std::string& message,
                      const std::string& reason) {
    Reports reports;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t text = at + message.size() + 2;
        std::size_t end = log.find('\n', text);
        // The order matters: the second compare runs only after the message matched, so its
        // position is within the log, where compare would otherwise throw.
        if (log.compare(at, message.size(), message) != 0 ||
            log.compare(at + message.size(), 2, ": ") != 0 || end == std::string::npos ||
            end == text) {
            reports.well_formed = false;
            return reports;
        }
        if (long long held = held_in(std::string_view(log).substr(text, end - text)); held == 0) {
            reports.well_formed = false;
            return reports;
        } else if (held > 0) {
            ++reports.summaries;
            reports.held += held;
        } else {
            reports.with_reason += log.compare(text, end - text, reason) == 0;
            ++reports.count;
        }
        at = end + 1;
    }
    return reports;
}

std::string without_emulator_note(const std::string& log) {
    std::string_view note = FILTER_REFUSED;
    if (!emulated() || !log.starts_with(note))
        return log;
    // Searched for past the note, so a newline inside the note does not end the report early.
    std::size_t end = log.find('\n', note.size());
    return end == std::string::npos ? log : log.substr(end + 1);
}

} // namespace harness
