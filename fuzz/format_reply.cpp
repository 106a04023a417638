// format_reply over any broken-down time, fields out of range too, and any
// room: what it writes fits, and is a reply the client takes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "protocol.h"
#include "reply.h"
#include "reply_check.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::tm t = {};
    t.tm_hour = input.ConsumeIntegral<int>();
    t.tm_min = input.ConsumeIntegral<int>();
    t.tm_sec = input.ConsumeIntegral<int>();
    t.tm_mday = input.ConsumeIntegral<int>();
    t.tm_mon = input.ConsumeIntegral<int>();
    t.tm_year = input.ConsumeIntegral<int>();
    t.tm_wday = input.ConsumeIntegral<int>();
    t.tm_yday = input.ConsumeIntegral<int>();
    t.tm_isdst = input.ConsumeIntegral<int>();
    t.tm_gmtoff = input.ConsumeIntegral<long>();
    std::size_t capacity = input.ConsumeIntegralInRange<std::size_t>(0, 2 * REPLY_CAPACITY);
    // Exactly `capacity` bytes, so that a write past them is seen.
    std::unique_ptr<char[]> buf(new char[capacity]);

    int length = format_reply(t, buf.get(), capacity);
    bool in_range = t.tm_hour >= 0 && t.tm_hour <= 23 && t.tm_min >= 0 && t.tm_min <= 59 &&
                    t.tm_sec >= 0 && t.tm_sec <= 60;
    if (in_range && capacity >= REPLY_CAPACITY)
        fuzz::expect(length > 0, "a time of day in range is written where there is room");
    if (length < 0)
        return 0;
    fuzz::expect(static_cast<std::size_t>(length) < capacity, "the text and its NUL fit");
    fuzz::expect(std::strlen(buf.get()) == static_cast<std::size_t>(length),
                 "the length is the text's");
    fuzz::expect(is_valid_reply(buf.get(), static_cast<std::size_t>(length) + 1),
                 "what is written is a reply");
    return 0;
}
