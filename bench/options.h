// The command line of orolog-bench, and whether the process can hold the run
// it asks for. Nothing here exits or prints, so that every refusal can be
// checked from a table.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "address.h"
#include "protocol.h"

namespace bench {

struct Options {
    std::string host = "127.0.0.1"; // IPv4 or IPv6
    SocketAddress target;           // -h and -p as an address
    unsigned port = SERVICE_PORT;
    int connections = 1;
    double seconds = 5;
    long long requests = 0; // when set, a count instead of a duration
    int idle = 0;
    int threads = 0;
    std::int64_t timeout_us = 10'000'000;
    bool raw = false;
    bool json = false;
    bool help = false;
    bool version = false;
};

// The options, or why they were refused.
struct Parsed {
    Options options;
    std::string error; // empty when the options are good
};

// Reads `text` as a finite number in [low, high], a whole one if asked.
// strtod alone would take "nan", "inf", hexadecimal, leading blanks and an
// overflow to infinity; "nan" then passes every comparison.
inline bool read_number(const char* text, double low, double high, bool whole, double* value) {
    if (*text == '\0' || strspn(text, "0123456789.eE+-") != strlen(text))
        return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    if (v < low || v > high || (whole && v != std::floor(v)))
        return false;
    *value = v;
    return true;
}

// `cpus` is how many CPUs the process may run on, at least one: a thread
// more than those would only take turns with another, and measure that.
inline Parsed parse_options(int argc, const char* const* argv, int cpus) {
    Parsed p;
    Options& o = p.options;
    bool duration = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* text = nullptr;
        double v = 0;
        // The option's value as a number, or false with the error set.
        auto number = [&](double low, double high, bool whole) {
            if (i + 1 >= argc) {
                p.error = a + " needs a value";
                return false;
            }
            text = argv[++i];
            if (!read_number(text, low, high, whole, &v)) {
                p.error = "bad value for " + a + ": " + text;
                return false;
            }
            return true;
        };
        if (a == "--help") {
            o.help = true;
            return p;
        } else if (a == "--version") {
            o.version = true;
            return p;
        } else if (a == "-h") {
            if (i + 1 >= argc) {
                p.error = a + " needs a value";
                return p;
            }
            o.host = argv[++i];
        } else if (a == "-p") {
            if (!number(1, 65535, true))
                return p;
            o.port = static_cast<unsigned>(v);
        } else if (a == "-c") {
            if (!number(1, 100000, true))
                return p;
            o.connections = static_cast<int>(v);
        } else if (a == "-d") {
            if (!number(0.001, 86400, false))
                return p;
            o.seconds = v;
            duration = true;
        } else if (a == "-n") {
            if (!number(1, 1e12, true))
                return p;
            o.requests = static_cast<long long>(v);
        } else if (a == "-i") {
            if (!number(0, 1000000, true))
                return p;
            o.idle = static_cast<int>(v);
        } else if (a == "-t") {
            if (!number(1, 256, true))
                return p;
            o.threads = static_cast<int>(v);
            if (o.threads > cpus) {
                p.error = "bad value for -t: " + std::string(text) + " is more than the " +
                          std::to_string(cpus) + (cpus == 1 ? " CPU" : " CPUs") +
                          " this process may run on";
                return p;
            }
        } else if (a == "--timeout") {
            if (!number(0, 3600, false))
                return p;
            o.timeout_us = std::llround(v * 1e6);
            if (o.timeout_us < 1) {
                p.error =
                    "bad value for --timeout: " + std::string(text) + " is less than a microsecond";
                return p;
            }
        } else if (a == "--raw") {
            o.raw = true;
        } else if (a == "--json") {
            o.json = true;
        } else {
            p.error = "unknown option " + a;
            return p;
        }
    }
    if (duration && o.requests > 0) {
        p.error = "-d and -n exclude each other";
        return p;
    }
    o.target = socket_address(o.host.c_str(), o.port);
    if (o.target.length == 0) {
        p.error = "not an IPv4 or IPv6 address: " + o.host;
        return p;
    }
    if (o.threads == 0)
        o.threads = std::min({o.connections, 4, cpus});
    o.threads = std::min(o.threads, o.connections);
    return p;
}

// Reads a port, after any blanks: decimal digits, at most 65535.
inline bool read_port(const char*& p, unsigned long* port) {
    p += strspn(p, " \t");
    if (*p < '0' || *p > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    *port = strtoul(p, &end, 10);
    p = end;
    return errno == 0 && *port <= 65535;
}

// How many local ports the text of ip_local_port_range spans: the lowest
// and the highest, as the kernel writes them ("32768\t60999\n"); 0 when
// the text is not that.
inline std::uint64_t ports_in_range(const char* text) {
    const char* p = text;
    unsigned long low = 0, high = 0;
    if (!read_port(p, &low) || !read_port(p, &high) || low > high)
        return 0;
    p += strspn(p, " \t\n");
    return *p == '\0' ? high - low + 1 : 0;
}

// Descriptors the run needs beside its sockets: the standard three, an epoll
// set for each thread, and a few for the C library.
inline std::uint64_t descriptors_needed(const Options& o) {
    return static_cast<std::uint64_t>(o.connections) + static_cast<std::uint64_t>(o.idle) + 3 +
           static_cast<std::uint64_t>(o.threads) + 8;
}

// Why the process cannot hold the run's connections at once, or "" when it
// can: each takes a descriptor and, as all go to one address, a local port
// of its own.
inline std::string room_for(const Options& o, std::uint64_t descriptors,
                            std::uint64_t local_ports) {
    std::uint64_t sockets =
        static_cast<std::uint64_t>(o.connections) + static_cast<std::uint64_t>(o.idle);
    std::string asked = "-c " + std::to_string(o.connections) + " and -i " + std::to_string(o.idle);
    if (descriptors_needed(o) > descriptors)
        return asked + " need " + std::to_string(descriptors_needed(o)) +
               " descriptors, and the limit is " + std::to_string(descriptors);
    if (sockets > local_ports)
        return asked + " need " + std::to_string(sockets) + " local ports, and the range has " +
               std::to_string(local_ports);
    return "";
}

// The share of the run the bench's threads were busy, as the reports give
// it, in whole percents, and whether that made the bench, not the server,
// the bound: a thread is busy while it is not waiting in epoll_wait for its
// sockets, so one busy all the time never waited for the server.
struct Busy {
    int percent; // the threads' mean
    bool bench_bound;
};

// The rule is on the mean, rounded as the reports show it, so that a reader
// can check the verdict against the figure: the clients are shared evenly,
// so the threads' shares differ little, and one thread that had less to do
// at the end (fewer clients, or its part of -n done first) must not hide a
// bench that was the bound for the run as a whole.
constexpr int BENCH_BOUND_PERCENT = 95;

inline Busy busy_of(const std::vector<double>& fractions) {
    double sum = 0;
    for (double f : fractions)
        sum += std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0;
    double mean = fractions.empty() ? 0 : sum / static_cast<double>(fractions.size());
    int percent = static_cast<int>(std::lround(mean * 100));
    return {percent, percent >= BENCH_BOUND_PERCENT};
}

} // namespace bench
