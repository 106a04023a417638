// is_valid_reply over any bytes, against a second reading of what a reply
// is: the text that REPLY_FORMAT writes for a time of day in range, and its
// NUL.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "protocol.h"
#include "reply_check.h"
#include "text.h"

namespace {

// Reads any runs of digits between the colons, then writes the time they
// name back: a reply is exactly what comes back.
bool written_back(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > REPLY_CAPACITY || data[size - 1] != '\0')
        return false;
    const int highest[] = {23, 59, 60};
    int field[3] = {};
    std::size_t i = 0;
    for (int f = 0; f < 3; ++f) {
        if (f > 0 && data[i++] != ':')
            return false;
        std::size_t digits = 0;
        for (; std::isdigit(data[i]) != 0 && digits < 3; ++i, ++digits)
            field[f] = field[f] * 10 + (data[i] - '0');
        if (digits == 0 || field[f] > highest[f])
            return false;
    }
    char text[REPLY_CAPACITY + 8];
    int length = std::snprintf(text, sizeof text, REPLY_FORMAT, field[0], field[1], field[2]);
    return static_cast<std::size_t>(length) + 1 == size && std::memcmp(text, data, size) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer's copy of the input ends where it does.
    bool valid = is_valid_reply(reinterpret_cast<const char*>(data), size);
    fuzz::expect(valid == written_back(data, size),
                 "is_valid_reply agrees with the reply written back");
    return 0;
}
