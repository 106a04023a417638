// The soak's reckoning, for orolog-soak: its command line, the schedule of
// its faults, the window in which each fault may explain the load's
// failures, the verdict on a slice of load and on a sample at rest, and the
// summary. Times are milliseconds since the run began. Nothing here runs,
// prints or exits, so that each rule can be checked from a table.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace soak {

// A kind of fault: how it is thrown in (a shell command, the server's pid
// its $1), and what of the load's failures it may explain: "unanswered"
// for connections closed without a reply, an errno name for that error.
struct Fault {
    std::string kind;
    std::string command;
    std::vector<std::string> explains;
};

// When the faults come: the first due `first` after the start, the next
// one `slot` after the last one's due time, none due in the last `tail` of
// the run, over and over in their order; and `settle` samples at rest
// wanted once every kind has come once, for which the run goes on past its
// length, up to twice it (0: it ends at its length).
struct Schedule {
    long long first = 3000;
    long long slot = 6000;
    long long tail = 15000;
    int settle = 0;
};

struct Options {
    long long seconds = 0;
    std::string bench;  // orolog-bench
    std::string server; // prints the serving server's pid, fails where none serves
    std::vector<Fault> faults;
    Schedule schedule;
    std::string files = "./"; // what the paths of its files begin with
    std::string label;        // what its messages begin with
    std::string about = "the server";
    bool verbose = false;
    bool shortest = false; // print the shortest soak and exit
};

struct Parsed {
    Options options;
    std::string error; // empty when the options are good
};

// When the last kind's first fault is due, and the shortest soak, in whole
// seconds, that throws every kind in: that one must not be due in the
// tail.
inline long long last_kind_due(const Schedule& s, std::size_t kinds) {
    return s.first + static_cast<long long>(kinds - 1) * s.slot;
}
inline long long shortest(const Schedule& s, std::size_t kinds) {
    return (last_kind_due(s, kinds) + s.tail + 999) / 1000;
}

// Milliseconds as seconds to a tenth, as the messages show them; a whole
// number of seconds without its tenth where asked.
inline std::string secs(long long ms, bool whole_bare = false) {
    char text[32];
    snprintf(text, sizeof text, "%lld.%lld", ms / 1000, ms % 1000 / 100);
    std::string s = text;
    if (whole_bare && s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
        s.resize(s.size() - 2);
    return s;
}

// Why a soak of `seconds` would not throw every fault in, or "".
inline std::string too_short(long long seconds, const Schedule& s, std::size_t kinds) {
    if (seconds >= shortest(s, kinds))
        return "";
    return "a soak of " + std::to_string(seconds) +
           " s is too short to throw every fault in: the last kind's first is due at " +
           secs(last_kind_due(s, kinds), true) + " s and none due in the last " +
           secs(s.tail, true) + " s begins, so " + std::to_string(shortest(s, kinds)) +
           " s at least";
}

// A whole number in [low, high], all of `text`.
inline bool read_whole(const char* text, long long low, long long high, long long* value) {
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// The words of `text` between commas or blanks.
inline std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> w;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find_first_of(", ", i);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > i)
            w.emplace_back(text.substr(i, end - i));
        i = end + 1;
    }
    return w;
}

