// parse_options over any command line (the input's NUL-separated words) and
// any count of CPUs given: options it takes are within their bounds, and
// room_for can judge them; and the last word as the kernel's range of local
// ports.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::uint64_t descriptors = input.ConsumeIntegral<std::uint64_t>();
    std::uint64_t ports = input.ConsumeIntegral<std::uint64_t>();
    int cpus = input.ConsumeIntegralInRange(1, 1024);
    std::string rest = input.ConsumeRemainingBytesAsString();
    // Each word in a block of its own size; at most 64 of them.
    std::vector<std::unique_ptr<char[]>> words;
    words.push_back(fuzz::exact_text("orolog-bench"));
    for (std::size_t start = 0; start <= rest.size() && words.size() < 65;) {
        std::size_t end = rest.find('\0', start);
        if (end == std::string::npos)
            end = rest.size();
        words.push_back(fuzz::exact_text(rest.substr(start, end - start)));
        start = end + 1;
    }
    std::vector<const char*> argv;
    argv.reserve(words.size() + 1);
    for (const auto& w : words)
        argv.push_back(w.get());
    argv.push_back(nullptr);

    // The kernel's port range, read by the same hand.
    fuzz::expect(bench::ports_in_range(words.back().get()) <= 65536,
                 "no more ports than there are");

    bench::Parsed p = bench::parse_options(static_cast<int>(words.size()), argv.data(), cpus);
    if (!p.error.empty() || p.options.help || p.options.version)
        return 0;
    const bench::Options& o = p.options;
    fuzz::expect(o.port >= 1 && o.port <= 65535, "a port");
    fuzz::expect(o.connections >= 1 && o.connections <= 100000, "-c within its bounds");
    fuzz::expect(o.threads >= 1 && o.threads <= 256 && o.threads <= o.connections &&
                     o.threads <= cpus,
                 "threads, no more than clients or CPUs");
    fuzz::expect(o.idle >= 0 && o.idle <= 1000000, "-i within its bounds");
    fuzz::expect(o.seconds >= 0.001 && o.seconds <= 86400, "-d within its bounds");
    fuzz::expect(o.requests >= 0 && o.requests <= 1000000000000, "-n within its bounds");
    fuzz::expect(o.timeout_us >= 1 && o.timeout_us <= 3600000000, "--timeout within its bounds");
    std::string why = bench::room_for(o, descriptors, ports);
    fuzz::expect(why.empty() == (bench::descriptors_needed(o) <= descriptors &&
                                 static_cast<std::uint64_t>(o.connections) +
                                         static_cast<std::uint64_t>(o.idle) <=
                                     ports),
                 "room exactly when descriptors and ports suffice");
    return 0;
}
