// The numbers a service manager hands over: LISTEN_PID and LISTEN_FDS, read
// by whole_number and names_process, and WATCHDOG_USEC and WATCHDOG_PID,
// read into the watchdog's interval. whole_number is held to a second
// reading, digit by digit, of what strtoll takes in base 10.

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "service.h"
#include "text.h"

namespace {

// Blanks, a sign, then only digits, in range: the number; else none.
std::optional<long long> read_by_hand(const char* p) {
    while (std::isspace(static_cast<unsigned char>(*p)) != 0)
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (*p == '\0')
        return std::nullopt;
    // Accumulated as a negative number, which reaches LLONG_MIN.
    long long n = 0;
    for (; *p != '\0'; ++p) {
        if (std::isdigit(static_cast<unsigned char>(*p)) == 0)
            return std::nullopt;
        int digit = *p - '0';
        if (n < (LLONG_MIN + digit) / 10)
            return std::nullopt;
        n = n * 10 - digit;
    }
    if (!negative && n == LLONG_MIN)
        return std::nullopt;
    return negative ? n : -n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace service_detail;
    FuzzedDataProvider input(data, size);
    // A process number as Linux has them, up to pid_max's ceiling.
    long long self = input.ConsumeIntegralInRange<long long>(1, 4194304);
    bool pid_set = input.ConsumeBool();
    auto number = fuzz::exact_text(input.ConsumeRandomLengthString());
    auto pid = fuzz::exact_text(input.ConsumeRemainingBytesAsString());

    std::optional<long long> expected = read_by_hand(number.get());
    long long n = whole_number(number.get());
    fuzz::expect(n == expected.value_or(-1), "whole_number reads as strtoll does, or gives -1");
    fuzz::expect(names_process(pid.get(), self) == (read_by_hand(pid.get()) == self),
                 "names_process names the process its number is");

    long long interval = watchdog_interval(number.get(), pid_set ? pid.get() : nullptr, self);
    bool asked = n > 0 && (!pid_set || names_process(pid.get(), self));
    fuzz::expect(asked == (interval > 0), "a watchdog exactly when one is asked of this process");
    fuzz::expect(interval >= 0 && interval <= (n > 0 ? n : 0), "a beat within the period");
    fuzz::expect(!asked || interval == (n / 2 > 0 ? n / 2 : 1), "a beat at half the period");
    fuzz::expect(watchdog_interval(nullptr, nullptr, self) == 0, "no watchdog without a period");
    return 0;
}