inline Parsed parse_options(int argc, const char* const* argv) {
    Parsed p;
    Options& o = p.options;
    std::vector<std::pair<std::string, std::string>> explains;
    const char* length = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (a == "--shortest") {
            o.shortest = true;
            continue;
        }
        if (a.size() < 2 || a[0] != '-') {
            if (length != nullptr) {
                p.error = "one length only: " + a;
                return p;
            }
            length = argv[i];
            continue;
        }
        if (i + 1 >= argc) {
            p.error = a + " needs a value";
            return p;
        }
        const char* value = argv[++i];
        long long n = 0;
        // A value KIND=TEXT, split at its first '='.
        std::string v = value;
        std::size_t eq = v.find('=');
        bool pair = eq != std::string::npos && eq > 0;
        if (a == "--bench") {
            o.bench = v;
        } else if (a == "--server") {
            o.server = v;
        } else if (a == "--files") {
            o.files = v;
        } else if (a == "--label") {
            o.label = v;
        } else if (a == "--about") {
            o.about = v;
        } else if (a == "--fault" || a == "--explains") {
            if (!pair) {
                p.error = "bad value for " + a + ": ";
                p.error += v;
                p.error += " is not KIND=...";
                return p;
            }
            if (a == "--fault")
                o.faults.push_back({v.substr(0, eq), v.substr(eq + 1), {}});
            else
                explains.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--first" || a == "--slot" || a == "--tail" || a == "--settle") {
            if (!read_whole(value, a == "--slot" ? 1 : 0, 86'400'000, &n)) {
                p.error = "bad value for " + a + ": ";
                p.error += v;
                return p;
            }
            if (a == "--first")
                o.schedule.first = n;
            else if (a == "--slot")
                o.schedule.slot = n;
            else if (a == "--tail")
                o.schedule.tail = n;
            else
                o.schedule.settle = static_cast<int>(n);
        } else {
            p.error = "unknown option " + a;
            return p;
        }
    }
    for (const auto& [kind, what] : explains) {
        Fault* f = nullptr;
        for (Fault& g : o.faults)
            if (g.kind == kind)
                f = &g;
        if (f == nullptr) {
            p.error = "--explains " + kind + ": no such --fault";
            return p;
        }
        f->explains = words(what);
    }
    if (o.faults.empty()) {
        p.error = "no --fault to throw in";
        return p;
    }
    if (o.shortest)
        return p;
    if (length == nullptr || !read_whole(length, 1, 1'000'000, &o.seconds)) {
        p.error = length == nullptr ? "no length in seconds" : "bad length: " + std::string(length);
        return p;
    }
    if (o.bench.empty() || o.server.empty()) {
        p.error = "--bench and --server are needed";
        return p;
    }
    return p;
}

// A fault thrown in: its kind (an index into the faults), from when to
// when; `to` is the present while it is under way.
struct Window {
    std::size_t kind;
    long long from;
    long long to;
};

// Whether a fault explains failures of `what` seen in a slice from `from`
// to `to`: one whose window overlaps the slice, or that ended less than
// `grace` (the bench's time-out and a second) before it, and that may
// explain `what`.
inline bool explained(const std::vector<Fault>& faults, const std::vector<Window>& windows,
                      std::string_view what, long long from, long long to, long long grace) {
    for (const Window& w : windows) {
        if (w.from > to || w.to + grace < from)
            continue;
        for (const std::string& e : faults[w.kind].explains)
            if (e == what)
                return true;
    }
    return false;
}

// orolog-bench's --json line, as far as the soak reads it.
struct Report {
    bool read = false; // every field there
    long long requests = 0, ok = 0, bad = 0, unanswered = 0, errors = 0;
    std::string rate; // as written
    std::vector<std::pair<std::string, long long>> error_kinds;
};

// The number after the last "name": of `json`, as its text; "" where none.
inline std::string json_number(std::string_view json, const char* name) {
    std::string key = "\"";
    key += name;
    key += "\":";
    std::size_t at = json.rfind(key);
    if (at == std::string_view::npos)
        return "";
    std::size_t start = at + key.size();
    std::size_t end = json.find_first_not_of("0123456789.", start);
    if (end == std::string_view::npos)
        end = json.size();
    return std::string(json.substr(start, end - start));
}

