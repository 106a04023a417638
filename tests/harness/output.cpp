#include "harness/output.h"

#include <cstddef>
#include <cstdlib>

namespace harness {

double json_value(const std::string& json, const std::string& name) {
    std::size_t at = json.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : strtod(json.c_str() + at + name.size() + 3, nullptr);
}

long json_count(const std::string& json, const std::string& name) {
    return static_cast<long>(json_value(json, name));
}

Reports count_reports(const std::string& log, const std::string& message,
                      const std::string& reason) {
    Reports reports;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t text = at + message.size() + 2;
        std::size_t end = log.find('\n', text);
        if (log.compare(at, message.size(), message) != 0 ||
            log.compare(at + message.size(), 2, ": ") != 0 || end == std::string::npos ||
            end == text) {
            reports.well_formed = false;
            return reports;
        }
        reports.with_reason += log.compare(text, end - text, reason) == 0;
        ++reports.count;
        at = end + 1;
    }
    return reports;
}

} // namespace harness
