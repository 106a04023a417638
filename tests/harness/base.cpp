#include "harness/base.h"

#include "harness/internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace harness {

namespace detail {

Clock::time_point deadline_after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string after(double seconds) {
    char text[32];
    snprintf(text, sizeof text, " after %g s", seconds);
    return text;
}

} // namespace detail

using detail::after;
using detail::Clock;
using detail::deadline_after;

Outcome eventually(const std::function<bool()>& done, double seconds, const std::string& what) {
    auto deadline = deadline_after(seconds);
    while (!done()) {
        if (Clock::now() >= deadline)
            return {false, what + after(seconds)};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {true, ""};
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

std::string scratch_dir() {
    char pattern[] = "/tmp/orolog-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw Stuck(std::string("no scratch directory: mkdtemp: ") + strerror(errno));
    // A server started as root serves as nobody: it must still reach what a
    // test puts here for it, a notification socket or a zone file.
    if (chmod(pattern, 0755) < 0)
        throw Stuck(std::string("scratch directory: chmod: ") + strerror(errno));
    return pattern;
}

} // namespace harness