inline bool read_count(std::string_view json, const char* name, long long* count) {
    std::string text = json_number(json, name);
    return !text.empty() && text.find('.') == std::string::npos &&
           read_whole(text.c_str(), 0, 1'000'000'000'000'000LL, count);
}

inline Report read_report(std::string_view json) {
    Report r;
    r.rate = json_number(json, "rate");
    if (r.rate.empty() || !read_count(json, "requests", &r.requests) ||
        !read_count(json, "ok", &r.ok) || !read_count(json, "bad", &r.bad) ||
        !read_count(json, "unanswered", &r.unanswered) || !read_count(json, "errors", &r.errors) ||
        r.unanswered > r.bad)
        return r;
    std::string_view key = "\"error_kinds\":{";
    std::size_t at = json.find(key);
    std::size_t end = at == std::string_view::npos ? at : json.find('}', at);
    if (end == std::string_view::npos)
        return r;
    std::string_view kinds = json.substr(at + key.size(), end - at - key.size());
    while (!kinds.empty()) {
        std::size_t comma = kinds.find(',');
        std::string_view item = kinds.substr(0, comma);
        std::size_t colon = item.find("\":");
        long long n = 0;
        if (item.size() < 4 || item[0] != '"' || colon == std::string_view::npos ||
            !read_whole(std::string(item.substr(colon + 2)).c_str(), 0, 1'000'000'000'000'000LL,
                        &n))
            return r;
        r.error_kinds.emplace_back(std::string(item.substr(1, colon - 1)), n);
        kinds = comma == std::string_view::npos ? std::string_view() : kinds.substr(comma + 1);
    }
    r.read = true;
    return r;
}

// The verdict on a slice of load: none of its replies malformed, and each
// of its failures explained by a fault; how many were.
struct Verdict {
    long long malformed = 0;
    long long explained = 0;
    std::vector<std::string> failures;
};

inline Verdict judge(const Report& r, long long slice, const std::vector<Fault>& faults,
                     const std::vector<Window>& windows, long long from, long long to,
                     long long grace) {
    Verdict v;
    std::string at = "slice " + std::to_string(slice) + ": ";
    v.malformed = r.bad - r.unanswered;
    if (v.malformed > 0)
        v.failures.push_back(at + std::to_string(v.malformed) + " malformed replies");
    if (r.unanswered > 0) {
        if (explained(faults, windows, "unanswered", from, to, grace))
            v.explained += r.unanswered;
        else
            v.failures.push_back(
                at + std::to_string(r.unanswered) +
                " connections closed without a reply, with no fault to explain it");
    }
    for (const auto& [name, count] : r.error_kinds) {
        if (explained(faults, windows, name, from, to, grace))
            v.explained += count;
        else {
            std::string failure = at + std::to_string(count) + " requests failed with ";
            failure += name;
            failure += ", with no fault to explain it";
            v.failures.push_back(failure);
        }
    }
    return v;
}

// What the server held in a sample at rest, and what it is held to once
// every fault has been thrown in: its descriptors no more than `rest`,
// before the faults, and its anonymous memory no more than `reference`,
// at the first rest after them.
inline std::vector<std::string> check_rest(long long slice, long long pid, long long fds,
                                           long long anon, long long rest, long long reference) {
    std::vector<std::string> failures;
    std::string at = "slice " + std::to_string(slice) + ": server pid " + std::to_string(pid) + " ";
    if (fds > rest)
        failures.push_back(at + "holds " + std::to_string(fds) + " descriptors at rest, " +
                           std::to_string(rest) + " before the faults");
    if (anon > reference)
        failures.push_back(at + "has " + std::to_string(anon) +
                           " KiB of anonymous memory at rest, " + std::to_string(reference) +
                           " KiB once the faults were under way");
    return failures;
}

// Whether another slice comes: until the run's end, and past it, up to
// the latest, while `settle` wants more samples at rest than `after`.
inline bool going(long long now, long long end, long long latest, int after, int settle) {
    return now < end || (after < settle && now < latest);
}

// Whether the next fault, due at `next`, is thrown in at `now`: none under
// way, and none due in the last `tail` before the end begins, so that the
// last ends within the run.
inline bool fault_due(bool under_way, long long now, long long next, long long end,
                      long long tail) {
    return !under_way && now >= next && next <= end - tail;
}

// What a run counted, for its summary; -1 where nothing was seen.
struct Totals {
    long long requests = 0, ok = 0, malformed = 0, unanswered = 0, errors = 0, explained = 0;
    long long slices = 0, slice_seconds = 2, faults = 0;
    long long rest = 0, reference_fds = -1, last_fds = -1, max_fds = 0;
    long long reference_anon = -1, last_anon = -1, max_rss = 0;
};

inline std::string summary(const Totals& t) {
    auto seen = [](long long n) { return n < 0 ? std::string("?") : std::to_string(n); };
    auto n = [](long long v) { return std::to_string(v); };
    return n(t.requests) + " requests in " + n(t.slices) + " slices of " + n(t.slice_seconds) +
           " s, " + n(t.ok) + " ok, " + (t.malformed == 0 ? "none" : n(t.malformed)) +
           " malformed; " + n(t.unanswered) + " closed without a reply and " + n(t.errors) +
           " failed, " + n(t.explained) + " of them in a fault that explains them; " + n(t.faults) +
           " faults; descriptors at rest " + n(t.rest) + " before the faults, " +
           seen(t.reference_fds) + " once under way, " + seen(t.last_fds) +
           " at the end (at most " + n(t.max_fds) + "); anonymous memory " +
           seen(t.reference_anon) + " KiB once under way, " + seen(t.last_anon) +
           " KiB at the end (resident at most " + n(t.max_rss) + " KiB)";
}

} // namespace soak
